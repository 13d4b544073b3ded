// Access levels, rights objects, principal labels and the candidates of the
// sharing dialog, without a page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  calendarKind, exchangeCalendarKind, addressBookKind, forCollection, choiceFor, sharesFrom, rightsObject,
  shareWithOf, principalLabel, addressCandidates, offered, isDirectoryRefusal,
} from '../../ui/web/js/shares.js';

test('a level grants its rights and those before it; server right names decide what is sent', () => {
  const cal = calendarKind();
  assert.deepEqual(rightsObject(cal, {}, 'read'), {
    mayReadFreeBusy: true, mayReadItems: true, mayWriteAll: false, mayWriteOwn: false, mayUpdatePrivate: false,
    mayRSVP: false, mayShare: false, mayDelete: false,
  });
  // The server names maySetMetadata but not mayWriteOwn: mayWriteOwn is left out, maySetMetadata sent.
  const named = { rightNames: ['mayReadItems', 'mayWriteAll', 'mayShare', 'mayAdmin', 'maySetMetadata', 'mayDelete'] };
  assert.deepEqual(rightsObject(cal, named, 'manage'), {
    mayReadItems: true, mayWriteAll: true, mayShare: true, mayAdmin: true, maySetMetadata: true, mayDelete: false,
  });
  assert.deepEqual(rightsObject(addressBookKind(), { rightNames: [] }, 'write'),
    { mayRead: true, mayWrite: true, mayShare: false, mayDelete: false });
});

test('existing rights map back to their level', () => {
  const cases = [
    [calendarKind(), { mayReadFreeBusy: true }, 'freebusy'],
    [calendarKind(), { mayReadItems: true, mayReadFreeBusy: true }, 'read'],
    [calendarKind(), { mayReadItems: true, mayWriteAll: true }, 'write'],
    [calendarKind(), { mayAdmin: true }, 'manage'],
    [calendarKind(), {}, 'freebusy'],
    [addressBookKind(), { mayRead: true, mayWrite: true }, 'write'],
    [addressBookKind(), { mayShare: true }, 'manage'],
    [addressBookKind(), { mayRead: false }, 'read'],
    [exchangeCalendarKind(), { freeBusyRead: true, limitedRead: true, read: true }, 'read'],
    [exchangeCalendarKind(), { custom: true, freeBusyRead: true }, 'freebusy'],
    [exchangeCalendarKind(), { custom: true }, 'custom'],
    [exchangeCalendarKind(), {}, 'custom'],
  ];
  for (const [kind, rights, want] of cases) assert.equal(kind.levelOf(rights), want, JSON.stringify(rights));
  const shares = sharesFrom(calendarKind(), { 'p-2': { mayWriteAll: true }, 'p-1': { mayReadItems: true } });
  assert.deepEqual([...shares], [['p-2', 'write'], ['p-1', 'read']]);
});

test('a custom Microsoft 365 role stays in its holder\'s choice only; delegation only for the default calendar', () => {
  const kind = exchangeCalendarKind();
  const ids = (list) => list.map((l) => l.id);
  assert.deepEqual(ids(choiceFor(forCollection(kind, { isDefault: false }), 'custom')), ['custom', 'freebusy', 'limited', 'read', 'write']);
  assert.deepEqual(ids(choiceFor(forCollection(kind, { isDefault: false }), 'read')), ['freebusy', 'limited', 'read', 'write']);
  assert.deepEqual(ids(choiceFor(forCollection(kind, { isDefault: true }), 'read')),
    ['freebusy', 'limited', 'read', 'write', 'delegate', 'delegatePrivate']);
  const both = new Map([['boss@corp.example', 'custom'], ['ann@corp.example', 'limited']]);
  const sent = shareWithOf(kind, { rightNames: ['freeBusyRead', 'limitedRead', 'read', 'write', 'custom'] }, both);
  assert.deepEqual(sent, {
    'boss@corp.example': { freeBusyRead: false, limitedRead: false, read: false, write: false, custom: true },
    'ann@corp.example': { freeBusyRead: true, limitedRead: true, read: false, write: false, custom: true },
  });
});

test('principal labels prefer a display name and show the address beside it', () => {
  const cases = [
    [{ id: 'p1', name: 'Ann Arbor', email: 'ann@example.org' }, 'Ann Arbor <ann@example.org>'],
    [{ id: 'p2', name: 'ann@example.org', email: 'ann@example.org', description: 'Ann Arbor' }, 'Ann Arbor <ann@example.org>'],
    [{ id: 'p3', name: 'ann', description: 'Ann Arbor' }, 'ann'],
    [{ id: 'p4', name: '', email: 'bob@example.org' }, 'bob@example.org'],
    [{ id: 'p5', name: 'bob@example.org', email: 'bob@example.org' }, 'bob@example.org'],
    [{ id: 'p6' }, 'p6'],
  ];
  for (const [p, want] of cases) assert.equal(principalLabel(p), want, p.id);
});

test('address candidates: people only, the typed address when unknown, never the user', () => {
  const entries = [
    { name: 'Ann', email: 'Ann@Corp.example', kind: 'person' },
    { name: 'Team', email: 'team@corp.example', kind: 'group' },
    { name: 'Bob', email: 'bob@corp.example', kind: '' },
    { name: 'Me', email: 'me@corp.example', kind: 'person' },
    { name: 'No address', email: '', kind: 'person' },
  ];
  assert.deepEqual(addressCandidates(entries, 'an', 'ME@corp.example').map((p) => p.id), ['ann@corp.example', 'bob@corp.example']);
  assert.deepEqual(addressCandidates([], ' new@corp.example ', 'me@corp.example'),
    [{ id: 'new@corp.example', email: 'new@corp.example', name: '', mayShareWith: true }]);
  assert.deepEqual(addressCandidates(entries, 'ann@corp.example', 'me@corp.example').map((p) => p.id), ['ann@corp.example', 'bob@corp.example']);
  assert.deepEqual(addressCandidates([], 'me@corp.example', 'me@corp.example'), []);
});

test('offered: shareable people not yet shared with, at most eight', () => {
  const list = Array.from({ length: 12 }, (_, i) => ({ id: `p${i}`, mayShareWith: i !== 1 }));
  assert.deepEqual(offered(list, new Map([['p0', 'read']])).map((p) => p.id), ['p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8', 'p9']);
  assert.equal(isDirectoryRefusal('Microsoft Graph: Forbidden'), true);
  assert.equal(isDirectoryRefusal('jmap: no Directory access'), true);
  assert.equal(isDirectoryRefusal('timeout'), false);
});
