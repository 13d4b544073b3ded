// What the mail list and its actions ask of the mail module (reading pane,
// folder tree, ribbon, replies). The list sits below the module, so it calls
// these and the module answers them once with answerMailRequests; every
// request is named here so both sides import it.

const NAMES = ['reloadFolders', 'openMessage', 'clearPane', 'renderRibbon', 'reply', 'print', 'newMessage', 'newFolder',
  'readerEl'];
let answers = null;

export function answerMailRequests(handlers) {
  const missing = NAMES.filter((n) => typeof handlers[n] !== 'function');
  if (missing.length) throw new Error(`mail requests without an answer: ${missing.join(', ')}`);
  answers = Object.freeze({ ...handlers });
}

// Before the mail module answers, requests do nothing (the list is not shown).
const ask = (name) => (...args) => (answers ? answers[name](...args) : undefined);

export const reloadFolders = ask('reloadFolders');
export const openMessage = ask('openMessage');
export const clearPane = ask('clearPane');
export const renderRibbon = ask('renderRibbon');
export const reply = ask('reply');
export const print = ask('print');
export const newMessage = ask('newMessage');
export const newFolder = ask('newFolder');
export const readerEl = ask('readerEl');
