// The scheduling assistant: one day of everybody's busy times on a timeline,
// moving the planned time by clicking, and the search for the next time at
// which everybody is free. The event editor opens it.

import { api } from './api.js';
import { t, localeTag } from './i18n.js';
import { h, mount, pad2, isEmail, parseAddresses } from './util.js';
import { dialog, toast, errorText } from './ui.js';
import { icon } from './icons.js';
import { account } from './store.js';
import {
  FIRST_HOUR, LAST_HOUR, HORIZON_DAYS, dayStart, addDays, planChunk, splitRange, splitList, addRange,
  makePerson, mergeAvailability, addOwnOccurrences, countingBusy, dayBlocks, plannedBand, startAtFraction,
  statusClass, searchWindow, nextFreeStart,
} from './freebusy.js';

const pageZone = () => {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch { return 'UTC'; }
};

const iso = (ms) => new Date(ms).toISOString();
const hhmm = (ms) => {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
};

function statusWord(status) {
  const c = statusClass(status);
  if (c === 'tentative') return t('Mit Vorbehalt');
  if (c === 'away') return t('Abwesend');
  return t('Gebucht');
}

function infoMark(p) {
  if (p.error) return h('span', { class: 'fb-info error', title: p.error }, icon('important'));
  if (p.known === false) {
    return h('span', { class: 'fb-info', title: t('Nicht im Verzeichnis des Servers – keine Frei/Gebucht-Informationen.') }, icon('info'));
  }
  if (p.noAccess) {
    return h('span', { class: 'fb-info', title: t('Die Person hat ihren Kalender nicht für Sie freigegeben – keine Frei/Gebucht-Informationen.') }, icon('lock'));
  }
  if (p.known === true && !p.self && !p.busy.length) {
    return h('span', { class: 'fb-info', title: t('Keine Belegung sichtbar: Die Person ist frei oder hat ihren Kalender nicht für Sie freigegeben.') }, icon('info'));
  }
  return h('span', { class: 'fb-info' });
}

const toTime = (v) => (v instanceof Date ? v.getTime() : typeof v === 'number' ? v : new Date(v).getTime());

// options: acc (account id), people ([{email, name, self}]), start, end
// (Date, ISO text or ms), ignore ({start, end} or null) and onApply(start,
// end) with Dates.
export function openScheduler({ acc, people: given = [], start, end, ignore = null, onApply }) {
  const base = api.acc(acc);
  const duration = toTime(end) - toTime(start);
  let planned = toTime(start);
  if (!(duration > 0) || isNaN(planned)) return null;
  const skip = ignore ? { start: toTime(ignore.start), end: toTime(ignore.end) } : null;
  const people = [];
  for (const g of given) {
    const email = String((g && g.email) || '').trim().toLowerCase();
    if (!g || (!g.self && !isEmail(email)) || people.some((p) => p.email === email && (email || p.self))) continue;
    people.push(makePerson(g));
  }

  let day = dayStart(planned);
  let loaded = [];
  let queue = Promise.resolve();
  let closed = false;

  const dayLabel = h('span', { class: 'fb-day' });
  const grid = h('div', { class: 'fb-grid' });
  const status = h('div', { class: 'fb-status' });

  // One load at a time, so that each sees what the one before it loaded.
  function load(from, to) {
    const run = queue.then(() => loadRange(from, to));
    queue = run.catch(() => {});
    return run;
  }

  async function loadRange(from, to) {
    const chunk = planChunk(loaded, from, to);
    if (!chunk) return;
    const emails = people.map((p) => p.email).filter(Boolean);
    const answers = [];
    const own = [];
    for (const piece of splitRange(chunk.start, chunk.end)) {
      for (const group of splitList(emails)) {
        answers.push(await api.post(`${base}/availability`, { emails: group, from: iso(piece.start), to: iso(piece.end) }));
      }
      const q = new URLSearchParams({ from: iso(piece.start), to: iso(piece.end), tz: pageZone() });
      try {
        own.push(await api.get(`${base}/occurrences?${q}`));
      } catch (err) {
        console.warn('own events not loaded', err);
      }
    }
    for (const a of answers) mergeAvailability(people, a);
    const self = people.find((p) => p.self);
    if (self) for (const list of own) addOwnOccurrences(self, list);
    loaded = addRange(loaded, chunk);
  }

  function row(p) {
    const blocks = dayBlocks(p, day, skip).map((b) => h('div', {
      class: `fb-block ${statusClass(b.status)}`,
      style: { left: `${b.left}%`, width: `${b.width}%` },
      title: [`${hhmm(b.start)}–${hhmm(b.end)}`, statusWord(b.status), b.title].filter(Boolean).join(' · '),
    }));
    const band = plannedBand(day, planned, planned + duration);
    const line = h('div', { class: 'fb-line', onClick: onTimeline },
      blocks,
      band ? h('div', { class: 'fb-band', style: { left: `${band.left}%`, width: `${band.width}%` } }) : null);
    return h('div', { class: 'fb-row' + (p.known === false || p.noAccess ? ' dim' : ''), dataset: { email: p.email } },
      h('div', { class: 'fb-who', title: p.email },
        icon(p.self ? 'user' : 'people'),
        h('span', { class: 'fb-name' }, p.self ? t('Ich') : (p.name || p.email)),
        infoMark(p)),
      line);
  }

  function draw() {
    if (closed) return;
    dayLabel.textContent = new Date(day).toLocaleDateString(localeTag(), { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
    const hours = [];
    for (let hr = FIRST_HOUR; hr < LAST_HOUR; hr++) hours.push(h('span', { class: 'fb-hour' }, `${pad2(hr)}:00`));
    mount(grid,
      h('div', { class: 'fb-row fb-head' }, h('div', { class: 'fb-who' }), h('div', { class: 'fb-hours' }, hours)),
      people.map(row));
    const s = new Date(planned);
    const when = s.toLocaleString(localeTag(), { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
    status.textContent = t('Geplant: {when}', { when: `${when} – ${hhmm(planned + duration)}` });
  }

  function onTimeline(e) {
    const r = e.currentTarget.getBoundingClientRect();
    const x = e.clientX - r.left;
    if (x < 0 || x >= r.width) return;
    planned = startAtFraction(day, x / r.width);
    draw();
  }

  async function showDay(next) {
    day = dayStart(next);
    draw();
    try {
      await load(day, addDays(day, 1));
    } catch (err) {
      toast(errorText(err), true);
    }
    draw();
  }

  async function findNext() {
    const now = Date.now();
    const win = searchWindow(planned, now);
    try {
      await load(win.from, win.to);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
    const found = nextFreeStart({ planned, duration, now, busy: countingBusy(people, skip) });
    if (found === null) {
      toast(t('Kein gemeinsamer freier Termin in den nächsten {n} Tagen gefunden.', { n: HORIZON_DAYS }), true);
      return;
    }
    planned = found;
    await showDay(found);
  }

  const body = h('div', { class: 'fb-body' },
    h('div', { class: 'fb-nav' },
      h('button', { class: 'btn fb-prev', type: 'button', title: t('Vorheriger Tag'), 'aria-label': t('Vorheriger Tag'), onClick: () => showDay(addDays(day, -1)) }, icon('chevronLeft')),
      h('button', { class: 'btn fb-next', type: 'button', title: t('Nächster Tag'), 'aria-label': t('Nächster Tag'), onClick: () => showDay(addDays(day, 1)) }, icon('chevronRight')),
      dayLabel,
      h('button', { class: 'btn fb-find', type: 'button', onClick: findNext }, t('Nächster freier Termin'))),
    grid,
    status,
    h('div', { class: 'fb-legend' },
      [['busy', t('Gebucht')], ['tentative', t('Mit Vorbehalt')], ['away', t('Abwesend')], ['unknown', t('Keine Informationen')]]
        .map(([cls, label]) => h('span', { class: 'fb-key' }, h('span', { class: `fb-swatch ${cls}` }), label))),
    h('div', { class: 'fb-note muted' }, t('Frei/Gebucht-Zeiten anderer Personen sind nur sichtbar, wenn diese ihren Kalender mindestens mit „Nur Frei/Gebucht“ für Sie freigegeben haben. Klicken Sie in die Zeitleiste, um den Termin zu verschieben.')));

  const dlg = dialog({
    title: t('Terminplanung'),
    width: 920,
    body,
    buttons: [
      {
        label: t('Übernehmen'), primary: true,
        onClick: () => { if (onApply) onApply(new Date(planned), new Date(planned + duration)); },
      },
      { label: t('Abbrechen') },
    ],
    onClose: () => { closed = true; },
  });
  dlg.el.classList.add('fb-dialog');
  showDay(day);
  return dlg;
}

// Opens the assistant for the event editor's working event: start, end,
// attendees ([{name, email}] or "name <address>; …" text) and organizer
// ({name, email}; another person's invitation keeps its organizer in the rows).
// ignore is the stored time of
// an existing single event, which already counts as busy for everybody.
export function openSchedulingAssistant({ acc, event = {}, ignore = null, onApply }) {
  const a = account(acc) || {};
  const own = String(a.email || '').trim().toLowerCase();
  const list = typeof event.attendees === 'string' ? parseAddresses(event.attendees) : (event.attendees || []);
  const org = event.organizer && isEmail(event.organizer.email) ? event.organizer : null;
  const orgEmail = org ? org.email.trim().toLowerCase() : '';
  const people = [{ email: own, name: a.displayName || a.name || '', self: true }];
  if (org && orgEmail !== own) people.push({ email: orgEmail, name: org.name || '' });
  for (const x of list) {
    const email = String((x && x.email) || '').trim().toLowerCase();
    if (isEmail(email) && email !== own) people.push({ email, name: (x && x.name) || '' });
  }
  return openScheduler({ acc, people, start: event.start, end: event.end, ignore, onApply });
}
