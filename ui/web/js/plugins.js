// The page's plug-in host: plug-in pages in sandboxed frames (background
// pages, panels, modules), the buttons plug-ins add, the method calls the
// frames send as window messages (checked against the granted permissions),
// events to the frames, the checks before sending, and the requests of
// plug-in services that need the user interface.
//
// The frames have opaque origins and the server sends each plug-in file with
// a policy built from the plug-in's permissions; every call is checked here
// as well. Texts from manifests only ever become text nodes.

import { api } from './api.js';
import { t, language } from './i18n.js';
import { h, mount, messageRef, parseAddresses } from './util.js';
import { dialog, confirmDialog, toast, errorText } from './ui.js';
import { icon, ICON_NAMES } from './icons.js';
import { SERVER_EVENTS } from './events.js';
import { state, pref, connectedAccounts, onServerEvent } from './store.js';
import { setPluginModules, setRibbonExtensions, renderStatus, renderSwitcher } from './shell.js';
import { onUIEvent, provide, query } from './hooks.js';
import { openCompose } from './compose.js';

const API_VERSION = '1.6';
const LEVELS = ['info', 'success', 'warning', 'error'];
const MAX_INFO_KEYS = 1000;
const MAX_PANELS = 3;
const CHECK_TIMEOUT = 15000;
const MAX_NAV = 200;
const MAX_FILE = 10 * 1024 * 1024;
const PLUGIN_ICONS = new Set(['plug', 'mail', 'mailNew', 'calendar', 'people', 'user', 'cloud', 'flag', 'tag', 'search',
  'info', 'note', 'globe', 'check', 'lock', 'archive', 'print', 'download', 'upload', 'open', 'settings', 'bell', 'clock',
  'link', 'image', 'save', 'delete', 'plus', 'folder', 'refresh']);

let started = false;
let installed = [];
let container = null;
const frames = new Map(); // window -> { plugin, el, kind, close, context, module, check }
const composes = new Map(); // id -> controller
const requests = new Map(); // id -> { win, resolve, reject, timer }
let requestCounter = 0;
const moduleStates = new Map(); // "plugin/module" -> state
const moduleSources = new Set();
const infos = new Map(); // "acc\nid" -> Map(plugin id -> { text, level, icon })
const slots = new Map(); // "acc\nid" -> Set of { el, made }

class CallError extends Error {}
const fail = (text) => { throw new CallError(text); };

const str = (v) => (typeof v === 'string' ? v : '');
const cut = (s, n) => Array.from(String(s ?? '')).slice(0, n).join('');
const plain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const byId = (id) => installed.find((p) => p.id === id);
const usable = (p) => p && p.enabled && !p.error;
const granted = (p, perm) => Array.isArray(p.granted) && p.granted.includes(perm);
const contributes = (p) => (p && plain(p.contributes) ? p.contributes : {});
const list = (v) => (Array.isArray(v) ? v : []);

// ---- paths -------------------------------------------------------------------

// A path value for the API: one encoded segment; "." and ".." would make the
// browser climb to another route (another plug-in's storage, say) with the
// page's token.
function seg(name, value) {
  const text = str(value);
  if (!text || text === '.' || text === '..') fail(t('Parameter „{name}“ ist ungültig', { name }));
  return encodeURIComponent(text);
}

function validPage(page) {
  return typeof page === 'string' && page !== '' && !page.startsWith('/') && !page.includes('..') && !page.includes('\\')
    && page.split('/').every((s) => s !== '' && s !== '.');
}

function fileURL(plugin, page) {
  if (!validPage(page)) fail(t('Ungültige Seite'));
  return `/plugins/${encodeURIComponent(plugin.id)}/${page.split('/').map(encodeURIComponent).join('/')}`;
}

function pluginIcon(plugin, name) {
  const text = str(name);
  if (PLUGIN_ICONS.has(text) && ICON_NAMES.includes(text)) return text;
  if (/\.(svg|png)$/i.test(text)) {
    try { return { src: fileURL(plugin, text) }; } catch { return 'plug'; }
  }
  return 'plug';
}

// ---- frames ------------------------------------------------------------------

function makeFrame(plugin, page, kind, extra = {}) {
  const el = h('iframe', {
    class: `plugin-frame plugin-${kind}`, src: fileURL(plugin, page), title: plugin.name || plugin.id,
    sandbox: 'allow-scripts', referrerpolicy: 'no-referrer', allow: '',
  });
  const entry = { plugin: plugin.id, el, kind, ...extra };
  const register = () => { if (el.contentWindow) frames.set(el.contentWindow, entry); };
  // The window exists once the frame is in the document.
  entry.register = register;
  return entry;
}

function unregister(entry) {
  for (const [win, e] of frames) if (e === entry) frames.delete(win);
  for (const [id, r] of requests) {
    if (r.entry === entry) {
      clearTimeout(r.timer);
      requests.delete(id);
      r.reject(new Error(t('Die Erweiterung wurde neu geladen')));
    }
  }
}

function post(win, msg) {
  try { win.postMessage({ corvane: 1, ...msg }, '*'); } catch (err) { console.error(err); }
}

function framesOf(pluginId) {
  return Array.from(frames.entries()).filter(([, e]) => e.plugin === pluginId);
}

function sendEvent(pluginId, event, data) {
  for (const [win] of framesOf(pluginId)) post(win, { type: 'event', event, data: data === undefined ? null : data });
}

function broadcast(event, perm, data) {
  for (const p of installed) {
    if (!usable(p) || (perm && !granted(p, perm))) continue;
    sendEvent(p.id, event, data);
  }
}

function ask(entry, win, event, data) {
  return new Promise((resolve, reject) => {
    const id = ++requestCounter;
    const timer = setTimeout(() => {
      requests.delete(id);
      reject(new Error(t('keine Antwort')));
    }, CHECK_TIMEOUT);
    requests.set(id, { win, entry, resolve, reject, timer });
    post(win, { type: 'request', id, event, data });
  });
}

async function onMessage(e) {
  const entry = frames.get(e.source);
  if (!entry) return;
  const msg = e.data;
  if (!msg || typeof msg !== 'object' || msg.corvane !== 1) return;
  if (msg.type === 'response') {
    const r = requests.get(msg.id);
    if (!r || r.win !== e.source) return;
    requests.delete(msg.id);
    clearTimeout(r.timer);
    if (typeof msg.error === 'string') r.reject(new Error(cut(msg.error, 500)));
    else r.resolve(msg.result);
    return;
  }
  if (msg.type !== 'call') return;
  const win = e.source;
  const plugin = byId(entry.plugin);
  let reply;
  try {
    if (!usable(plugin)) fail(t('Die Erweiterung wurde neu geladen'));
    const known = Object.prototype.hasOwnProperty.call(METHODS, msg.method)
      && Object.prototype.hasOwnProperty.call(METHOD_PERMISSIONS, msg.method);
    if (!known) fail(t('Unbekannte Methode „{name}“', { name: String(msg.method) }));
    needPerm(plugin, METHOD_PERMISSIONS[msg.method]);
    const fn = METHODS[msg.method];
    const result = await fn(plain(msg.params) ? msg.params : {}, plugin, entry, win);
    reply = { type: 'result', id: msg.id, result: result === undefined ? null : result };
  } catch (err) {
    reply = { type: 'result', id: msg.id, error: String((err && err.message) || err) };
    // The server's error code, as the page's own code branches on it.
    if (err && typeof err.code === 'string' && err.code) reply.code = err.code;
  }
  if (frames.get(win) === entry) post(win, reply);
}

// ---- common checks -----------------------------------------------------------

function needPerm(plugin, perm) {
  if (perm === '') return;
  if (perm === '*.read') {
    if (!list(plugin.granted).some((g) => String(g).endsWith('.read'))) fail(t('Keine Leseberechtigung'));
    return;
  }
  if (!granted(plugin, perm)) fail(t('Berechtigung „{perm}“ fehlt', { perm }));
}

function text(p, name, max = 1000, optional = true) {
  const v = p[name];
  if (v === undefined || v === null) {
    if (optional) return '';
    fail(t('Parameter „{name}“ fehlt', { name }));
  }
  if (typeof v !== 'string' || Array.from(v).length > max) fail(t('Parameter „{name}“ ist ungültig', { name }));
  return v;
}

// The account path of a connected account with the capability.
function acc(p, cap) {
  const id = p.acc;
  if (typeof id !== 'string' || !id) fail(t('Parameter „{name}“ fehlt', { name: 'acc' }));
  const a = state.accounts.find((x) => x.id === id && x.connected);
  if (!a) fail(t('Unbekanntes oder nicht verbundenes Konto'));
  if (!a.capabilities || !a.capabilities[cap]) fail(t('Das Konto unterstützt „{cap}“ nicht', { cap }));
  return api.acc(id);
}

const query2 = (pairs) => pairs.filter(([, v]) => v !== undefined && v !== null && v !== '')
  .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join('&');

function utcTime(v) {
  const d = new Date(typeof v === 'number' ? v : String(v ?? ''));
  if (v === undefined || v === null || v === '' || isNaN(d.getTime())) fail(t('Ungültiger Zeitraum'));
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// ---- compose changes ---------------------------------------------------------

function recipients(name, v) {
  let out;
  if (typeof v === 'string') out = parseAddresses(v);
  else if (Array.isArray(v)) {
    out = v.map((r) => {
      if (typeof r === 'string') return { name: '', email: r };
      if (plain(r) && typeof r.email === 'string') return { name: str(r.name), email: r.email };
      return fail(t('Parameter „{name}“ ist ungültig', { name }));
    });
  } else fail(t('Parameter „{name}“ ist ungültig', { name }));
  if (out.length > 500) fail(t('Zu viele Empfänger'));
  return out.map((r) => ({ name: cut(r.name, 200), email: cut(r.email, 320) }));
}

function attachment(a) {
  if (!plain(a)) fail(t('Parameter „{name}“ ist ungültig', { name: 'attach' }));
  if (typeof a.name !== 'string' || Array.from(a.name).length > 255) fail(t('Parameter „{name}“ ist ungültig', { name: 'name' }));
  const name = a.name.replace(/[\\/\0]/g, '_');
  const type = typeof a.type === 'string' && /^[A-Za-z0-9_.+-]+\/[A-Za-z0-9_.+-]+$/.test(a.type) ? a.type : 'application/octet-stream';
  const content = typeof a.content === 'string' ? a.content : '';
  if (content.length > Math.ceil(MAX_FILE * 4 / 3) + 4) fail(t('Inhalt zu groß'));
  let bytes;
  if (a.encoding === 'base64') {
    try {
      const bin = atob(content);
      bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    } catch {
      fail(t('Parameter „{name}“ ist ungültig', { name: 'content' }));
    }
  } else bytes = new TextEncoder().encode(content);
  if (bytes.length > MAX_FILE) fail(t('Inhalt zu groß'));
  return new File([bytes], name || 'file', { type });
}

function checkChanges(changes) {
  if (!plain(changes)) fail(t('Parameter „{name}“ ist ungültig', { name: 'changes' }));
  const out = {};
  if ('subject' in changes) out.subject = text(changes, 'subject', 500);
  for (const k of ['to', 'cc', 'bcc']) if (k in changes) out[k] = recipients(k, changes[k]);
  for (const k of ['html', 'insertHTML']) if (k in changes) out[k] = text(changes, k, 5 * 1024 * 1024);
  if ('attach' in changes) {
    if (!Array.isArray(changes.attach) || changes.attach.length > 10) fail(t('Parameter „{name}“ ist ungültig', { name: 'attach' }));
    out.attach = changes.attach.map(attachment);
  }
  return out;
}

async function applyChanges(composeId, changes) {
  const checked = checkChanges(changes);
  const c = composes.get(str(composeId));
  if (!c) fail(t('Das Nachrichtenfenster ist nicht mehr geöffnet'));
  await c.apply(checked);
}

function prepared(data) {
  const d = plain(data) ? data : {};
  const to = d.to === undefined || d.to === null || d.to === '' ? [] : recipients('to', d.to);
  return openCompose({ mode: 'new', to, subject: cut(str(d.subject), 500), body: cut(str(d.body), 200000) });
}

// ---- methods -----------------------------------------------------------------

// The permission each method needs: "" none, "*.read" any read permission.
// Those that plug-in services may call too need the same permission as the
// program's own method table gives them (a program test compares the two).
const METHOD_PERMISSIONS = Object.freeze({
  ready: '',
  'app.info': '',
  'ui.toast': '',
  'ui.openPanel': '',
  'ui.closePanel': '',
  'ui.context': '',
  'readingPane.current': 'mail.read',
  'readingPane.setInfo': 'mail.read',
  'compose.get': 'compose.edit',
  'compose.update': 'compose.edit',
  'compose.handleBeforeSend': 'compose.edit',
  'module.setNav': '',
  'module.setStatus': '',
  'storage.get': '',
  'storage.set': '',
  'accounts.list': '*.read',
  'mail.selection': 'mail.read',
  'mail.folders': 'mail.read',
  'mail.query': 'mail.read',
  'mail.get': 'mail.read',
  'mail.compose': 'mail.compose',
  'calendar.calendars': 'calendar.read',
  'calendar.occurrences': 'calendar.read',
  'calendar.event': 'calendar.read',
  'calendar.saveEvent': 'calendar.write',
  'calendar.createOnlineMeeting': 'calendar.write',
  'contacts.addressBooks': 'contacts.read',
  'contacts.list': 'contacts.read',
  'contacts.searchDirectory': 'contacts.read',
  'contacts.save': 'contacts.write',
  'files.list': 'files.read',
  'files.read': 'files.read',
  'files.write': 'files.write',
  'service.call': '',
});

const METHODS = {
  ready: () => true,
  'app.info': () => ({
    apiVersion: API_VERSION, language: language(), theme: pref('theme', 'system') || 'system',
    module: state.module ? state.module.id : null,
  }),
  'ui.toast': (p, plugin) => {
    const msg = text(p, 'text', 500);
    toast(`${plugin.name}: ${msg}`, p.error === true);
    return true;
  },
  'ui.openPanel': (p, plugin) => {
    openPanel(plugin, p.page, { title: p.title, width: p.width, height: p.height });
    return true;
  },
  'ui.closePanel': (p, plugin, entry) => {
    if (entry.kind === 'panel') entry.close();
    else for (const [, e] of framesOf(plugin.id)) if (e.kind === 'panel') e.close();
    return true;
  },
  'ui.context': (p, plugin, entry) => {
    const ctx = entry.kind === 'panel' ? entry.context : null;
    if (ctx && ctx.message && granted(plugin, 'mail.read')) return { message: ctx.message };
    if (ctx && ctx.compose && granted(plugin, 'compose.edit')) return { compose: ctx.compose };
    return null;
  },
  'readingPane.current': () => {
    return query('readingPane.current') || null;
  },
  'readingPane.setInfo': (p, plugin) => {
    acc(p, 'mail');
    const id = text(p, 'id', 1000, false);
    if (!id) fail(t('Parameter „{name}“ fehlt', { name: 'id' }));
    setInfo(plugin.id, p.acc, id, p.info);
    return true;
  },
  'compose.get': (p) => {
    const c = composes.get(text(p, 'compose', 100));
    if (!c) fail(t('Das Nachrichtenfenster ist nicht mehr geöffnet'));
    return c.snapshot();
  },
  'compose.update': async (p) => {
    await applyChanges(text(p, 'compose', 100), p.changes);
    return true;
  },
  'compose.handleBeforeSend': (p, plugin, entry) => {
    if (entry.kind !== 'background' || !contributes(plugin).beforeSend) {
      fail(t('Nur die Hintergrundseite einer Erweiterung mit „beforeSend“ kann Nachrichten vor dem Senden prüfen'));
    }
    entry.check = true;
    return true;
  },
  'module.setNav': (p, plugin, entry) => {
    const ms = moduleOf(p, plugin, entry);
    if (!Array.isArray(p.items) || p.items.length > MAX_NAV) fail(t('Parameter „{name}“ ist ungültig', { name: 'items' }));
    ms.items = p.items.map((it) => {
      if (!plain(it)) fail(t('Parameter „{name}“ ist ungültig', { name: 'items' }));
      const count = Number.isInteger(it.count) && it.count > 0 ? it.count : 0;
      const level = Number.isInteger(it.level) && it.level >= 0 && it.level <= 3 ? it.level : 0;
      return {
        id: text(it, 'id', 200), label: text(it, 'label', 100),
        icon: PLUGIN_ICONS.has(it.icon) ? it.icon : null, count, level,
      };
    });
    if (p.selected === null) ms.selected = null;
    else if (p.selected !== undefined) ms.selected = text(p, 'selected', 200);
    drawNav(ms);
    return true;
  },
  'module.setStatus': (p, plugin, entry) => {
    const ms = moduleOf(p, plugin, entry);
    ms.status = text(p, 'text', 200);
    if (state.module && state.module.id === `${plugin.id}/${ms.module}`) renderStatus();
    return true;
  },
  'storage.get': (p, plugin) => api.get(`/api/plugins/${seg('id', plugin.id)}/storage`),
  'storage.set': async (p, plugin) => {
    if (!plain(p.data)) fail(t('storage.set erwartet ein Objekt'));
    await api.put(`/api/plugins/${seg('id', plugin.id)}/storage`, p.data);
    return true;
  },
  'accounts.list': () => {
    return connectedAccounts().map((a) => ({
      id: a.id, name: a.name, email: a.email, type: a.type, shared: !!a.shared, capabilities: a.capabilities || {},
    }));
  },
  'mail.selection': () => {
    return query('mail.selection') || { acc: null, messages: [] };
  },
  'mail.folders': (p) => { return api.get(`${acc(p, 'mail')}/folders`); },
  'mail.query': (p) => {
    const base = acc(p, 'mail');
    const q = plain(p.query) ? p.query : {};
    const num = (v, d) => (typeof v === 'number' && isFinite(v) ? Math.trunc(v) : d);
    return api.post(`${base}/messages/query`, {
      folderId: str(q.folderId), text: cut(str(q.text), 500), unreadOnly: q.unreadOnly === true, flagged: q.flagged === true,
      offset: Math.max(0, num(q.offset, 0)), limit: Math.min(200, Math.max(1, num(q.limit, 50))),
    });
  },
  'mail.get': (p) => {
    const base = acc(p, 'mail');
    return api.get(`${base}/messages/${seg('id', p.id)}`);
  },
  'mail.compose': async (p) => {
    await prepared(p);
    return true;
  },
  'calendar.calendars': (p) => { return api.get(`${acc(p, 'calendars')}/calendars`); },
  'calendar.occurrences': (p) => {
    const base = acc(p, 'calendars');
    const from = utcTime(p.from), to = utcTime(p.to);
    const tz = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    const cals = Array.isArray(p.calendars) && p.calendars.length ? p.calendars.map(String).join(',') : '';
    return api.get(`${base}/occurrences?${query2([['from', from], ['to', to], ['tz', tz], ['calendars', cals]])}`);
  },
  'calendar.event': (p) => {
    const base = acc(p, 'calendars');
    return api.get(`${base}/events/${seg('id', p.id)}`);
  },
  'calendar.saveEvent': (p) => {
    const base = acc(p, 'calendars');
    if (!plain(p.event)) fail(t('Parameter „{name}“ fehlt', { name: 'event' }));
    const body = { event: p.event, sendScheduling: false };
    return p.id ? api.patch(`${base}/events/${seg('id', p.id)}`, body) : api.post(`${base}/events`, body);
  },
  'calendar.createOnlineMeeting': (p) => {
    const base = acc(p, 'onlineMeetings');
    const m = plain(p.meeting) ? p.meeting : {};
    const body = { provider: str(m.provider), subject: cut(str(m.subject), 255) };
    if (m.start !== undefined && m.start !== null) body.start = utcTime(m.start);
    if (m.end !== undefined && m.end !== null) body.end = utcTime(m.end);
    return api.post(`${base}/online-meetings`, body);
  },
  'contacts.addressBooks': (p) => { return api.get(`${acc(p, 'contacts')}/addressbooks`); },
  'contacts.list': (p) => {
    const base = acc(p, 'contacts');
    const book = text(p, 'addressBook');
    return api.get(`${base}/contacts${book ? `?addressbook=${encodeURIComponent(book)}` : ''}`);
  },
  'contacts.searchDirectory': (p) => {
    const base = acc(p, 'directory');
    const q = text(p, 'text', 100).trim();
    if (Array.from(q).length < 2) fail(t('Parameter „{name}“ ist ungültig', { name: 'text' }));
    let limit = '';
    if (p.limit !== undefined && p.limit !== null && p.limit !== 0) {
      if (!Number.isInteger(p.limit) || p.limit < 1 || p.limit > 50) fail(t('Parameter „{name}“ ist ungültig', { name: 'limit' }));
      limit = p.limit;
    }
    return api.get(`${base}/directory?${query2([['q', q], ['limit', limit]])}`);
  },
  'contacts.save': (p) => {
    const base = acc(p, 'contacts');
    if (!plain(p.card)) fail(t('Parameter „{name}“ fehlt', { name: 'card' }));
    return p.id ? api.patch(`${base}/contacts/${seg('id', p.id)}`, p.card) : api.post(`${base}/contacts`, p.card);
  },
  'files.list': (p) => {
    const base = acc(p, 'files');
    return api.get(`${base}/files?${query2([['path', text(p, 'path') || '/']])}`);
  },
  'files.read': async (p) => {
    const base = acc(p, 'files');
    const path = text(p, 'path', 1000, false);
    const blob = await api.getBlob(`${base}/files/content?${query2([['path', path]])}`);
    return blob.text();
  },
  'files.write': (p) => {
    const base = acc(p, 'files');
    const name = text(p, 'name', 255, false);
    const content = typeof p.content === 'string' ? p.content : '';
    if (content.length > MAX_FILE) fail(t('Inhalt zu groß'));
    const type = text(p, 'type') || 'text/plain';
    const dir = text(p, 'dir') || '/';
    return api.upload(`${base}/files/upload?${query2([['dir', dir], ['name', name], ['type', type]])}`, new Blob([content], { type }));
  },
  'service.call': (p, plugin) => {
    if (!plugin.service) fail(t('Die Erweiterung hat keinen Dienst'));
    const method = text(p, 'method', 64, false);
    return api.post(`/api/plugins/${seg('id', plugin.id)}/service/call`,
      { method, params: p.params === undefined ? {} : p.params });
  },
};

// ---- panels ------------------------------------------------------------------

function openPanel(plugin, page, opts = {}, context = null) {
  if (framesOf(plugin.id).filter(([, e]) => e.kind === 'panel').length >= MAX_PANELS) fail(t('Zu viele geöffnete Fenster'));
  const clamp = (v, lo, hi, d) => (typeof v === 'number' && isFinite(v) ? Math.min(hi, Math.max(lo, v)) : d);
  const width = clamp(opts.width, 240, 1200, 520);
  const height = clamp(opts.height, 160, 900, 420);
  const name = plugin.name || plugin.id;
  const title = typeof opts.title === 'string' && opts.title && opts.title !== name ? `${cut(opts.title, 80)} – ${name}` : name;
  const entry = makeFrame(plugin, page, 'panel', { context });
  entry.el.style.width = `${width}px`;
  entry.el.style.height = `${height}px`;
  const d = dialog({ title, body: entry.el, width: width + 32, onClose: () => unregister(entry) });
  entry.close = d.close;
  entry.register();
  return entry;
}

// ---- modules -----------------------------------------------------------------

function moduleOf(p, plugin, entry) {
  const id = typeof p.module === 'string' && p.module ? p.module : (entry.kind === 'module' ? entry.module : '');
  const ms = moduleStates.get(`${plugin.id}/${id}`);
  if (!ms) fail(t('Unbekanntes Modul'));
  return ms;
}

function drawNav(ms) {
  if (!ms.navEl || !state.module || state.module.id !== `${ms.plugin}/${ms.module}`) return;
  const plugin = byId(ms.plugin) || { id: ms.plugin, name: ms.plugin };
  const def = list(contributes(plugin).modules).find((m) => m.id === ms.module) || {};
  mount(ms.navEl,
    h('div', { class: 'navhead', title: plugin.name }, def.label || plugin.name),
    ms.items.map((it) => h('button', {
      class: it.id === ms.selected ? 'navitem active' : 'navitem', type: 'button',
      style: { paddingLeft: `${8 + 16 * it.level}px` },
      onClick: () => {
        ms.selected = it.id;
        drawNav(ms);
        sendEvent(ms.plugin, 'module.navigate', { module: ms.module, id: it.id });
      },
    }, it.icon ? icon(it.icon) : null, h('span', { class: 'navlabel' }, it.label),
    it.count > 0 ? h('span', { class: 'navcount' }, String(it.count)) : null)));
}

function moduleObjects(plugin) {
  return list(contributes(plugin).modules).map((m) => {
    const id = `${plugin.id}/${m.id}`;
    let entry = null;
    const mod = {
      id, source: `plugin:${plugin.id}`, icon: pluginIcon(plugin, m.icon), label: () => m.label || plugin.name,
      mount(nav, content) {
        const ms = moduleStates.get(id) || { plugin: plugin.id, module: m.id, items: [], selected: null, status: '' };
        moduleStates.set(id, ms);
        ms.navEl = nav;
        mount(nav);
        drawNav(ms);
        try {
          entry = makeFrame(plugin, m.page, 'module', { module: m.id });
          entry.el.classList.add('plugin-module-frame');
          mount(content, entry.el);
          entry.register();
        } catch (err) {
          mount(content, h('p', { class: 'muted' }, String(err.message || err)));
        }
      },
      unmount() {
        if (entry) { unregister(entry); entry.el.remove(); entry = null; }
        const ms = moduleStates.get(id);
        if (ms) ms.navEl = null;
      },
      ribbon: () => [{ id: 'start', label: t('Start'), groups: [] }],
      status: () => (moduleStates.get(id) || {}).status || '',
    };
    return mod;
  });
}

// ---- info lines above a message ------------------------------------------------

const infoKey = (accId, id) => `${accId}\n${id}`;

function setInfo(pluginId, accId, id, info) {
  const i = plain(info) ? info : {};
  const key = infoKey(accId, id);
  const line = {
    text: cut(str(i.text), 300), level: LEVELS.includes(i.level) ? i.level : 'info',
    icon: PLUGIN_ICONS.has(i.icon) ? i.icon : '',
  };
  if (!line.text) {
    const m = infos.get(key);
    if (m) { m.delete(pluginId); if (!m.size) infos.delete(key); }
  } else {
    if (!infos.has(key)) {
      if (infos.size >= MAX_INFO_KEYS) infos.delete(infos.keys().next().value);
      infos.set(key, new Map());
    }
    infos.get(key).set(pluginId, line);
  }
  for (const s of slots.get(key) || []) drawSlot(s.el, key);
}

function drawSlot(el, key) {
  const lines = [];
  for (const [pid, line] of infos.get(key) || []) {
    const p = byId(pid);
    if (!usable(p)) continue;
    const ic = line.icon || (line.level === 'success' ? 'check' : line.level === 'info' ? 'plug' : 'info');
    lines.push(h('div', { class: `plugin-info ${line.level}`, dataset: { plugin: pid } }, icon(ic),
      h('span', { class: 'ptext' }, line.text), h('span', { class: 'pname' }, p.name)));
  }
  mount(el, lines);
}

function makeSlot(accId, msg) {
  const key = infoKey(accId, msg && msg.id);
  const el = h('div', { class: 'plugin-infos' });
  const s = { el, mounted: false };
  requestAnimationFrame(() => { s.mounted = true; });
  if (slots.size > 200) {
    for (const [k, set] of slots) {
      for (const x of set) if (x.mounted && !x.el.isConnected) set.delete(x);
      if (!set.size) slots.delete(k);
    }
  }
  if (!slots.has(key)) slots.set(key, new Set());
  slots.get(key).add(s);
  drawSlot(el, key);
  return el;
}

// ---- user-interface events for services -----------------------------------------

function reportUIEvent(event, account, data, pluginId) {
  const one = pluginId ? byId(pluginId) : null;
  const wanted = pluginId ? usable(one) && one.service
    : installed.some((p) => usable(p) && p.service && granted(p, 'mail.read'));
  if (!wanted) return;
  api.post('/api/plugins/ui-events', { event, account: account || '', data, plugin: pluginId || '' })
    .catch((err) => console.error(err));
}

// ---- the check before sending ----------------------------------------------------

async function answerOf(plugin, data) {
  if (plugin.background) {
    const found = framesOf(plugin.id).find(([, e]) => e.kind === 'background' && e.check);
    if (!found) throw new Error(t('Die Prüfung ist nicht bereit'));
    return ask(found[1], found[0], 'compose.beforeSend', data);
  }
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(t('keine Antwort'))), CHECK_TIMEOUT); });
  try {
    return await Promise.race([
      api.post(`/api/plugins/${seg('id', plugin.id)}/service/call`, { method: 'compose.beforeSend', params: data }),
      timeout]);
  } finally {
    clearTimeout(timer);
  }
}

async function beforeSend(controller) {
  for (const plugin of installed.slice()) {
    if (!usable(plugin) || !contributes(plugin).beforeSend || !granted(plugin, 'compose.edit')) continue;
    let answer;
    try {
      answer = await answerOf(plugin, { compose: controller.id, draft: controller.snapshot() });
      if (answer === undefined || answer === null || answer === true) continue;
      if (answer === false) return false;
      if (!plain(answer)) throw new Error(t('Ungültige Antwort'));
      if (answer.update !== undefined) {
        composes.set(controller.id, controller);
        await applyChanges(controller.id, answer.update);
      }
    } catch (err) {
      const go = await confirmDialog(t('„{name}“ konnte die Nachricht nicht prüfen ({error}). Trotzdem senden?',
        { name: plugin.name, error: String((err && err.message) || err) }), t('Senden'));
      if (!go) return false;
      continue;
    }
    const cancel = answer.cancel;
    if (cancel !== undefined && cancel !== null && cancel !== false && cancel !== '') {
      const msg = typeof cancel === 'string' ? cut(cancel, 500) : t('Die Erweiterung hat das Senden angehalten.');
      await new Promise((resolve) => dialog({
        title: plugin.name, body: h('div', { class: 'prewrap' }, msg), width: 460,
        buttons: [{ label: t('OK'), primary: true }], onClose: resolve,
      }));
      return false;
    }
    if (answer.confirm !== undefined && answer.confirm !== null && answer.confirm !== false) {
      const q = typeof answer.confirm === 'string' && answer.confirm ? cut(answer.confirm, 500) : t('Trotzdem senden?');
      if (!await confirmDialog(`${plugin.name}: ${q}`, t('Senden'))) return false;
    }
  }
  return true;
}

// ---- buttons -------------------------------------------------------------------

function readerButtons(accId, msg) {
  const out = [];
  for (const plugin of installed) {
    if (!usable(plugin) || !granted(plugin, 'mail.read')) continue;
    for (const item of list(contributes(plugin).readingPane)) {
      out.push({
        label: item.label, icon: pluginIcon(plugin, item.icon), title: `${item.label} (${plugin.name})`,
        onClick: () => {
          const ref = messageRef(accId, msg);
          sendEvent(plugin.id, 'readingPane.click', { id: item.id, message: ref });
          reportUIEvent('readingPane.click', accId, { id: item.id, message: ref }, plugin.id);
          if (item.panel) {
            try { openPanel(plugin, item.panel, { title: item.label }, { message: ref }); } catch (err) { toast(errorText(err), true); }
          }
        },
      });
    }
  }
  return out;
}

function composeButtons(controller) {
  const groups = [];
  for (const plugin of installed) {
    const items = list(contributes(plugin).compose);
    if (!usable(plugin) || !granted(plugin, 'compose.edit') || !items.length) continue;
    groups.push({
      label: plugin.name,
      items: items.map((item) => ({
        label: item.label, icon: pluginIcon(plugin, item.icon),
        onClick: () => {
          sendEvent(plugin.id, 'compose.click', { id: item.id, compose: controller.id });
          reportUIEvent('compose.click', controller.account,
            { id: item.id, compose: controller.id, draft: controller.snapshot() }, plugin.id);
          if (item.panel) {
            try { openPanel(plugin, item.panel, { title: item.label }, { compose: controller.id }); } catch (err) { toast(errorText(err), true); }
          }
        },
      })),
    });
  }
  return groups;
}

function ribbonItems(plugin) {
  return list(contributes(plugin).ribbon).map((item) => {
    let module = null;
    if (item.module) {
      module = list(contributes(plugin).modules).some((m) => m.id === item.module) ? `${plugin.id}/${item.module}` : item.module;
    }
    return {
      tab: 'start', group: item.group || plugin.name, module,
      item: {
        label: item.label, icon: pluginIcon(plugin, item.icon), large: !!item.large, title: `${item.label} (${plugin.name})`,
        onClick: () => {
          sendEvent(plugin.id, 'ribbon.click', { id: item.id, module: state.module ? state.module.id : null });
          if (item.panel) {
            try { openPanel(plugin, item.panel, { title: item.label }); } catch (err) { toast(errorText(err), true); }
          }
        },
      },
    };
  });
}

// ---- loading -------------------------------------------------------------------

function activate(plugin) {
  if (plugin.background) {
    const entry = makeFrame(plugin, plugin.background, 'background');
    container.appendChild(entry.el);
    entry.register();
  }
  setRibbonExtensions(`plugin:${plugin.id}`, ribbonItems(plugin));
  const mods = moduleObjects(plugin);
  if (mods.length || moduleSources.has(plugin.id)) {
    setPluginModules(`plugin:${plugin.id}`, mods);
    if (mods.length) moduleSources.add(plugin.id);
    else moduleSources.delete(plugin.id);
  }
}

async function load() {
  for (const [win, e] of Array.from(frames.entries())) {
    if (e.kind === 'module') continue;
    frames.delete(win);
    if (e.kind === 'panel' && e.close) e.close();
    e.el.remove();
  }
  for (const [id, r] of Array.from(requests.entries())) {
    clearTimeout(r.timer);
    requests.delete(id);
    r.reject(new Error(t('Die Erweiterung wurde neu geladen')));
  }
  for (const p of installed) setRibbonExtensions(`plugin:${p.id}`, []);
  let next = [];
  try {
    const data = await api.get('/api/plugins');
    next = data && Array.isArray(data.plugins) ? data.plugins : [];
  } catch (err) {
    console.error(err);
  }
  installed = next;
  moduleStates.clear();
  const active = new Set();
  for (const plugin of installed) {
    if (!usable(plugin)) continue;
    try {
      activate(plugin);
      if (moduleSources.has(plugin.id)) active.add(plugin.id);
    } catch (err) {
      console.error(err);
    }
  }
  for (const id of Array.from(moduleSources)) {
    if (active.has(id)) continue;
    moduleSources.delete(id);
    setPluginModules(`plugin:${id}`, []);
  }
  renderSwitcher();
}

// ---- service requests -------------------------------------------------------------

async function serviceRequest(ev) {
  const d = plain(ev.data) ? ev.data : {};
  const plugin = byId(str(d.plugin));
  if (!usable(plugin)) return;
  try {
    if (ev.type === SERVER_EVENTS.pluginEvent) {
      sendEvent(plugin.id, 'service.event', { event: str(d.event), data: d.data === undefined ? null : d.data });
    } else if (ev.type === SERVER_EVENTS.pluginToast) {
      toast(`${plugin.name}: ${cut(str(d.text), 500)}`, d.error === true);
    } else if (ev.type === SERVER_EVENTS.pluginCompose && granted(plugin, 'mail.compose')) {
      await prepared(d);
    } else if (ev.type === SERVER_EVENTS.pluginReadingPaneInfo && granted(plugin, 'mail.read')) {
      setInfo(plugin.id, str(d.acc), str(d.id), d.info);
    } else if (ev.type === SERVER_EVENTS.pluginComposeUpdate && granted(plugin, 'compose.edit')) {
      await applyChanges(str(d.compose), d.changes);
    }
  } catch (err) {
    toast(`${plugin.name}: ${(err && err.message) || err}`, true);
  }
}

const SERVER_EVENT_PERMS = {
  [SERVER_EVENTS.mailChanged]: 'mail.read',
  [SERVER_EVENTS.mailSent]: 'mail.read',
  [SERVER_EVENTS.calendarChanged]: 'calendar.read',
  [SERVER_EVENTS.contactsChanged]: 'contacts.read',
  [SERVER_EVENTS.filesChanged]: 'files.read',
};

function onServer(ev) {
  if (!ev || typeof ev.type !== 'string') return;
  if (ev.type === SERVER_EVENTS.pluginsChanged) { load(); return; }
  if (ev.type.startsWith('plugin.')) { serviceRequest(ev); return; }
  const perm = SERVER_EVENT_PERMS[ev.type];
  if (perm) broadcast(ev.type, perm, { account: ev.account || null });
}

export const plugins = {
  start() {
    if (started) return;
    started = true;
    container = h('div', { class: 'plugin-background', hidden: true, 'aria-hidden': 'true' });
    document.body.appendChild(container);
    window.addEventListener('message', onMessage);
    onServerEvent(onServer);
    onUIEvent('mail.selection', (sel) => broadcast('mail.selection', 'mail.read', sel || null));
    onUIEvent('readingPane.message', (ref) => {
      broadcast('readingPane.message', 'mail.read', { message: ref || null });
      reportUIEvent('readingPane.message', ref ? ref.acc : '', { message: ref || null });
    });
    onUIEvent('compose.opened', (c) => {
      if (!c || !c.id) return;
      composes.set(c.id, c);
      broadcast('compose.opened', 'compose.edit', { compose: c.id });
    });
    onUIEvent('compose.closed', (c) => {
      if (!c || !c.id) return;
      composes.delete(c.id);
      broadcast('compose.closed', 'compose.edit', { compose: c.id });
    });
    provide('reader.buttons', readerButtons);
    provide('reader.infos', makeSlot);
    provide('compose.buttons', composeButtons);
    provide('compose.beforeSend', beforeSend);
    return load();
  },
  list: () => installed.slice(),
  reload: () => load(),
};
