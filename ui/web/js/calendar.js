// The calendar view: module state, loading calendars and occurrences of every
// calendar account, the ribbon, the shortcuts, live refresh and deleting.
// The views, the navigation pane and the editor live in their own modules.

import { api } from './api.js';
import { t, plural } from './i18n.js';
import { dateField } from './datefields.js';
import { h, mount } from './util.js';
import { toast, dialog, confirmDialog, guarded, contextMenu, errorText } from './ui.js';
import { defineShortcuts, shortcutHint, matches } from './shortcuts.js';
import { state as appState, pref, setPref, onServerEvent, connectedAccounts } from './store.js';
import { renderRibbon, renderStatus } from './shell.js';
import { SERVER_EVENTS } from './events.js';
import {
  viewRange, stepDate, startOfDay, defaultSlot, pageTimeZone, calendarColor, calendarKey, PALETTE,
} from './caltime.js';
import { renderView, markSelected, chipOccurrence } from './calviews.js';
import { keepFocus } from './focus.js';
import { renderNav } from './calnav.js';
import { openEventEditor } from './caleditor.js';
import { movePatch } from './eventform.js';

const VIEWS = ['day', 'workweek', 'week', 'month'];

export const calState = {
  view: 'workweek',
  date: startOfDay(new Date()),
  mini: startOfDay(new Date()),
  calendars: {},
  occurrences: [],
  // What the servers left out of the shown range (see cutsBefore).
  cuts: [],
  selected: null,
  seq: 0,
  unsubscribe: null,
  // The loaded range per account and calendar set, so that stepping back to
  // a range already shown asks nothing.
  cache: new Map(),
};
const S = calState;

let mounted = false;
let navEl = null, contentEl = null;
let accountTimer = null;

const accountName = (a) => (a && (a.name || a.email)) || '';

export const calendarAccounts = () => connectedAccounts('calendars');

function hiddenSet() {
  const v = pref('hiddenCalendars', []);
  return new Set(Array.isArray(v) ? v : []);
}

// Every calendar with its account and display colour.
export function allCalendars() {
  const overrides = pref('calendarColors', {});
  const out = [];
  for (const a of calendarAccounts()) {
    (S.calendars[a.id] || []).forEach((c, i) => {
      out.push({ ...c, acc: a.id, accountName: accountName(a), displayColor: calendarColor(overrides, a.id, c, i) });
    });
  }
  return out;
}

// ---- loading ------------------------------------------------------------------

async function loadCalendars() {
  const accs = calendarAccounts();
  const keep = new Set(accs.map((a) => a.id));
  for (const id of Object.keys(S.calendars)) if (!keep.has(id)) delete S.calendars[id];
  await Promise.all(accs.map(async (a) => {
    try {
      const list = await api.get(`${api.acc(a.id)}/calendars`);
      S.calendars[a.id] = Array.isArray(list) ? list : [];
    } catch (err) {
      S.calendars[a.id] = [];
      toast(`${accountName(a)}: ${errorText(err)}`, true);
    }
  }));
  S.cache.clear();
}

async function accountOccurrences(a, range, hidden, zone) {
  const cals = S.calendars[a.id] || [];
  const wanted = cals.filter((c) => !hidden.has(calendarKey(a.id, c.id)) && !c.freeBusyOnly);
  if (!wanted.length) return { list: [], cutAnywhere: false };
  const from = range.start.toISOString(), to = range.end.toISOString();
  const ids = wanted.map((c) => c.id).join(',');
  const key = `${a.id}|${ids}|${from}|${to}|${zone}`;
  let got = S.cache.get(key);
  if (!got) {
    const q = new URLSearchParams({ from, to, tz: zone, calendars: ids });
    // An answer cut where its occurrences cannot say so (one that holds
    // none among them) is marked beside the list.
    // So are the calendars it could not read.
    let cutAnywhere = false;
    let unread = [];
    const list = await api.get(`${api.acc(a.id)}/occurrences?${q}`, {
      onHeaders: (h) => {
        cutAnywhere = h.get('X-Corvane-Answer-Cut') === '1';
        unread = unreadCalendars(h.get('X-Corvane-Unread-Calendars'));
      },
    });
    got = { list: Array.isArray(list) ? list : [], cutAnywhere, unread };
    S.cache.set(key, got);
  }
  const overrides = pref('calendarColors', {});
  const colors = new Map(cals.map((c, i) => [c.id, calendarColor(overrides, a.id, c, i)]));
  return {
    list: got.list.map((o) => ({
      ...o, acc: a.id, color: colors.get(o.calendarId) || PALETTE[0], s: new Date(o.start), e: new Date(o.end),
    })),
    cutAnywhere: got.cutAnywhere,
    unread: got.unread.map((id) => {
      const c = cals.find((x) => x.id === id);
      return (c && c.name) || id;
    }),
  };
}

// The ids of the header, each encoded as one item of the list.
function unreadCalendars(value) {
  if (!value) return [];
  return value.split(',').map((item) => {
    try {
      return decodeURIComponent(item);
    } catch {
      return item;
    }
  }).filter(Boolean);
}

// The six weeks around the shown month are asked for at once: stepping
// through the weeks of a month then needs no further request.
export async function loadOccurrences() {
  const seq = ++S.seq;
  const range = viewRange(S.view, S.date);
  const fetchRange = viewRange('month', S.date);
  const hidden = hiddenSet();
  const zone = pageTimeZone();
  const parts = await Promise.all(calendarAccounts().map(async (a) => {
    try {
      const { list, cutAnywhere, unread } = await accountOccurrences(a, fetchRange, hidden, zone);
      const shown = list.filter((o) => o.s < range.end && (o.e > range.start || (o.e.getTime() === o.s.getTime() && o.s >= range.start)));
      return { shown, cut: { ...cutsBefore(list, range.end, cutAnywhere), unread } };
    } catch (err) {
      toast(`${accountName(a)}: ${errorText(err)}`, true);
      return { shown: [], cut: null };
    }
  }));
  if (seq !== S.seq) return;
  S.occurrences = parts.flatMap((p) => p.shown);
  S.cuts = parts.map((p) => p.cut).filter(Boolean);
  drawView();
  renderStatus();
}

// A server that cuts an answer or a series keeps the earliest occurrences,
// so what it holds is whole up to its last start: the shown range misses
// some only when it ends after that start. This holds for the whole answer
// (answerCut, on every occurrence) and for each series (seriesCut), even
// when none of them falls into the shown range. An answer cut anywhere
// (cutAnywhere, beside the list) misses some in every range.
function cutsBefore(list, end, cutAnywhere = false) {
  const last = (a, o) => (a && a.s >= o.s ? a : o);
  let answer = null;
  const series = new Map();
  for (const o of list) {
    if (o.answerCut) answer = last(answer, o);
    if (o.seriesCut) series.set(o.eventId, last(series.get(o.eventId), o));
  }
  return {
    answer: cutAnywhere || (!!answer && answer.s < end),
    series: [...series.values()].filter((o) => o.s < end).map((o) => o.title),
  };
}

// One line for the whole view: a cut answer says more than the series it
// cut on its way, so it stands alone, naming the calendars that could not
// be read.
function cutNotice(cuts) {
  if (cuts.some((c) => c.answer)) {
    const all = t('Nicht alle Termine dieses Zeitraums konnten angezeigt werden.');
    const names = cuts.flatMap((c) => c.unread || []);
    if (!names.length) return all;
    const name = names[0];
    const unread = names.length === 1
      ? t('Der Kalender „{name}“ konnte nicht gelesen werden.', { name })
      : plural(names.length - 1, 'Der Kalender „{name}“ und {n} weiterer konnten nicht gelesen werden.',
        'Der Kalender „{name}“ und {n} weitere konnten nicht gelesen werden.', { name });
    return `${all} ${unread}`;
  }
  const titles = cuts.flatMap((c) => c.series);
  if (!titles.length) return '';
  const title = titles[0] || t('(Kein Titel)');
  if (titles.length === 1) return t('Die Serie „{title}“ wird nicht vollständig angezeigt.', { title });
  return plural(titles.length - 1, 'Die Serie „{title}“ und {n} weitere werden nicht vollständig angezeigt.',
    'Die Serie „{title}“ und {n} weitere werden nicht vollständig angezeigt.', { title });
}

// A change on the server: what was loaded is stale.
function reloadFresh() {
  S.cache.clear();
  return loadOccurrences();
}

async function refresh() {
  await loadCalendars();
  drawNav();
  if (mounted) renderRibbon();
  await reloadFresh();
}

// ---- drawing --------------------------------------------------------------------

// The side pane gives way in narrow windows until the user chooses; the
// module switcher stays, in a column of its own.
const NARROW = 700;
const paneHidden = () => {
  const chosen = pref('calendarPaneHidden', null);
  return typeof chosen === 'boolean' ? chosen : window.innerWidth <= NARROW;
};

function showPane() {
  document.getElementById('app').classList.toggle('nav-collapsed', mounted && paneHidden());
}

function setPaneHidden(hidden) {
  setPref('calendarPaneHidden', hidden);
  showPane();
  drawView();
}

function drawView() {
  if (!mounted || !contentEl) return;
  keepFocus(contentEl, () => renderView(contentEl, {
    view: S.view, date: S.date, occurrences: S.occurrences, notice: cutNotice(S.cuts), selected: S.selected, zone: pageTimeZone(),
    scroll: pref('calendarScroll', 336), workStart: pref('workStart', 8), workEnd: pref('workEnd', 17),
    onStep: (dir) => step(dir),
    paneHidden: paneHidden(), onTogglePane: () => setPaneHidden(!paneHidden()),
    onSelect: (o) => select(o),
    onOpen: (o) => openOccurrence(o),
    onMenu: (o, x, y) => occurrenceMenu(o, x, y),
    onNew: (slot) => newEvent(slot),
    onScroll: (pos) => setPref('calendarScroll', pos),
    onMove: (o, start, end) => moveOccurrence(o, start, end),
  }));
}

function select(o) {
  if (S.selected === o) return;
  S.selected = o;
  if (contentEl) markSelected(contentEl, o);
  renderRibbon();
}

// What the keys act on: the focused chip, else the selected one.
function current() {
  const el = document.activeElement;
  return (el instanceof HTMLElement && contentEl && contentEl.contains(el) && chipOccurrence(el)) || S.selected;
}

// The chip of an event in the shown view, if any.
function chipOf(acc, eventId) {
  if (!contentEl || !acc || !eventId) return null;
  return contentEl.querySelector(`.calchip[data-acc="${CSS.escape(acc)}"][data-event="${CSS.escape(eventId)}"]`);
}

function drawNav() {
  if (!mounted || !navEl) return;
  renderNav(navEl, {
    accounts: calendarAccounts(), calendars: S.calendars, hidden: hiddenSet(), view: S.view,
    range: viewRange(S.view, S.date), mini: S.mini, colors: pref('calendarColors', {}),
    onMini: (d) => { S.mini = d; drawNav(); },
    onDay: (d) => goTo(d),
    onToggle: (acc, cal, shown) => {
      const set = hiddenSet();
      if (shown) set.delete(calendarKey(acc, cal.id)); else set.add(calendarKey(acc, cal.id));
      setPref('hiddenCalendars', [...set]);
      drawNav();
      loadOccurrences();
    },
    onColor: (acc, cal, color) => {
      setPref('calendarColors', { ...pref('calendarColors', {}), [calendarKey(acc, cal.id)]: color });
      drawNav();
      loadOccurrences();
    },
    afterChange: async ({ occurrences = false } = {}) => {
      await loadCalendars();
      drawNav();
      if (occurrences) await reloadFresh();
    },
  });
}

// ---- navigation -----------------------------------------------------------------

function goTo(date) {
  S.date = startOfDay(date);
  S.mini = S.date;
  drawNav();
  loadOccurrences();
}

const step = (dir) => goTo(stepDate(S.view, S.date, dir));

function setView(view) {
  S.view = view;
  setPref('calendarView', view);
  drawNav();
  renderRibbon();
  loadOccurrences();
}

function goToDateDialog() {
  const pad = (n) => String(n).padStart(2, '0');
  const input = dateField(`${S.date.getFullYear()}-${pad(S.date.getMonth() + 1)}-${pad(S.date.getDate())}`);
  dialog({
    title: t('Gehe zu Datum'),
    width: 320,
    body: h('label', { class: 'field' }, h('span', null, t('Datum')), input.el),
    buttons: [
      {
        label: t('OK'), primary: true, onClick: () => {
          const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(input.value);
          if (!m) return false;
          goTo(new Date(+m[1], +m[2] - 1, +m[3]));
          return true;
        },
      },
      { label: t('Abbrechen') },
    ],
  });
}

// ---- events ---------------------------------------------------------------------

function editorContext() {
  return {
    accounts: calendarAccounts(),
    calendars: allCalendars(),
    defaultSlot: () => defaultSlot(S.date, new Date()),
    reload: () => reloadFresh(),
    deleteOccurrence: (o) => deleteOccurrence(o),
    chipOf,
    account: (id) => appState.accounts.find((a) => a.id === id) || null,
    pageZone: pageTimeZone(),
  };
}

function newEvent(slot) {
  openEventEditor(editorContext(), null, slot || defaultSlot(S.date, new Date()));
}

function openOccurrence(o) {
  if (o) openEventEditor(editorContext(), o, null);
}

function occurrenceMenu(o, x, y) {
  contextMenu(x, y, [
    { label: t('Öffnen'), icon: 'open', onClick: () => openOccurrence(o) },
    { label: t('Löschen'), icon: 'delete', onClick: () => deleteOccurrence(o) },
  ], { label: t('Termin') });
}

function askSeriesChoice(o) {
  return new Promise((resolve) => {
    let answer = null;
    dialog({
      title: t('Serientermin löschen'),
      width: 460,
      body: h('div', { class: 'prewrap' }, t('Möchten Sie von „{title}“ nur dieses Vorkommen oder die gesamte Serie löschen?', { title: o.title || t('(Kein Titel)') })),
      buttons: [
        { label: t('Nur dieses Vorkommen'), primary: true, onClick: () => { answer = 'one'; } },
        { label: t('Gesamte Serie'), danger: true, onClick: () => { answer = 'series'; } },
        { label: t('Abbrechen') },
      ],
      onClose: () => resolve(answer),
    });
  });
}

// Resolves true once deleted.
export async function deleteOccurrence(o) {
  if (!o) return false;
  let choice;
  if (o.recurring && o.recurrenceId) {
    choice = await askSeriesChoice(o);
    if (!choice) return false;
  } else {
    const ok = await confirmDialog(t('Termin „{title}“ löschen?', { title: o.title || t('(Kein Titel)') }), t('Löschen'), true);
    if (!ok) return false;
    choice = 'series';
  }
  const path = `${api.acc(o.acc)}/events/${encodeURIComponent(o.eventId)}`;
  let ok = false;
  await guarded(async () => {
    if (choice === 'one') {
      await api.patch(path, { event: { [`recurrenceOverrides/${o.recurrenceId}`]: { excluded: true } }, sendScheduling: false });
    } else {
      await api.del(`${path}?notify=1`);
    }
    ok = true;
  });
  S.selected = null;
  if (mounted) renderRibbon();
  await reloadFresh();
  return ok;
}

// Dragging a chip: the event keeps its own time zone and length unless resized.
async function moveOccurrence(o, start, end) {
  if (!o) return;
  if (o.recurring) {
    drawView();
    toast(t('Serientermine lassen sich nicht durch Ziehen verschieben. Öffnen Sie den Termin, um ihn zu ändern.'));
    return;
  }
  await guarded(async () => {
    const path = `${api.acc(o.acc)}/events/${encodeURIComponent(o.eventId)}`;
    const event = await api.get(path);
    await api.patch(path, { event: movePatch(event, o, start, end, pageTimeZone()), sendScheduling: false });
  });
  await reloadFresh();
}

// ---- ribbon and shortcuts -------------------------------------------------------

function newCalendarDialog() {
  const accs = calendarAccounts();
  const name = h('input', { class: 'input', type: 'text', id: 'newcal-name' });
  const acc = h('select', { class: 'input', id: 'newcal-account' }, accs.map((a) => h('option', { value: a.id }, accountName(a))));
  dialog({
    title: t('Neuer Kalender'),
    width: 420,
    body: h('div', { class: 'form' },
      h('div', { class: 'frow' }, h('label', { for: name.id }, t('Name')), name),
      h('div', { class: 'frow' }, h('label', { for: acc.id }, t('Konto')), acc)),
    buttons: [
      {
        label: t('OK'), primary: true, onClick: async () => {
          const text = name.value.trim();
          if (!text) return false;
          await api.post(`${api.acc(acc.value)}/calendars`, { name: text, isVisible: true, isSubscribed: true });
          await loadCalendars();
          drawNav();
          await reloadFresh();
          return true;
        },
      },
      { label: t('Abbrechen') },
    ],
  });
}

function ribbon() {
  const hasCal = () => calendarAccounts().length > 0;
  const sel = () => !!S.selected;
  const viewButton = (id, label, iconName, n) => ({
    label, icon: iconName, large: true, key: `${shortcutHint('calendar.views').replace(/\d$/, '')}${n}`,
    toggled: () => S.view === id, onClick: () => setView(id),
  });
  return [{
    id: 'start', label: t('Start'), groups: [
      {
        label: t('Neu'), items: [
          { label: t('Neuer Termin'), icon: 'calendar', large: true, key: shortcutHint('calendar.new'), enabled: hasCal, onClick: () => newEvent() },
          { label: t('Neuer Kalender'), icon: 'plus', large: true, enabled: hasCal, onClick: newCalendarDialog },
        ],
      },
      {
        label: t('Gehe zu'), items: [
          { label: t('Heute'), icon: 'today', large: true, key: shortcutHint('calendar.today'), onClick: () => goTo(new Date()) },
          { label: t('Gehe zu Datum…'), icon: 'calendar', key: shortcutHint('calendar.goTo'), onClick: goToDateDialog },
        ],
      },
      {
        label: t('Anordnen'), items: [
          viewButton('day', t('Tag'), 'day', 1),
          viewButton('workweek', t('Arbeitswoche'), 'workweek', 2),
          viewButton('week', t('Woche'), 'week', 3),
          viewButton('month', t('Monat'), 'month', 4),
        ],
      },
      {
        label: t('Termin'), items: [
          { label: t('Öffnen'), icon: 'open', key: shortcutHint('calendar.open'), enabled: sel, onClick: () => openOccurrence(S.selected) },
          { label: t('Löschen'), icon: 'delete', key: shortcutHint('calendar.delete'), enabled: sel, onClick: () => deleteOccurrence(S.selected) },
          { label: t('Senden/Empfangen'), icon: 'sendReceive', key: shortcutHint('app.refresh'), onClick: () => refresh() },
        ],
      },
    ],
  }];
}

const VIEW_KEYS = ['Mod+Alt+1', 'Mod+Alt+2', 'Mod+Alt+3', 'Mod+Alt+4'];

defineShortcuts('calendar', () => t('Kalender'), [
  { id: 'calendar.new', keys: ['Mod+N'], label: () => t('Neuer Termin'), run: () => newEvent() },
  {
    id: 'calendar.open', keys: ['Enter', 'Mod+O'], label: () => t('Termin öffnen'),
    when: () => !!current(), run: () => openOccurrence(current()),
  },
  {
    id: 'calendar.delete', keys: ['Delete', 'Mod+D'], macKeys: ['Mod+Backspace', 'Delete', 'Mod+D'], label: () => t('Termin löschen'),
    when: () => !!current(), run: () => { deleteOccurrence(current()); },
  },
  {
    id: 'calendar.views', keys: VIEW_KEYS, range: true, label: () => t('Ansicht: Tag, Arbeitswoche, Woche, Monat'),
    run: (e) => {
      const i = VIEW_KEYS.findIndex((k) => matches(e, k));
      if (i >= 0) setView(VIEWS[i]);
    },
  },
  { id: 'calendar.prev', keys: ['Alt+ArrowLeft'], label: () => t('Vorheriger Zeitraum'), run: () => step(-1) },
  { id: 'calendar.next', keys: ['Alt+ArrowRight'], label: () => t('Nächster Zeitraum'), run: () => step(1) },
  { id: 'calendar.today', keys: ['Mod+T'], label: () => t('Heute'), run: () => goTo(new Date()) },
  { id: 'calendar.goTo', keys: ['Mod+G'], label: () => t('Gehe zu Datum…'), run: () => goToDateDialog() },
], { list: '.calchip' });

// ---- live updates ---------------------------------------------------------------

function onEvent(ev) {
  if (!ev) return;
  if (ev.type === SERVER_EVENTS.calendarChanged) {
    if (mounted) reloadFresh();
    else S.cache.clear();
  } else if (ev.type === SERVER_EVENTS.accountsChanged || ev.type === SERVER_EVENTS.accountStatus) {
    clearTimeout(accountTimer);
    accountTimer = setTimeout(() => { if (mounted) refresh(); }, 300);
  }
}

// ---- the module -----------------------------------------------------------------

export const calendarModule = {
  id: 'calendar',
  icon: 'calendar',
  label: () => t('Kalender'),
  async mount(nav, content, options = {}) {
    if (pref('module', null) !== 'calendar') setPref('module', 'calendar');
    const v = pref('calendarView', 'workweek');
    S.view = VIEWS.includes(v) ? v : 'workweek';
    mounted = true;
    navEl = nav;
    contentEl = content;
    showPane();
    if (S.unsubscribe) S.unsubscribe();
    S.unsubscribe = onServerEvent(onEvent);
    mount(content, h('div', { class: 'calview-loading' }, h('span', { class: 'spinner' })));
    mount(nav);
    await loadCalendars();
    if (!mounted || navEl !== nav) return;
    drawNav();
    renderRibbon();
    await loadOccurrences();
    if (mounted && options.newEvent) {
      if (calendarAccounts().length) newEvent();
      else toast(t('Kein Konto mit Kalenderunterstützung verbunden.'), true);
    }
  },
  unmount() {
    mounted = false;
    showPane();
    S.seq++;
    clearTimeout(accountTimer);
    if (S.unsubscribe) { S.unsubscribe(); S.unsubscribe = null; }
    navEl = null;
    contentEl = null;
  },
  ribbon,
  status: () => plural(S.occurrences.length, '{n} Termin', '{n} Termine'),
  refresh: () => refresh(),
};
