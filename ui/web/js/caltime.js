// Calendar arithmetic without a page: view ranges, steps, the side-by-side
// layout of overlapping events, colours, durations and wall-clock times in
// named time zones.

import { startOfDay, addDays, sameDay } from './days.js';

export { startOfDay, addDays, sameDay };

const DAY_MS = 86400000;

export const mondayOf = (d) => addDays(startOfDay(d), -((new Date(d).getDay() + 6) % 7));

export function viewRange(view, date) {
  const d = startOfDay(date);
  switch (view) {
    case 'day': return { start: d, end: addDays(d, 1) };
    case 'week': { const m = mondayOf(d); return { start: m, end: addDays(m, 7) }; }
    case 'month': {
      const m = mondayOf(new Date(d.getFullYear(), d.getMonth(), 1));
      return { start: m, end: addDays(m, 42) };
    }
    default: { const m = mondayOf(d); return { start: m, end: addDays(m, 5) }; }
  }
}

export function stepDate(view, date, dir) {
  const d = startOfDay(date);
  if (view === 'day') return addDays(d, dir);
  if (view === 'month') return new Date(d.getFullYear(), d.getMonth() + dir, 1);
  return addDays(d, 7 * dir);
}

// The columns of timed events that share a day: items carry start and end
// in milliseconds; the answer gives each its column and its cluster's width.
export function layoutColumns(items) {
  const sorted = items.slice().sort((a, b) => a.start - b.start || b.end - a.end);
  const out = [];
  let cluster = [];
  let columns = [];
  let clusterEnd = -Infinity;
  const close = () => {
    for (const p of cluster) p.cols = columns.length;
    cluster = [];
    columns = [];
  };
  for (const item of sorted) {
    if (cluster.length && item.start >= clusterEnd) close();
    let col = columns.findIndex((lastEnd) => lastEnd <= item.start);
    if (col < 0) { col = columns.length; columns.push(item.end); } else columns[col] = item.end;
    const placed = { item, col, cols: 0 };
    cluster.push(placed);
    out.push(placed);
    clusterEnd = cluster.length === 1 ? item.end : Math.max(clusterEnd, item.end);
  }
  close();
  return out;
}

// Whether [start, end) overlaps the day that begins at dayStart.
export function overlapsDay(start, end, dayStart) {
  const next = addDays(dayStart, 1);
  return start < next && end > dayStart;
}

// The slot of a new event: the shown date at the next full hour after now,
// not before 08:00, one hour long. Late in the evening that is the next day.
export function defaultSlot(shown, now = new Date()) {
  let start;
  if (shown && !sameDay(shown, now)) {
    start = startOfDay(shown);
    start.setHours(Math.max(8, now.getHours() + 1));
  } else {
    start = new Date(now);
    start.setMinutes(0, 0, 0);
    start.setHours(start.getHours() + 1);
    if (start.getHours() < 8 && sameDay(start, now)) start.setHours(8);
  }
  return { start, end: new Date(start.getTime() + 3600000), allDay: false };
}

export const PALETTE = ['#0e7c7b', '#c4622d', '#3a6ea5', '#6b4fa0', '#4d8b31', '#a23b72', '#b8860b', '#55707f'];

export const calendarKey = (acc, calId) => `${acc}:${calId}`;

export function calendarColor(overrides, acc, cal, index) {
  const o = overrides && typeof overrides === 'object' ? overrides[calendarKey(acc, cal.id)] : null;
  if (o) return String(o);
  if (cal.color) return String(cal.color);
  return PALETTE[((index % PALETTE.length) + PALETTE.length) % PALETTE.length];
}

// The chip background: the colour at 22 % opacity; null for a colour that
// is no six-digit hex value (the theme colour stands in).
export function chipBackground(color) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(color || ''));
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, 0.22)`;
}

// ---- durations ------------------------------------------------------------

export function durationText(ms) {
  let minutes = Math.max(0, Math.round(ms / 60000));
  const days = Math.floor(minutes / 1440);
  minutes -= days * 1440;
  const hours = Math.floor(minutes / 60);
  minutes -= hours * 60;
  let out = 'P';
  if (days) out += `${days}D`;
  if (hours || minutes) out += 'T' + (hours ? `${hours}H` : '') + (minutes ? `${minutes}M` : '');
  return out === 'P' ? 'PT0S' : out;
}

// An exact span as hours and minutes ("PT25H"): a day in a duration is a
// calendar day, one hour shorter or longer across a daylight-saving change.
export function exactDurationText(ms) {
  let minutes = Math.max(0, Math.round(ms / 60000));
  const hours = Math.floor(minutes / 60);
  minutes -= hours * 60;
  if (!hours && !minutes) return 'PT0S';
  return 'PT' + (hours ? `${hours}H` : '') + (minutes ? `${minutes}M` : '');
}

// Whole calendar days from one local midnight to another, whatever the
// daylight-saving changes between them.
export function daysBetween(start, end) {
  return Math.round((end - start) / DAY_MS);
}

// Milliseconds of an ISO 8601 duration (weeks, days, hours, minutes,
// seconds); null when it does not parse.
export function durationMs(text) {
  const m = /^([+-])?P(?:(\d+)W)?(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?$/.exec(String(text || ''));
  if (!m) return null;
  const ms = ((+(m[2] || 0) * 7 + +(m[3] || 0)) * 86400 + +(m[4] || 0) * 3600 + +(m[5] || 0) * 60 + +(m[6] || 0)) * 1000;
  return m[1] === '-' ? -ms : ms;
}

// ---- wall-clock times ------------------------------------------------------

export function pageTimeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// A local date-time text (date, optionally "T" and hh:mm[:ss]) as parts;
// null when it is no valid date.
export function parseLocal(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(String(text || ''));
  if (!m) return null;
  const p = { y: +m[1], mo: +m[2], d: +m[3], h: +(m[4] || 0), mi: +(m[5] || 0), s: +(m[6] || 0) };
  if (p.mo < 1 || p.mo > 12 || p.d < 1 || p.d > 31 || p.h > 23 || p.mi > 59 || p.s > 59) return null;
  const probe = new Date(Date.UTC(p.y, p.mo - 1, p.d));
  if (probe.getUTCDate() !== p.d) return null;
  return p;
}

export const localText = (p) => `${pad(p.y, 4)}-${pad(p.mo)}-${pad(p.d)}T${pad(p.h)}:${pad(p.mi)}:${pad(p.s)}`;

// The page's own wall clock of a Date as a local date-time text.
export const pageLocalText = (d) => localText({
  y: d.getFullYear(), mo: d.getMonth() + 1, d: d.getDate(), h: d.getHours(), mi: d.getMinutes(), s: d.getSeconds(),
});

const zoneFormats = new Map();
function zoneFormat(zone) {
  let f = zoneFormats.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
    zoneFormats.set(zone, f);
  }
  return f;
}

export function validZone(zone) {
  if (!zone) return false;
  try { zoneFormat(zone); return true; } catch { return false; }
}

// The wall clock of an instant in a zone, as parts.
export function zoneParts(date, zone) {
  const parts = {};
  for (const { type, value } of zoneFormat(zone).formatToParts(date)) parts[type] = value;
  return { y: +parts.year, mo: +parts.month, d: +parts.day, h: +parts.hour % 24, mi: +parts.minute, s: +parts.second };
}

export const zoneLocalText = (date, zone) => localText(zoneParts(date, zone));

// The instant at which a zone's wall clock shows the given local text. A
// wall time skipped by a clock change moves forward by the gap; a repeated
// one takes its first instant.
export function zonedInstant(text, zone) {
  const p = parseLocal(text);
  if (!p) return null;
  const wall = Date.UTC(p.y, p.mo - 1, p.d, p.h, p.mi, p.s);
  const offsetAt = (t) => {
    const q = zoneParts(new Date(t), zone);
    return Date.UTC(q.y, q.mo - 1, q.d, q.h, q.mi, q.s) - t;
  };
  const candidates = new Set();
  for (const probe of [wall - DAY_MS / 2, wall, wall + DAY_MS / 2]) candidates.add(wall - offsetAt(probe));
  const exact = [...candidates].filter((t) => t + offsetAt(t) === wall).sort((a, b) => a - b);
  if (exact.length) return new Date(exact[0]);
  // In a gap: the offset before it, which lands after the gap.
  return new Date(wall - offsetAt(wall - DAY_MS / 2));
}
