// The event editor's logic without a page: the form's values read from a
// stored event, and the patch that writes back only what the user changed,
// so that rule parts, alerts, locations and time zones the form cannot show
// survive a save.

import {
  durationMs, exactDurationText, daysBetween, addDays, zonedInstant, zoneLocalText, parseLocal, validZone,
} from './caltime.js';

export const REMINDERS = ['', '-PT0M', '-PT5M', '-PT15M', '-PT30M', '-PT1H', '-PT2H', '-P1D', '-P7D'];
export const RECURRENCES = ['', 'daily', 'weekdays', 'weekly', 'monthly', 'yearly'];
const WEEKDAYS = ['mo', 'tu', 'we', 'th', 'fr'];

const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const firstEntry = (map) => {
  const keys = Object.keys(obj(map));
  return keys.length ? [keys[0], map[keys[0]]] : [null, null];
};

// ---- reading ----------------------------------------------------------------

export function recurrenceOf(event) {
  const rules = Array.isArray(event && event.recurrenceRules) ? event.recurrenceRules : [];
  const rule = rules[0];
  if (!rule) return { choice: '', until: '' };
  const until = typeof rule.until === 'string' ? rule.until.slice(0, 10) : '';
  const byDay = Array.isArray(rule.byDay) ? rule.byDay : [];
  if (rule.frequency === 'weekly' && byDay.length === 5) return { choice: 'weekdays', until };
  return { choice: RECURRENCES.includes(rule.frequency) ? rule.frequency : '', until };
}

export function reminderOf(event, isNew, fallback = '-PT15M') {
  const [, alert] = firstEntry(event && event.alerts);
  if (!alert) return isNew ? fallback : '';
  const offset = alert.trigger && alert.trigger.offset;
  return REMINDERS.includes(offset) ? offset : nearestReminder(offset);
}

function nearestReminder(offset) {
  const ms = durationMs(offset);
  if (ms === null) return '';
  let best = '-PT0M';
  for (const r of REMINDERS.slice(1)) {
    if (Math.abs(durationMs(r) - ms) < Math.abs(durationMs(best) - ms)) best = r;
  }
  return best;
}

export function participantAddress(p) {
  if (!p) return '';
  let a = p.calendarAddress || (p.sendTo && p.sendTo.imip) || (p.email ? `mailto:${p.email}` : '');
  a = String(a || '');
  return a.replace(/^mailto:/i, '');
}

const isOwner = (p) => !!(p && p.roles && p.roles.owner);

// The user's addresses: the account's own and every identity's, lower case.
export function userAddresses(account) {
  const out = new Set();
  if (account && account.email) out.add(String(account.email).toLowerCase());
  for (const id of (account && account.identities) || []) if (id && id.email) out.add(String(id.email).toLowerCase());
  return out;
}

// The participant key under which an invitation names the user, when
// someone else organises it; null otherwise.
export function ownParticipantKey(event, addresses) {
  for (const [key, p] of Object.entries(obj(event && event.participants))) {
    if (isOwner(p)) continue;
    if (addresses.has(participantAddress(p).toLowerCase())) return key;
  }
  return null;
}

export function organizerOf(event) {
  return Object.values(obj(event && event.participants)).find(isOwner) || null;
}

// Someone else organises the event: its attendee list is not the user's to write.
export function organizedByOther(event, addresses) {
  const org = organizerOf(event);
  if (org) return !addresses.has(participantAddress(org).toLowerCase());
  const addr = String((event && event.organizerCalendarAddress) || '').replace(/^mailto:/i, '').toLowerCase();
  return !!addr && !addresses.has(addr);
}

export function attendeeText(event) {
  return Object.values(obj(event && event.participants)).filter((p) => !isOwner(p)).map((p) => {
    const addr = participantAddress(p);
    return p.name ? `${p.name} <${addr}>` : addr;
  }).join('; ');
}

// The form's start and end as instants, from the occurrence, or for a
// series from its stored start read in the series' own zone.
export function startOf(event, occurrence) {
  const start = new Date(occurrence.start);
  const end = new Date(occurrence.end);
  if (!occurrence.recurring || !event || !event.start) return { start, end };
  const p = parseLocal(event.start);
  if (!p) return { start, end };
  const len = end - start;
  let s;
  if (occurrence.allDay || event.showWithoutTime) {
    s = new Date(p.y, p.mo - 1, p.d);
    return { start: s, end: addDays(s, daysBetween(start, end)) };
  }
  if (validZone(event.timeZone)) s = zonedInstant(event.start, event.timeZone);
  else s = new Date(p.y, p.mo - 1, p.d, p.h, p.mi, p.s);
  return { start: s, end: new Date(s.getTime() + len) };
}

// ---- writing ----------------------------------------------------------------

export function splitAttendees(text) {
  const out = [];
  for (const raw of String(text || '').split(/[;,\r\n]+/)) {
    const piece = raw.trim();
    if (!piece) continue;
    const m = /^"?([^"<]*?)"?\s*<([^<>]*)>$/.exec(piece);
    out.push(m ? { name: m[1].trim(), email: m[2].trim(), raw: piece } : { name: '', email: piece, raw: piece });
  }
  return out;
}

// The length as the server reads it: all day in whole days, otherwise exact.
function lengthText(start, end, allDay) {
  return allDay ? `P${Math.max(1, daysBetween(start, end))}D` : exactDurationText(end - start);
}
function sameLength(a, b, allDay) {
  return allDay ? daysBetween(a.start, a.end) === daysBetween(b.start, b.end) : a.end - a.start === b.end - b.start;
}

const pad = (n) => String(n).padStart(2, '0');
const dateText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const wallText = (d) => `${dateText(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}:00`;

function newRule(choice) {
  const rule = { '@type': 'RecurrenceRule', frequency: choice === 'weekdays' ? 'weekly' : choice };
  if (choice === 'weekdays') rule.byDay = WEEKDAYS.map((day) => ({ '@type': 'NDay', day }));
  return rule;
}

// The rule of the form, built on the stored one when the frequency stays, so
// that its interval, count, month days and other parts are kept.
function ruleFor(choice, until, stored) {
  const freq = choice === 'weekdays' ? 'weekly' : choice;
  let rule;
  if (stored && stored.frequency === freq) {
    rule = { ...stored };
    if (choice === 'weekdays') rule.byDay = WEEKDAYS.map((day) => ({ '@type': 'NDay', day }));
    else if (recurrenceOf({ recurrenceRules: [stored] }).choice === 'weekdays') delete rule.byDay;
  } else {
    rule = newRule(choice);
  }
  const storedUntil = stored && typeof stored.until === 'string' ? stored.until.slice(0, 10) : '';
  if (until && until !== storedUntil) {
    rule.until = `${until}T23:59:59`;
    delete rule.count;
  } else if (!until) {
    delete rule.until;
  }
  return rule;
}

function participantsFor(list, stored, account) {
  const byAddr = new Map();
  for (const p of Object.values(obj(stored && stored.participants))) byAddr.set(participantAddress(p).toLowerCase(), p);
  const address = (account && account.email) || '';
  const out = {
    owner: {
      '@type': 'Participant', name: (account && account.displayName) || '', calendarAddress: `mailto:${address}`,
      roles: { owner: true, attendee: true }, participationStatus: 'accepted',
    },
  };
  list.forEach((a, i) => {
    const old = byAddr.get(a.email.toLowerCase());
    out[`p${i}`] = {
      '@type': 'Participant', name: a.name || (old && old.name) || '', calendarAddress: `mailto:${a.email}`,
      roles: { attendee: true }, participationStatus: (old && old.participationStatus) || 'needs-action', expectReply: true,
    };
  });
  return out;
}

const sameAttendees = (a, b) => a.length === b.length
  && a.every((x, i) => x.email.toLowerCase() === b[i].email.toLowerCase() && x.name === b[i].name);

// The members to write. values: the form now; initial: the form as it
// opened (null for a new event); stored: the event as read (null for new).
// ctx: { calendarId, account, pageZone, answerMode, lockedAttendees }.
export function eventPatch(values, initial, stored, ctx) {
  const isNew = !initial;
  const changed = (k) => isNew || values[k] !== initial[k];
  const out = {};
  if (isNew) out.calendarIds = { [ctx.calendarId]: true };
  if (changed('title')) out.title = values.title.trim();

  const timesChanged = isNew || values.start.getTime() !== initial.start.getTime() || values.allDay !== initial.allDay;
  if (timesChanged) {
    if (values.allDay) {
      out.start = `${dateText(values.start)}T00:00:00`;
      if (isNew || (stored && stored.timeZone !== null && stored.timeZone !== undefined)) out.timeZone = null;
    } else {
      const own = stored && validZone(stored.timeZone) ? stored.timeZone : null;
      if (own) {
        out.start = zoneLocalText(values.start, own);
      } else {
        out.start = wallText(values.start);
        out.timeZone = ctx.pageZone;
      }
    }
  }
  if (isNew || values.allDay !== initial.allDay) out.showWithoutTime = values.allDay;
  if (isNew || values.allDay !== initial.allDay || !sameLength(values, initial, values.allDay)) {
    out.duration = lengthText(values.start, values.end, values.allDay);
  }

  if (changed('description')) out.description = values.description;
  if (changed('showAs')) out.freeBusyStatus = values.showAs;
  if (changed('private')) out.privacy = values.private ? 'private' : 'public';

  if (changed('location')) {
    const text = values.location.trim();
    const locs = Object.entries(obj(stored && stored.locations));
    if (!text) out.locations = null;
    else if (locs.length === 1) out[`locations/${locs[0][0]}/name`] = text;
    else out.locations = { l1: { '@type': 'Location', name: text } };
  }

  if (changed('reminder')) {
    const trigger = { '@type': 'OffsetTrigger', offset: values.reminder, relativeTo: 'start' };
    const [key] = firstEntry(stored && stored.alerts);
    if (!values.reminder) out.alerts = null;
    else if (key) out[`alerts/${key}/trigger`] = trigger;
    else out.alerts = { a1: { '@type': 'Alert', action: 'display', trigger } };
  }

  if (changed('recurrence') || changed('until')) {
    const rules = Array.isArray(stored && stored.recurrenceRules) ? stored.recurrenceRules : [];
    if (!values.recurrence) out.recurrenceRules = null;
    else out.recurrenceRules = [ruleFor(values.recurrence, values.until, rules[0]), ...rules.slice(1)];
  }

  if (!ctx.answerMode && !ctx.lockedAttendees) {
    const now = splitAttendees(values.attendees);
    const before = isNew ? [] : splitAttendees(initial.attendees);
    if (!sameAttendees(now, before)) {
      if (now.length) {
        out.participants = participantsFor(now, stored, ctx.account);
        out.organizerCalendarAddress = `mailto:${(ctx.account && ctx.account.email) || ''}`;
      } else if (stored && Object.keys(obj(stored.participants)).length) {
        out.participants = null;
        out.organizerCalendarAddress = null;
      }
    }
  }
  return out;
}


// The members written when a chip is dragged to a new start (and end): the
// start in the event's own zone, the length only when it changed.
export function movePatch(event, occurrence, start, end, pageZone) {
  const out = {};
  const allDay = !!(occurrence.allDay || (event && event.showWithoutTime));
  if (allDay) {
    out.start = `${dateText(start)}T00:00:00`;
  } else if (event && validZone(event.timeZone)) {
    out.start = zoneLocalText(start, event.timeZone);
  } else {
    out.start = wallText(start);
    out.timeZone = pageZone;
  }
  const before = { start: new Date(occurrence.start), end: new Date(occurrence.end) };
  if (!sameLength({ start, end }, before, allDay)) out.duration = lengthText(start, end, allDay);
  return out;
}
