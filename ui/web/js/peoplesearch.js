// The contact list's search and letter grouping, with no page access. Each
// card's searchable text is built once per load, so that a key press only
// scans strings.

import { cardName, sortKey, letterOf, orgName, emailAddresses, values } from './cards.js';

// Sorted own cards (groups dropped) with what the list needs of each.
export function buildIndex(cards, compare = (a, b) => a.localeCompare(b)) {
  const out = [];
  for (const card of Array.isArray(cards) ? cards : []) {
    if (!card || typeof card !== 'object' || card.kind === 'group') continue;
    const name = cardName(card);
    const key = sortKey(card);
    const phones = values(card, 'phones').map((p) => (typeof p.number === 'string' ? p.number : ''));
    const text = [name, orgName(card), ...emailAddresses(card), ...phones].join('\n').toLowerCase();
    out.push({ card, name, key, letter: letterOf(key), text });
  }
  // One surname: the names, which start with the given name, decide.
  out.sort((a, b) => compare(a.key, b.key) || compare(a.name, b.name));
  return out;
}

// The entries whose name, first organisation, e-mail addresses or phone
// numbers contain the text (any case).
export function filterIndex(index, text) {
  const q = String(text || '').toLowerCase();
  if (!q) return index;
  return index.filter((e) => e.text.includes(q));
}

// The list's rows: a letter heading before each run of one letter.
export function letterRows(entries) {
  const rows = [];
  let letter = null;
  for (const e of entries) {
    if (e.letter !== letter) {
      letter = e.letter;
      rows.push({ type: 'letter', letter });
    }
    rows.push({ type: 'card', entry: e });
  }
  return rows;
}

// Directory entries whose address is no own card's address.
export function withoutOwn(entries, index) {
  const own = new Set();
  for (const e of index) for (const a of emailAddresses(e.card)) own.add(a.toLowerCase());
  return entries.filter((e) => !own.has(String(e.email || '').toLowerCase()));
}
