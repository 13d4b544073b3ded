// Free/busy rows of the scheduling assistant and the search for a common free
// time, without a page. Times are milliseconds since the epoch; days and
// hours are those of the page's time zone.

export const FIRST_HOUR = 7;
export const LAST_HOUR = 20;
export const WORK_START = 8;
export const WORK_END = 18;
export const STEP_MINUTES = 30;
export const CHUNK_DAYS = 14;
export const HORIZON_DAYS = 28;

const MINUTE = 60 * 1000;
const DAY = 24 * 60 * MINUTE;
export const TIMELINE_MINUTES = (LAST_HOUR - FIRST_HOUR) * 60;

// What the availability route accepts in one request.
export const MAX_REQUEST_SPAN = 62 * DAY;
export const MAX_REQUEST_ADDRESSES = 30;

const MIN_BLOCK_PERCENT = 0.6;

export function dayStart(ms) {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// Calendar days, so that a day stays a day across clock changes.
export function addDays(ms, n) {
  const d = new Date(ms);
  d.setDate(d.getDate() + n);
  return d.getTime();
}

export function atHour(day, hour, minutes = 0) {
  const d = new Date(day);
  d.setHours(hour, minutes, 0, 0);
  return d.getTime();
}

// ---- loading in chunks -------------------------------------------------

// The chunk to load so that [from, to) is known, or null when it already is.
// loaded is a sorted list of disjoint {start, end}. A chunk continues the
// loaded range that from lies in; a from beyond every loaded range starts a
// chunk of its own, so that a jump to a distant day never asks for the gap.
export function planChunk(loaded, from, to) {
  if (loaded.some((r) => r.start <= from && to <= r.end)) return null;
  const cover = loaded.find((r) => r.start <= from && from <= r.end);
  const start = cover ? cover.end : dayStart(from);
  const reach = Math.max(addDays(dayStart(to), 1), start);
  const days = Math.max(CHUNK_DAYS, Math.ceil((reach - start) / DAY));
  return { start, end: addDays(start, days) };
}

// Pieces of [start, end) that each stay within span.
export function splitRange(start, end, span = MAX_REQUEST_SPAN) {
  const out = [];
  for (let s = start; s < end; s += span) out.push({ start: s, end: Math.min(end, s + span) });
  return out;
}

export function splitList(list, size = MAX_REQUEST_ADDRESSES) {
  const out = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

// loaded with r added, overlapping and touching ranges merged.
export function addRange(loaded, r) {
  const all = [...loaded, r].sort((a, b) => a.start - b.start);
  const out = [];
  for (const x of all) {
    const last = out[out.length - 1];
    if (last && x.start <= last.end) last.end = Math.max(last.end, x.end);
    else out.push({ start: x.start, end: x.end });
  }
  return out;
}

// ---- people and busy periods -------------------------------------------

export function makePerson({ email, name = '', self = false }) {
  return {
    email: String(email || '').trim().toLowerCase(),
    name: String(name || ''),
    self: !!self,
    known: '',
    noAccess: false,
    error: '',
    busy: [],
  };
}

const toMs = (v) => (typeof v === 'number' ? v : new Date(v).getTime());

// Adds a period unless one with the same start and end is held.
export function addBusy(person, period) {
  const start = toMs(period.start), end = toMs(period.end);
  if (!(end > start)) return;
  if (person.busy.some((b) => b.start === start && b.end === end)) return;
  person.busy.push({ start, end, status: String(period.status || ''), title: String(period.title || '') });
}

// Takes over the answers of the availability route.
export function mergeAvailability(people, answers) {
  for (const a of Array.isArray(answers) ? answers : []) {
    if (!a || typeof a.email !== 'string') continue;
    const p = people.find((x) => x.email === a.email.toLowerCase());
    if (!p) continue;
    p.known = !!a.known;
    p.noAccess = !!a.noAccess;
    p.error = a.error ? String(a.error) : '';
    if (!p.name && a.name && a.name.toLowerCase() !== p.email) p.name = String(a.name);
    for (const b of Array.isArray(a.busy) ? a.busy : []) if (b) addBusy(p, b);
  }
}

// The user's own events: servers' free/busy answers may miss recurrences.
export function addOwnOccurrences(self, occurrences) {
  for (const o of Array.isArray(occurrences) ? occurrences : []) {
    if (!o || o.allDay || o.freeBusyStatus === 'free' || o.status === 'cancelled') continue;
    addBusy(self, { start: o.start, end: o.end, status: o.status === 'tentative' ? 'tentative' : 'confirmed', title: o.title });
  }
}

export const isIgnored = (b, ignore) => !!ignore && b.start === ignore.start && b.end === ignore.end;

// The busy periods that decide the search: of people whose calendars answered.
export function countingBusy(people, ignore) {
  const out = [];
  for (const p of people) {
    if (p.known !== true || p.noAccess) continue;
    for (const b of p.busy) if (!isIgnored(b, ignore)) out.push(b);
  }
  return out;
}

export function statusClass(status) {
  if (status === 'tentative') return 'tentative';
  if (status === 'unavailable') return 'away';
  return 'busy';
}

// ---- the timeline ------------------------------------------------------

// Percentage of the timeline at which a time of the shown day lies.
export function timelinePercent(day, ms) {
  const minutes = (ms - atHour(day, FIRST_HOUR)) / MINUTE;
  return (Math.min(Math.max(minutes, 0), TIMELINE_MINUTES) / TIMELINE_MINUTES) * 100;
}

// The blocks of one person on the shown day, clipped to it.
export function dayBlocks(person, day, ignore) {
  const end = addDays(day, 1);
  const out = [];
  for (const b of person.busy) {
    if (b.start >= end || b.end <= day || isIgnored(b, ignore)) continue;
    const s = Math.max(b.start, day), e = Math.min(b.end, end);
    const left = timelinePercent(day, s);
    const width = Math.max(timelinePercent(day, e) - left, MIN_BLOCK_PERCENT);
    out.push({ start: s, end: e, left, width, status: b.status, title: b.title });
  }
  return out;
}

// The planned time as a band on the shown day, or null.
export function plannedBand(day, start, end) {
  const dayEnd = addDays(day, 1);
  if (start >= dayEnd || end <= day) return null;
  const left = timelinePercent(day, start);
  return { left, width: timelinePercent(day, Math.min(end, dayEnd)) - left };
}

// The start a click at fraction x (0..1) of the timeline asks for.
export function startAtFraction(day, x) {
  const minute = Math.floor((x * TIMELINE_MINUTES) / STEP_MINUTES) * STEP_MINUTES;
  return atHour(day, FIRST_HOUR) + minute * MINUTE;
}

// ---- the next free time ------------------------------------------------

export function searchWindow(planned, now) {
  const from = Math.max(planned, now);
  return { from, to: addDays(dayStart(from), HORIZON_DAYS) };
}

// The first start from the search window's from on at which duration fits
// into working hours of a weekday and overlaps none of busy; null when none
// does before the window ends.
export function nextFreeStart({ planned, duration, now, busy }) {
  const { from, to } = searchWindow(planned, now);
  const c = new Date(from);
  c.setSeconds(0, 0);
  const rest = c.getMinutes() % STEP_MINUTES;
  if (rest) c.setMinutes(c.getMinutes() + STEP_MINUTES - rest);
  let cand = c.getTime();
  if (cand === planned) cand += STEP_MINUTES * MINUTE;
  for (; cand < to; cand += STEP_MINUTES * MINUTE) {
    const d = new Date(cand);
    const wd = d.getDay();
    if (wd === 0 || wd === 6) continue;
    const day = dayStart(cand);
    if (cand < atHour(day, WORK_START) || cand + duration > atHour(day, WORK_END)) continue;
    if (busy.some((b) => cand < b.end && b.start < cand + duration)) continue;
    return cand;
  }
  return null;
}
