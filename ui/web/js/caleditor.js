// The event editor: new events, changes to an event or a whole series,
// answering an invitation, and the way to the scheduling assistant. What it
// writes is worked out in eventform.js.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, isEmail } from './util.js';
import { toast, dialog, errorText } from './ui.js';
import { icon } from './icons.js';
import { pref } from './store.js';
import { linkTarget, openOutside } from './links.js';
import { addDays } from './caltime.js';
import { dateField, timeField } from './datefields.js';
import {
  REMINDERS, recurrenceOf, reminderOf, participantAddress, userAddresses, ownParticipantKey, organizerOf,
  organizedByOther, attendeeText, startOf, splitAttendees, eventPatch,
} from './eventform.js';

const SCHEDULING_MODULE = './scheduling.js';
const pad = (n) => String(n).padStart(2, '0');
const dateValue = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const timeValue = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

function readDateTime(dateText, timeText) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(dateText || '');
  const tm = /^(\d{2}):(\d{2})/.exec(timeText || '00:00');
  if (!m || !tm) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +tm[1], +tm[2]);
  return isNaN(d.getTime()) || d.getDate() !== +m[3] ? null : d;
}

const reminderLabels = () => ({
  '': t('Keine'), '-PT0M': t('Zu Beginn'), '-PT5M': t('5 Minuten'), '-PT15M': t('15 Minuten'), '-PT30M': t('30 Minuten'),
  '-PT1H': t('1 Stunde'), '-PT2H': t('2 Stunden'), '-P1D': t('1 Tag'), '-P7D': t('1 Woche'),
});
const recurrenceLabels = () => [
  ['', t('Keine')], ['daily', t('Täglich')], ['weekdays', t('Werktags (Mo–Fr)')], ['weekly', t('Wöchentlich')],
  ['monthly', t('Monatlich')], ['yearly', t('Jährlich')],
];
const answerLabel = (s) => ({ accepted: t('zugesagt'), tentative: t('mit Vorbehalt'), declined: t('abgesagt') }[s] || t('noch keine'));

const row = (label, ...ctl) => h('div', { class: 'frow' }, h('label', null, label), h('div', { class: 'fctl' }, ctl));

function hostOf(uri) {
  try { return new URL(uri).host; } catch { return uri; }
}

// ctx: { accounts, calendars, defaultSlot, reload, deleteOccurrence, account(id), pageZone }.
export async function openEventEditor(ctx, occurrence, slot) {
  if (!ctx.accounts.length) {
    toast(t('Kein Konto mit Kalenderunterstützung verbunden.'), true);
    return null;
  }
  let stored = null;
  if (occurrence) {
    try {
      stored = await api.get(`${api.acc(occurrence.acc)}/events/${encodeURIComponent(occurrence.eventId)}`);
    } catch (err) {
      toast(errorText(err), true);
      return null;
    }
    if (!stored || typeof stored !== 'object') stored = {};
  }
  const isNew = !occurrence;
  const writable = ctx.calendars.filter((c) => !(c.myRights && c.myRights.mayWriteAll === false));
  const accId = occurrence ? occurrence.acc : ctx.accounts[0].id;
  const userAccount = ctx.account(accId) || ctx.accounts[0];

  let times;
  if (occurrence) times = startOf(stored, occurrence);
  else times = { start: new Date(slot.start), end: new Date(slot.end) };
  const allDay = occurrence ? !!occurrence.allDay : !!slot.allDay;

  const addresses = userAddresses(userAccount);
  const ownKey = stored ? ownParticipantKey(stored, addresses) : null;
  const answerMode = !!ownKey;
  const lockedAttendees = answerMode || (!!stored && organizedByOther(stored, addresses));

  // ---- the form ----
  const title = h('input', { class: 'input', type: 'text', value: (stored && stored.title) || '', 'aria-label': t('Titel') });
  const locs = Object.values((stored && stored.locations) || {}).map((l) => (l && l.name) || '').filter(Boolean);
  const location = h('input', { class: 'input', type: 'text', value: locs.join('; '), 'aria-label': t('Ort') });
  const joins = Object.values((stored && stored.virtualLocations) || {})
    .filter((v) => v && /^https:\/\//i.test(String(v.uri || '')))
    .map((v) => h('button', {
      class: 'btn', type: 'button', title: v.uri, onClick: () => openOutside(linkTarget(v.uri)),
    }, icon('globe'), ' ', t('Teilnehmen ({name})', { name: v.name || hostOf(v.uri) })));

  // Typed and shown in the page language's format, not the browser's.
  const startDate = dateField(dateValue(times.start), { 'aria-label': t('Beginn') });
  const startTime = timeField(timeValue(times.start), { 'aria-label': t('Beginn') });
  const endShown = allDay ? addDays(times.end, -1) : times.end;
  const endDate = dateField(dateValue(endShown), { 'aria-label': t('Ende') });
  const endTime = timeField(timeValue(times.end), { 'aria-label': t('Ende') });
  const allDayBox = h('input', { type: 'checkbox', checked: allDay });

  const rec = recurrenceOf(stored);
  const recurrence = h('select', { class: 'input', 'aria-label': t('Wiederholung') },
    recurrenceLabels().map(([v, l]) => h('option', { value: v }, l)));
  recurrence.value = rec.choice;
  const until = dateField(rec.until, { title: t('Ende der Serie (optional)'), 'aria-label': t('Ende der Serie (optional)') });

  const labels = reminderLabels();
  const reminder = h('select', { class: 'input', 'aria-label': t('Erinnerung') }, REMINDERS.map((v) => h('option', { value: v }, labels[v])));
  reminder.value = reminderOf(stored, isNew, pref('defaultReminder', '-PT15M'));
  const showAs = h('select', { class: 'input', 'aria-label': t('Anzeigen als') },
    h('option', { value: 'busy' }, t('Gebucht')), h('option', { value: 'free' }, t('Frei')));
  showAs.value = stored && stored.freeBusyStatus === 'free' ? 'free' : 'busy';
  const privateBox = h('input', { type: 'checkbox', checked: !!stored && stored.privacy === 'private' });

  const calendar = h('select', { class: 'input', 'aria-label': t('Kalender'), disabled: !isNew },
    writable.map((c, i) => h('option', { value: String(i) }, `${c.name} (${c.accountName})`)));
  let calIndex;
  if (occurrence) {
    calIndex = writable.findIndex((c) => c.acc === occurrence.acc && c.id === occurrence.calendarId);
    if (calIndex < 0) calIndex = 0;
  } else {
    calIndex = Math.max(0, writable.findIndex((c) => c.isDefault));
  }
  calendar.value = String(calIndex);
  const chosenCalendar = () => (isNew ? writable[Number(calendar.value)] : writable[calIndex]);

  const attendees = h('input', {
    class: 'input', type: 'text', value: attendeeText(stored), placeholder: 'name@example.com; …',
    disabled: lockedAttendees, 'aria-label': t('Teilnehmer'),
  });
  const scheduling = h('button', {
    class: 'btn', type: 'button', title: t('Frei/Gebucht-Zeiten der Teilnehmer anzeigen'), onClick: () => openAssistant(),
  }, t('Terminplanung…'));
  const description = h('textarea', { class: 'input', rows: '6', 'aria-label': t('Beschreibung') });
  description.value = (stored && stored.description) || '';

  const timeRows = [startTime.el, endTime.el];
  const updateVisibility = () => {
    for (const el of timeRows) el.classList.toggle('hidden', allDayBox.checked);
    const cal = chosenCalendar();
    const acc = cal ? ctx.account(cal.acc) : null;
    const offers = !!(acc && acc.capabilities && acc.capabilities.availability);
    scheduling.classList.toggle('hidden', allDayBox.checked || !offers);
  };
  allDayBox.addEventListener('change', updateVisibility);
  calendar.addEventListener('change', updateVisibility);

  // The end follows the start by as much as the start moved.
  let lastStart = readDateTime(startDate.value, allDay ? '00:00' : startTime.value);
  const onStartChange = () => {
    const now = readDateTime(startDate.value, allDayBox.checked ? '00:00' : startTime.value);
    const end = readDateTime(endDate.value, allDayBox.checked ? '00:00' : endTime.value);
    if (now && lastStart && end) {
      const moved = new Date(end.getTime() + (now - lastStart));
      endDate.value = dateValue(moved);
      if (!allDayBox.checked) endTime.value = timeValue(moved);
    }
    if (now) lastStart = now;
  };
  // On each edit, so that the end follows while the start is typed.
  for (const f of [startDate, startTime]) f.el.addEventListener('input', onStartChange);

  function readForm() {
    const ad = allDayBox.checked;
    let start = readDateTime(startDate.value, ad ? '00:00' : startTime.value);
    let end = readDateTime(endDate.value, ad ? '00:00' : endTime.value);
    if (ad && end) end = addDays(end, 1);
    if (!start || !end) start = end = null;
    return {
      title: title.value, location: location.value, start, end, allDay: ad,
      recurrence: recurrence.value, until: until.value, reminder: reminder.value, showAs: showAs.value,
      private: privateBox.checked, attendees: attendees.value, description: description.value,
    };
  }

  const organizer = stored ? organizerOf(stored) : null;
  const banner = answerMode ? h('div', { class: 'calinvite' }, icon('calendar'), ' ', t('Einladung von {from} – Ihre Antwort: {answer}', {
    from: (organizer && (organizer.name || participantAddress(organizer))) || t('Organisator'),
    answer: answerLabel(stored.participants[ownKey].participationStatus),
  })) : null;

  const form = h('div', { class: 'form calform' },
    row(t('Titel'), title),
    row(t('Ort'), location),
    joins.length ? row(t('Online-Besprechung'), joins) : null,
    row(t('Beginn'), startDate.el, startTime.el, h('label', { class: 'row' }, allDayBox, t('Ganztägig'))),
    row(t('Ende'), endDate.el, endTime.el),
    row(t('Wiederholung'), recurrence, h('span', null, t('bis')), until.el),
    row(t('Erinnerung'), reminder, h('span', null, t('Anzeigen als')), showAs, h('label', { class: 'row' }, privateBox, t('Privat'))),
    row(t('Kalender'), calendar),
    row(t('Teilnehmer'), attendees, scheduling),
    h('div', { class: 'full hint' }, t('Teilnehmer erhalten eine Einladung per E-Mail (iMIP), sofern der Server dies unterstützt.')),
    row(t('Beschreibung'), description));
  updateVisibility();
  const initial = isNew ? null : readForm();
  const hadAttendees = !answerMode && splitAttendees(attendees.value).length > 0;

  // ---- actions ----
  async function answer(status, done) {
    try {
      await api.patch(`${api.acc(occurrence.acc)}/events/${encodeURIComponent(occurrence.eventId)}`, {
        event: { [`participants/${ownKey}/participationStatus`]: status }, sendScheduling: true,
      });
    } catch (err) {
      toast(errorText(err), true);
      return false;
    }
    toast(done);
    await ctx.reload();
    return true;
  }

  // The saved event, whose chip gets the focus once the editor closes.
  let saved = null;
  async function save() {
    const v = readForm();
    if (!v.title.trim()) { toast(t('Bitte einen Titel angeben.'), true); return false; }
    const cal = chosenCalendar();
    if (!cal) { toast(t('Kein beschreibbarer Kalender.'), true); return false; }
    if (!v.start || !v.end) { toast(t('Ungültiges Datum.'), true); return false; }
    if (v.end <= v.start) { toast(t('Das Ende muss nach dem Beginn liegen.'), true); return false; }
    const people = splitAttendees(v.attendees);
    const bad = people.filter((p) => !isEmail(p.email)).map((p) => p.raw);
    if (!lockedAttendees && bad.length) { toast(t('Ungültige Teilnehmeradresse: ') + bad.join(', '), true); return false; }
    const acc = ctx.account(isNew ? cal.acc : occurrence.acc) || userAccount;
    const event = eventPatch(v, initial, stored, {
      calendarId: cal.id, account: acc, pageZone: ctx.pageZone, answerMode, lockedAttendees,
    });
    const sendScheduling = !answerMode && !lockedAttendees && people.length > 0;
    let answer = null;
    try {
      if (isNew) answer = await api.post(`${api.acc(cal.acc)}/events`, { event, sendScheduling });
      else if (Object.keys(event).length) {
        answer = await api.patch(`${api.acc(occurrence.acc)}/events/${encodeURIComponent(occurrence.eventId)}`, { event, sendScheduling });
      }
    } catch (err) {
      toast(errorText(err), true);
      return false;
    }
    const undelivered = Object.keys((answer && answer.undelivered) || {}).map((a) => a.replace(/^mailto:/i, ''));
    // Whom the server named goes first: a server that refused everyone sent nothing, yet does send.
    if (undelivered.length) {
      toast(t('Termin gespeichert, aber diese Teilnehmer wurden nicht eingeladen: {list}', { list: undelivered.join(', ') }), true);
    } else if (answer && answer.invitations === 'not-sent') {
      toast(t('Termin gespeichert. Einladungen wurden nicht versendet: Der Server versendet keine Einladungen.'), true);
    } else if (answer && answer.invitations === 'requested') {
      toast(t('Termin gespeichert. Der Server wurde gebeten, die Einladungen zu versenden; ob er sie versendet hat, hat er nicht gemeldet.'));
    } else {
      toast(sendScheduling ? t('Termin gespeichert, Einladungen werden versendet.') : t('Termin gespeichert.'));
    }
    saved = isNew ? { acc: cal.acc, id: answer && answer.id } : { acc: occurrence.acc, id: occurrence.eventId };
    await ctx.reload();
    return true;
  }

  async function openAssistant() {
    const v = readForm();
    if (!v.start || !v.end || v.end <= v.start) { toast(t('Das Ende muss nach dem Beginn liegen.'), true); return; }
    const m = await import(SCHEDULING_MODULE).catch(() => ({}));
    if (typeof m.openSchedulingAssistant !== 'function') return;
    const cal = chosenCalendar();
    const acc = (cal && ctx.account(cal.acc)) || userAccount;
    const own = String(acc.email || '').toLowerCase();
    const people = splitAttendees(v.attendees).filter((p) => isEmail(p.email) && p.email.toLowerCase() !== own);
    // Someone else's invitation keeps its organiser among the rows.
    const org = organizer ? { email: participantAddress(organizer), name: organizer.name || '' }
      : { email: acc.email || '', name: acc.displayName || acc.name || '' };
    const working = {
      start: v.start, end: v.end, timeZone: ctx.pageZone, organizer: org,
      attendees: people.map((p) => ({ email: p.email, name: p.name })),
    };
    m.openSchedulingAssistant({
      acc: acc.id, event: working,
      ignore: occurrence && !occurrence.recurring ? { start: new Date(occurrence.start), end: new Date(occurrence.end) } : null,
      onApply: (start, end) => {
        const s = new Date(start), e = new Date(end);
        startDate.value = dateValue(s); startTime.value = timeValue(s);
        endDate.value = dateValue(e); endTime.value = timeValue(e);
        lastStart = s;
      },
    });
  }

  const buttons = [];
  if (answerMode) {
    buttons.push(
      { label: t('Zusagen'), primary: true, onClick: () => answer('accepted', t('Zugesagt.')) },
      { label: t('Mit Vorbehalt'), onClick: () => answer('tentative', t('Mit Vorbehalt zugesagt.')) },
      { label: t('Absagen'), onClick: () => answer('declined', t('Abgesagt.')) },
    );
  }
  buttons.push({ label: hadAttendees ? t('Speichern & senden') : t('Speichern & schließen'), primary: !answerMode, onClick: save });
  if (!isNew) {
    buttons.push({
      label: t('Löschen'), danger: true, onClick: async () => {
        const done = await ctx.deleteOccurrence(occurrence);
        return done ? true : false;
      },
    });
  }
  buttons.push({ label: t('Abbrechen') });

  const titleText = isNew ? t('Neuer Termin') : occurrence.recurring ? t('Serie bearbeiten') : t('Termin');
  // A series keeps the focus on the occurrence it was opened from.
  const returnTo = () => (saved && (isNew || !occurrence.recurring) && ctx.chipOf ? ctx.chipOf(saved.acc, saved.id) : null);
  // Closing a changed form other than by its buttons asks first, as the
  // compose form does.
  const shown = JSON.stringify(readForm());
  const beforeClose = async () => {
    if (JSON.stringify(readForm()) === shown) return true;
    const choice = await askToSave();
    if (choice === 'yes') return (await save()) === true;
    return choice === 'no';
  };
  return dialog({ title: titleText, width: 680, body: h('div', { class: 'caleditor' }, banner, form), buttons, returnTo, beforeClose });
}

// Resolves 'yes', 'no', or null to stay in the form.
function askToSave() {
  return new Promise((resolve) => {
    let choice = null;
    dialog({
      title: 'Corvane',
      width: 460,
      body: t('Möchten Sie die Änderungen speichern?'),
      buttons: [
        { label: t('Ja'), primary: true, onClick: () => { choice = 'yes'; } },
        { label: t('Nein'), onClick: () => { choice = 'no'; } },
        { label: t('Abbrechen') },
      ],
      onClose: () => resolve(choice),
    });
  });
}
