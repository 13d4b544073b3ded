// Outbox view: placeholder.

export const OUTBOX = '\u0000outbox';
export async function showOutbox() {}
