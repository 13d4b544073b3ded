// The calendar's navigation pane: the mini month and the calendar list of
// every calendar account with visibility, colours and the calendar menu.

import { api } from './api.js';
import { t, plural, localeTag } from './i18n.js';
import { h, mount } from './util.js';
import { icon } from './icons.js';
import { dialog, contextMenu, confirmDialog, promptDialog, guarded } from './ui.js';
import { viewRange, addDays, sameDay, calendarColor, calendarKey } from './caltime.js';

const SHARING_MODULE = './sharing.js';

function miniMonth(ctx) {
  const tag = localeTag();
  const mini = new Date(ctx.mini.getFullYear(), ctx.mini.getMonth(), 1);
  const { start } = viewRange('month', mini);
  const now = new Date();
  const shortDay = new Intl.DateTimeFormat(tag, { weekday: 'short' });
  const title = new Intl.DateTimeFormat(tag, { month: 'long', year: 'numeric' }).format(mini);
  const inRange = (d) => ctx.view !== 'month' && d >= ctx.range.start && d < ctx.range.end;
  const days = Array.from({ length: 42 }, (_, i) => {
    const d = addDays(start, i);
    const cls = 'miniday' + (d.getMonth() !== mini.getMonth() ? ' other' : '') + (sameDay(d, now) ? ' today' : '')
      + (inRange(d) ? ' inrange' : '');
    return h('button', { class: cls, type: 'button', dataset: { day: d.toISOString() }, onClick: () => ctx.onDay(d) }, String(d.getDate()));
  });
  return h('div', { class: 'minimonth' },
    h('div', { class: 'minihead' },
      h('button', { class: 'btn icon-btn', type: 'button', title: t('Vorheriger Monat'), 'aria-label': t('Vorheriger Monat'),
        onClick: () => ctx.onMini(new Date(mini.getFullYear(), mini.getMonth() - 1, 1)) }, icon('chevronLeft')),
      h('span', { class: 'minititle' }, title),
      h('button', { class: 'btn icon-btn', type: 'button', title: t('Nächster Monat'), 'aria-label': t('Nächster Monat'),
        onClick: () => ctx.onMini(new Date(mini.getFullYear(), mini.getMonth() + 1, 1)) }, icon('chevronRight'))),
    h('div', { class: 'minigrid' },
      Array.from({ length: 7 }, (_, i) => h('span', { class: 'miniwd' }, shortDay.format(addDays(start, i)))),
      days));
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
  mount(el, h('div', { class: 'calnav' }, out));
}
