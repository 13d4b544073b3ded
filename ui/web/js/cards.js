// Reading contact cards (JSContact-shaped JSON): the names, labels and texts
// the people view shows, and the read-only cards made from entries of an
// organisation's address book. No page access, so node can test it.

import { t, localeTag } from './i18n.js';
import { pad2 } from './util.js';
import { formatLocalDate, formatLocalDayMonth } from './localdates.js';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v) => (typeof v === 'string' ? v : '');

// The entries of a map member ("emails", "phones", ...) as [key, value] pairs
// in the order the server wrote them, objects only.
export function entries(card, member) {
  const m = card && card[member];
  return isObj(m) ? Object.entries(m).filter(([, v]) => isObj(v)) : [];
}

export const values = (card, member) => entries(card, member).map(([, v]) => v);

export function nameComponents(card, kind) {
  const n = card && card.name;
  const comps = isObj(n) && Array.isArray(n.components) ? n.components : [];
  return comps.filter((c) => isObj(c) && c.kind === kind && str(c.value)).map((c) => c.value);
}

export const emailAddresses = (card) => values(card, 'emails').map((e) => str(e.address).trim()).filter(Boolean);
export const firstEmail = (card) => emailAddresses(card)[0] || '';
export const orgName = (card) => str((values(card, 'organizations')[0] || {}).name);
export const jobTitle = (card) => str((values(card, 'titles')[0] || {}).name);

export function cardName(card) {
  const n = card && card.name;
  const full = isObj(n) ? str(n.full).trim() : '';
  if (full) return full;
  const given = nameComponents(card, 'given').join(' ');
  const surname = nameComponents(card, 'surname').join(' ');
  const joined = [given, surname].filter(Boolean).join(' ');
  return joined || orgName(card) || firstEmail(card) || t('(Ohne Namen)');
}

export function sortKey(card) {
  return (nameComponents(card, 'surname')[0] || cardName(card)).toLowerCase();
}

// The letter heading of a sort key: its first character, "#" without one.
export function letterOf(key) {
  const first = Array.from(String(key || ''))[0];
  return first ? first.toUpperCase() : '#';
}

export function addressText(a) {
  if (!isObj(a)) return '';
  if (str(a.full).trim()) return a.full;
  const comps = Array.isArray(a.components) ? a.components.filter(isObj) : [];
  const part = (kind, flat) => {
    const found = comps.filter((c) => c.kind === kind && str(c.value)).map((c) => c.value);
    return found.length ? found.join(' ') : str(a[flat]);
  };
  const streetComps = comps.filter((c) => (c.kind === 'name' || c.kind === 'number') && str(c.value)).map((c) => c.value);
  const street = streetComps.length ? streetComps.join(' ') : str(a.street);
  const town = [part('postcode', 'postcode'), part('locality', 'locality')].filter(Boolean).join(' ');
  return [street, town, part('region', 'region'), part('country', 'country')].filter(Boolean).join('\n');
}

export function contextSuffix(entry) {
  const ctx = entry && isObj(entry.contexts) ? Object.keys(entry.contexts) : [];
  if (ctx[0] === 'work') return ` (${t('geschäftlich')})`;
  if (ctx[0] === 'private') return ` (${t('privat')})`;
  return '';
}

const hasFeature = (p, ...names) => isObj(p && p.features) && names.some((n) => p.features[n]);
export const isMobile = (p) => hasFeature(p, 'mobile', 'cell');

export function phoneLabel(p) {
  if (isMobile(p)) return t('Mobil');
  if (hasFeature(p, 'fax')) return t('Fax');
  return t('Telefon') + contextSuffix(p);
}

// In the page language's numeric format (tag), without a year when the card has none.
export function anniversaryText(a, tag = localeTag()) {
  const d = a && a.date;
  if (typeof d === 'string') return d;
  if (!isObj(d)) return '';
  const num = (v) => (typeof v === 'number' && v > 0 ? v : null);
  const day = num(d.day), month = num(d.month), year = num(d.year);
  if (!day || !month) return '';
  return year ? formatLocalDate(`${String(year).padStart(4, '0')}-${pad2(month)}-${pad2(day)}`, tag) : formatLocalDayMonth(month, day, tag);
}

export function kindLabel(kind) {
  if (kind === 'group') return t('Verteiler');
  if (kind === 'contact') return t('Externer Kontakt');
  return t('Person');
}

export const isDirectoryCard = (card) => !!(card && card.directory);

// A read-only card from a directory entry {name, email, kind, jobTitle, department}.
export function directoryCard(e) {
  const email = str(e && e.email).trim();
  const kind = str(e && e.kind) || 'person';
  const full = str(e && e.name).trim() || email;
  const card = {
    id: 'dir:' + email.toLowerCase(),
    directory: { kind },
    name: { full },
    emails: { e1: { address: email } },
    department: str(e && e.department),
  };
  const words = full.split(/\s+/).filter(Boolean);
  if (kind === 'person' && words.length >= 2) {
    card.name.components = [
      { kind: 'given', value: words.slice(0, -1).join(' ') },
      { kind: 'surname', value: words[words.length - 1] },
    ];
  }
  if (str(e && e.jobTitle)) card.titles = { t1: { name: e.jobTitle, kind: 'title' } };
  return card;
}
