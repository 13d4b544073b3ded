// The page's state: preferences, accounts, the active module and the fan-out
// of server events. A leaf: every other page module may import it.

import { api } from './api.js';
import { LANGUAGES } from './i18n.js';

export const state = { accounts: [], prefs: {}, module: null, ribbonTab: 'start' };

const serverListeners = [];

// ---- preferences -------------------------------------------------------

export function pref(key, fallback) {
  return Object.prototype.hasOwnProperty.call(state.prefs, key) ? state.prefs[key] : fallback;
}

// Saves go out one after another: two on their way at once can reach the
// service in either order, and the older value would be the one kept.
let prefSaves = Promise.resolve();

export function setPref(key, value) {
  state.prefs[key] = value;
  prefSaves = prefSaves
    .then(() => api.put('/api/prefs', { [key]: value }))
    .catch((err) => console.warn('pref not saved', key, err));
}

// Loads the preferences; a failure leaves them empty and is handed to onError.
export async function loadPrefs(onError) {
  try {
    const prefs = await api.get('/api/prefs');
    state.prefs = prefs && typeof prefs === 'object' ? prefs : {};
  } catch (err) {
    if (onError) onError(err);
    state.prefs = {};
  }
  return state.prefs;
}

// While the user has chosen none: the language of the program's menus,
// which the server names in the page, else the browser's; one the page has
// no translation for falls back to English, as the menus do.
export function defaultLanguage() {
  const known = (code) => LANGUAGES.some((l) => l.code === code);
  const meta = document.querySelector('meta[name="corvane-language"]');
  const chosen = meta ? meta.content : '';
  if (known(chosen)) return chosen;
  const l = (navigator.language || '').slice(0, 2).toLowerCase();
  return known(l) ? l : 'en';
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

// ---- server events -----------------------------------------------------

export function onServerEvent(listener) {
  serverListeners.push(listener);
  return () => {
    const i = serverListeners.indexOf(listener);
    if (i >= 0) serverListeners.splice(i, 1);
  };
}

export function publishServerEvent(ev) {
  for (const fn of serverListeners.slice()) {
    try { fn(ev); } catch (err) { console.error(err); }
  }
}
