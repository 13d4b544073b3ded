// Context and button menus: one open at a time, in a landmark of its own.
// A menu takes the focus when it opens and answers the keyboard (arrows,
// Home and End, first letters, Enter and Space, Escape and Tab); closed by
// a key or a choice, it gives the focus back to where it was. Shift+F10 and
// the Menu key open the menu of the focused or selected item.

import { h } from './util.js';
import { t } from './i18n.js';
import { icon } from './icons.js';
import { liveFocusTarget } from './focus.js';

// {host, menu, entries: [{el, item}], opener, spec: {x, y, items, label}, parent}
let open = null;
let typed = { text: '', at: 0 };
const TYPE_AHEAD_MS = 700;

export const menuOpen = () => !!open;

function onOutside(e) {
  if (open && !open.host.contains(e.target)) close(false);
}

function onBlur() {
  close(false);
}

function close(giveFocusBack) {
  if (!open) return;
  const { host, opener } = open;
  open = null;
  host.remove();
  document.removeEventListener('mousedown', onOutside, true);
  document.removeEventListener('keydown', onKey, true);
  window.removeEventListener('blur', onBlur);
  const back = giveFocusBack ? liveFocusTarget(opener) : null;
  if (back) back.focus({ preventScroll: true });
}

export function closeMenu() {
  close(false);
}

const enabled = (entry) => !entry.item.disabled;

function focusEntry(i) {
  const list = open.entries;
  if (!list.length) return;
  const n = list.length;
  list[((i % n) + n) % n].el.focus({ preventScroll: false });
}

const focusedIndex = () => open.entries.findIndex((x) => x.el === document.activeElement);

function activate(entry, e) {
  const { item, el } = entry;
  if (item.disabled) return;
  if (item.submenu) {
    const r = el.getBoundingClientRect();
    show(r.right, r.top, item.submenu, {
      label: item.label, opener: open.opener, parent: { ...open.spec, parent: open.parent, at: open.entries.indexOf(entry) },
    });
    return;
  }
  close(true);
  if (item.onClick) item.onClick(e);
}

// Back from a submenu to the menu it came from, on the item that opened it.
function back() {
  const p = open.parent;
  show(p.x, p.y, p.items, { label: p.label, opener: open.opener, parent: p.parent, focusAt: p.at });
}

// The next item whose label starts with what was typed, from the focused one
// on. One letter typed again and again steps through the items it starts.
function typeAhead(ch) {
  const now = performance.now();
  typed = { text: (now - typed.at < TYPE_AHEAD_MS ? typed.text : '') + ch.toLowerCase(), at: now };
  const chars = Array.from(typed.text);
  const wanted = chars.every((c) => c === chars[0]) ? chars[0] : typed.text;
  const list = open.entries;
  const from = focusedIndex();
  const start = wanted.length > 1 ? Math.max(from, 0) : from + 1;
  for (let k = 0; k < list.length; k++) {
    const i = (start + k) % list.length;
    if (list[i].text.startsWith(wanted)) { focusEntry(i); return; }
  }
}

// Every key is the menu's while it is open: none reaches the page behind it.
function onKey(e) {
  if (!open || e.isComposing || ['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) return;
  e.preventDefault();
  e.stopPropagation();
  const at = focusedIndex();
  switch (e.key) {
    case 'ArrowDown': focusEntry(at + 1); break;
    case 'ArrowUp': focusEntry(at < 0 ? -1 : at - 1); break;
    case 'Home': focusEntry(0); break;
    case 'End': focusEntry(-1); break;
    case 'ArrowRight': if (at >= 0 && open.entries[at].item.submenu) activate(open.entries[at], e); break;
    case 'ArrowLeft': if (open.parent) back(); break;
    case 'Escape': if (open.parent) back(); else close(true); break;
    case 'Tab': close(true); break;
    case 'Enter': case ' ': if (at >= 0) activate(open.entries[at], e); break;
    default:
      if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) typeAhead(e.key);
  }
}

function itemRole(item) {
  if (typeof item.checked !== 'boolean') return 'menuitem';
  return item.radio ? 'menuitemradio' : 'menuitemcheckbox';
}

function show(x, y, items, { label, opener, parent = null, focusAt = null }) {
  close(false);
  // Letters typed into the menu before start no search here.
  typed = { text: '', at: 0 };
  const name = String(label || t('Menü'));
  const menu = h('div', { class: 'menu', role: 'menu', 'aria-label': name });
  const host = h('div', { class: 'menuhost', role: 'region', 'aria-label': name }, menu);
  const entries = [];
  for (const item of items || []) {
    if (!item) continue;
    if (item === 'sep') { menu.appendChild(h('div', { class: 'sep', role: 'separator' })); continue; }
    const el = h('div', {
      class: 'mi' + (item.disabled ? ' disabled' : ''), role: itemRole(item), tabindex: '-1',
      'aria-disabled': item.disabled ? 'true' : null,
      'aria-checked': typeof item.checked === 'boolean' ? String(item.checked) : null,
      'aria-haspopup': item.submenu ? 'menu' : null, 'aria-expanded': item.submenu ? 'false' : null,
    },
    item.icon ? icon(item.icon) : h('span', { class: 'icon-blank' }),
    h('span', { class: 'mlabel' }, item.label),
    h('span', { class: 'key' }, item.key || ''),
    item.submenu ? icon('chevronRight') : null);
    const entry = { el, item, text: String(item.label ?? '').trim().toLowerCase() };
    el.addEventListener('click', (e) => {
      e.stopPropagation();
      activate(entry, e);
    });
    // The pointer and the keyboard share one highlight.
    el.addEventListener('mousemove', () => { if (document.activeElement !== el) el.focus({ preventScroll: true }); });
    menu.appendChild(el);
    entries.push(entry);
  }
  menu.style.left = '0px';
  menu.style.top = '0px';
  document.body.appendChild(host);
  const maxX = window.innerWidth - menu.offsetWidth - 4;
  const maxY = window.innerHeight - menu.offsetHeight - 4;
  menu.style.left = `${Math.max(0, Math.min(x, maxX))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, maxY))}px`;
  open = { host, menu, entries, opener, parent, spec: { x, y, items, label } };
  document.addEventListener('mousedown', onOutside, true);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('blur', onBlur);
  const first = entries.findIndex(enabled);
  focusEntry(focusAt ?? Math.max(first, 0));
  return menu;
}

// items: {label, icon, key, disabled, checked (with radio), submenu, onClick}
// or 'sep'. label names the menu; opener gets the focus back, by default
// the element that had it.
export function contextMenu(x, y, items, { label, opener } = {}) {
  const focused = document.activeElement;
  const from = opener || (open ? open.opener : (focused !== document.body ? focused : null));
  return show(x, y, items, { label, opener: from });
}

// ---- from the keyboard -------------------------------------------------------------

export const isMenuKey = (e) => e.key === 'ContextMenu'
  || (e.key === 'F10' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey);

const editable = (el) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement
  || el instanceof HTMLSelectElement || (el instanceof HTMLElement && el.isContentEditable);

const SELECTED = '[aria-selected="true"]';

// Shift+F10 or the Menu key: the menu of the focused item, in a list of the
// selected entry, as a right click there would open it. Text fields keep
// their own menu.
export function openMenuByKey(e) {
  if (!isMenuKey(e) || open) return false;
  const focused = document.activeElement;
  if (editable(focused) || focused instanceof HTMLIFrameElement) return false;
  let target;
  if (!focused || focused === document.body) target = document.querySelector(`#content ${SELECTED}`);
  else target = focused.querySelector(SELECTED) || focused;
  if (!(target instanceof HTMLElement)) return false;
  e.preventDefault();
  e.stopPropagation();
  target.scrollIntoView({ block: 'nearest' });
  const r = target.getBoundingClientRect();
  const x = Math.max(0, Math.min(r.left + Math.min(r.width / 2, 24), window.innerWidth - 1));
  const y = Math.max(0, Math.min(r.top + Math.min(r.height, 24), window.innerHeight - 1));
  target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 }));
  return true;
}

// The window hands the context-menu keys to the page alone (its own keyboard
// menu would take the keyboard): the same as the key in the page.
window.corvaneMenuKey = () => openMenuByKey({ key: 'ContextMenu', preventDefault() {}, stopPropagation() {} });
