// The files view: the file storage of every connected account with one,
// browsed folder by folder, with upload (chooser and drop), download, open,
// preview, new folder, rename, move, delete and sending by e-mail. The
// pickers live in filepicker.js, the content and preview in filecontent.js,
// the path, name and selection rules in their own pure modules.

import { api, ERROR_CODES } from './api.js';
import { t, plural } from './i18n.js';
import { h, mount, fullDate, formatSize, fileLabel, pickLocalFiles } from './util.js';
import { toast, guarded, attempt, confirmDialog, promptDialog, contextMenu, errorText } from './ui.js';
import { icon } from './icons.js';
import { pref, setPref, onServerEvent, connectedAccounts, account } from './store.js';
import { renderRibbon, renderStatus } from './shell.js';
import { defineShortcuts, shortcutHint, keyLabel } from './shortcuts.js';
import { SERVER_EVENTS } from './events.js';
import { openCompose } from './compose.js';
import { pickRemoteFolder } from './filepicker.js';
import { previewRemoteFile, canPreview } from './filecontent.js';
import { joinPath, parentPath, pathWithin, breadcrumbs, normalPath } from './filepaths.js';
import { validFileName } from './filenames.js';
import { entryIcon } from './filetypes.js';
import { clickSelect, keepListed, listingSums } from './fileselect.js';
import { leadTarget, selectTo, pageRows } from './listrange.js';
import { onDoublePress } from './doublepress.js';

export { pickRemoteFiles, pickRemoteFolder } from './filepicker.js';
export { fetchRemoteFile } from './filecontent.js';
export { isImageFile } from './filetypes.js';

// Rows beyond the first batch are added one batch per frame, so that a
// large folder never holds the page for long.
const FIRST_ROWS = 100;
const ROWS_PER_TASK = 200;

const S = {
  acc: null, dir: '/', entries: [], selected: new Set(), anchor: null, lead: null, loading: false, seq: 0,
  // The folder shown could not be listed because its account is offline.
  unreachable: false,
};
// The last listing of each folder seen since the page loaded: what an offline
// account can still show.
const listings = new Map();
const listingKey = (acc, dir) => `${acc}\n${normalPath(dir)}`;
let mounted = false;
let navEl = null, contentEl = null, crumbsEl = null, noticeEl = null, bodyEl = null;
let rows = []; // the row elements built so far, in the order of S.entries
let renderSeq = 0;
let unsubscribe = null;

const fileAccounts = () => connectedAccounts('files');
const isFileAccount = (id) => fileAccounts().some((a) => a.id === id);
const hasMailAccount = () => connectedAccounts('mail').length > 0;
const filesPath = (acc) => `${api.acc(acc)}/files`;
const selectedEntries = () => S.entries.filter((e) => S.selected.has(e.path));
const selectedFiles = () => selectedEntries().filter((e) => !e.isDir);
const one = () => S.selected.size === 1;
const atTop = () => normalPath(S.dir) === '/';
const isOffline = () => !!S.acc && (S.unreachable || !!(account(S.acc) && account(S.acc).offline));
const writable = () => !!S.acc && !isOffline();

// ---- loading -------------------------------------------------------------------

function chooseAccount() {
  if (S.acc && isFileAccount(S.acc)) return;
  let loc = pref('filesLocation', null);
  if (typeof loc === 'string') {
    try { loc = JSON.parse(loc); } catch { loc = null; }
  }
  const saved = loc && typeof loc === 'object' && isFileAccount(loc.acc) ? loc.acc : null;
  const first = fileAccounts()[0];
  S.acc = saved || (first ? first.id : null);
  S.dir = saved && typeof loc.dir === 'string' && loc.dir ? loc.dir : '/';
  S.selected = new Set();
  S.anchor = null;
  S.lead = null;
}

async function load() {
  const seq = ++S.seq;
  if (!S.acc) {
    S.entries = [];
    S.selected = new Set();
    S.loading = false;
    render();
    return;
  }
  const acc = S.acc, dir = S.dir;
  S.loading = true;
  if (!S.entries.length) render();
  let entries;
  try {
    const r = await api.get(`${filesPath(acc)}?path=${encodeURIComponent(dir)}`);
    entries = Array.isArray(r) ? r : [];
  } catch (err) {
    if (seq !== S.seq) return;
    S.loading = false;
    if (err && err.code === ERROR_CODES.offline) {
      // The notice above the list says it once, however often this runs.
      S.unreachable = true;
      S.entries = listings.get(listingKey(acc, dir)) || [];
      S.selected = keepListed(S.entries, S.selected);
      render();
      return;
    }
    toast(errorText(err), true);
    if (!atTop()) {
      S.dir = '/';
      S.selected = new Set();
      S.anchor = null;
      S.lead = null;
      await load();
      return;
    }
    S.entries = [];
    render();
    return;
  }
  if (seq !== S.seq || acc !== S.acc || dir !== S.dir) return;
  S.loading = false;
  S.unreachable = false;
  listings.set(listingKey(acc, dir), entries);
  S.entries = entries;
  S.selected = keepListed(entries, S.selected);
  setPref('filesLocation', { acc, dir });
  render();
}

function openFolder(path) {
  S.dir = path;
  S.unreachable = false;
  S.selected = new Set();
  S.anchor = null;
  S.lead = null;
  S.entries = [];
  load();
}

function selectAccount(id) {
  S.acc = id;
  openFolder('/');
  renderNav();
}

// ---- rendering -----------------------------------------------------------------

function renderNav() {
  if (!mounted || !navEl) return;
  const accs = fileAccounts();
  if (!accs.length) {
    mount(navEl, h('div', { class: 'fnav-hint hint' },
      t('Kein Konto mit Dateiablage verbunden. Tragen Sie in den Kontoeinstellungen einen WebDAV-Ordner ein; der Dateispeicher eines JMAP-Servers wird automatisch verwendet.')));
    return;
  }
  mount(navEl, h('div', { class: 'filetree', role: 'tree', 'aria-label': t('Dateien') }, accs.map((a) => h('div', {
    class: 'tfolder' + (a.id === S.acc ? ' active' : ''), role: 'treeitem', tabindex: a.id === S.acc ? '0' : '-1',
    'aria-selected': a.id === S.acc ? 'true' : 'false', dataset: { acc: a.id },
    onClick: () => selectAccount(a.id),
  }, icon('cloud'), h('span', { class: 'tname' }, a.name || a.email || a.id)))));
}

function renderCrumbs() {
  const a = account(S.acc);
  mount(crumbsEl,
    h('a', { class: 'fcrumb', href: '#', onClick: (e) => { e.preventDefault(); openFolder('/'); } },
      icon('cloud'), ' ', (a && (a.name || a.email)) || ''),
    breadcrumbs(S.dir).map((c) => [h('span', { class: 'fsep' }, ' › '),
      h('a', { class: 'fcrumb', href: '#', onClick: (e) => { e.preventDefault(); openFolder(c.path); } }, fileLabel(c.name))]));
}

function row(e, i) {
  return h('div', {
    class: 'frow' + (S.selected.has(e.path) ? ' selected' : ''), role: 'row', dataset: { i: String(i) },
    'aria-selected': S.selected.has(e.path) ? 'true' : 'false',
  },
  h('span', { class: 'fcell fname', role: 'gridcell' }, icon(entryIcon(e)), h('span', { class: 'ftext' }, fileLabel(e.name))),
  h('span', { class: 'fcell fdate', role: 'gridcell' }, fullDate(e.modified)),
  h('span', { class: 'fcell fsize', role: 'gridcell' }, e.isDir ? '' : formatSize(e.size)));
}

function emptyText() {
  if (S.unreachable) return t('Dieser Ordner ist offline nicht verfügbar.');
  if (isOffline()) return t('Dieser Ordner ist leer.');
  return t('Dieser Ordner ist leer. Dateien hierher ziehen, um sie hochzuladen.');
}

function renderOfflineNotice() {
  mount(noticeEl, isOffline()
    ? h('div', { class: 'foffline', role: 'status' }, icon('cloud'),
      t('Offline: angezeigt wird der zuletzt geladene Stand. Hochladen und Ändern sind erst wieder mit Verbindung möglich.'))
    : null);
}

function renderList() {
  const seq = ++renderSeq;
  rows = [];
  if (!S.acc) {
    mount(bodyEl, h('div', { class: 'fempty muted' }, t('Keine Dateiablage verfügbar.')));
    return;
  }
  if (!S.entries.length) {
    mount(bodyEl, S.loading
      ? h('div', { class: 'fempty' }, h('span', { class: 'spinner' }))
      : h('div', { class: 'fempty muted' }, emptyText()));
    return;
  }
  const entries = S.entries;
  const add = (from, to) => {
    const frag = document.createDocumentFragment();
    for (let i = from; i < to; i++) {
      const el = row(entries[i], i);
      rows.push(el);
      frag.appendChild(el);
    }
    bodyEl.appendChild(frag);
  };
  bodyEl.replaceChildren();
  add(0, Math.min(FIRST_ROWS, entries.length));
  const more = (from) => {
    if (seq !== renderSeq || from >= entries.length) return;
    const to = Math.min(from + ROWS_PER_TASK, entries.length);
    add(from, to);
    requestAnimationFrame(() => more(to));
  };
  requestAnimationFrame(() => more(FIRST_ROWS));
}

function render() {
  if (!mounted) return;
  renderCrumbs();
  renderOfflineNotice();
  renderList();
  renderRibbon();
  renderStatus();
}

// Selection changes only touch the rows' classes.
function showSelection() {
  for (const el of rows) {
    const on = S.selected.has(S.entries[Number(el.dataset.i)].path);
    el.classList.toggle('selected', on);
    el.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  renderRibbon();
}

// A list key: moves the lead, with Shift selecting the range from the anchor.
function moveLead(move, extend) {
  const paths = S.entries.map((e) => e.path);
  const lead = S.lead ?? S.anchor;
  const page = move === 'pageDown' || move === 'pageUp' ? pageRows(rows[0] && rows[0].closest('.flist'), rows[0]) : 1;
  const to = leadTarget(paths.length, lead ? paths.indexOf(lead) : -1, move, { page, upFromEnd: true });
  if (to < 0) return;
  const next = selectTo(paths, S.anchor, to, extend);
  S.selected = next.selection;
  S.anchor = next.anchor;
  S.lead = next.lead;
  showSelection();
  if (rows[to]) rows[to].scrollIntoView({ block: 'nearest' });
}

// ---- actions -------------------------------------------------------------------

async function saveFile(e, open) {
  await guarded(async () => {
    const r = await api.post(`${filesPath(S.acc)}/save`, { path: e.path, open });
    if (r && r.blocked) {
      toast(t('Aus Sicherheitsgründen wird dieser Dateityp nicht direkt geöffnet. Die Datei wurde gespeichert: {path}', { path: r.path || '' }), true);
    } else if (!open) {
      toast(t('Gespeichert: {path}', { path: (r && r.path) || '' }));
    }
  });
}

function openEntry(e) {
  if (!e) return;
  if (e.isDir) openFolder(e.path);
  else saveFile(e, true);
}

async function download() {
  for (const e of selectedFiles()) await saveFile(e, false);
}

async function upload(files) {
  const acc = S.acc, dir = S.dir;
  if (!writable() || !files.length) return;
  const listed = new Set(S.entries.map((e) => e.name));
  let done = 0;
  for (const file of files) {
    const name = file.name || '';
    if (!validFileName(name)) {
      toast(t('„{name}“ ist kein gültiger Name.', { name: fileLabel(name) }), true);
      continue;
    }
    let overwrite = false;
    if (listed.has(name)) {
      if (!await confirmDialog(t('„{name}“ ist bereits vorhanden. Ersetzen?', { name: fileLabel(name) }), t('Ersetzen'))) continue;
      overwrite = true;
    }
    const progress = toast(t('{name} wird hochgeladen…', { name: fileLabel(name) }));
    const q = new URLSearchParams({ dir, name, type: file.type || '' });
    if (overwrite) q.set('overwrite', '1');
    const ok = await guarded(async () => { await api.upload(`${filesPath(acc)}/upload?${q}`, file); return true; });
    // The upload is over either way: its progress note goes.
    progress.remove();
    if (ok) done++;
  }
  if (!done) return;
  toast(done === 1 ? t('Datei hochgeladen.') : plural(done, '{n} Datei hochgeladen.', '{n} Dateien hochgeladen.'));
  if (mounted && S.acc === acc && S.dir === dir) load();
}

async function uploadChosen() {
  if (!writable()) return;
  upload(await pickLocalFiles({ multiple: true }));
}

async function newFolder() {
  if (!writable()) return;
  const acc = S.acc, dir = S.dir;
  const name = await promptDialog(t('Neuer Ordner'), t('Name:'));
  if (!name) return;
  if (!validFileName(name)) {
    toast(t('„{name}“ ist kein gültiger Name.', { name: fileLabel(name) }), true);
    return;
  }
  await guarded(() => api.post(`${filesPath(acc)}/mkdir`, { dir, name }));
  if (S.acc === acc && S.dir === dir) load();
}

// The new name goes through the same rules as an upload's: a name with a
// separator or a dot segment would turn the rename into a move elsewhere.
async function rename() {
  const e = selectedEntries()[0];
  if (!e || !one() || !writable()) return;
  const name = await promptDialog(t('Umbenennen'), t('Neuer Name:'), e.name);
  if (!name || name === e.name) return;
  if (!validFileName(name)) {
    toast(t('„{name}“ ist kein gültiger Name.', { name: fileLabel(name) }), true);
    return;
  }
  const to = joinPath(parentPath(e.path), name);
  if (await attempt(() => api.post(`${filesPath(S.acc)}/move`, { from: e.path, to }))) {
    // The renamed entry stays selected, so the next key acts on it.
    S.selected = new Set([to]);
    S.anchor = to;
    S.lead = to;
  }
  await load();
}

async function move() {
  const list = selectedEntries();
  if (!list.length || !writable()) return;
  const acc = S.acc;
  const target = await pickRemoteFolder({ title: t('Verschieben nach'), okLabel: t('Verschieben'), acc, lockAccount: true });
  if (!target || target.acc !== acc) return;
  for (const e of list) {
    if (e.isDir && pathWithin(target.path, e.path)) {
      toast(t('„{name}“ kann nicht in sich selbst verschoben werden.', { name: fileLabel(e.name) }), true);
      return;
    }
    const ok = await guarded(async () => {
      await api.post(`${filesPath(acc)}/move`, { from: e.path, to: joinPath(target.path, e.name) });
      return true;
    });
    if (!ok) return;
  }
  S.selected = new Set();
  load();
  toast(list.length === 1 ? t('Verschoben.') : plural(list.length, '{n} Element verschoben.', '{n} Elemente verschoben.'));
}

async function remove() {
  const list = selectedEntries();
  if (!list.length || !writable()) return;
  let what;
  if (list.length > 1) what = plural(list.length, '{n} Element', '{n} Elemente');
  else if (list[0].isDir) what = t('Ordner „{name}“ mit allen enthaltenen Dateien', { name: fileLabel(list[0].name) });
  else what = t('„{name}“', { name: fileLabel(list[0].name) });
  if (!await confirmDialog(t('{what} endgültig löschen?', { what }), t('Löschen'), true)) return;
  const acc = S.acc;
  await guarded(() => api.post(`${filesPath(acc)}/delete`, { paths: list.map((e) => e.path) }));
  S.selected = new Set();
  S.anchor = null;
  S.lead = null;
  if (S.acc === acc) load();
}

function sendByMail() {
  const files = selectedFiles();
  if (!files.length || !hasMailAccount()) return;
  openCompose({
    remoteFiles: files.map((e) => ({ acc: S.acc, path: e.path, name: e.name, size: e.size, contentType: e.contentType })),
  });
}

async function preview() {
  const e = selectedEntries()[0];
  if (!one() || !canPreview(e)) return;
  await guarded(() => previewRemoteFile({ ...e, acc: S.acc }));
}

// ---- mouse, drop, menus ----------------------------------------------------------

const entryAt = (target) => {
  const el = target instanceof Element ? target.closest('.frow') : null;
  return el ? S.entries[Number(el.dataset.i)] : null;
};

function onClick(ev) {
  const e = entryAt(ev.target);
  if (!e) {
    S.selected = new Set();
    showSelection();
    return;
  }
  const next = clickSelect(S.entries, S.selected, S.anchor, e.path, { range: ev.shiftKey, toggle: ev.ctrlKey || ev.metaKey });
  S.selected = next.selected;
  S.anchor = next.anchor;
  S.lead = e.path;
  showSelection();
}

function entryMenu(x, y) {
  const files = selectedFiles();
  const single = one() ? selectedEntries()[0] : null;
  contextMenu(x, y, [
    single ? { label: t('Öffnen'), icon: 'open', onClick: () => openEntry(single) } : null,
    single && canPreview(single) ? { label: t('Vorschau'), icon: 'search', onClick: preview } : null,
    { label: t('Herunterladen'), icon: 'download', disabled: !files.length, onClick: download },
    { label: t('Per E-Mail senden'), icon: 'mail', disabled: !files.length || !hasMailAccount(), onClick: sendByMail },
    'sep',
    single ? { label: t('Umbenennen…'), icon: 'drafts', disabled: !writable(), onClick: rename } : null,
    { label: t('Verschieben nach…'), icon: 'move', disabled: !writable(), onClick: move },
    { label: t('Löschen'), icon: 'delete', key: keyLabel('Delete'), disabled: !writable(), onClick: remove },
  ], { label: t('Datei') });
}

function backgroundMenu(x, y) {
  if (!S.acc) return;
  contextMenu(x, y, [
    { label: t('Dateien hochladen…'), icon: 'upload', disabled: !writable(), onClick: uploadChosen },
    { label: t('Neuer Ordner…'), icon: 'folderNew', disabled: !writable(), onClick: newFolder },
    { label: t('Aktualisieren'), icon: 'refresh', onClick: load },
  ], { label: t('Ordner') });
}

function onContextMenu(ev) {
  ev.preventDefault();
  const e = entryAt(ev.target);
  if (!e) {
    backgroundMenu(ev.clientX, ev.clientY);
    return;
  }
  if (!S.selected.has(e.path)) {
    S.selected = new Set([e.path]);
    S.anchor = e.path;
    S.lead = e.path;
    showSelection();
  }
  entryMenu(ev.clientX, ev.clientY);
}

const hasFiles = (e) => !!(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files'));

function wireDrop(el) {
  el.addEventListener('dragover', (e) => {
    if (!writable() || !hasFiles(e)) return;
    e.preventDefault();
    el.classList.add('dropping');
  });
  el.addEventListener('dragleave', (e) => {
    if (!(e.relatedTarget instanceof Node) || !el.contains(e.relatedTarget)) el.classList.remove('dropping');
  });
  el.addEventListener('drop', (e) => {
    el.classList.remove('dropping');
    if (!writable() || !hasFiles(e)) return;
    e.preventDefault();
    upload(Array.from(e.dataTransfer.files || []));
  });
}

// ---- keys ---------------------------------------------------------------------

defineShortcuts('files', () => t('Dateien'), [
  { id: 'files.next', keys: ['ArrowDown', 'Shift+ArrowDown'], label: () => t('Nächste Datei'), run: (e) => moveLead('next', e.shiftKey) },
  { id: 'files.prev', keys: ['ArrowUp', 'Shift+ArrowUp'], label: () => t('Vorherige Datei'), run: (e) => moveLead('prev', e.shiftKey) },
  { id: 'files.first', keys: ['Home', 'Shift+Home'], label: () => t('Erste Datei'), when: () => S.entries.length > 0, run: (e) => moveLead('first', e.shiftKey) },
  { id: 'files.last', keys: ['End', 'Shift+End'], label: () => t('Letzte Datei'), when: () => S.entries.length > 0, run: (e) => moveLead('last', e.shiftKey) },
  { id: 'files.pageDown', keys: ['Shift+PageDown'], label: () => t('Auswahl um eine Seite nach unten erweitern'), run: () => moveLead('pageDown', true) },
  { id: 'files.pageUp', keys: ['Shift+PageUp'], label: () => t('Auswahl um eine Seite nach oben erweitern'), run: () => moveLead('pageUp', true) },
  {
    id: 'files.open', keys: ['Enter', 'Mod+O'], macKeys: ['Enter', 'Mod+O', 'Mod+ArrowDown'], label: () => t('Öffnen'),
    when: one, run: () => openEntry(selectedEntries()[0]),
  },
  {
    id: 'files.up', keys: ['Backspace', 'Alt+ArrowUp'], macKeys: ['Mod+ArrowUp', 'Backspace'], label: () => t('Übergeordneter Ordner'),
    when: () => !!S.acc && !atTop(), run: () => openFolder(parentPath(S.dir)),
  },
  {
    id: 'files.selectAll', keys: ['Mod+A'], label: () => t('Alle auswählen'),
    run: () => { S.selected = new Set(S.entries.map((e) => e.path)); showSelection(); },
  },
  { id: 'files.rename', keys: ['F2'], label: () => t('Umbenennen'), when: () => one() && writable(), run: rename },
  {
    id: 'files.delete', keys: ['Delete', 'Mod+D'], macKeys: ['Mod+Backspace', 'Delete', 'Mod+D'], label: () => t('Löschen'),
    when: () => S.selected.size > 0 && writable(), run: remove,
  },
  { id: 'files.newFolder', keys: ['Mod+Shift+N'], label: () => t('Neuer Ordner'), when: writable, run: newFolder },
  { id: 'files.upload', keys: ['Mod+U'], label: () => t('Hochladen'), when: writable, run: uploadChosen },
  { id: 'files.refresh', keys: ['F5'], label: () => t('Aktualisieren'), when: () => !!S.acc, run: load },
], { list: '.flist' });

// ---- ribbon and status ----------------------------------------------------------

function ribbon() {
  const hasAcc = () => !!S.acc;
  const anyFile = () => selectedFiles().length > 0;
  const some = () => S.selected.size > 0;
  return [{
    id: 'start', label: t('Start'), groups: [
      {
        label: t('Neu'), items: [
          { label: t('Hochladen'), icon: 'upload', large: true, key: shortcutHint('files.upload'), enabled: writable, onClick: uploadChosen },
          { label: t('Neuer Ordner'), icon: 'folderNew', key: shortcutHint('files.newFolder'), enabled: writable, onClick: newFolder },
        ],
      },
      {
        label: t('Öffnen'), items: [
          { label: t('Öffnen'), icon: 'open', enabled: one, onClick: () => openEntry(selectedEntries()[0]) },
          { label: t('Herunterladen'), icon: 'download', enabled: anyFile, onClick: download },
          { label: t('Per E-Mail senden'), icon: 'mail', enabled: () => anyFile() && hasMailAccount(), onClick: sendByMail },
        ],
      },
      {
        label: t('Organisieren'), items: [
          { label: t('Umbenennen'), icon: 'drafts', key: shortcutHint('files.rename'), enabled: () => one() && writable(), onClick: rename },
          { label: t('Verschieben'), icon: 'move', enabled: () => some() && writable(), onClick: move },
          { label: t('Löschen'), icon: 'delete', key: shortcutHint('files.delete'), enabled: () => some() && writable(), onClick: remove },
        ],
      },
      {
        label: t('Ansicht'), items: [
          { label: t('Übergeordneter Ordner'), icon: 'chevronUp', enabled: () => hasAcc() && !atTop(), onClick: () => openFolder(parentPath(S.dir)) },
          { label: t('Aktualisieren'), icon: 'refresh', key: shortcutHint('files.refresh'), enabled: hasAcc, onClick: load },
        ],
      },
    ],
  }];
}

function status() {
  if (!S.acc) return '';
  const sums = listingSums(S.entries);
  return `${plural(sums.folders, '{n} Ordner', '{n} Ordner')}, ${plural(sums.files, '{n} Datei', '{n} Dateien')} (${formatSize(sums.size)})`;
}

// ---- events and the module -------------------------------------------------------

function onEvent(ev) {
  if (!ev || !mounted) return;
  if (ev.type === SERVER_EVENTS.filesChanged) {
    if (ev.account === S.acc) load();
  } else if (ev.type === SERVER_EVENTS.accountStatus || ev.type === SERVER_EVENTS.accountsChanged) {
    if (!S.acc || !isFileAccount(S.acc)) {
      const first = fileAccounts()[0];
      S.acc = first ? first.id : null;
      openFolder('/');
    } else if (ev.account === S.acc) {
      // Back online the folder is listed again; going offline shows the
      // notice and locks the writing actions at once.
      const a = account(S.acc);
      if (S.unreachable && a && !a.offline) load();
      else render();
    }
    renderNav();
  }
}

export const filesModule = {
  id: 'files',
  icon: 'cloud',
  label: () => t('Dateien'),
  available: () => connectedAccounts('files').length > 0,
  mount(nav, content) {
    if (pref('module', null) !== 'files') setPref('module', 'files');
    mounted = true;
    navEl = nav;
    if (unsubscribe) unsubscribe();
    unsubscribe = onServerEvent(onEvent);
    if (!S.acc || !isFileAccount(S.acc)) chooseAccount();
    crumbsEl = h('div', { class: 'fcrumbs' });
    noticeEl = h('div', { class: 'fnotice' });
    bodyEl = h('div', { class: 'fbody', role: 'rowgroup' });
    // One Tab stop, like the message list: the keys act on the selection.
    const listEl = h('div', { class: 'flist', role: 'grid', tabindex: '0', 'aria-label': t('Dateien'), onClick, onContextmenu: onContextMenu },
      h('div', { class: 'fhead', role: 'row' },
        h('span', { class: 'fcell fname', role: 'columnheader' }, t('Name')),
        h('span', { class: 'fcell fdate', role: 'columnheader' }, t('Geändert')),
        h('span', { class: 'fcell fsize', role: 'columnheader' }, t('Größe'))),
      bodyEl);
    onDoublePress(listEl, (target) => entryAt(target)?.path ?? null,
      (path) => openEntry(S.entries.find((e) => e.path === path)));
    contentEl = h('div', { class: 'fview' }, crumbsEl, noticeEl, listEl);
    wireDrop(contentEl);
    mount(content, contentEl);
    renderNav();
    render();
    load();
  },
  unmount() {
    mounted = false;
    renderSeq++;
    if (unsubscribe) { unsubscribe(); unsubscribe = null; }
    navEl = null;
    contentEl = null;
    crumbsEl = null;
    noticeEl = null;
    bodyEl = null;
    rows = [];
  },
  ribbon,
  status,
  refresh: () => load(),
};
