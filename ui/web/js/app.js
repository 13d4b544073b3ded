// The page shell: preferences, accounts, the active module, tab bar, ribbon,
// navigation pane, module switcher and status bar, and the fan-out of server
// events to the modules.

import { api, subscribe } from './api.js';
import { t, setLanguage } from './i18n.js';
import { h, mount } from './util.js';
import { toast, splitter } from './ui.js';
import { icon } from './icons.js';
import { applyAccent, darkActive } from './accents.js';
import { defineShortcuts, dispatchShortcut, matches, showShortcutOverview, guardBrowserKeys } from './shortcuts.js';
import { openBackstage } from './backstage.js';
import { askPassword, promptMissingPasswords } from './password.js';
import { plugins } from './plugins.js';
import { startNotifications } from './notify.js';
import { mailModule } from './mail.js';
import { calendarModule } from './calendar.js';
import { peopleModule } from './people.js';
import { filesModule } from './files.js';

export const state = { accounts: [], prefs: {}, module: null, ribbonTab: 'start' };

const builtinModules = [mailModule, calendarModule, peopleModule, filesModule];
const pluginModules = new Map(); // source -> modules
let ribbonExtensions = [];
const serverListeners = [];
let statusExtra = '';

// The window asks this before it quits and waits (bounded) for the answer:
// false keeps the program running because a changed message could not be
// kept as a draft.
window.corvaneBeforeQuit = async () => {
  const { saveOpenForms } = await import('./drafts.js');
  return saveOpenForms();
};

// ---- preferences -------------------------------------------------------

export function pref(key, fallback) {
  return Object.prototype.hasOwnProperty.call(state.prefs, key) ? state.prefs[key] : fallback;
}

export function setPref(key, value) {
  state.prefs[key] = value;
  api.put('/api/prefs', { [key]: value }).catch((err) => console.warn('pref not saved', key, err));
}

function defaultLanguage() {
  const l = (navigator.language || '').slice(0, 2).toLowerCase();
  return l || 'de';
}

export function applyTheme() {
  const theme = pref('theme', 'system');
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', String(theme));
  applyAccent(pref('accent', 'green'), darkActive());
  root.style.setProperty('--font-size', `${pref('fontSize', 13)}px`);
}

// ---- accounts ----------------------------------------------------------

export async function loadAccounts() {
  const list = await api.get('/api/accounts');
  state.accounts = Array.isArray(list) ? list : [];
  return state.accounts;
}

export const account = (id) => state.accounts.find((a) => a.id === id);

export function connectedAccounts(capability) {
  return state.accounts.filter((a) => a.connected && (!capability || (a.capabilities && a.capabilities[capability])));
}

export function onServerEvent(listener) {
  serverListeners.push(listener);
  return () => {
    const i = serverListeners.indexOf(listener);
    if (i >= 0) serverListeners.splice(i, 1);
  };
}

// ---- modules -----------------------------------------------------------

const allModules = () => [...builtinModules, ...Array.from(pluginModules.values()).flat()];

function visibleModules() {
  return allModules().filter((m) => m === state.module || !m.available || m.available() !== false);
}

function renderSwitcher() {
  const el = document.getElementById('modswitch');
  if (!el) return;
  mount(el, visibleModules().map((m) => {
    const label = m.label();
    return h('button', {
      class: m === state.module ? 'modbtn active' : 'modbtn', type: 'button', title: label,
      dataset: { module: m.id }, onClick: () => switchModule(m.id),
    }, icon(m.icon), h('span', { class: 'modlabel' }, label));
  }));
}

export function switchModule(id, options) {
  const mod = allModules().find((m) => m.id === id) || mailModule;
  if (state.module && state.module.unmount) state.module.unmount();
  state.module = mod;
  renderSwitcher();
  mod.mount(document.getElementById('navtree'), document.getElementById('content'), options || {});
  renderRibbon();
  renderStatus();
}

export function setPluginModules(source, modules) {
  pluginModules.set(source, modules || []);
  if (state.module && state.module.source === source) {
    const again = (modules || []).find((m) => m.id === state.module.id);
    switchModule(again ? again.id : 'mail');
  } else {
    renderSwitcher();
  }
}

// ---- ribbon ------------------------------------------------------------

export function extendRibbon(ext) {
  ribbonExtensions.push(ext);
  renderRibbon();
}

export function setRibbonExtensions(source, exts) {
  ribbonExtensions = ribbonExtensions.filter((e) => e.source !== source)
    .concat((exts || []).map((e) => ({ ...e, source })));
  renderRibbon();
}

function ribbonButton(item) {
  const title = item.title || (item.key ? `${item.label} (${item.key})` : item.label);
  const toggled = item.toggled ? item.toggled() : false;
  const btn = h('button', {
    class: 'rbtn' + (item.large ? ' large' : '') + (toggled ? ' toggled' : ''), type: 'button', title, 'aria-label': item.label,
    disabled: item.enabled ? !item.enabled() : false,
  }, icon(item.icon, item.large ? 'big' : null), h('span', { class: 'rlabel' }, item.label));
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    if (item.onClick) item.onClick(e, btn);
  });
  return btn;
}

function toggleRibbon() {
  document.getElementById('app').classList.toggle('ribbon-collapsed');
}

export function renderRibbon() {
  const mod = state.module;
  if (!mod) return;
  const tabs = (mod.ribbon ? mod.ribbon() : []).map((tab) => ({ ...tab, groups: (tab.groups || []).map((g) => ({ ...g, items: [...(g.items || [])] })) }));
  for (const ext of ribbonExtensions) {
    if (ext.module && ext.module !== mod.id) continue;
    const tab = tabs.find((x) => x.id === ext.tab) || tabs[0];
    if (!tab) continue;
    let group = tab.groups.find((g) => g.label === ext.group);
    if (!group) {
      group = { label: ext.group, items: [] };
      tab.groups.push(group);
    }
    group.items.push(ext.item);
  }
  if (!tabs.some((x) => x.id === state.ribbonTab) && tabs.length) state.ribbonTab = tabs[0].id;
  const active = tabs.find((x) => x.id === state.ribbonTab);

  mount(document.getElementById('tabbar'),
    h('button', { class: 'tab file', type: 'button', role: 'tab', 'aria-selected': 'false', onClick: () => openBackstage() }, t('Datei')),
    tabs.map((tab) => h('button', {
      class: tab.id === state.ribbonTab ? 'tab active' : 'tab', type: 'button', role: 'tab',
      'aria-selected': tab.id === state.ribbonTab ? 'true' : 'false',
      onClick: () => { state.ribbonTab = tab.id; renderRibbon(); },
      onDblclick: toggleRibbon,
    }, tab.label)),
    h('div', { class: 'spacer' }));

  const groups = [];
  for (const g of (active ? active.groups : [])) {
    if (!g.items.length) continue;
    const cells = [];
    let column = null;
    for (const item of g.items) {
      if (item.custom) { cells.push(item.custom()); column = null; continue; }
      if (item.large) { cells.push(ribbonButton(item)); column = null; continue; }
      if (!column || column.childElementCount >= 3) {
        column = h('div', { class: 'rcol' });
        cells.push(column);
      }
      column.appendChild(ribbonButton(item));
    }
    groups.push(h('div', { class: 'rgroup' }, h('div', { class: 'ritems' }, cells), h('div', { class: 'rglabel' }, g.label)));
  }
  mount(document.getElementById('ribbon'), groups);
}

// ---- status bar --------------------------------------------------------

export function setStatus(text) {
  statusExtra = text || '';
  renderStatus();
}

export function renderStatus() {
  const bar = document.getElementById('statusbar');
  if (!bar) return;
  const parts = [];
  const modText = state.module && state.module.status ? state.module.status() : '';
  parts.push(h('span', { class: 'stext' }, [modText, statusExtra].filter(Boolean).join('   ')));
  parts.push(h('span', { class: 'spacer' }));
  const accs = state.accounts;
  const failing = accs.filter((a) => a.error || a.needsPassword);
  if (failing.length) {
    const needing = failing.find((a) => a.needsPassword);
    parts.push(h('span', {
      class: 'sitem serror' + (needing ? ' clickable' : ''),
      title: failing.map((a) => `${a.name}: ${a.error || ''}`).join('\n'),
      onClick: needing ? () => askPassword(needing) : null,
    }, t('{n} Konto/Konten mit Fehler', { n: failing.length })));
  }
  const pending = accs.reduce((s, a) => s + (a.pendingChanges || 0), 0);
  if (pending) {
    parts.push(h('span', { class: 'sitem', title: t('Offline vorgenommene Änderungen werden nach dem Verbinden übertragen') },
      icon('refresh'), t(' Vorgemerkt: ') + pending));
  }
  const outbox = accs.reduce((s, a) => s + (a.outbox || 0), 0);
  if (outbox) {
    parts.push(h('span', { class: 'sitem', title: t('Nachrichten im Postausgang') }, icon('sendReceive'), t(' Postausgang: ') + outbox));
  }
  const offline = accs.filter((a) => a.offline);
  if (offline.length) {
    parts.push(h('span', { class: 'sitem', title: offline.map((a) => a.name).join(', ') + t(': keine Verbindung, zwischengespeicherte Daten') },
      icon('cloud'), t('Offline')));
  }
  if (accs.length && !failing.length && !offline.length) parts.push(h('span', { class: 'sitem' }, t('Verbunden')));
  mount(bar, parts);
}

// ---- global shortcuts --------------------------------------------------

const MODULE_KEYS = ['Mod+1', 'Mod+2', 'Mod+3', 'Mod+4', 'Mod+5', 'Mod+6', 'Mod+7', 'Mod+8', 'Mod+9'];

defineShortcuts('global', () => t('Allgemein'), [
  {
    id: 'app.modules', keys: MODULE_KEYS, range: true, inInput: true,
    label: () => t('E-Mail, Kalender, Personen, Dateien, Module von Erweiterungen'),
    run: (e) => {
      const i = MODULE_KEYS.findIndex((k) => matches(e, k));
      const mods = visibleModules();
      if (i >= 0 && i < mods.length) switchModule(mods[i].id);
    },
  },
  { id: 'app.newMail', keys: ['Mod+Shift+M'], inInput: true, label: () => t('Neue E-Mail'), run: () => mailModule.newMessage() },
  { id: 'app.newEvent', keys: ['Mod+Shift+A'], inInput: true, label: () => t('Neuer Termin'), run: () => switchModule('calendar', { newEvent: true }) },
  { id: 'app.newContact', keys: ['Mod+Shift+C'], inInput: true, label: () => t('Neuer Kontakt'), run: () => switchModule('people', { newContact: true }) },
  { id: 'app.addressBook', keys: ['Mod+Shift+B'], inInput: true, label: () => t('Adressbuch (Personen)'), run: () => switchModule('people') },
  { id: 'app.inbox', keys: ['Mod+Shift+I'], inInput: true, label: () => t('Zum Posteingang'), run: () => mailModule.goToInbox() },
  { id: 'app.goToFolder', keys: ['Mod+Y'], label: () => t('Gehe zu Ordner…'), run: () => mailModule.goToFolder() },
  {
    id: 'app.search', keys: ['Mod+E', 'F3'], inInput: true, label: () => t('Suchen'),
    when: () => !!(state.module && state.module.focusSearch), run: () => state.module.focusSearch(),
  },
  {
    id: 'app.refresh', keys: ['F9', 'Mod+M'], inInput: true, label: () => t('Senden/Empfangen (aktualisieren)'),
    when: () => !!(state.module && state.module.refresh), run: () => state.module.refresh(),
  },
  { id: 'app.ribbon', keys: ['Mod+F1'], inInput: true, label: () => t('Menüband ein-/ausblenden'), run: toggleRibbon },
  { id: 'app.help', keys: ['F1'], macKeys: ['F1', 'Mod+?'], inInput: true, label: () => t('Tastenkombinationen anzeigen'), run: () => { showShortcutOverview(); } },
]);

// ---- start -------------------------------------------------------------

function isEditable(el) {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || (el instanceof HTMLElement && el.isContentEditable);
}

function installGlobalHandlers() {
  guardBrowserKeys(window);
  document.addEventListener('keydown', (e) => {
    if (document.querySelector('.overlay') || document.getElementById('backstage')) return;
    dispatchShortcut(e, [state.module ? state.module.id : 'mail', 'global']);
  });
  document.addEventListener('contextmenu', (e) => {
    if (isEditable(e.target)) return;
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && sel.toString() !== '' && e.target instanceof Node) {
      for (let i = 0; i < sel.rangeCount; i++) if (sel.getRangeAt(i).intersectsNode(e.target)) return;
    }
    e.preventDefault();
  });
  // A file dropped outside a module's drop zone must never navigate the page away.
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (e) => { if (!e.defaultPrevented) e.preventDefault(); });
  }
}

async function reloadAfterAccountEvent() {
  try {
    await loadAccounts();
  } catch (err) {
    toast(err.message, true);
  }
  renderStatus();
  renderSwitcher();
  promptMissingPasswords(state.accounts);
}

async function onEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ev.type === 'accounts.changed' || ev.type === 'account.status' || ev.type === 'outbox.changed') {
    await reloadAfterAccountEvent();
  } else if (ev.type === 'ui.backstage') {
    openBackstage(ev.data && ev.data.section);
  }
  for (const fn of serverListeners.slice()) {
    try { fn(ev); } catch (err) { console.error(err); }
  }
}

async function start() {
  installGlobalHandlers();
  try {
    const prefs = await api.get('/api/prefs');
    state.prefs = prefs && typeof prefs === 'object' ? prefs : {};
  } catch (err) {
    toast(err.message, true);
    state.prefs = {};
  }
  setLanguage(pref('language', defaultLanguage()));
  applyTheme();
  const nav = document.getElementById('navpane');
  const navWidth = pref('navWidth', null);
  if (navWidth) nav.style.width = navWidth;
  splitter(document.getElementById('navsplit'), nav, 'navWidth', (key, width) => setPref(key, width));
  try {
    await loadAccounts();
  } catch (err) {
    toast(err.message, true);
  }
  subscribe(onEvent);
  const wanted = builtinModules.find((m) => m.id === pref('module', 'mail'));
  switchModule(wanted && (!wanted.available || wanted.available()) ? wanted.id : 'mail');
  plugins.start();
  startNotifications();
  if (!state.accounts.length) openBackstage('accounts', { addAccount: true });
  else promptMissingPasswords(state.accounts);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

