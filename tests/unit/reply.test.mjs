// The start values of replies, forwards and reopened drafts, without a page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addrs, uniqueAddrs, cleanSubject, startValues, answeringIdentity } from '../../ui/web/js/reply.js';

const a = (email, name = '') => ({ name, email });

const MSG = {
  id: 'm1',
  messageId: '<m1@example.org>',
  references: ['<r0@example.org>', '<r1@example.org>'],
  subject: 'Re: AW: Plan',
  from: [a('eva@example.org', 'Eva')],
  to: [a('Me@Example.com', 'Ich'), a('bob@example.org'), a('EVA@example.org')],
  cc: [a('me@example.com'), a('carl@example.org'), { name: 'kein' }],
};
const OWN = new Set(['me@example.com']);

test('subject prefixes are stripped however they are stacked', () => {
  const cases = [
    ['Plan', 'Plan'], ['Re: Plan', 'Plan'], ['AW: re:Plan', 'Plan'], ['WG: Fwd: FW: Plan', 'Plan'],
    ['Re:Re:  Plan', 'Plan'], ['Plan Re: x', 'Plan Re: x'], ['Reise', 'Reise'], ['', ''], [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(cleanSubject(input), want, JSON.stringify(input));
});

test('addresses keep name and address; entries without an address and repeats go', () => {
  assert.deepEqual(addrs([a('x@y'), { name: 'n' }, null, { email: 'z@y' }]), [a('x@y'), a('z@y')]);
  assert.deepEqual(addrs(undefined), []);
  assert.deepEqual(uniqueAddrs([a('X@y', 'first'), a('x@Y', 'second'), a('z@y')]), [a('X@y', 'first'), a('z@y')]);
});

test('reply and reply to all: recipients, subject and threading', () => {
  const cases = [
    {
      mode: 'reply', msg: MSG,
      to: [a('eva@example.org', 'Eva')], cc: [],
    },
    {
      mode: 'reply', msg: { ...MSG, replyTo: [a('list@example.org', 'Liste')] },
      to: [a('list@example.org', 'Liste')], cc: [],
    },
    {
      // Own addresses leave the lists; the sender is not listed twice.
      mode: 'replyAll', msg: MSG,
      to: [a('eva@example.org', 'Eva'), a('bob@example.org')], cc: [a('carl@example.org')],
    },
  ];
  for (const c of cases) {
    const got = startValues(c.mode, c.msg, { own: OWN, sameAccount: true });
    assert.deepEqual(got.to, c.to, c.mode);
    assert.deepEqual(got.cc, c.cc, c.mode);
    assert.equal(got.bcc, undefined, 'a reply leaves Bcc as it was');
    assert.equal(got.subject, 'AW: Plan');
    assert.deepEqual(got.reply, {
      inReplyTo: ['<m1@example.org>'],
      references: ['<r0@example.org>', '<r1@example.org>', '<m1@example.org>'],
      replyToId: 'm1', forwardOfId: '',
    });
  }
});

test('a reply from another account does not mark the message; one without Message-ID has no threading', () => {
  const other = startValues('reply', MSG, { own: OWN, sameAccount: false });
  assert.equal(other.reply.replyToId, '');
  assert.deepEqual(other.reply.inReplyTo, ['<m1@example.org>']);
  const bare = startValues('reply', { ...MSG, messageId: '', references: undefined }, { own: OWN });
  assert.deepEqual(bare.reply, { inReplyTo: [], references: [], replyToId: 'm1', forwardOfId: '' });
});

test('a forward sets only the subject and the forwarded message', () => {
  const got = startValues('forward', { ...MSG, subject: 'Fwd: Plan' }, { own: OWN, sameAccount: true });
  assert.deepEqual(got, { subject: 'WG: Plan', reply: { inReplyTo: [], references: [], replyToId: '', forwardOfId: 'm1' } });
  assert.equal(startValues('forward', MSG, { sameAccount: false }).reply.forwardOfId, '');
});

test('a reopened draft keeps its recipients, subject and threading as copies', () => {
  const draft = {
    id: 'd1', subject: 'AW: Plan', to: [a('eva@example.org')], cc: [], bcc: [a('geheim@example.org')],
    inReplyTo: ['<m1@example.org>'], references: ['<r0@example.org>', '<m1@example.org>'],
  };
  const got = startValues('draft', draft, { own: OWN });
  assert.deepEqual(got, {
    to: [a('eva@example.org')], cc: [], bcc: [a('geheim@example.org')], subject: 'AW: Plan',
    reply: { inReplyTo: ['<m1@example.org>'], references: ['<r0@example.org>', '<m1@example.org>'], replyToId: '', forwardOfId: '' },
  });
  got.reply.references.push('<x>');
  assert.equal(draft.references.length, 2);
  assert.deepEqual(startValues('draft', { id: 'd2' }).reply.references, []);
});

test('a reopened draft gives back recipients that were still being typed, as typed; replies leave them out', () => {
  const draft = {
    id: 'd3', to: [a('eva@example.org')], cc: [],
    emptyGroups: { to: ['max'], cc: ['Quit test from the window'], bcc: [7, ''] },
  };
  const got = startValues('draft', draft, { own: OWN });
  assert.deepEqual(got.to, [a('eva@example.org'), a('max')]);
  assert.deepEqual(got.cc, [a('Quit test from the window')]);
  assert.deepEqual(got.bcc, []);
  // A message to "undisclosed-recipients:;" is answered to its sender alone.
  const answered = startValues('replyAll', { ...MSG, emptyGroups: { to: ['undisclosed-recipients'] } }, { own: OWN, sameAccount: true });
  assert.deepEqual(answered.to, [a('eva@example.org', 'Eva'), a('bob@example.org')]);
});

test('the identity the message was sent to answers it; a draft keeps its sender', () => {
  const ids = [{ id: 'i1', email: 'me@example.com' }, { id: 'i2', email: 'Team@Example.org' }, { id: 'i3', email: 'eva@example.org' }];
  const cases = [
    ['reply', { ...MSG, to: [a('team@example.org')], cc: [] }, 'i2'],
    ['replyAll', { ...MSG, to: [], cc: [a('ME@example.com')] }, 'i1'],
    ['forward', { ...MSG, to: [a('other@example.org')], cc: [] }, undefined],
    ['draft', { from: [a('EVA@example.org')], to: [a('me@example.com')] }, 'i3'],
    ['draft', { from: [], to: [a('me@example.com')] }, undefined],
  ];
  for (const [mode, msg, want] of cases) assert.equal(answeringIdentity(mode, msg, ids)?.id, want, `${mode} ${JSON.stringify(msg.to)}`);
});
