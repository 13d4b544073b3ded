// Calendar arithmetic without a page: the side-by-side layout, view ranges,
// the default slot, durations and wall-clock times in other zones.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  layoutColumns, viewRange, stepDate, defaultSlot, durationText, durationMs, zonedInstant, zoneLocalText,
  calendarColor, chipBackground,
} from '../../ui/web/js/caltime.js';

const at = (hhmm) => { const [h, m] = hhmm.split(':').map(Number); return (h * 60 + m) * 60000; };

test('overlapping events share columns per cluster; a later event gets the full width', () => {
  const items = [
    { id: 'a', start: at('09:00'), end: at('10:00') },
    { id: 'b', start: at('09:30'), end: at('11:00') },
    { id: 'c', start: at('10:30'), end: at('11:00') },
    { id: 'd', start: at('11:00'), end: at('12:00') },
  ];
  const got = Object.fromEntries(layoutColumns(items).map((p) => [p.item.id, [p.col, p.cols]]));
  assert.deepEqual(got, { a: [0, 2], b: [1, 2], c: [0, 2], d: [0, 1] });
});

test('equal starts put the longer event first; a chain of overlaps stays one cluster', () => {
  const items = [
    { id: 'short', start: at('08:00'), end: at('08:30') },
    { id: 'long', start: at('08:00'), end: at('12:00') },
    { id: 'x', start: at('09:00'), end: at('10:00') },
    { id: 'y', start: at('09:30'), end: at('10:30') },
  ];
  const got = Object.fromEntries(layoutColumns(items).map((p) => [p.item.id, [p.col, p.cols]]));
  assert.deepEqual(got, { long: [0, 3], short: [1, 3], x: [1, 3], y: [2, 3] });
});

test('view ranges start on Monday; the month grid has 42 days', () => {
  const d = new Date(2026, 0, 15); // a Thursday
  const cases = [
    ['day', new Date(2026, 0, 15), new Date(2026, 0, 16)],
    ['workweek', new Date(2026, 0, 12), new Date(2026, 0, 17)],
    ['week', new Date(2026, 0, 12), new Date(2026, 0, 19)],
    ['month', new Date(2025, 11, 29), new Date(2026, 1, 9)],
  ];
  for (const [view, start, end] of cases) {
    const r = viewRange(view, d);
    assert.deepEqual([r.start, r.end], [start, end], view);
  }
  assert.deepEqual(stepDate('month', new Date(2026, 0, 31), 1), new Date(2026, 1, 1));
  assert.deepEqual(stepDate('workweek', d, -1), new Date(2026, 0, 8));
});

test('the default slot is the next full hour, not before 08:00, and at 23:30 the next midnight', () => {
  const cases = [
    [new Date(2026, 2, 10, 23, 30), new Date(2026, 2, 11, 0, 0)],
    [new Date(2026, 2, 10, 6, 10), new Date(2026, 2, 10, 8, 0)],
    [new Date(2026, 2, 10, 13, 0), new Date(2026, 2, 10, 14, 0)],
  ];
  for (const [now, start] of cases) {
    const s = defaultSlot(new Date(now.getFullYear(), now.getMonth(), now.getDate()), now);
    assert.deepEqual(s.start, start, String(now));
    assert.equal(s.end - s.start, 3600000);
  }
  assert.deepEqual(defaultSlot(new Date(2026, 2, 20), new Date(2026, 2, 10, 15, 20)).start, new Date(2026, 2, 20, 16, 0));
});

test('durations are written in days, hours and minutes and read back', () => {
  const cases = [[90, 'PT1H30M'], [1440, 'P1D'], [26 * 60, 'P1DT2H'], [0, 'PT0S'], [2 * 1440, 'P2D'], [-5, 'PT0S']];
  for (const [min, text] of cases) assert.equal(durationText(min * 60000), text, String(min));
  assert.equal(durationMs('P1W2DT3H4M5S'), ((9 * 24 + 3) * 3600 + 4 * 60 + 5) * 1000);
  assert.equal(durationMs('-PT15M'), -900000);
  assert.equal(durationMs('junk'), null);
});

test('wall-clock times in a named zone convert both ways, also around clock changes', () => {
  const cases = [
    ['2026-01-15T09:00:00', 'America/New_York', '2026-01-15T14:00:00.000Z'],
    ['2026-07-15T09:00:00', 'America/New_York', '2026-07-15T13:00:00.000Z'],
    ['2026-03-29T02:30:00', 'Europe/Berlin', '2026-03-29T01:30:00.000Z'], // skipped hour moves forward
    ['2026-10-25T02:30:00', 'Europe/Berlin', '2026-10-25T00:30:00.000Z'], // repeated hour: first
    ['2026-06-01T23:45:00', 'Asia/Kolkata', '2026-06-01T18:15:00.000Z'],
  ];
  for (const [local, zone, utc] of cases) {
    assert.equal(zonedInstant(local, zone).toISOString(), utc, `${local} ${zone}`);
  }
  assert.equal(zoneLocalText(new Date('2026-07-15T13:00:00Z'), 'America/New_York'), '2026-07-15T09:00:00');
  assert.equal(zonedInstant('2026-02-30T10:00:00', 'UTC'), null);
});

test('calendar colours: override, own colour, palette; chip backgrounds need six hex digits', () => {
  assert.equal(calendarColor({ 'a:c1': '#111111' }, 'a', { id: 'c1', color: '#222222' }, 0), '#111111');
  assert.equal(calendarColor({}, 'a', { id: 'c1', color: '#222222' }, 0), '#222222');
  assert.equal(calendarColor({}, 'a', { id: 'c9' }, 9), '#c4622d');
  assert.equal(chipBackground('#0e7c7b'), 'rgba(14, 124, 123, 0.22)');
  assert.equal(chipBackground('0e7c7b'), 'rgba(14, 124, 123, 0.22)');
  assert.equal(chipBackground('red'), null);
});
