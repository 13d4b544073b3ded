// The page shell: the module switcher, the tab bar and ribbon, the status
// bar, and the list of modules.

import { state, pref } from './store.js';
import { t, plural } from './i18n.js';
import { h, mount } from './util.js';
import { icon } from './icons.js';
import { applyAccent, darkActive } from './accents.js';
import { askPassword } from './password.js';
import { keepFocus } from './focus.js';

const builtinModules = [];
const pluginModules = new Map(); // source -> modules
let ribbonExtensions = [];
let statusExtra = '';
let openFileTab = () => {};

// The entry module says what the "File" tab opens.
export function setFileTab(open) {
  openFileTab = open;
}

export function applyTheme() {
  const theme = pref('theme', 'system');
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', String(theme));
  applyAccent(pref('accent', 'green'), darkActive());
  root.style.setProperty('--font-size', `${pref('fontSize', 13)}px`);
}

// ---- modules -----------------------------------------------------------

export function registerModule(mod) {
  builtinModules.push(mod);
}

export const builtinModule = (id) => builtinModules.find((m) => m.id === id);

const allModules = () => [...builtinModules, ...Array.from(pluginModules.values()).flat()];

export function visibleModules() {
  return allModules().filter((m) => m === state.module || !m.available || m.available() !== false);
}

export function renderSwitcher() {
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

// An unknown id falls back to the first module registered (mail).
export function switchModule(id, options) {
  const mod = allModules().find((m) => m.id === id) || builtinModules[0];
  if (state.module && state.module.unmount) state.module.unmount();
  state.module = mod;
  const title = document.getElementById('viewtitle');
  if (title) title.textContent = mod.label();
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
    'aria-haspopup': item.menu ? 'menu' : null, dataset: { focus: `ribbon:${item.label}` },
    disabled: item.enabled ? !item.enabled() : false,
  }, icon(item.icon, item.large ? 'big' : null), h('span', { class: 'rlabel' }, item.label));
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    if (item.onClick) item.onClick(e, btn);
  });
  return btn;
}

export function toggleRibbon() {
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

  // A change redraws the ribbon under the button that made it: the focus
  // stays on that button.
  const top = document.getElementById('top');
  keepFocus(top, () => drawRibbon(tabs, active));
}

function drawRibbon(tabs, active) {
  mount(document.getElementById('tabbar'),
    h('button', {
      class: 'tab file', type: 'button', role: 'tab', 'aria-selected': 'false', dataset: { focus: 'tab:file' }, onClick: () => openFileTab(),
    }, t('Datei')),
    tabs.map((tab) => h('button', {
      class: tab.id === state.ribbonTab ? 'tab active' : 'tab', type: 'button', role: 'tab', dataset: { focus: `tab:${tab.id}` },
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
    }, plural(failing.length, '{n} Konto mit Fehler', '{n} Konten mit Fehler')));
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

