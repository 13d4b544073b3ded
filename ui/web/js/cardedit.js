// The contact editor's values and what saving sends, with no page access.
// The form shows a few members of a card (two e-mails, three phones, one
// address, ...); a stored card can hold more. Saving an existing card
// therefore sends only the fields the user changed, each as a patch path into
// the entry the field was read from, so that everything else on the card
// (a third e-mail, a phone without type, a year-less birthday, a second
// address) stays exactly as stored.

import { entries, nameComponents, isMobile } from './cards.js';

export const FIELDS = ['given', 'surname', 'company', 'jobTitle', 'email1', 'email2', 'phoneWork', 'phoneMobile',
  'phoneHome', 'website', 'street', 'town', 'country', 'birthday', 'notes'];

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v) => (typeof v === 'string' ? v : '');
const pad = (n, w) => String(n).padStart(w, '0');
const esc = (k) => String(k).replace(/~/g, '~0').replace(/\//g, '~1');
const ctx = (e, name) => isObj(e.contexts) && !!e.contexts[name];

function empty() {
  const values = {};
  for (const f of FIELDS) values[f] = '';
  return values;
}

function addressComps(a) {
  return Array.isArray(a.components) ? a.components.filter(isObj) : [];
}

function addressPart(a, kind, flat) {
  const found = addressComps(a).filter((c) => c.kind === kind && str(c.value)).map((c) => c.value);
  return found.length ? found.join(' ') : str(a[flat]);
}

// "10115 Berlin" → postcode and town; a first word with a digit is the postcode.
export function splitTown(text) {
  const s = String(text || '').trim();
  const m = s.match(/^(\S*\d\S*)(?:\s+(.*))?$/);
  if (m) return { postcode: m[1], locality: (m[2] || '').trim() };
  return { postcode: '', locality: s };
}

export function fullBirthday(a) {
  const d = a && a.date;
  if (!isObj(d)) return '';
  const ok = (v) => typeof v === 'number' && v > 0;
  if (!ok(d.year) || !ok(d.month) || !ok(d.day)) return '';
  return `${pad(d.year, 4)}-${pad(d.month, 2)}-${pad(d.day, 2)}`;
}

// The form's values for a card and, per field, the key of the entry it
// shows (null when none): {values, refs}.
export function formFromCard(card) {
  const values = empty();
  const refs = {};
  if (!isObj(card)) return { values, refs };
  values.given = nameComponents(card, 'given').join(' ');
  values.surname = nameComponents(card, 'surname').join(' ');
  // A card named only by its full name (common from servers that keep no
  // components) shows it whole as the surname, as "add to contacts" does;
  // left untouched, the name is not sent at all.
  if (!values.given && !values.surname && isObj(card.name)) values.surname = str(card.name.full).trim();

  const first = (member, pick = () => true, taken = new Set()) => entries(card, member).find(([k, v]) => !taken.has(k) && pick(v)) || null;
  const take = (field, found, read) => {
    refs[field] = found ? found[0] : null;
    values[field] = found ? read(found[1]) : '';
  };

  take('company', first('organizations'), (o) => str(o.name));
  take('jobTitle', first('titles'), (x) => str(x.name));
  const mails = entries(card, 'emails').filter(([, e]) => str(e.address).trim());
  take('email1', mails[0] || null, (e) => str(e.address).trim());
  take('email2', mails[1] || null, (e) => str(e.address).trim());

  const used = new Set();
  const phone = (field, pick) => {
    const found = first('phones', pick, used);
    if (found) used.add(found[0]);
    take(field, found, (p) => str(p.number));
  };
  phone('phoneMobile', (p) => isMobile(p));
  phone('phoneWork', (p) => ctx(p, 'work') && !isMobile(p));
  phone('phoneHome', (p) => ctx(p, 'private') && !isMobile(p));

  take('website', first('links'), (l) => str(l.uri));
  const adr = first('addresses');
  refs.address = adr ? adr[0] : null;
  if (adr) {
    const a = adr[1];
    values.street = addressPart(a, 'name', 'street');
    values.town = [addressPart(a, 'postcode', 'postcode'), addressPart(a, 'locality', 'locality')].filter(Boolean).join(' ');
    values.country = addressPart(a, 'country', 'country');
  }
  const birth = first('anniversaries', (a) => a.kind === 'birth');
  refs.birthday = birth ? birth[0] : null;
  values.birthday = birth ? fullBirthday(birth[1]) : '';
  take('notes', first('notes'), (n) => str(n.note));
  return { values, refs };
}

export function normaliseLink(v) {
  const s = String(v || '').trim();
  if (!s) return '';
  return /^https?:/i.test(s) ? s : 'https://' + s;
}

function birthDate(text) {
  const m = String(text || '').match(/^(\d{4})-(\d{2})-(\d{2})$/);
  if (!m) return null;
  return { '@type': 'PartialDate', year: Number(m[1]), month: Number(m[2]), day: Number(m[3]) };
}

// The members that a new entry written from a field gets.
const NEW_ENTRY = {
  email1: (v) => ({ address: v, contexts: { work: true }, pref: 1 }),
  email2: (v) => ({ address: v }),
  phoneWork: (v) => ({ number: v, contexts: { work: true }, features: { voice: true } }),
  phoneMobile: (v) => ({ number: v, features: { mobile: true } }),
  phoneHome: (v) => ({ number: v, contexts: { private: true }, features: { voice: true } }),
  company: (v) => ({ name: v }),
  jobTitle: (v) => ({ name: v, kind: 'title' }),
  website: (v) => ({ uri: v }),
  notes: (v) => ({ note: v }),
};
const PREFERRED_KEY = {
  email1: 'e1', email2: 'e2', phoneWork: 'p1', phoneMobile: 'p2', phoneHome: 'p3', company: 'o1', jobTitle: 't1',
  website: 'l1', notes: 'n1', address: 'a1', birthday: 'b1',
};

function addressEntry(values) {
  const { postcode, locality } = splitTown(values.town);
  const components = [
    ['name', values.street], ['postcode', postcode], ['locality', locality], ['country', values.country],
  ].filter(([, v]) => v).map(([kind, value]) => ({ kind, value }));
  return components.length ? { components, contexts: { work: true } } : null;
}

function birthEntry(values) {
  const date = birthDate(values.birthday);
  return date ? { kind: 'birth', date } : null;
}

// The card a new contact is created with; empty members are left out.
export function newCard(input, bookId) {
  const values = trimmed(input);
  const card = {};
  const components = [];
  if (values.given) components.push({ kind: 'given', value: values.given });
  if (values.surname) components.push({ kind: 'surname', value: values.surname });
  if (components.length) card.name = { components, isOrdered: true };
  const put = (member, fields) => {
    const m = {};
    for (const f of fields) {
      const v = f === 'website' ? normaliseLink(values[f]) : values[f];
      if (v) m[PREFERRED_KEY[f]] = NEW_ENTRY[f](v);
    }
    if (Object.keys(m).length) card[member] = m;
  };
  put('organizations', ['company']);
  put('titles', ['jobTitle']);
  put('emails', ['email1', 'email2']);
  put('phones', ['phoneWork', 'phoneMobile', 'phoneHome']);
  const adr = addressEntry(values);
  if (adr) card.addresses = { a1: adr };
  put('links', ['website']);
  put('notes', ['notes']);
  const birth = birthEntry(values);
  if (birth) card.anniversaries = { b1: birth };
  if (bookId) card.addressBookIds = { [bookId]: true };
  return card;
}

function trimmed(values) {
  const out = empty();
  for (const f of FIELDS) out[f] = String((values && values[f]) ?? '').trim();
  return out;
}

// Collects the changes of one map member ("emails", ...) and turns them into
// patch members: paths into entries while the member keeps entries, the
// whole member when it did not exist, null when nothing is left in it.
function memberPatch(card, member) {
  const stored = isObj(card[member]) ? card[member] : null;
  const changes = [];
  const api = {
    remove(key) { changes.push({ key, value: null }); },
    set(key, sub, value) { changes.push({ key, sub, value }); },
    add(preferred, value) {
      const keys = new Set([...Object.keys(stored || {}), ...changes.map((c) => c.key)]);
      let key = preferred;
      const prefix = preferred.replace(/\d+$/, '');
      for (let n = 1; keys.has(key); n++) key = prefix + n;
      changes.push({ key, value });
    },
    patch(out) {
      if (!changes.length) return;
      if (!stored) {
        const whole = {};
        for (const c of changes) if (c.value !== null && !c.sub) whole[c.key] = c.value;
        if (Object.keys(whole).length) out[member] = whole;
        return;
      }
      const left = new Set(Object.keys(stored));
      for (const c of changes) {
        if (c.value === null && !c.sub) left.delete(c.key);
        else left.add(c.key);
      }
      if (!left.size) { out[member] = null; return; }
      for (const c of changes) out[`${member}/${esc(c.key)}${c.sub ? '/' + c.sub : ''}`] = c.value;
    },
  };
  return api;
}

// The patch that saving an existing card sends: only what differs between
// the form as opened (`form` from formFromCard) and `input`.
export function cardPatch(card, form, input) {
  const before = trimmed(form.values);
  const after = trimmed(input);
  const refs = form.refs || {};
  const changed = (f) => before[f] !== after[f];
  const out = {};

  if (changed('given') || changed('surname')) {
    const n = isObj(card.name) ? card.name : {};
    const others = (Array.isArray(n.components) ? n.components : []).filter((c) => !(isObj(c) && (c.kind === 'given' || c.kind === 'surname')));
    const components = [];
    if (after.given) components.push({ kind: 'given', value: after.given });
    if (after.surname) components.push({ kind: 'surname', value: after.surname });
    components.push(...others);
    if (!isObj(card.name)) {
      if (components.length) out.name = { components, isOrdered: true };
    } else if (!components.length && Object.keys(n).every((k) => k === 'components' || k === 'full' || k === 'isOrdered')) {
      out.name = null;
    } else {
      out['name/components'] = components;
      out['name/isOrdered'] = true;
      // The full name was the old name; the server derives it anew.
      if ('full' in n) out['name/full'] = null;
    }
  }

  const simple = (member, fields, sub) => {
    const p = memberPatch(card, member);
    for (const f of fields) {
      if (!changed(f)) continue;
      const v = f === 'website' ? normaliseLink(after[f]) : after[f];
      if (f === 'website' && v === normaliseLink(before[f])) continue;
      if (refs[f]) {
        if (v) p.set(refs[f], sub, v); else p.remove(refs[f]);
      } else if (v) {
        p.add(PREFERRED_KEY[f], NEW_ENTRY[f](v));
      }
    }
    p.patch(out);
  };
  simple('organizations', ['company'], 'name');
  simple('titles', ['jobTitle'], 'name');
  simple('emails', ['email1', 'email2'], 'address');
  simple('phones', ['phoneWork', 'phoneMobile', 'phoneHome'], 'number');
  simple('links', ['website'], 'uri');
  simple('notes', ['notes'], 'note');

  if (changed('street') || changed('town') || changed('country')) {
    const p = memberPatch(card, 'addresses');
    const stored = refs.address && isObj(card.addresses) ? card.addresses[refs.address] : null;
    if (!stored) {
      const adr = addressEntry(after);
      if (adr) p.add(PREFERRED_KEY.address, adr);
    } else {
      const { postcode, locality } = splitTown(after.town);
      const parts = [];
      if (changed('street')) parts.push(['name', 'street', after.street]);
      if (changed('town')) parts.push(['postcode', 'postcode', postcode], ['locality', 'locality', locality]);
      if (changed('country')) parts.push(['country', 'country', after.country]);
      let comps = addressComps(stored);
      const flat = { ...stored };
      for (const [kind, field, value] of parts) {
        comps = comps.filter((c) => c.kind !== kind);
        if (value) comps.push({ kind, value });
        delete flat[field];
      }
      const remains = comps.length || ['street', 'postcode', 'locality', 'region', 'country', 'full']
        .some((k) => str(flat[k]).trim());
      if (!remains) {
        p.remove(refs.address);
      } else if (!addressComps(stored).length) {
        // An address of flat fields keeps that form.
        for (const [, field, value] of parts) p.set(refs.address, field, value || null);
      } else {
        p.set(refs.address, 'components', comps);
      }
    }
    p.patch(out);
  }

  if (changed('birthday')) {
    const p = memberPatch(card, 'anniversaries');
    const date = birthDate(after.birthday);
    if (refs.birthday) {
      if (date) p.set(refs.birthday, 'date', date); else p.remove(refs.birthday);
    } else if (date) {
      p.add(PREFERRED_KEY.birthday, { kind: 'birth', date });
    }
    p.patch(out);
  }
  return out;
}

// The first check that fails, as {field, text, value}, or null.
export function validate(input, isEmail) {
  const v = trimmed(input);
  for (const f of ['email1', 'email2']) {
    if (v[f] && !isEmail(v[f])) return { field: f, problem: 'email', value: v[f] };
  }
  if (!v.given && !v.surname && !v.company && !v.email1) return { field: 'given', problem: 'empty', value: '' };
  return null;
}

// The form of "add to contacts" for a directory card: a new contact.
export function formFromDirectoryCard(card) {
  const { values } = formFromCard({ ...card, id: undefined, organizations: undefined });
  if (!values.given && !values.surname) values.surname = str(card && card.name && card.name.full);
  return { values, refs: {} };
}
