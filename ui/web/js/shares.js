// Access levels of shared calendars and address books and the rights objects
// the servers take, without a page. Each level grants its own rights and
// those of every level before it; none grants deleting the collection.

import { t } from './i18n.js';
import { isEmail } from './util.js';

export const OFFERED_MAX = 8;

const has = (rights, ...names) => !!rights && names.some((n) => rights[n] === true);

export const calendarKind = () => ({
  levels: [
    { id: 'freebusy', label: t('Nur Frei/Gebucht'), rights: ['mayReadFreeBusy'] },
    { id: 'read', label: t('Termine lesen'), rights: ['mayReadItems'] },
    { id: 'write', label: t('Lesen und bearbeiten'), rights: ['mayWriteAll', 'mayWriteOwn', 'mayUpdatePrivate', 'mayRSVP'] },
    { id: 'manage', label: t('Bearbeiten und freigeben'), rights: ['mayShare', 'mayAdmin', 'maySetMetadata'] },
  ],
  fallbackNames: ['mayReadFreeBusy', 'mayReadItems', 'mayWriteAll', 'mayWriteOwn', 'mayUpdatePrivate', 'mayRSVP', 'mayShare', 'mayDelete'],
  levelOf(r) {
    if (has(r, 'mayShare', 'mayAdmin')) return 'manage';
    if (has(r, 'mayWriteAll')) return 'write';
    if (has(r, 'mayReadItems')) return 'read';
    return 'freebusy';
  },
  defaultLevel: 'read',
  title: (name) => t('Kalender „{name}“ freigeben', { name }),
  intro: t('Personen, für die der Kalender freigegeben ist, sehen ihn unter „Freigegeben“ – in Corvane und in anderen Programmen, die ihr Konto verwenden.'),
  empty: t('Der Kalender ist für niemanden freigegeben.'),
});

// Microsoft 365 keeps the strongest role among the rights sent.
export const exchangeCalendarKind = () => {
  const levels = [
    { id: 'custom', label: t('Benutzerdefiniert (Outlook)'), rights: ['custom'], onlyIfHas: true },
    { id: 'freebusy', label: t('Nur Frei/Gebucht'), rights: ['freeBusyRead'] },
    { id: 'limited', label: t('Frei/Gebucht, Betreff und Ort'), rights: ['limitedRead'] },
    { id: 'read', label: t('Alle Details lesen'), rights: ['read'] },
    { id: 'write', label: t('Lesen und bearbeiten'), rights: ['write'] },
    { id: 'delegate', label: t('Stellvertretung'), rights: ['delegateWithoutPrivateEventAccess'], defaultOnly: true },
    { id: 'delegatePrivate', label: t('Stellvertretung mit privaten Terminen'), rights: ['delegateWithPrivateEventAccess'], defaultOnly: true },
  ];
  return {
    levels,
    fallbackNames: levels.flatMap((l) => l.rights),
    levelOf(r) {
      for (let i = levels.length - 1; i >= 0; i--) if (has(r, ...levels[i].rights)) return levels[i].id;
      return 'custom';
    },
    defaultLevel: 'read',
    title: (name) => t('Kalender „{name}“ freigeben', { name }),
    intro: t('Personen Ihrer Organisation erhalten Zugriff auf den Kalender. Ihren Standardkalender öffnen sie in Corvane in den Kontoeinstellungen unter „Kalender anderer Personen“, in Outlook über „Kalender hinzufügen“.'),
    empty: t('Der Kalender ist für niemanden freigegeben.'),
  };
};

export const addressBookKind = () => ({
  levels: [
    { id: 'read', label: t('Kontakte lesen'), rights: ['mayRead'] },
    { id: 'write', label: t('Lesen und bearbeiten'), rights: ['mayWrite'] },
    { id: 'manage', label: t('Bearbeiten und freigeben'), rights: ['mayShare', 'mayAdmin', 'maySetMetadata'] },
  ],
  fallbackNames: ['mayRead', 'mayWrite', 'mayShare', 'mayDelete'],
  levelOf(r) {
    if (has(r, 'mayShare', 'mayAdmin')) return 'manage';
    if (has(r, 'mayWrite')) return 'write';
    return 'read';
  },
  defaultLevel: 'read',
  title: (name) => t('Adressbuch „{name}“ freigeben', { name }),
  intro: t('Personen, für die das Adressbuch freigegeben ist, sehen es unter „Freigegeben“ – in Corvane und in anderen Programmen, die ihr Konto verwenden.'),
  empty: t('Das Adressbuch ist für niemanden freigegeben.'),
});

// The kind without the levels meant for the default calendar alone, unless
// the collection is that calendar.
export function forCollection(kind, collection) {
  if (collection && collection.isDefault) return kind;
  return { ...kind, levels: kind.levels.filter((l) => !l.defaultOnly) };
}

// The levels a share may choose: a level offered only to people who already
// have it stays in the choice of exactly those.
export const choiceFor = (kind, current) => kind.levels.filter((l) => !l.onlyIfHas || l.id === current);

export function sharesFrom(kind, shareWith) {
  const out = new Map();
  for (const [id, rights] of Object.entries(shareWith && typeof shareWith === 'object' ? shareWith : {})) {
    out.set(id, kind.levelOf(rights));
  }
  return out;
}

export function rightsObject(kind, collection, levelId) {
  const names = collection && Array.isArray(collection.rightNames) && collection.rightNames.length
    ? collection.rightNames : kind.fallbackNames;
  const granted = new Set();
  for (const level of kind.levels) {
    for (const r of level.rights) granted.add(r);
    if (level.id === levelId) break;
  }
  return Object.fromEntries(names.map((n) => [n, granted.has(n)]));
}

// Everybody who keeps access, each with the rights of their level.
export function shareWithOf(kind, collection, shares) {
  const out = {};
  for (const [id, level] of shares) out[id] = rightsObject(kind, collection, level);
  return out;
}

// Some servers put the login into name and the display name into description.
export function principalLabel(p) {
  if (!p) return '';
  const email = p.email || '';
  const display = p.name && p.name !== email ? p.name : (p.description || p.name || '');
  if (display && email && display !== email) return `${display} <${email}>`;
  return display || email || p.id || '';
}

// Candidates of an account that shares by address: the organisation's people
// with an address, the typed address itself, never the user's own.
export function addressCandidates(entries, text, ownEmail) {
  const out = [];
  const seen = new Set();
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!e || !e.email || (e.kind && e.kind !== 'person')) continue;
    const id = String(e.email).toLowerCase();
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, email: e.email, name: e.name || '', mayShareWith: true });
  }
  const typed = String(text || '').trim();
  if (isEmail(typed) && !seen.has(typed.toLowerCase())) {
    out.push({ id: typed.toLowerCase(), email: typed, name: '', mayShareWith: true });
  }
  const own = String(ownEmail || '').toLowerCase();
  return out.filter((p) => p.id !== own);
}

export function offered(results, shares) {
  return (Array.isArray(results) ? results : [])
    .filter((p) => p && p.mayShareWith && !shares.has(p.id)).slice(0, OFFERED_MAX);
}

export const isDirectoryRefusal = (message) => /directory|forbidden/i.test(String(message || ''));
