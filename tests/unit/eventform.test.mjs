// What the event editor writes: only the members the user changed, in the
// event's own time zone, and never the attendee list of someone else's event.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  eventPatch, recurrenceOf, reminderOf, ownParticipantKey, userAddresses, organizedByOther, startOf, movePatch,
} from '../../ui/web/js/eventform.js';

const ACCOUNT = { id: 'a1', email: 'me@example.org', displayName: 'Me', identities: [{ email: 'Boss@Example.org' }] };
const CTX = { calendarId: 'cal1', account: ACCOUNT, pageZone: 'Europe/Berlin', answerMode: false, lockedAttendees: false };

const SERIES = {
  title: 'Jour fixe',
  start: '2026-01-15T09:00:00',
  timeZone: 'America/New_York',
  duration: 'PT1H',
  recurrenceRules: [{ '@type': 'RecurrenceRule', frequency: 'monthly', interval: 2, count: 10, byMonthDay: [15] }],
  alerts: {
    x1: { '@type': 'Alert', trigger: { '@type': 'OffsetTrigger', offset: '-PT10M' } },
    x2: { '@type': 'Alert', action: 'email', trigger: { '@type': 'OffsetTrigger', offset: '-P2D' } },
  },
  locations: { r1: { name: 'Room 1', coordinates: 'geo:1,2' }, r2: { name: 'Room 2' } },
};

// The form as the editor fills it from the stored event.
function formOf(event, start, end, extra = {}) {
  return {
    title: event.title || '', location: Object.values(event.locations || {}).map((l) => l.name).join('; '),
    start, end, allDay: false, recurrence: recurrenceOf(event).choice, until: recurrenceOf(event).until,
    reminder: reminderOf(event, false), showAs: 'busy', private: false, attendees: '', description: '', ...extra,
  };
}

const seriesStart = new Date('2026-01-15T14:00:00Z');
const seriesEnd = new Date('2026-01-15T15:00:00Z');

test('a title edit writes the title alone: rule parts, alerts and locations the form cannot show survive', () => {
  const initial = formOf(SERIES, seriesStart, seriesEnd);
  assert.equal(initial.recurrence, 'monthly');
  const patch = eventPatch({ ...initial, title: 'Jour fixe (neu)' }, initial, SERIES, CTX);
  assert.deepEqual(patch, { title: 'Jour fixe (neu)' });
  assert.deepEqual(eventPatch(initial, initial, SERIES, CTX), {});
});

test('changing one part of the recurrence, reminder or location keeps what the form does not show', () => {
  const initial = formOf(SERIES, seriesStart, seriesEnd);
  const cases = [
    [{ until: '2026-12-31' }, {
      recurrenceRules: [{ '@type': 'RecurrenceRule', frequency: 'monthly', interval: 2, byMonthDay: [15], until: '2026-12-31T23:59:59' }],
    }],
    [{ recurrence: 'weekdays' }, {
      recurrenceRules: [{ '@type': 'RecurrenceRule', frequency: 'weekly', byDay: ['mo', 'tu', 'we', 'th', 'fr'].map((day) => ({ '@type': 'NDay', day })) }],
    }],
    [{ recurrence: '' }, { recurrenceRules: null }],
    [{ reminder: '-PT30M' }, { 'alerts/x1/trigger': { '@type': 'OffsetTrigger', offset: '-PT30M', relativeTo: 'start' } }],
    [{ reminder: '' }, { alerts: null }],
    [{ location: 'Room 3' }, { locations: { l1: { '@type': 'Location', name: 'Room 3' } } }],
  ];
  for (const [change, want] of cases) {
    assert.deepEqual(eventPatch({ ...initial, ...change }, initial, SERIES, CTX), want, JSON.stringify(change));
  }
  const single = { ...SERIES, locations: { r1: { name: 'Room 1', coordinates: 'geo:1,2' } } };
  const one = formOf(single, seriesStart, seriesEnd);
  assert.deepEqual(eventPatch({ ...one, location: 'Room 9' }, one, single, CTX), { 'locations/r1/name': 'Room 9' });
});

test('a series keeps its own time zone when its start moves', () => {
  const occ = { start: '2026-03-15T13:00:00Z', end: '2026-03-15T14:00:00Z', recurring: true, recurrenceId: '2026-03-15T09:00:00' };
  const { start, end } = startOf(SERIES, occ);
  assert.equal(start.toISOString(), '2026-01-15T14:00:00.000Z'); // 09:00 in New York, whatever the page's zone
  assert.equal(end - start, 3600000);
  const initial = formOf(SERIES, start, end);
  const later = { ...initial, start: new Date(start.getTime() + 5400000), end: new Date(end.getTime() + 5400000) };
  assert.deepEqual(eventPatch(later, initial, SERIES, CTX), { start: '2026-01-15T10:30:00' });
  // A longer event writes its duration only.
  assert.deepEqual(eventPatch({ ...initial, end: new Date(end.getTime() + 1800000) }, initial, SERIES, CTX), { duration: 'PT1H30M' });
  // Dragging keeps the zone too.
  assert.deepEqual(movePatch(SERIES, { ...occ, recurring: false, start: start.toISOString(), end: end.toISOString() },
    new Date('2026-01-16T15:00:00Z'), new Date('2026-01-16T16:00:00Z'), 'Europe/Berlin'), { start: '2026-01-16T10:00:00' });
});

test('a new event writes the whole form in the page zone; all day has no zone', () => {
  const base = {
    title: ' Plan ', location: '', start: new Date(2026, 0, 31, 9, 0), end: new Date(2026, 0, 31, 10, 30), allDay: false,
    recurrence: '', until: '', reminder: '-PT15M', showAs: 'busy', private: false, attendees: '', description: 'x',
  };
  assert.deepEqual(eventPatch(base, null, null, CTX), {
    calendarIds: { cal1: true }, title: 'Plan', start: '2026-01-31T09:00:00', timeZone: 'Europe/Berlin', showWithoutTime: false,
    duration: 'PT1H30M', description: 'x', freeBusyStatus: 'busy', privacy: 'public', locations: null,
    alerts: { a1: { '@type': 'Alert', action: 'display', trigger: { '@type': 'OffsetTrigger', offset: '-PT15M', relativeTo: 'start' } } },
    recurrenceRules: null,
  });
  const allDay = eventPatch({ ...base, allDay: true, start: new Date(2026, 1, 3), end: new Date(2026, 1, 5) }, null, null, CTX);
  assert.equal(allDay.start, '2026-02-03T00:00:00');
  assert.equal(allDay.timeZone, null);
  assert.equal(allDay.duration, 'P2D');
});

test('attendees: statuses are kept, new ones need action, removing all clears both members', () => {
  const stored = {
    title: 'T', participants: {
      o: { name: 'Me', calendarAddress: 'mailto:me@example.org', roles: { owner: true, attendee: true } },
      p0: { name: 'Ann', calendarAddress: 'mailto:ann@example.org', roles: { attendee: true }, participationStatus: 'accepted' },
    },
  };
  const start = new Date(2026, 0, 5, 9), end = new Date(2026, 0, 5, 10);
  const initial = formOf(stored, start, end, { attendees: 'Ann <ann@example.org>' });
  const patch = eventPatch({ ...initial, attendees: 'Ann <ANN@example.org>; bob@example.org' }, initial, stored, CTX);
  assert.equal(patch.organizerCalendarAddress, 'mailto:me@example.org');
  assert.deepEqual(Object.keys(patch.participants), ['owner', 'p0', 'p1']);
  assert.equal(patch.participants.p0.participationStatus, 'accepted');
  assert.equal(patch.participants.p1.participationStatus, 'needs-action');
  assert.deepEqual(eventPatch({ ...initial, attendees: '' }, initial, stored, CTX), { participants: null, organizerCalendarAddress: null });
  const plain = formOf({ title: 'T' }, start, end);
  assert.deepEqual(eventPatch({ ...plain, title: 'U' }, plain, { title: 'T' }, CTX), { title: 'U' });
});

test('an invitation to one of the user\'s aliases is the user\'s, and answering never rewrites the organiser', () => {
  const invitation = {
    title: 'Board', participants: {
      org: { name: 'Olga', calendarAddress: 'mailto:olga@example.net', roles: { owner: true } },
      me: { calendarAddress: 'mailto:boss@example.org', roles: { attendee: true }, participationStatus: 'needs-action' },
      x: { email: 'x@example.net', roles: { attendee: true } },
    },
  };
  const addresses = userAddresses(ACCOUNT);
  assert.equal(ownParticipantKey(invitation, addresses), 'me');
  assert.equal(ownParticipantKey(invitation, userAddresses({ email: 'me@example.org' })), null);
  assert.equal(organizedByOther(invitation, addresses), true);
  const start = new Date(2026, 0, 5, 9), end = new Date(2026, 0, 5, 10);
  const initial = formOf(invitation, start, end, { attendees: 'x@example.net; boss@example.org' });
  for (const ctx of [{ ...CTX, answerMode: true }, { ...CTX, lockedAttendees: true }]) {
    const patch = eventPatch({ ...initial, title: 'Board!', attendees: '' }, initial, invitation, ctx);
    assert.deepEqual(patch, { title: 'Board!' });
  }
  // The user's own event is not someone else's.
  const own = { participants: { o: { calendarAddress: 'mailto:BOSS@example.org', roles: { owner: true } } } };
  assert.equal(organizedByOther(own, addresses), false);
  assert.equal(organizedByOther({ organizerCalendarAddress: 'mailto:olga@example.net' }, addresses), true);
});

// Days in a duration are calendar days on the server: an all-day event's
// length is written in days, a timed one's in exact hours, also across the
// change to summer time (29 March 2026 in Berlin).
test('lengths across a daylight-saving change', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'Europe/Berlin';
  try {
    const base = {
      title: 'T', location: '', allDay: true, recurrence: '', until: '', reminder: '', showAs: 'busy', private: false,
      attendees: '', description: '',
    };
    const cases = [
      ['four all-day days', { start: new Date(2026, 2, 27), end: new Date(2026, 2, 31) }, 'P4D'],
      ['one all-day day on the change', { start: new Date(2026, 2, 29), end: new Date(2026, 2, 30) }, 'P1D'],
      ['two all-day days over the autumn change', { start: new Date(2026, 9, 24), end: new Date(2026, 9, 26) }, 'P2D'],
      ['24 hours from noon', { allDay: false, start: new Date(2026, 2, 28, 12), end: new Date(2026, 2, 29, 13) }, 'PT24H'],
      ['noon to noon', { allDay: false, start: new Date(2026, 2, 28, 12), end: new Date(2026, 2, 29, 12) }, 'PT23H'],
    ];
    for (const [name, change, want] of cases) {
      assert.equal(eventPatch({ ...base, ...change }, null, null, CTX).duration, want, name);
    }

    // An existing all-day event made a day longer, and one left as it is.
    const initial = { ...base, start: new Date(2026, 2, 27), end: new Date(2026, 2, 30) };
    assert.equal(eventPatch({ ...initial, end: new Date(2026, 2, 31) }, initial, { title: 'T' }, CTX).duration, 'P4D');
    const held = { ...base, start: new Date(2026, 2, 27), end: new Date(2026, 2, 31) };
    assert.deepEqual(eventPatch({ ...held }, held, { title: 'T' }, CTX), {});

    // A weekly all-day series opened at an instance over the change: the
    // form shows the series start with the instance's four days.
    const series = { start: '2026-03-06T00:00:00', showWithoutTime: true, duration: 'P4D' };
    const occ = {
      allDay: true, recurring: true, start: new Date(2026, 2, 27).toISOString(), end: new Date(2026, 2, 31).toISOString(),
    };
    const { start, end } = startOf(series, occ);
    assert.equal(start.getTime(), new Date(2026, 2, 6).getTime());
    assert.equal(end.getTime(), new Date(2026, 2, 10).getTime());

    // A chip resized by a day over the change.
    const single = { start: '2026-03-27T00:00:00', showWithoutTime: true, duration: 'P4D' };
    assert.deepEqual(movePatch(single, { ...occ, recurring: false }, new Date(2026, 2, 27), new Date(2026, 3, 1), 'Europe/Berlin'),
      { start: '2026-03-27T00:00:00', duration: 'P5D' });
    assert.deepEqual(movePatch(single, { ...occ, recurring: false }, new Date(2026, 2, 20), new Date(2026, 2, 24), 'Europe/Berlin'),
      { start: '2026-03-20T00:00:00' });
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});
