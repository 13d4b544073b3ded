// The keyboard shortcut registry: one declaration per scope drives the key
// handling, the key hints and the overview dialog. "Mod" is Command on macOS
// and Control elsewhere.

import { h } from './util.js';
import { t } from './i18n.js';
import { dialog } from './ui.js';

export const isMac = /Mac|iPhone|iPad/.test(navigator.platform || '') || /Mac|iPhone|iPad/.test(navigator.userAgent || '');

const scopes = new Map();
const byId = new Map();

// list: a selector of the scope's list, the focused element its unmodified
// keys act from (besides the page itself).
export function defineShortcuts(scopeId, title, definitions, { list = null } = {}) {
  const old = scopes.get(scopeId);
  if (old) for (const d of old.definitions) byId.delete(d.id);
  scopes.set(scopeId, { id: scopeId, title, definitions, list });
  for (const d of definitions) byId.set(d.id, d);
}

const keysOf = (def) => (isMac && def.macKeys ? def.macKeys : def.keys) || [];

const parsed = new Map();

function parse(combo) {
  let p = parsed.get(combo);
  if (p) return p;
  const parts = combo.split('+');
  const key = parts[parts.length - 1];
  const mods = new Set(parts.slice(0, -1).map((m) => m.toLowerCase()));
  const single = key.length === 1;
  const alnum = single && /^[A-Za-z0-9]$/.test(key);
  // On macOS the application menu owns Command with Q, H, M and comma.
  const menuKey = isMac && mods.has('mod') && mods.size === 1 && ['q', 'h', 'm', ','].includes(key.toLowerCase());
  p = {
    key, single, alnum,
    shift: mods.has('shift'),
    alt: mods.has('alt'),
    ctrl: mods.has('ctrl') || (mods.has('mod') && (!isMac || menuKey)),
    meta: isMac && mods.has('mod') && !menuKey,
  };
  parsed.set(combo, p);
  return p;
}

export function matches(e, combo) {
  const p = parse(combo);
  if (!!e.ctrlKey !== p.ctrl || !!e.metaKey !== p.meta) return false;
  // Punctuation lies on shifted or Option keys depending on the layout.
  if (p.single && !p.alnum) return e.key === p.key;
  if (!!e.shiftKey !== p.shift || !!e.altKey !== p.alt) return false;
  if (p.key === 'Space') return e.key === ' ';
  if (!p.single) return e.key === p.key;
  if (typeof e.key === 'string' && e.key.toLowerCase() === p.key.toLowerCase()) return true;
  if (p.shift || p.alt) {
    if (/[0-9]/.test(p.key)) return e.code === 'Digit' + p.key;
    return e.code === 'Key' + p.key.toUpperCase();
  }
  return false;
}

function keyName(key) {
  switch (key) {
    case 'Enter': return isMac ? '↩' : t('Eingabe');
    case 'Delete': return isMac ? '⌦' : t('Entf');
    case 'Backspace': return isMac ? '⌫' : t('Rücktaste');
    case 'Insert': return t('Einfg');
    case 'Home': return isMac ? '↖' : t('Pos1');
    case 'End': return isMac ? '↘' : t('Ende');
    case 'Escape': return 'Esc';
    case 'Space': return t('Leertaste');
    case 'ArrowUp': return '↑';
    case 'ArrowDown': return '↓';
    case 'ArrowLeft': return '←';
    case 'ArrowRight': return '→';
    default: return key.length === 1 ? key.toUpperCase() : key;
  }
}

export function keyLabel(combo) {
  const p = parse(combo);
  const k = keyName(p.key);
  if (isMac) return (p.ctrl ? '⌃' : '') + (p.alt ? '⌥' : '') + (p.shift ? '⇧' : '') + (p.meta ? '⌘' : '') + k;
  return [p.ctrl && t('Strg'), p.alt && 'Alt', p.shift && t('Umschalt'), k].filter(Boolean).join('+');
}

export function shortcutHint(id) {
  const def = byId.get(id);
  const keys = def ? keysOf(def) : [];
  return keys.length ? keyLabel(keys[0]) : '';
}

const BROWSER_KEYS = new Set(['F3', 'F5', 'F7', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserSearch', 'BrowserHome']);

export function isBrowserKey(e) {
  if (isMac) return false;
  if (BROWSER_KEYS.has(e.key)) return true;
  if (e.altKey && !e.ctrlKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) return true;
  return !!e.ctrlKey && !e.altKey && typeof e.key === 'string' && 'rfgpsojhu'.includes(e.key.toLowerCase()) && e.key.length === 1;
}

// Cancels what would reload the page, navigate away, print, save or open a
// find bar; the page's own shortcuts still receive the key.
export function guardBrowserKeys(win) {
  win.addEventListener('keydown', (e) => { if (isBrowserKey(e)) e.preventDefault(); }, true);
}

export function isTyping(e) {
  const el = e.target;
  if (!el || !(el instanceof Element)) return false;
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement
    || el.isContentEditable;
}

// What a focused control answers itself: Enter and Space press a button,
// follow a link or pick a menu item, arrows move within a tree. Keys with
// Control, Alt or Meta, function keys and Escape stay the page's.
const CONTROLS = 'button, a[href], area[href], summary, input, select, textarea, [contenteditable="true"], '
  + ['button', 'link', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'checkbox', 'radio', 'switch', 'tab', 'option',
    'treeitem', 'slider', 'spinbutton', 'combobox', 'listbox', 'tree', 'grid', 'gridcell', 'row', 'menu', 'menubar',
    'tablist', 'toolbar'].map((r) => `[role="${r}"]`).join(', ');

const controlKey = (e) => !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== 'Escape' && !/^F\d{1,2}$/.test(e.key);

function heldByControl(e, list) {
  const el = e.target;
  if (!(el instanceof Element) || !el.matches(CONTROLS)) return false;
  return !(list && el.matches(list));
}

export function dispatchShortcut(e, scopeIds, actions) {
  if (e.isComposing) return false;
  const typing = isTyping(e);
  for (const sid of scopeIds) {
    const scope = scopes.get(sid);
    if (!scope) continue;
    if (controlKey(e) && heldByControl(e, scope.list)) continue;
    for (const def of scope.definitions) {
      if (typing && !def.inInput) continue;
      const action = (actions && actions[def.id]) || def.run;
      if (!action) continue;
      if (!keysOf(def).some((k) => matches(e, k))) continue;
      if (def.when && def.when() === false) continue;
      if (action(e) === false) continue;
      e.preventDefault();
      e.stopPropagation();
      return true;
    }
  }
  return false;
}

const ORDER = ['global', 'mail', 'calendar', 'people', 'files', 'compose', 'reader'];

export function showShortcutOverview() {
  const all = Array.from(scopes.values());
  const known = ORDER.map((id) => scopes.get(id)).filter(Boolean);
  const rest = all.filter((s) => !ORDER.includes(s.id));
  // The list scrolls by itself, so the keyboard must be able to reach it.
  const body = h('div', { class: 'shortcuts', tabindex: '0', role: 'region', 'aria-label': t('Tastenkombinationen') });
  for (const scope of [...known, ...rest]) {
    const rows = scope.definitions.filter((d) => d.label).map((d) => {
      const keys = keysOf(d);
      const text = d.range && keys.length > 1
        ? `${keyLabel(keys[0])} … ${keyLabel(keys[keys.length - 1])}`
        : keys.map(keyLabel).join(' / ');
      return h('tr', null, h('td', null, d.label()), h('td', { class: 'keys' }, text));
    });
    if (!rows.length) continue;
    // The first heading level below the page's own, whatever view lies behind.
    body.appendChild(h('h2', null, scope.title ? scope.title() : scope.id));
    body.appendChild(h('table', { class: 'shortcut-table' }, h('tbody', null, rows)));
  }
  return dialog({ title: t('Tastenkombinationen'), body, width: 640, buttons: [{ label: t('Schließen'), primary: true }] });
}
