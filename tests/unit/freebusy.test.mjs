// Loading free/busy in chunks, merging the answers, the day's timeline and
// the search for the next common free time, without a page.

process.env.TZ = 'Europe/Berlin';

const { test } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const fb = await import('../../ui/web/js/freebusy.js');

const DAY = 24 * 3600 * 1000;
const at = (text) => new Date(text).getTime(); // local time of the zone above
const mins = (n) => n * 60 * 1000;

test('chunks continue the loaded range, start afresh after a gap and stay within the route limit', () => {
  const D = at('2026-12-14T00:00');
  const cases = [
    ['first day', [], D, D + DAY, { start: D, end: fb.addDays(D, 14) }],
    ['inside the loaded chunk', [{ start: D, end: fb.addDays(D, 14) }], fb.addDays(D, 13), fb.addDays(D, 14), null],
    ['the day after the chunk', [{ start: D, end: fb.addDays(D, 14) }], fb.addDays(D, 14), fb.addDays(D, 15),
      { start: fb.addDays(D, 14), end: fb.addDays(D, 28) }],
    ['the day before the chunk', [{ start: D, end: fb.addDays(D, 14) }], fb.addDays(D, -1), D,
      { start: fb.addDays(D, -1), end: fb.addDays(D, 13) }],
    // An event planned years ago: the search from today asks for today on, not for the years between.
    ['a search years after the loaded day', [{ start: at('2020-03-02T00:00'), end: at('2020-03-16T00:00') }],
      at('2026-12-15T10:20'), fb.addDays(at('2026-12-15T00:00'), 28),
      { start: at('2026-12-15T00:00'), end: fb.addDays(at('2026-12-15T00:00'), 29) }],
    ['a search beginning in the loaded chunk', [{ start: D, end: fb.addDays(D, 14) }], D + mins(600), fb.addDays(D, 28),
      { start: fb.addDays(D, 14), end: fb.addDays(D, 29) }],
  ];
  for (const [name, loaded, from, to, want] of cases) {
    const got = fb.planChunk(loaded, from, to);
    assert.deepEqual(got, want, name);
    if (got) {
      assert.ok(got.start <= from || loaded.some((r) => r.start <= from && got.start === r.end), name);
      for (const piece of fb.splitRange(got.start, got.end)) assert.ok(piece.end - piece.start <= 62 * DAY, name);
    }
  }
});

test('ranges split into request pieces of at most 62 days and lists into groups of 30', () => {
  const s = at('2026-01-01T00:00');
  const pieces = fb.splitRange(s, s + 130 * DAY);
  assert.deepEqual(pieces.map((p) => (p.end - p.start) / DAY), [62, 62, 6]);
  assert.equal(pieces[0].start, s);
  assert.equal(pieces[1].start, pieces[0].end);
  assert.equal(pieces[2].end, s + 130 * DAY);
  assert.deepEqual(fb.splitRange(s, s + 62 * DAY).length, 1);
  const list = Array.from({ length: 65 }, (_, i) => `p${i}@example.org`);
  assert.deepEqual(fb.splitList(list).map((g) => g.length), [30, 30, 5]);
  assert.deepEqual(fb.splitList(list).flat(), list);
});

test('loaded ranges merge when they touch or overlap and stay apart otherwise', () => {
  let loaded = fb.addRange([], { start: 10, end: 20 });
  loaded = fb.addRange(loaded, { start: 40, end: 50 });
  assert.deepEqual(loaded, [{ start: 10, end: 20 }, { start: 40, end: 50 }]);
  loaded = fb.addRange(loaded, { start: 20, end: 45 });
  assert.deepEqual(loaded, [{ start: 10, end: 50 }]);
});

test('answers are matched by address ignoring case and busy periods are kept once', () => {
  const me = fb.makePerson({ email: 'Me@Example.com', self: true });
  const ann = fb.makePerson({ email: 'ann@example.org' });
  const bob = fb.makePerson({ email: 'bob@example.org', name: 'Bob B.' });
  const people = [me, ann, bob];
  const busy = { start: '2026-12-14T09:00:00Z', end: '2026-12-14T10:00:00Z', status: 'busy', title: 'Plan' };
  fb.mergeAvailability(people, [
    { email: 'ANN@example.org', name: 'Ann Arbor', known: true, busy: [busy, { ...busy, title: 'again' }] },
    { email: 'bob@example.org', name: 'Robert', known: false, busy: [] },
    { email: 'me@example.com', name: 'me@example.com', known: true, noAccess: false, busy: [], error: '' },
    { email: 'stranger@example.org', known: true, busy: [busy] },
  ]);
  fb.mergeAvailability(people, [{ email: 'ann@example.org', known: true, noAccess: true, error: 'kaputt', busy: [busy] }]);
  assert.equal(ann.name, 'Ann Arbor');
  assert.equal(bob.name, 'Bob B.');
  assert.equal(me.name, '');
  assert.equal(bob.known, false);
  assert.deepEqual(ann.busy, [{ start: at('2026-12-14T10:00'), end: at('2026-12-14T11:00'), status: 'busy', title: 'Plan' }]);
  assert.equal(ann.noAccess, true);
  assert.equal(ann.error, 'kaputt');
  assert.equal(people.length, 3);
});

test('own events count unless all-day, free or cancelled; tentative ones stay tentative', () => {
  const me = fb.makePerson({ email: 'me@example.com', self: true });
  const o = (extra) => ({ title: 'x', start: '2026-12-14T08:00:00Z', end: '2026-12-14T09:00:00Z', allDay: false, ...extra });
  fb.addOwnOccurrences(me, [
    o({ title: 'Termin' }),
    o({ allDay: true, start: '2026-12-15T00:00:00Z', end: '2026-12-16T00:00:00Z' }),
    o({ freeBusyStatus: 'free', start: '2026-12-14T10:00:00Z' }),
    o({ status: 'cancelled', start: '2026-12-14T11:00:00Z', end: '2026-12-14T12:00:00Z' }),
    o({ status: 'tentative', title: 'Vielleicht', start: '2026-12-14T12:00:00Z', end: '2026-12-14T13:00:00Z' }),
  ]);
  assert.deepEqual(me.busy.map((b) => [b.title, b.status]), [['Termin', 'confirmed'], ['Vielleicht', 'tentative']]);
});

test('blocks are placed on the 07:00 to 20:00 timeline, clipped to the day, and the ignored period is left out', () => {
  const day = at('2026-12-14T00:00');
  const p = fb.makePerson({ email: 'ann@example.org' });
  const add = (s, e, status = 'busy') => fb.addBusy(p, { start: at(s), end: at(e), status });
  add('2026-12-14T06:00', '2026-12-14T07:30');
  add('2026-12-14T13:30', '2026-12-14T13:31');
  add('2026-12-14T19:00', '2026-12-15T02:00', 'tentative');
  add('2026-12-14T10:00', '2026-12-14T11:00');
  add('2026-12-15T09:00', '2026-12-15T10:00');
  const ignore = { start: at('2026-12-14T10:00'), end: at('2026-12-14T11:00') };
  const blocks = fb.dayBlocks(p, day, ignore);
  const pct = (m) => (m / 780) * 100;
  assert.equal(blocks.length, 3);
  assert.equal(blocks[0].left, 0);
  assert.ok(Math.abs(blocks[0].width - pct(30)) < 1e-9);
  assert.ok(Math.abs(blocks[1].left - pct(390)) < 1e-9);
  assert.equal(blocks[1].width, 0.6);
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  assert.ok(near(blocks[2].left, pct(720)) && near(blocks[2].width, pct(60)), JSON.stringify(blocks[2]));
  assert.equal(blocks[2].end, at('2026-12-15T00:00'));
  const band = fb.plannedBand(day, at('2026-12-14T19:30'), at('2026-12-14T23:00'));
  assert.ok(near(band.left, pct(750)) && near(band.width, pct(30)), JSON.stringify(band));
  assert.equal(fb.plannedBand(day, at('2026-12-15T08:00'), at('2026-12-15T09:00')), null);
  assert.equal(fb.startAtFraction(day, 0.5), at('2026-12-14T13:30'));
  assert.equal(fb.startAtFraction(day, 0.51), at('2026-12-14T13:30'));
  assert.equal(fb.startAtFraction(day, 0), at('2026-12-14T07:00'));
});

test('the next free time rounds up, skips weekends, hours outside 08:00-18:00 and busy times', () => {
  const busy = (s, e) => ({ start: at(s), end: at(e) });
  const early = at('2026-12-01T06:00');
  const cases = [
    ['09:10 rounds up to 09:30', '2026-12-14T09:10', 30, early, [], '2026-12-14T09:30'],
    ['10:00 moves on to 10:30', '2026-12-14T10:00', 30, early, [], '2026-12-14T10:30'],
    ['Friday 17:00 for two hours goes to Monday 08:00', '2026-12-18T17:00', 120, early, [], '2026-12-21T08:00'],
    ['busy times are skipped', '2026-12-14T09:00', 60, early, [busy('2026-12-14T09:00', '2026-12-14T11:15')], '2026-12-14T11:30'],
    ['an end touching a busy start fits', '2026-12-14T09:00', 60, early, [busy('2026-12-14T10:30', '2026-12-14T12:00')], '2026-12-14T09:30'],
    ['before 08:00 waits for 08:00', '2026-12-14T06:00', 30, early, [], '2026-12-14T08:00'],
    ['a past plan starts from now', '2026-03-02T09:00', 30, at('2026-12-16T13:05:40'), [], '2026-12-16T13:30'],
  ];
  for (const [name, planned, len, now, list, want] of cases) {
    const got = fb.nextFreeStart({ planned: at(planned), duration: mins(len), now, busy: list });
    assert.equal(got, at(want), `${name}: ${new Date(got).toString()}`);
  }
  const allDay = [busy('2026-12-01T00:00', '2027-02-01T00:00')];
  assert.equal(fb.nextFreeStart({ planned: at('2026-12-14T09:00'), duration: mins(30), now: early, busy: allDay }), null);
});

test('only people whose calendars answered decide the search, without the ignored period', () => {
  const mk = (known, noAccess, s, e) => {
    const p = fb.makePerson({ email: `${s}@example.org` });
    p.known = known;
    p.noAccess = noAccess;
    fb.addBusy(p, { start: at(s), end: at(e), status: 'busy' });
    return p;
  };
  const ignore = { start: at('2026-12-14T09:00'), end: at('2026-12-14T10:00') };
  const people = [
    mk(false, false, '2026-12-14T10:00', '2026-12-14T11:00'),
    mk(true, true, '2026-12-14T11:00', '2026-12-14T12:00'),
    mk('', false, '2026-12-14T12:00', '2026-12-14T13:00'),
    mk(true, false, '2026-12-14T09:00', '2026-12-14T10:00'),
    mk(true, false, '2026-12-14T14:00', '2026-12-14T15:00'),
  ];
  assert.deepEqual(fb.countingBusy(people, ignore), [{ start: at('2026-12-14T14:00'), end: at('2026-12-14T15:00'), status: 'busy', title: '' }]);
});
