// The people view's logic without a page: card texts, search and letters,
// the windowed list's arithmetic, and what saving a contact sends.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cardName, sortKey, letterOf, addressText, phoneLabel, anniversaryText, directoryCard, contextSuffix,
} from '../../ui/web/js/cards.js';
import { buildIndex, filterIndex, letterRows, withoutOwn } from '../../ui/web/js/peoplesearch.js';
import { formFromCard, cardPatch, newCard, splitTown, validate, formFromDirectoryCard } from '../../ui/web/js/cardedit.js';
import { layout, visibleRange, scrollFor } from '../../ui/web/js/vlist.js';
import { isEmail } from '../../ui/web/js/util.js';

// The server's patch semantics: "/"-separated paths, null removes.
function applyPatch(target, patch) {
  const out = structuredClone(target);
  for (const [path, value] of Object.entries(patch)) {
    const segs = path.split('/').map((s) => s.replace(/~1/g, '/').replace(/~0/g, '~'));
    let node = out;
    for (const s of segs.slice(0, -1)) {
      if (node[s] === undefined || node[s] === null) node[s] = {};
      node = node[s];
    }
    const last = segs[segs.length - 1];
    if (value === null) delete node[last]; else node[last] = structuredClone(value);
  }
  return out;
}

// A card as the server reads it from a vCard that holds more than the form shows.
const RICH = {
  id: 'c1', uid: 'u1', kind: 'individual', addressBookIds: { b1: true },
  name: { full: 'Dr. Anna Maria Berg', components: [{ kind: 'surname', value: 'Berg' }, { kind: 'given', value: 'Anna' }, { kind: 'given2', value: 'Maria' }, { kind: 'title', value: 'Dr.' }] },
  emails: { e1: { address: 'anna@work.example', contexts: { work: true }, pref: 1 }, e2: { address: 'anna@home.example', contexts: { private: true } }, e3: { address: 'anna@third.example' } },
  phones: { p1: { number: '+49 30 1' }, p2: { number: '+49 170 2', features: { mobile: true } }, p3: { number: '+49 30 3', contexts: { work: true }, features: { voice: true } } },
  addresses: {
    a1: { components: [{ kind: 'name', value: 'Hauptstr. 5' }, { kind: 'postcode', value: '10115' }, { kind: 'locality', value: 'Berlin' }, { kind: 'region', value: 'BE' }], contexts: { work: true } },
    a2: { components: [{ kind: 'name', value: 'Seeweg 1' }, { kind: 'locality', value: 'Potsdam' }] },
  },
  anniversaries: { b1: { kind: 'birth', date: { '@type': 'PartialDate', month: 4, day: 12 } } },
  organizations: { o1: { name: 'Berg AG', units: [{ name: 'Labor' }] } },
  notes: { n1: { note: 'Erste Notiz' } },
};

test('card names, sort keys and letters fall back in order', () => {
  const cases = [
    [{ name: { full: ' Eva Ost ' } }, 'Eva Ost', 'eva ost'],
    [{ name: { components: [{ kind: 'given', value: 'Jo' }, { kind: 'given', value: 'Ann' }, { kind: 'surname', value: 'Zett' }] } }, 'Jo Ann Zett', 'zett'],
    [{ organizations: { o1: { name: 'Acme' } } }, 'Acme', 'acme'],
    [{ emails: { e1: { address: '' }, e2: { address: 'x@y.example' } } }, 'x@y.example', 'x@y.example'],
    [{}, '(Ohne Namen)', '(ohne namen)'],
  ];
  for (const [card, name, key] of cases) {
    assert.equal(cardName(card), name);
    assert.equal(sortKey(card), key);
  }
  assert.deepEqual(['zett', 'äpfel', '', '😀x'].map(letterOf), ['Z', 'Ä', '#', '😀']);
});

test('address, phone, context and date texts', () => {
  assert.equal(addressText(RICH.addresses.a1), 'Hauptstr. 5\n10115 Berlin\nBE');
  assert.equal(addressText({ street: 'Flat 1', postcode: '1', locality: 'X', country: 'DE' }), 'Flat 1\n1 X\nDE');
  assert.equal(addressText({ full: 'As written', street: 'ignored' }), 'As written');
  assert.equal(addressText({ components: [{ kind: 'name', value: 'Weg' }, { kind: 'number', value: '7' }] }), 'Weg 7');
  assert.deepEqual(Object.values(RICH.phones).map(phoneLabel), ['Telefon', 'Mobil', 'Telefon (geschäftlich)']);
  assert.equal(phoneLabel({ features: { fax: true }, contexts: { work: true } }), 'Fax');
  assert.equal(contextSuffix({ contexts: { private: true } }), ' (privat)');
  assert.equal(anniversaryText(RICH.anniversaries.b1), '12.04.');
  assert.equal(anniversaryText({ date: { year: 1980, month: 1, day: 2 } }), '02.01.1980');
  assert.equal(anniversaryText({ date: 'um 1900' }), 'um 1900');
  // The page language's format, with and without a year.
  const cases = [['en-US', '01/02/1980', '04/12'], ['fr-FR', '02/01/1980', '12/04'], ['de-DE', '02.01.1980', '12.04.']];
  for (const [tag, full, yearless] of cases) {
    assert.deepEqual([anniversaryText({ date: { year: 1980, month: 1, day: 2 } }, tag), anniversaryText(RICH.anniversaries.b1, tag)], [full, yearless], tag);
  }
});

test('cards of one surname are sorted by their given names', () => {
  const person = (given, surname) => ({ name: { components: [{ kind: 'given', value: given }, { kind: 'surname', value: surname }] } });
  const index = buildIndex([person('Tom', 'Berg'), person('Anna', 'Berg'), person('Zoe', 'Adler'), person('Jan', 'Berg')]);
  assert.deepEqual(index.map((e) => e.name), ['Zoe Adler', 'Anna Berg', 'Jan Berg', 'Tom Berg']);
});

test('directory cards: persons split their names, groups keep them whole', () => {
  const person = directoryCard({ name: 'Anna Maria Berg', email: 'Anna@Corp.Example', jobTitle: 'Chefin', department: 'IT' });
  assert.equal(person.id, 'dir:anna@corp.example');
  assert.deepEqual(person.directory, { kind: 'person' });
  assert.deepEqual(person.name.components, [{ kind: 'given', value: 'Anna Maria' }, { kind: 'surname', value: 'Berg' }]);
  assert.deepEqual(person.titles, { t1: { name: 'Chefin', kind: 'title' } });
  const group = directoryCard({ name: 'Team Nord', email: 'nord@corp.example', kind: 'group' });
  assert.equal(group.name.components, undefined);
  assert.equal(group.name.full, 'Team Nord');
  assert.equal(directoryCard({ email: 'x@corp.example' }).name.full, 'x@corp.example');
  // "Add to contacts" takes the components, else the whole name as surname.
  assert.deepEqual([formFromDirectoryCard(person).values.given, formFromDirectoryCard(person).values.surname], ['Anna Maria', 'Berg']);
  assert.deepEqual([formFromDirectoryCard(group).values.given, formFromDirectoryCard(group).values.surname], ['', 'Team Nord']);
});

test('search matches name, organisation, every address and number; groups never listed', () => {
  const cards = [
    RICH,
    { id: 'c2', name: { full: 'Zora Anders' }, phones: { p1: { number: '0711 555' } } },
    { id: 'c3', name: { full: 'bernd' } },
    { id: 'g', kind: 'group', name: { full: 'Anna-Gruppe' } },
  ];
  const index = buildIndex(cards);
  assert.deepEqual(index.map((e) => e.card.id), ['c1', 'c3', 'c2']); // berg, bernd, zora anders (no surname part)
  const ids = (q) => filterIndex(index, q).map((e) => e.card.id);
  assert.deepEqual(ids('ANNA'), ['c1']);
  assert.deepEqual(ids('third.example'), ['c1']);
  assert.deepEqual(ids('berg ag'), ['c1']);
  assert.deepEqual(ids('0711'), ['c2']);
  assert.deepEqual(ids('nobody'), []);
  assert.equal(filterIndex(index, '').length, 3);
  assert.deepEqual(letterRows(index).map((r) => r.letter || r.entry.card.id), ['B', 'c1', 'c3', 'Z', 'c2']);
  assert.deepEqual(withoutOwn([{ email: 'ANNA@third.example' }, { email: 'new@x.example' }], index), [{ email: 'new@x.example' }]);
});

test('the windowed list finds the rows in sight', () => {
  const rows = ['L', 'c', 'c', 'L', 'c', 'c', 'c'];
  const offsets = layout(rows, (r) => (r === 'L' ? 20 : 40));
  assert.deepEqual(Array.from(offsets), [0, 20, 60, 100, 120, 160, 200, 240]);
  assert.deepEqual(visibleRange(offsets, 0, 50), [0, 2]);
  assert.deepEqual(visibleRange(offsets, 100, 60), [3, 6]);
  assert.deepEqual(visibleRange(offsets, 230, 500, 2), [4, 7]);
  assert.deepEqual(visibleRange(layout([], () => 1), 0, 100), [0, 0]);
  assert.equal(scrollFor(offsets, 6, 0, 100), 140);
  assert.equal(scrollFor(offsets, 1, 100, 100), 20);
  assert.equal(scrollFor(offsets, 4, 100, 100), 100);
});

test('the form shows the members it can and knows where each came from', () => {
  const form = formFromCard(RICH);
  assert.deepEqual(form.values, {
    given: 'Anna', surname: 'Berg', company: 'Berg AG', jobTitle: '', email1: 'anna@work.example', email2: 'anna@home.example',
    phoneWork: '+49 30 3', phoneMobile: '+49 170 2', phoneHome: '', website: '', street: 'Hauptstr. 5', town: '10115 Berlin',
    country: '', birthday: '', notes: 'Erste Notiz',
  });
  assert.equal(form.refs.phoneWork, 'p3');
  assert.equal(form.refs.birthday, 'b1');
});

test('saving sends only what changed and keeps every member the form does not show', () => {
  const form = formFromCard(RICH);
  const edit = (changes) => cardPatch(RICH, form, { ...form.values, ...changes });
  const cases = [
    [{}, {}],
    [{ email1: 'anna@new.example' }, { 'emails/e1/address': 'anna@new.example' }],
    [{ email2: '' }, { 'emails/e2': null }],
    [{ phoneHome: '030 9' }, { 'phones/p4': { number: '030 9', contexts: { private: true }, features: { voice: true } } }],
    [{ phoneWork: '' }, { 'phones/p3': null }],
    [{ birthday: '1980-04-12' }, { 'anniversaries/b1/date': { '@type': 'PartialDate', year: 1980, month: 4, day: 12 } }],
    [{ website: 'example.org' }, { links: { l1: { uri: 'https://example.org' } } }],
    [{ jobTitle: 'Leitung' }, { titles: { t1: { name: 'Leitung', kind: 'title' } } }],
    [{ company: '' }, { organizations: null }],
    [{ town: '14467 Potsdam' }, { 'addresses/a1/components': [{ kind: 'name', value: 'Hauptstr. 5' }, { kind: 'region', value: 'BE' }, { kind: 'postcode', value: '14467' }, { kind: 'locality', value: 'Potsdam' }] }],
    [{ notes: 'Zweite' }, { 'notes/n1/note': 'Zweite' }],
  ];
  for (const [changes, want] of cases) assert.deepEqual(edit(changes), want, JSON.stringify(changes));

  // A rename keeps the middle name and title, and lets the server derive the full name anew.
  const renamed = applyPatch(RICH, edit({ surname: 'Tal' }));
  assert.deepEqual(renamed.name, { components: [{ kind: 'given', value: 'Anna' }, { kind: 'surname', value: 'Tal' }, { kind: 'given2', value: 'Maria' }, { kind: 'title', value: 'Dr.' }], isOrdered: true });
  assert.deepEqual({ ...renamed, name: RICH.name }, RICH);

  // Every field edited at once: the third e-mail, the phone without type,
  // the year-less birthday's kind, the second address and the units survive.
  const all = applyPatch(RICH, edit({ email1: 'a@b.example', email2: 'c@d.example', phoneWork: '1', phoneMobile: '2', street: 'Neu 1', company: 'Tal AG' }));
  assert.deepEqual(all.emails.e3, RICH.emails.e3);
  assert.deepEqual(all.emails.e2, { address: 'c@d.example', contexts: { private: true } });
  assert.deepEqual(all.phones.p1, RICH.phones.p1);
  assert.deepEqual(all.addresses.a2, RICH.addresses.a2);
  assert.deepEqual(all.anniversaries, RICH.anniversaries);
  assert.deepEqual(all.organizations.o1, { name: 'Tal AG', units: [{ name: 'Labor' }] });
});

test('clearing the last entries of a member removes the member', () => {
  const card = { id: 'c', emails: { e1: { address: 'a@x.example' }, e2: { address: 'b@x.example' } }, addresses: { a1: { components: [{ kind: 'name', value: 'Weg' }] } } };
  const form = formFromCard(card);
  assert.deepEqual(cardPatch(card, form, { ...form.values, email2: '' }), { 'emails/e2': null });
  assert.deepEqual(cardPatch(card, form, { ...form.values, email1: '', email2: '' }), { emails: null });
  assert.deepEqual(cardPatch(card, form, { ...form.values, street: '' }), { addresses: null });
  // Keys that need escaping in a path.
  const odd = { id: 'c', emails: { 'x/y~': { address: 'a@x.example' }, z: { address: 'b@x.example' } } };
  assert.deepEqual(cardPatch(odd, formFromCard(odd), { ...formFromCard(odd).values, email1: 'n@x.example' }), { 'emails/x~1y~0/address': 'n@x.example' });
});

test('a card with only a full name can be edited and keeps that name', () => {
  const card = { id: 'c', name: { full: 'Hausmeister Krause' }, phones: { p1: { number: '030 1' } } };
  const form = formFromCard(card);
  assert.equal(form.values.surname, 'Hausmeister Krause');
  assert.equal(validate(form.values, isEmail), null);
  assert.deepEqual(cardPatch(card, form, { ...form.values, phoneMobile: '0170' }), { 'phones/p2': { number: '0170', features: { mobile: true } } });
  const renamed = applyPatch(card, cardPatch(card, form, { ...form.values, given: 'Kurt', surname: 'Krause' }));
  assert.deepEqual(renamed.name, { components: [{ kind: 'given', value: 'Kurt' }, { kind: 'surname', value: 'Krause' }], isOrdered: true });
});

test('a new card carries only filled members in the written shape', () => {
  const card = newCard({ given: ' Eva ', surname: 'Ost', email1: 'eva@x.example', phoneMobile: '0170', website: 'HTTP://eva.example', town: '80331 München', birthday: '1990-02-03', notes: '' }, 'bk');
  assert.deepEqual(card, {
    name: { components: [{ kind: 'given', value: 'Eva' }, { kind: 'surname', value: 'Ost' }], isOrdered: true },
    emails: { e1: { address: 'eva@x.example', contexts: { work: true }, pref: 1 } },
    phones: { p2: { number: '0170', features: { mobile: true } } },
    addresses: { a1: { components: [{ kind: 'postcode', value: '80331' }, { kind: 'locality', value: 'München' }], contexts: { work: true } } },
    links: { l1: { uri: 'HTTP://eva.example' } },
    anniversaries: { b1: { kind: 'birth', date: { '@type': 'PartialDate', year: 1990, month: 2, day: 3 } } },
    addressBookIds: { bk: true },
  });
  assert.deepEqual(splitTown('Berlin'), { postcode: '', locality: 'Berlin' });
  assert.deepEqual(splitTown('D-10115 Berlin Mitte'), { postcode: 'D-10115', locality: 'Berlin Mitte' });
});

test('the editor refuses a bad address and a card without name, company or e-mail', () => {
  assert.deepEqual(validate({ email2: 'kein-at' }, isEmail), { field: 'email2', problem: 'email', value: 'kein-at' });
  assert.equal(validate({ notes: 'x' }, isEmail).problem, 'empty');
  assert.equal(validate({ company: 'Acme' }, isEmail), null);
  assert.equal(validate({ email1: 'a@b.example' }, isEmail), null);
});
