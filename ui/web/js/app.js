// The entry module: the only place that wires the store, the shell and the
// modules together. It installs the global keys and handlers, loads
// preferences and accounts, and fans server events out to the modules.

import { subscribe } from './api.js';
import { t, setLanguage, onLanguageChange } from './i18n.js';
import { toast, splitter, errorText } from './ui.js';
import { openMenuByKey } from './menu.js';
import { defineShortcuts, dispatchShortcut, matches, showShortcutOverview, guardBrowserKeys } from './shortcuts.js';
import {
  state, pref, setPref, loadPrefs, defaultLanguage, loadAccounts, publishServerEvent,
} from './store.js';
import {
  applyTheme, registerModule, builtinModule, visibleModules, renderSwitcher, switchModule, renderStatus, toggleRibbon,
  setFileTab,
} from './shell.js';
import { SERVER_EVENTS } from './events.js';
import { openBackstage } from './backstage.js';
import { promptMissingPasswords } from './password.js';
import { plugins } from './plugins.js';
import { startNotifications, processPending } from './notify.js';
import { installTooltips } from './tooltips.js';
import { wrapTab, focusEdge } from './focus.js';
import { mailModule } from './mail.js';
import { calendarModule } from './calendar.js';
import { peopleModule } from './people.js';
import { filesModule } from './files.js';
import './accounts/index.js';

for (const mod of [mailModule, calendarModule, peopleModule, filesModule]) registerModule(mod);
setFileTab(() => openBackstage());

// The window asks this before it quits and waits (bounded) for the answer:
// false keeps the program running because a changed message could not be
// kept as a draft.
window.corvaneBeforeQuit = async () => {
  const { saveOpenForms } = await import('./drafts.js');
  return saveOpenForms();
};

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
  document.addEventListener('keydown', openMenuByKey, true);
  document.addEventListener('keydown', wrapTab);
  // The window asks for this once Tab has taken the focus out of the page.
  window.corvaneFocusEdge = (last) => focusEdge(!!last);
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
    toast(errorText(err), true);
  }
  renderStatus();
  renderSwitcher();
  promptMissingPasswords(state.accounts);
}

const ACCOUNT_EVENTS = new Set([SERVER_EVENTS.accountsChanged, SERVER_EVENTS.accountStatus, SERVER_EVENTS.outboxChanged]);

async function onEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ACCOUNT_EVENTS.has(ev.type)) {
    await reloadAfterAccountEvent();
  } else if (ev.type === SERVER_EVENTS.uiBackstage) {
    openBackstage(ev.data && ev.data.section);
  }
  publishServerEvent(ev);
}

async function start() {
  installGlobalHandlers();
  installTooltips();
  await loadPrefs((err) => toast(errorText(err), true));
  setLanguage(pref('language', defaultLanguage()));
  // The module under the backstage is drawn again too; the backstage
  // redraws itself.
  onLanguageChange(() => {
    if (state.module) switchModule(state.module.id);
    renderSwitcher();
    renderStatus();
  });
  applyTheme();
  const nav = document.getElementById('navpane');
  const navWidth = pref('navWidth', null);
  if (navWidth) nav.style.width = navWidth;
  splitter(document.getElementById('navsplit'), nav, 'navWidth', (key, width) => setPref(key, width));
  try {
    await loadAccounts();
  } catch (err) {
    toast(errorText(err), true);
  }
  // Pending links are taken each time the stream opens: at start, the
  // links of the command line; after a reconnection, those handed over
  // while it was down.
  subscribe(onEvent, processPending);
  const wanted = builtinModule(pref('module', 'mail'));
  switchModule(wanted && (!wanted.available || wanted.available()) ? wanted.id : 'mail');
  plugins.start();
  startNotifications();
  if (!state.accounts.length) openBackstage('accounts', { addAccount: true });
  else promptMissingPasswords(state.accounts);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

