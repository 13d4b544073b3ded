// The calendar's day, work-week, week and month views: the title line, the
// all-day row, the hour grid with side-by-side events, the month cells, and
// dragging a chip to move or resize it.

import { t, localeTag } from './i18n.js';
import { h, mount } from './util.js';
import { icon } from './icons.js';
import {
  viewRange, addDays, sameDay, layoutColumns, overlapsDay, chipBackground,
} from './caltime.js';

const HOUR_PX = 48;
const SLOT_PX = 24;
// A timed chip lower than this has room for one line only.
const TWO_LINES_PX = 34;
const pad = (n) => String(n).padStart(2, '0');
const hm = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

let formats = null;
function fmt() {
  const tag = localeTag();
  if (!formats || formats.tag !== tag) {
    const f = (o) => new Intl.DateTimeFormat(tag, o);
    formats = {
      tag,
      weekday: f({ weekday: 'long' }),
      weekdayShort: f({ weekday: 'short' }),
      dayTitle: f({ weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }),
      monthTitle: f({ month: 'long', year: 'numeric' }),
      dayMonth: f({ day: 'numeric', month: 'long' }),
      dayMonthYear: f({ day: 'numeric', month: 'long', year: 'numeric' }),
      shortMonth: f({ day: 'numeric', month: 'short' }),
      full: f({ weekday: 'short', day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }),
    };
  }
  return formats;
}

export function viewTitle(view, date) {
  const f = fmt();
  if (view === 'day') return f.dayTitle.format(date);
  if (view === 'month') return f.monthTitle.format(date);
  const r = viewRange(view, date);
  return `${f.dayMonth.format(r.start)} – ${f.dayMonthYear.format(addDays(r.end, -1))}`;
}

function chipStyle(color) {
  const bg = chipBackground(color);
  return { borderLeftColor: color, background: bg || 'var(--accent-light)' };
}

function tooltip(o) {
  const f = fmt();
  return [o.title || t('(Kein Titel)'), `${f.full.format(o.s)} – ${f.full.format(o.e)}`, o.location || ''].filter(Boolean).join('\n');
}

// A chip shows its day only by the column or cell it sits in: its name says
// it after what the chip shows.
function chipLabel(o, withTime, withLocation) {
  const shown = [withTime && !o.allDay ? hm(o.s) : '', o.title || t('(Kein Titel)'), withLocation ? o.location : ''];
  return `${shown.filter(Boolean).join(' ')}, ${chipWhen(o)}`;
}

function chipWhen(o) {
  const f = fmt();
  const day = (d) => f.dayTitle.format(d);
  if (o.allDay) {
    const last = addDays(o.e, -1);
    return last > o.s && !sameDay(o.s, last) ? `${day(o.s)} – ${day(last)}` : day(o.s);
  }
  if (sameDay(o.s, o.e) || o.e <= o.s) return `${day(o.s)}, ${hm(o.s)} – ${hm(o.e)}`;
  return `${day(o.s)}, ${hm(o.s)} – ${day(o.e)}, ${hm(o.e)}`;
}

// The blanks between the parts take no room in the layout; they keep the
// parts apart in the chip's text, which its name must contain.
function chipBody(o, withTime, withLocation) {
  return [
    h('div', { class: 'cline' },
      withTime && !o.allDay ? [h('span', { class: 'ctime' }, hm(o.s)), ' '] : null,
      o.recurring ? icon('repeat', 'crepeat') : null,
      h('b', { class: 'ctitle' }, o.title || t('(Kein Titel)'))),
    withLocation && o.location ? [' ', h('div', { class: 'cloc' }, o.location)] : null,
  ];
}

const isSelected = (o, sel) => !!sel && sel.acc === o.acc && sel.eventId === o.eventId
  && (sel.recurrenceId || '') === (o.recurrenceId || '') && sel.start === o.start;

const occurrenceKey = (o) => `chip:${o.acc}|${o.eventId}|${o.recurrenceId || ''}|${o.start}`;

// The occurrence each chip shows.
const shownBy = new WeakMap();

export const chipOccurrence = (el) => shownBy.get(el) || null;

// Both names; the style sheet shows the short one where columns are narrow.
function weekdayName(f, d) {
  const long = f.weekday.format(d);
  return h('span', { class: 'dayname' },
    h('span', { class: 'wd-long' }, long), h('span', { class: 'wd-short' }, f.weekdayShort.format(d)));
}

// The chips of a view are one Tab stop: the focus moves between them by
// arrows, and the focused chip is the selected one, so that every key acts
// on the chip the user sees focused.
function chip(o, ctx, extraClass, withTime, style) {
  const el = h('div', {
    class: `calchip ${extraClass}${isSelected(o, ctx.selected) ? ' selected' : ''}`, tabindex: '-1', role: 'button',
    title: tooltip(o), 'aria-label': chipLabel(o, withTime, !extraClass.startsWith('month')),
    style: { ...chipStyle(o.color), ...(style || {}) }, dataset: { event: o.eventId, acc: o.acc, focus: occurrenceKey(o) },
  }, chipBody(o, withTime, !extraClass.startsWith('month')));
  shownBy.set(el, o);
  el.addEventListener('click', (e) => {
    e.stopPropagation();
    // Pressing a chip to drag it keeps the focus where it was: a click gives it.
    if (!el.dataset.dragged) el.focus({ preventScroll: true });
    delete el.dataset.dragged;
  });
  el.addEventListener('focus', () => ctx.onSelect(o));
  el.addEventListener('dblclick', (e) => { e.stopPropagation(); ctx.onOpen(o); });
  el.addEventListener('contextmenu', (e) => { e.preventDefault(); e.stopPropagation(); el.focus({ preventScroll: true }); ctx.onMenu(o, e.clientX, e.clientY); });
  el.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.key === ' ') { e.preventDefault(); ctx.onSelect(o); } else if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); ctx.onOpen(o); } else if (STEPS[e.key]) {
      e.preventDefault();
      e.stopPropagation();
      stepChip(el, STEPS[e.key]);
    }
  });
  return el;
}

const STEPS = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1, Home: -Infinity, End: Infinity };

// The chips of a view in the order of their starts, each occurrence once
// (a long event shows a chip in every day it spans).
function chipOrder(root) {
  const seen = new Set();
  const chips = [];
  for (const el of root.querySelectorAll('.calchip')) {
    if (seen.has(el.dataset.focus)) continue;
    seen.add(el.dataset.focus);
    chips.push(el);
  }
  const o = (el) => shownBy.get(el);
  return chips.map((el, i) => ({ el, i })).sort((a, b) => (o(a.el).s - o(b.el).s) || (o(b.el).allDay - o(a.el).allDay) || (a.i - b.i)).map((x) => x.el);
}

function stepChip(el, step) {
  const root = el.closest('.calview');
  if (!root) return;
  const chips = chipOrder(root);
  const at = chips.findIndex((c) => c.dataset.focus === el.dataset.focus);
  const to = Math.max(0, Math.min(chips.length - 1, at + (Number.isFinite(step) ? step : step * chips.length)));
  const next = chips[to];
  if (!next || next === el) return;
  setStop(root, next);
  next.scrollIntoView({ block: 'nearest' });
  next.focus({ preventScroll: true });
}

// The one chip that Tab stops at.
function setStop(root, stop) {
  for (const c of root.querySelectorAll('.calchip')) c.tabIndex = c === stop ? 0 : -1;
}

// Marks the selected occurrence's chips without drawing the view again:
// the focused chip stays in place.
export function markSelected(root, sel) {
  let first = null;
  for (const c of root.querySelectorAll('.calchip')) {
    const on = isSelected(shownBy.get(c), sel);
    c.classList.toggle('selected', on);
    if (on && !first) first = c;
  }
  if (first) setStop(root, first);
}

function titleLine(ctx) {
  const paneLabel = ctx.paneHidden ? t('Seitenbereich einblenden') : t('Seitenbereich ausblenden');
  return h('div', { class: 'caltitle' },
    ctx.onTogglePane ? h('button', {
      class: 'btn icon-btn calpane-toggle', type: 'button', title: paneLabel, 'aria-label': paneLabel, dataset: { focus: 'cal:pane' },
      'aria-expanded': ctx.paneHidden ? 'false' : 'true', onClick: () => ctx.onTogglePane(),
    }, icon('readingPane')) : null,
    h('button', {
      class: 'btn icon-btn', type: 'button', title: t('Zurück'), 'aria-label': t('Zurück'), dataset: { focus: 'cal:back' }, onClick: () => ctx.onStep(-1),
    }, icon('chevronLeft')),
    h('button', {
      class: 'btn icon-btn', type: 'button', title: t('Weiter'), 'aria-label': t('Weiter'), dataset: { focus: 'cal:next' }, onClick: () => ctx.onStep(1),
    }, icon('chevronRight')),
    h('h2', { class: 'caltitle-text' }, viewTitle(ctx.view, ctx.date)),
    h('span', { class: 'grow' }),
    h('span', { class: 'calzone muted' }, ctx.zone));
}

// The line that says what the view lacks. A redraw keeps the same element,
// so that the live region speaks when its text changes, not at every redraw.
function noticeLine(el, text) {
  if (!text) return null;
  const line = el.querySelector('.calnotice') || h('div', { class: 'calnotice', role: 'status' }, icon('info'), h('span'));
  const span = line.querySelector('span');
  if (span.textContent !== text) {
    span.textContent = text;
    line.title = text;
  }
  return line;
}

export function renderView(el, ctx) {
  // A redraw keeps where the user scrolled to.
  const old = el.querySelector('.calgrid');
  const scroll = old ? old.scrollTop : Number(ctx.scroll) || 0;
  const notice = noticeLine(el, ctx.notice);
  const body = ctx.view === 'month' ? monthView(ctx) : dayColumns(ctx);
  const view = h('div', { class: `calview calview-${ctx.view}`, tabindex: '-1', dataset: { focusGroup: 'calendar' } }, titleLine(ctx), notice, body);
  mount(el, view);
  const chips = chipOrder(view);
  const stop = view.querySelector('.calchip.selected') || chips[0];
  if (stop) stop.tabIndex = 0;
  if (ctx.view !== 'month') {
    const grid = el.querySelector('.calgrid');
    if (grid) {
      grid.scrollTop = scroll;
      // The rows above the grid leave room for its scroll bar.
      const bar = `${grid.offsetWidth - grid.clientWidth}px`;
      for (const row of el.querySelectorAll('.calhead, .calallday')) row.style.paddingRight = bar;
    }
  }
}

// ---- day and week views -----------------------------------------------------

function dayColumns(ctx) {
  const { start, end } = viewRange(ctx.view, ctx.date);
  const days = [];
  for (let d = start; d < end; d = addDays(d, 1)) days.push(d);
  const now = new Date();
  const f = fmt();
  const cols = `56px repeat(${days.length}, minmax(0, 1fr))`;
  const allDay = ctx.occurrences.filter((o) => o.allDay);
  const timed = ctx.occurrences.filter((o) => !o.allDay);

  const head = h('div', { class: 'calhead', style: { gridTemplateColumns: cols } }, h('div'),
    days.map((d) => h('div', { class: 'calday-head' + (sameDay(d, now) ? ' today' : '') },
      h('span', { class: 'daynum' }, String(d.getDate())), ' ', weekdayName(f, d))));

  const allDayRow = h('div', { class: 'calallday', style: { gridTemplateColumns: cols } },
    h('div', { class: 'callabel' }, t('Ganzt.')),
    days.map((d) => {
      const cell = h('div', { class: 'calallday-cell', dataset: { day: d.toISOString() } },
        allDay.filter((o) => overlapsDay(o.s, o.e, d)).map((o) => chip(o, ctx, 'allday', false)));
      cell.addEventListener('dblclick', () => ctx.onNew({ start: d, end: addDays(d, 1), allDay: true }));
      return cell;
    }));

  const ws = Number(ctx.workStart), we = Number(ctx.workEnd);
  const hours = h('div', { class: 'calhours' },
    Array.from({ length: 24 }, (_, i) => h('div', { class: 'calhour', style: { height: `${HOUR_PX}px` } }, `${pad(i)}:00`)));
  const columns = days.map((d) => {
    const weekday = d.getDay() >= 1 && d.getDay() <= 5;
    const slots = Array.from({ length: 48 }, (_, i) => {
      const hour = Math.floor(i / 2);
      const slot = h('div', { class: 'calslot' + (weekday && hour >= ws && hour < we ? ' work' : '') + (i % 2 ? ' half' : '') });
      slot.addEventListener('dblclick', () => {
        const s = new Date(d);
        s.setHours(hour, (i % 2) * 30, 0, 0);
        ctx.onNew({ start: s, end: new Date(s.getTime() + 1800000), allDay: false });
      });
      return slot;
    });
    const next = addDays(d, 1);
    const items = [];
    for (const o of timed) {
      if (!(o.s < next && o.e > d) && !(o.s.getTime() === o.e.getTime() && o.s >= d && o.s < next)) continue;
      items.push({ o, start: Math.max(o.s.getTime(), d.getTime()), end: Math.min(Math.max(o.e.getTime(), o.s.getTime()), next.getTime()) });
    }
    const chips = layoutColumns(items).map(({ item, col, cols: n }) => {
      const top = ((item.start - d.getTime()) / 3600000) * HOUR_PX;
      const height = Math.max(18, ((item.end - item.start) / 3600000) * HOUR_PX - 2);
      const c = chip(item.o, ctx, height < TWO_LINES_PX ? 'timed short' : 'timed', true, {
        top: `${top}px`, height: `${height}px`,
        left: `calc(${(col / n) * 100}% + 2px)`, width: `calc(${100 / n}% - 6px)`,
      });
      // A recurring chip drags too, so that the refusal can say why.
      const grip = item.o.recurring ? null : h('div', { class: 'calgrip' });
      if (grip) c.appendChild(grip);
      enableDrag(c, grip, item.o, ctx);
      return c;
    });
    const line = sameDay(d, now)
      ? h('div', { class: 'calnow', style: { top: `${((now - d) / 3600000) * HOUR_PX}px` } }) : null;
    return h('div', { class: 'calcol' + (sameDay(d, now) ? ' today' : ''), dataset: { day: d.toISOString() } }, slots, chips, line);
  });
  const grid = h('div', { class: 'calgrid' },
    h('div', { class: 'calgrid-inner', style: { gridTemplateColumns: cols, height: `${24 * HOUR_PX}px` } }, hours, columns));
  let timer = null;
  grid.addEventListener('scroll', () => {
    clearTimeout(timer);
    timer = setTimeout(() => ctx.onScroll(grid.scrollTop), 500);
  });
  return [head, allDayRow, grid];
}

// Dragging moves the chip in half-hour steps and across days; the grip at
// its foot changes the end.
function enableDrag(el, grip, o, ctx) {
  const begin = (e, resize) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const col = el.parentElement;
    const inner = col && col.parentElement;
    if (!inner) return;
    const colWidth = col.getBoundingClientRect().width || 1;
    const x0 = e.clientX, y0 = e.clientY;
    const top0 = parseFloat(el.style.top), height0 = parseFloat(el.style.height);
    let moved = false, dDays = 0, dSlots = 0;
    const move = (ev) => {
      const dx = ev.clientX - x0, dy = ev.clientY - y0;
      if (!moved && Math.abs(dx) < 4 && Math.abs(dy) < 4) return;
      moved = true;
      el.classList.add('dragging');
      dSlots = Math.round(dy / SLOT_PX);
      dDays = resize ? 0 : Math.round(dx / colWidth);
      if (resize) el.style.height = `${Math.max(18, height0 + dSlots * SLOT_PX)}px`;
      else {
        el.style.top = `${top0 + dSlots * SLOT_PX}px`;
        el.style.transform = `translateX(${dDays * colWidth}px)`;
      }
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      if (!moved) return;
      el.dataset.dragged = '1';
      const delta = dSlots * 1800000;
      let start = addDays(o.s, dDays), end = addDays(o.e, dDays);
      if (resize) end = new Date(Math.max(o.s.getTime() + 1800000, o.e.getTime() + delta));
      else { start = new Date(start.getTime() + delta); end = new Date(end.getTime() + delta); }
      if (start.getTime() !== o.s.getTime() || end.getTime() !== o.e.getTime()) ctx.onMove(o, start, end);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  };
  el.addEventListener('mousedown', (e) => begin(e, false));
  if (grip) grip.addEventListener('mousedown', (e) => begin(e, true));
}

// ---- month view ----------------------------------------------------------------

function monthView(ctx) {
  const { start } = viewRange('month', ctx.date);
  const f = fmt();
  const now = new Date();
  const month = ctx.date.getMonth();
  const dayStarts = Array.from({ length: 43 }, (_, i) => addDays(start, i).getTime());
  const buckets = Array.from({ length: 42 }, () => []);
  for (const o of ctx.occurrences) {
    const s = o.s.getTime();
    const e = Math.max(o.e.getTime(), s + 1);
    let i = 0;
    while (i < 42 && dayStarts[i + 1] <= s) i++;
    for (; i < 42 && dayStarts[i] < e; i++) buckets[i].push(o);
  }
  const heads = Array.from({ length: 7 }, (_, i) => h('div', { class: 'calmonth-wd' }, weekdayName(f, addDays(start, i))));
  const cells = buckets.map((list, i) => {
    const d = new Date(dayStarts[i]);
    list.sort((a, b) => (b.allDay - a.allDay) || (a.s - b.s));
    const shown = list.slice(0, 4);
    const cls = 'calmonth-cell' + (d.getMonth() !== month ? ' other' : '') + (sameDay(d, now) ? ' today' : '');
    const cell = h('div', { class: cls, dataset: { day: d.toISOString() } },
      h('div', { class: 'calmonth-num' }, d.getDate() === 1 ? f.shortMonth.format(d) : String(d.getDate())),
      shown.map((o) => chip(o, ctx, 'month' + (o.allDay ? ' allday' : ''), true)),
      list.length > 4 ? h('div', { class: 'calmore' }, t('+{n} weitere', { n: list.length - 4 })) : null);
    cell.addEventListener('dblclick', () => {
      const s = new Date(d);
      s.setHours(9, 0, 0, 0);
      ctx.onNew({ start: s, end: new Date(s.getTime() + 3600000), allDay: false });
    });
    return cell;
  });
  return h('div', { class: 'calmonth' },
    h('div', { class: 'calmonth-head' }, heads),
    h('div', { class: 'calmonth-grid' }, cells));
}
