// Reading pane and message window: placeholder.

export function readerView() { return document.createElement('div'); }
export function printMessage() {}
export async function openReaderWindow() {}
