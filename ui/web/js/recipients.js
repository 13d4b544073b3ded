// Recipient fields and address suggestions: placeholder.

export const DIRECTORY_MIN = 3;
export async function directoryAddresses() { return []; }
export async function knownAddresses() { return []; }
export function rememberRecipients() {}
export function recipientField() {
  const el = document.createElement('div');
  let list = [];
  return { el, value: () => list.slice(), setValue(l) { list = (l || []).slice(); }, focus() {} };
}
export function openNamePicker() {}
