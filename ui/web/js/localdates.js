// Dates and times typed and shown in the page language's numeric format
// (day, month and year in its order, 24-hour times) and kept as ISO texts
// "YYYY-MM-DD" and "HH:MM". Pure: the locale tag is given.

const pad = (n) => String(n).padStart(2, '0');
const formats = new Map();

function dateFormat(tag) {
  if (!formats.has(tag)) formats.set(tag, new Intl.DateTimeFormat(tag, { day: '2-digit', month: '2-digit', year: 'numeric' }));
  return formats.get(tag);
}

// The order of day, month and year in the language's dates.
export function dateOrder(tag) {
  return dateFormat(tag).formatToParts(new Date(2026, 11, 16))
    .map((p) => p.type).filter((type) => type === 'day' || type === 'month' || type === 'year');
}

const isoParts = (iso) => /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso || '');

export function formatLocalDate(iso, tag) {
  const m = isoParts(iso);
  if (!m) return '';
  return dateFormat(tag).format(new Date(+m[1], +m[2] - 1, +m[3]));
}

// A day of a month without its year ("15.03." in German, "03/15" in English).
export function formatLocalDayMonth(month, day, tag) {
  return new Intl.DateTimeFormat(tag, { day: '2-digit', month: '2-digit' }).format(new Date(2000, month - 1, day));
}

// The ISO date of a typed date: three numbers in the language's order, a
// two-digit year taken as 20xx. '' for an empty text, null for no date.
export function parseLocalDate(text, tag) {
  const s = String(text ?? '').trim();
  if (!s) return '';
  const iso = isoParts(s);
  if (iso) return validDate(+iso[1], +iso[2], +iso[3]);
  const numbers = s.split(/\D+/).filter(Boolean);
  if (numbers.length !== 3) return null;
  const v = {};
  dateOrder(tag).forEach((type, i) => { v[type] = numbers[i]; });
  let year = Number(v.year);
  if (v.year.length <= 2) year += 2000;
  else if (v.year.length !== 4) return null;
  return validDate(year, Number(v.month), Number(v.day));
}

function validDate(y, mo, d) {
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return `${y}-${pad(mo)}-${pad(d)}`;
}

export function formatLocalTime(hhmm) {
  const m = /^(\d{2}):(\d{2})/.exec(hhmm || '');
  return m ? `${m[1]}:${m[2]}` : '';
}

// "HH:MM" of a typed time: "9", "9:30", "09.30", "0930"; '' for an empty
// text, null for no time.
export function parseLocalTime(text) {
  const s = String(text ?? '').trim();
  if (!s) return '';
  const m = /^(\d{1,2})(?:\s*[:.h]\s*(\d{2})|(\d{2}))?$/.exec(s);
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2] ?? m[3] ?? 0);
  if (hour > 23 || minute > 59) return null;
  return `${pad(hour)}:${pad(minute)}`;
}
