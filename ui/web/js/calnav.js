// The calendar's navigation pane: the mini month and the calendar list of
// every calendar account with visibility, colours and the calendar menu.

import { api } from './api.js';
import { t, plural, localeTag } from './i18n.js';
import { h, mount } from './util.js';
import { icon } from './icons.js';
import { dialog, contextMenu, confirmDialog, promptDialog, guarded } from './ui.js';
import { viewRange, addDays, sameDay, calendarColor, calendarKey } from './caltime.js';
import { keepFocus } from './focus.js';

const SHARING_MODULE = './sharing.js';

// The day the mini month's focus is on: its one Tab stop, moved by arrows.
let cursor = null;

const ARROWS = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };

function miniMonth(ctx) {
  const tag = localeTag();
  const mini = new Date(ctx.mini.getFullYear(), ctx.mini.getMonth(), 1);
  const { start } = viewRange('month', mini);
  const now = new Date();
  const shortDay = new Intl.DateTimeFormat(tag, { weekday: 'short' });
  const title = new Intl.DateTimeFormat(tag, { month: 'long', year: 'numeric' }).format(mini);
  const longDay = new Intl.DateTimeFormat(tag, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  const inRange = (d) => ctx.view !== 'month' && d >= ctx.range.start && d < ctx.range.end;
  const inMonth = (d) => !!d && d.getFullYear() === mini.getFullYear() && d.getMonth() === mini.getMonth();
  const stopDay = inMonth(cursor) ? cursor : inMonth(ctx.range.start) ? ctx.range.start : mini;
  // Past the shown month the arrows turn its page.
  const moveTo = (d) => {
    cursor = d;
    if (inMonth(d)) {
      const btn = grid.querySelector(`[data-focus="${CSS.escape(`mini:${d.toISOString()}`)}"]`);
      if (btn) { for (const b of grid.querySelectorAll('.miniday')) b.tabIndex = b === btn ? 0 : -1; btn.focus(); }
    } else {
      ctx.onMini(new Date(d.getFullYear(), d.getMonth(), 1));
    }
  };
  const days = Array.from({ length: 42 }, (_, i) => {
    const d = addDays(start, i);
    const cls = 'miniday' + (d.getMonth() !== mini.getMonth() ? ' other' : '') + (sameDay(d, now) ? ' today' : '')
      + (inRange(d) ? ' inrange' : '');
    const btn = h('button', {
      class: cls, type: 'button', tabindex: sameDay(d, stopDay) ? '0' : '-1', 'aria-label': longDay.format(d),
      dataset: { day: d.toISOString(), focus: `mini:${d.toISOString()}` }, onClick: () => { cursor = d; ctx.onDay(d); },
    }, String(d.getDate()));
    btn.addEventListener('keydown', (e) => {
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      let to = null;
      if (ARROWS[e.key]) to = addDays(d, ARROWS[e.key]);
      else if (e.key === 'Home') to = addDays(d, -((d.getDay() - start.getDay() + 7) % 7));
      else if (e.key === 'End') to = addDays(d, 6 - ((d.getDay() - start.getDay() + 7) % 7));
      else if (e.key === 'PageUp' || e.key === 'PageDown') to = new Date(d.getFullYear(), d.getMonth() + (e.key === 'PageUp' ? -1 : 1), 1);
      if (!to) return;
      e.preventDefault();
      e.stopPropagation();
      moveTo(to);
    });
    return btn;
  });
  const grid = h('div', { class: 'minigrid', role: 'group', 'aria-label': title },
    Array.from({ length: 7 }, (_, i) => h('span', { class: 'miniwd', 'aria-hidden': 'true' }, shortDay.format(addDays(start, i)))),
    days);
  return h('div', { class: 'minimonth' },
    h('div', { class: 'minihead' },
      h('button', { class: 'btn icon-btn', type: 'button', title: t('Vorheriger Monat'), 'aria-label': t('Vorheriger Monat'), dataset: { focus: 'mini:prev' },
        onClick: () => ctx.onMini(new Date(mini.getFullYear(), mini.getMonth() - 1, 1)) }, icon('chevronLeft')),
      h('span', { class: 'minititle' }, title),
      h('button', { class: 'btn icon-btn', type: 'button', title: t('Nächster Monat'), 'aria-label': t('Nächster Monat'), dataset: { focus: 'mini:next' },
        onClick: () => ctx.onMini(new Date(mini.getFullYear(), mini.getMonth() + 1, 1)) }, icon('chevronRight'))),
    grid);
}

function colorDialog(a, cal, color, ctx) {
  const input = h('input', { class: 'input', type: 'color', value: /^#[0-9a-f]{6}$/i.test(color) ? color : '#0e7c7b' });
  dialog({
    title: t('Kalenderfarbe'),
    width: 320,
    body: h('label', { class: 'field' }, h('span', null, cal.name), input),
    buttons: [
      { label: t('OK'), primary: true, onClick: () => { ctx.onColor(a.id, cal, input.value); } },
      { label: t('Abbrechen') },
    ],
  });
}

async function calendarMenu(a, cal, color, ctx, x, y) {
  const rights = cal.myRights || {};
  const sharing = await import(SHARING_MODULE).catch(() => ({}));
  const canShare = typeof sharing.openSharingDialog === 'function'
    && (typeof sharing.canShare === 'function' ? sharing.canShare(a.id, cal) : !!(rights.mayShare || rights.mayAdmin));
  contextMenu(x, y, [
    { label: t('Farbe ändern…'), icon: 'tag', onClick: () => colorDialog(a, cal, color, ctx) },
    canShare ? {
      label: t('Freigeben…'), icon: 'people', onClick: async () => {
        // done runs once the new sharing is stored: the list shows it.
        await sharing.openSharingDialog({
          acc: a.id, kind: 'calendar', id: cal.id, name: cal.name, collection: cal, done: () => ctx.afterChange(),
        });
      },
    } : null,
    {
      label: t('Umbenennen…'), icon: 'drafts', disabled: !rights.mayWriteAll, onClick: async () => {
        const name = await promptDialog(t('Kalender umbenennen'), t('Name:'), cal.name);
        if (!name) return;
        await guarded(() => api.patch(`${api.acc(a.id)}/calendars/${encodeURIComponent(cal.id)}`, { name }));
        await ctx.afterChange();
      },
    },
    {
      label: t('Kalender löschen'), icon: 'delete', disabled: !rights.mayDelete || !!cal.isDefault, onClick: async () => {
        const ok = await confirmDialog(t('Kalender „{name}“ mit allen Terminen löschen?', { name: cal.name }), t('Löschen'), true);
        if (!ok) return;
        await guarded(() => api.del(`${api.acc(a.id)}/calendars/${encodeURIComponent(cal.id)}`));
        await ctx.afterChange({ occurrences: true });
      },
    },
  ]);
}

function calendarRow(a, cal, index, ctx) {
  const color = calendarColor(ctx.colors, a.id, cal, index);
  const shown = !ctx.hidden.has(calendarKey(a.id, cal.id));
  const box = h('input', { type: 'checkbox', checked: shown, 'aria-label': cal.name });
  box.addEventListener('change', () => ctx.onToggle(a.id, cal, box.checked));
  const shares = cal.shareWith && typeof cal.shareWith === 'object' ? Object.keys(cal.shareWith).length : 0;
  return h('label', {
    class: 'calrow', dataset: { acc: a.id, calendar: cal.id },
    onContextmenu: (e) => { e.preventDefault(); calendarMenu(a, cal, color, ctx, e.clientX, e.clientY); },
  },
  box,
  h('span', { class: 'calswatch', style: { background: color } }),
  h('span', { class: 'calname' }, cal.name),
  cal.freeBusyOnly ? h('span', { class: 'calnote muted', title: t('Nur Frei/Gebucht-Zeiten sind freigegeben, keine Termine.') }, t('Frei/Gebucht')) : null,
  shares ? h('span', { class: 'calshared', title: plural(shares, 'Freigegeben für {n} Person', 'Freigegeben für {n} Personen') }, icon('people')) : null);
}

export function renderNav(el, ctx) {
  const out = [miniMonth(ctx)];
  if (!ctx.accounts.length) {
    out.push(h('div', { class: 'calnone muted' }, t('Kein Konto mit Kalenderunterstützung (JMAP oder CalDAV) verbunden.')));
  }
  for (const a of ctx.accounts) {
    const cals = ctx.calendars[a.id] || [];
    if (a.shared && !cals.length) continue;
    const name = a.name || a.email || '';
    out.push(h('div', { class: 'calacc' }, a.shared ? t('Freigegeben: {name}', { name }) : name));
    const own = [], others = new Map();
    cals.forEach((c, i) => {
      if (!c.owner) { own.push([c, i]); return; }
      const key = String(c.owner.email || '').toLowerCase();
      if (!others.has(key)) others.set(key, { owner: c.owner, list: [] });
      others.get(key).list.push([c, i]);
    });
    for (const [c, i] of own) out.push(calendarRow(a, c, i, ctx));
    for (const { owner, list } of others.values()) {
      out.push(h('div', { class: 'calowner', title: owner.email || '' }, t('Freigegeben: {name}', { name: owner.name || owner.email || '' })));
      for (const [c, i] of list) out.push(calendarRow(a, c, i, ctx));
    }
  }
  // A page turned by the arrows keeps the focus on the day they reached.
  const onDay = el.contains(document.activeElement) && document.activeElement.classList.contains('miniday');
  keepFocus(el, () => mount(el, h('div', { class: 'calnav' }, out)));
  const want = onDay && cursor ? el.querySelector(`[data-focus="${CSS.escape(`mini:${cursor.toISOString()}`)}"]`) : null;
  if (want && want !== document.activeElement) want.focus();
}
