// The mail view: the folder tree of every mail account with its folder
// management, the list pane beside the reading pane, inline replies, the
// ribbon, live refresh on server events and the entry points other parts of
// the page call. The list itself lives in maillist.js.

import { api } from './api.js';
import { t, plural } from './i18n.js';
import { h, mount, messageRef, debounceByKey } from './util.js';
import { toast, dialog, confirmDialog, promptDialog, contextMenu, splitter, attempt, errorText } from './ui.js';
import { icon, folderIcon } from './icons.js';
import { emitUIEvent, provide } from './hooks.js';
import { shortcutHint } from './shortcuts.js';
import { state as appState, pref, setPref, onServerEvent } from './store.js';
import { switchModule, renderRibbon, renderStatus, applyTheme } from './shell.js';
import { SERVER_EVENTS } from './events.js';
import { darkActive } from './accents.js';
import { openBackstage } from './backstage.js';
import { askPassword } from './password.js';
import { readerView, printMessage } from './reader.js';
import { openCompose } from './compose.js';
import { OUTBOX } from './outbox.js';
import * as list from './maillist.js';
import * as actions from './mailactions.js';
import { answerMailRequests } from './mailrequests.js';
import { trait } from './accounttypes.js';

const S = list.mailState;
const L = S.list;

let mounted = false;
let foldersLoaded = false;
let pending = null; // the action to run once the folders are loaded
let navEl = null, readerEl = null, splitEl = null, listPane = null;
let unsubscribe = null;
let paneSeq = 0;
let mountSeq = 0;
let markTimer = null;
let lastRef = null;
S.inline = null; // {id, acc, handle, popOut}

const account = (id) => appState.accounts.find((a) => a.id === id) || null;
const accountLabel = (a) => (a && (a.name || a.email)) || '';

// Accounts with a section in the tree.
const treeAccounts = () => appState.accounts.filter((a) => trait(a, 'mail')
  && !(a.connected && a.capabilities && a.capabilities.mail === false));
// Accounts whose folders can be loaded.
const mailAccounts = () => appState.accounts.filter((a) => trait(a, 'mail') && a.connected
  && a.capabilities && a.capabilities.mail);

// ---- folders -------------------------------------------------------------

async function loadFolders(id) {
  try {
    const folders = await api.get(`${api.acc(id)}/folders`);
    S.folders[id] = Array.isArray(folders) ? folders : [];
  } catch (err) {
    S.folders[id] = [];
    const a = account(id);
    toast(`${(a && a.name) || id}: ${errorText(err)}`, true);
  }
}

async function loadAllFolders() {
  const accs = mailAccounts();
  const keep = new Set(accs.map((a) => a.id));
  for (const id of Object.keys(S.folders)) if (!keep.has(id)) delete S.folders[id];
  await Promise.all(accs.map((a) => loadFolders(a.id)));
}

async function reloadFolders(id) {
  await loadFolders(id);
  renderTree();
  renderStatus();
  if (mounted) renderRibbon();
}

function initialSelection() {
  if (S.acc && S.folder && account(S.acc)) return false;
  let loc = pref('mailLocation', null);
  if (typeof loc === 'string') {
    try { loc = JSON.parse(loc); } catch { loc = null; }
  }
  if (loc && loc.acc && account(loc.acc) && list.findFolder(loc.acc, loc.folder)) {
    selectFolder(loc.acc, loc.folder);
    return true;
  }
  for (const a of mailAccounts()) {
    const inbox = list.roleFolder(a.id, 'inbox');
    if (inbox) {
      selectFolder(a.id, inbox.id);
      return true;
    }
  }
  if (S.acc && !account(S.acc)) {
    S.acc = null;
    S.folder = null;
    list.resetForFolder();
    clearPane();
    list.loadList();
  }
  return false;
}

export function selectFolder(acc, fid) {
  if (S.acc === acc && S.folder === fid) return;
  list.resetForFolder();
  S.acc = acc;
  S.folder = fid;
  clearTimeout(markTimer);
  paneSeq++;
  S.message = null;
  S.messageAcc = null;
  setPref('mailLocation', { acc, folder: fid });
  renderTree();
  renderPane();
  announce();
  emitUIEvent('mail.selection', { acc, folderId: fid, messages: [] });
  if (mounted) renderRibbon();
  renderStatus();
  list.loadList();
}

function inboxOf(acc) {
  const f = list.roleFolder(acc, 'inbox');
  return f ? f.id : null;
}

function collapsed() {
  const v = pref('collapsedFolders', []);
  return new Set(Array.isArray(v) ? v : []);
}

function toggleCollapsed(key) {
  const set = collapsed();
  if (set.has(key)) set.delete(key); else set.add(key);
  setPref('collapsedFolders', [...set]);
  renderTree();
}

function renderTree() {
  if (!mounted || !navEl) return;
  const closed = collapsed();
  const out = [];
  for (const a of treeAccounts()) {
    const key = `acc:${a.id}`;
    const isClosed = closed.has(key);
    const warn = a.error || a.needsPassword;
    const head = h('div', {
      class: 'tacc', role: 'treeitem', 'aria-level': '1', 'aria-expanded': isClosed ? 'false' : 'true', dataset: { acc: a.id },
      onClick: () => toggleCollapsed(key),
      onContextmenu: (e) => {
        e.preventDefault();
        if (!a.shared) accountMenu(a, e.clientX, e.clientY);
      },
    },
    h('span', { class: 'tarrow' }, icon(isClosed ? 'chevronRight' : 'chevronDown')),
    a.shared ? h('span', { class: 'tshared', title: t('Freigegebenes Postfach') }, icon('people')) : null,
    h('span', { class: 'tname' }, a.shared ? t('Freigegeben: {name}', { name: accountLabel(a) }) : accountLabel(a)),
    warn ? h('span', {
      class: 'twarn', title: a.needsPassword ? t('Kennwort eingeben') : a.error,
      onClick: a.needsPassword ? (e) => { e.stopPropagation(); askPassword(a); } : null,
    }, '⚠') : null,
    a.offline ? h('span', { class: 'toffline', title: t('Keine Verbindung – zwischengespeicherte Daten') }, t('offline')) : null);
    out.push(head);
    if (isClosed) continue;
    if (!a.connected && !a.error && !a.needsPassword) {
      out.push(h('div', { class: 'tconnecting', style: { paddingLeft: '14px' } }, h('span', { class: 'spinner' }), t('Verbinde…')));
      continue;
    }
    const kids = list.folderChildren(S.folders[a.id] || []);
    const seen = new Set();
    const walk = (parent, depth) => {
      for (const f of kids.get(parent) || []) {
        if (seen.has(f.id)) continue;
        seen.add(f.id);
        const fkey = `${a.id}:${f.id}`;
        const hasKids = (kids.get(f.id) || []).length > 0;
        const fClosed = closed.has(fkey);
        out.push(folderLine(a, f, depth, hasKids, fClosed, fkey));
        if (hasKids && !fClosed) walk(f.id, depth + 1);
      }
    };
    walk('', 0);
    if (a.outbox > 0) {
      out.push(h('div', {
        class: 'tfolder bold' + (S.acc === a.id && S.folder === OUTBOX ? ' active' : ''), role: 'treeitem', 'aria-level': '2',
        'aria-selected': S.acc === a.id && S.folder === OUTBOX ? 'true' : 'false',
        dataset: { acc: a.id, folder: 'outbox' }, style: { paddingLeft: '14px' },
        onClick: () => selectFolder(a.id, OUTBOX),
      }, h('span', { class: 'tarrow' }), icon('sendReceive'), h('span', { class: 'tname' }, t('Postausgang')),
      h('span', { class: 'tcount' }, String(a.outbox))));
    }
  }
  const focused = document.activeElement instanceof Element && navEl.contains(document.activeElement)
    ? document.activeElement.closest('[role="treeitem"]') : null;
  const tree = h('div', { class: 'mailtree', role: 'tree', 'aria-label': t('Ordner'), onKeydown: treeKey }, out);
  mount(navEl, tree);
  // One stop for Tab: the open folder, else the first line; arrows move on.
  const items = treeItems(tree);
  const stop = items.find((el) => el.classList.contains('active')) || items[0];
  for (const el of items) el.tabIndex = el === stop ? 0 : -1;
  if (focused) {
    const same = items.find((el) => el.dataset.acc === focused.dataset.acc && el.dataset.folder === focused.dataset.folder);
    (same || stop)?.focus();
  }
}

const treeItems = (tree) => Array.from(tree.querySelectorAll('[role="treeitem"]'));

function treeKey(e) {
  const item = e.target instanceof Element ? e.target.closest('[role="treeitem"]') : null;
  if (!item || e.ctrlKey || e.altKey || e.metaKey) return;
  const items = treeItems(e.currentTarget);
  const i = items.indexOf(item);
  const move = (el) => {
    if (!el) return;
    for (const x of items) x.tabIndex = x === el ? 0 : -1;
    el.focus();
  };
  const expanded = item.getAttribute('aria-expanded');
  const toggle = () => {
    const key = item.classList.contains('tacc') ? `acc:${item.dataset.acc}` : `${item.dataset.acc}:${item.dataset.folder}`;
    toggleCollapsed(key);
  };
  switch (e.key) {
    case 'ArrowDown': move(items[i + 1]); break;
    case 'ArrowUp': move(items[i - 1]); break;
    case 'Home': move(items[0]); break;
    case 'End': move(items[items.length - 1]); break;
    case 'ArrowRight': if (expanded === 'false') toggle(); else if (expanded === 'true') move(items[i + 1]); break;
    case 'ArrowLeft': {
      if (expanded === 'true') { toggle(); break; }
      const level = Number(item.getAttribute('aria-level') || 1);
      move(items.slice(0, i).reverse().find((el) => Number(el.getAttribute('aria-level') || 1) < level));
      break;
    }
    case 'Enter': case ' ': item.click(); break;
    default: return;
  }
  e.preventDefault();
  e.stopPropagation();
}

function folderLine(a, f, depth, hasKids, isClosed, key) {
  const counted = f.role === 'drafts' || f.role === 'junk';
  let count = null;
  let bold = false;
  if (counted && f.total > 0) count = `[${f.total}]`;
  else if (!counted && f.unread > 0) { count = String(f.unread); bold = true; }
  const arrow = h('span', { class: 'tarrow' }, hasKids ? icon(isClosed ? 'chevronRight' : 'chevronDown') : null);
  if (hasKids) {
    arrow.addEventListener('click', (e) => { e.stopPropagation(); toggleCollapsed(key); });
  }
  const active = S.acc === a.id && S.folder === f.id;
  const line = h('div', {
    class: 'tfolder' + (bold ? ' bold' : '') + (active ? ' active' : ''),
    role: 'treeitem', 'aria-level': String(depth + 2), 'aria-selected': active ? 'true' : 'false',
    'aria-expanded': hasKids ? (isClosed ? 'false' : 'true') : null, dataset: { acc: a.id, folder: f.id, role: f.role || '' }, style: { paddingLeft: `${14 + 14 * depth}px` },
    onClick: () => selectFolder(a.id, f.id),
    onContextmenu: (e) => { e.preventDefault(); folderMenu(a, f, e.clientX, e.clientY); },
  }, arrow, icon(folderIcon(f.role)), h('span', { class: 'tname' }, list.folderName(f)),
  count !== null ? h('span', { class: 'tcount' }, count) : null,
  // The count alone would not tell a screen reader what it counts.
  bold ? h('span', { class: 'sr-only' }, ` ${t('ungelesen')}`) : null);
  line.addEventListener('dragover', (e) => {
    if (!actions.acceptsDrop(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = e.ctrlKey || e.altKey ? 'copy' : 'move';
    line.classList.add('drop');
  });
  line.addEventListener('dragleave', () => line.classList.remove('drop'));
  line.addEventListener('drop', (e) => {
    if (!actions.acceptsDrop(e)) return;
    e.preventDefault();
    line.classList.remove('drop');
    actions.dropOnFolder(e, a.id, f.id);
  });
  return line;
}

// ---- folder management ------------------------------------------------------

async function newFolder(acc, parentId) {
  if (!acc) return;
  const name = await promptDialog(t('Neuer Ordner'), t('Name des Ordners:'));
  if (!name) return;
  if (await attempt(() => api.post(`${api.acc(acc)}/folders`, { name, parentId: parentId || '' }))) await reloadFolders(acc);
}

const folderURL = (acc, f) => `${api.acc(acc)}/folders/${encodeURIComponent(f.id)}`;

async function renameFolder(acc, f) {
  const name = await promptDialog(t('Ordner umbenennen'), t('Neuer Name:'), f.name || '');
  if (!name || name === f.name) return;
  if (!await attempt(() => api.patch(folderURL(acc, f), { name }))) return;
  if (S.acc === acc && S.folder === f.id) {
    // The id of a renamed folder may change.
    S.folder = null;
    list.resetForFolder();
    clearPane();
    list.loadList();
  }
  await reloadFolders(acc);
}

async function deleteFolder(acc, f) {
  const ok = await confirmDialog(t('Ordner „{name}“ und alle darin enthaltenen Elemente löschen?', { name: list.folderName(f) }), t('Löschen'), true);
  if (!ok) return;
  if (!await attempt(() => api.del(folderURL(acc, f)))) return;
  await reloadFolders(acc);
  if (S.acc === acc && S.folder === f.id) {
    const inbox = inboxOf(acc);
    S.folder = null;
    if (inbox) selectFolder(acc, inbox);
    else { list.resetForFolder(); clearPane(); list.loadList(); }
  }
}

async function emptyFolder(acc, f) {
  const ok = await confirmDialog(t('Alle Elemente in „{name}“ endgültig löschen?', { name: list.folderName(f) }), t('Ordner leeren'), true);
  if (!ok) return;
  if (await attempt(() => api.post(`${folderURL(acc, f)}/empty`, {}))) await refresh();
}

async function markAllRead(acc, f) {
  const ok = await attempt(async () => {
    const res = await api.post(`${api.acc(acc)}/messages/query`, {
      folderId: f.id, text: '', unreadOnly: true, flagged: false, sort: 'date', ascending: false, offset: 0, limit: 500,
    });
    const ids = ((res && res.messages) || []).map((m) => m.id);
    if (ids.length) await api.post(`${api.acc(acc)}/messages/flags`, { ids, flags: { seen: true } });
  });
  if (ok) await refresh();
}

async function hideFolder(acc, f) {
  if (await attempt(() => api.patch(folderURL(acc, f), { subscribed: false }))) await reloadFolders(acc);
}

function hiddenFolders(acc) {
  if (!acc) return;
  const hidden = (S.folders[acc] || []).filter((f) => f.subscribed === false && !f.role)
    .sort((a, b) => String(a.name).localeCompare(String(b.name)));
  let dlg = null;
  const body = hidden.length
    ? h('div', { class: 'hidden-folders' }, hidden.map((f) => h('div', { class: 'row hf-row' },
      icon('folder'), h('span', { class: 'grow' }, list.folderPath(S.folders[acc] || [], f)),
      h('button', {
        class: 'btn', type: 'button',
        onClick: async () => {
          if (!await attempt(() => api.patch(folderURL(acc, f), { subscribed: true }))) return;
          await reloadFolders(acc);
          dlg.close();
          hiddenFolders(acc);
        },
      }, t('Einblenden')))))
    : h('p', { class: 'muted' }, t('Keine ausgeblendeten Ordner.'));
  dlg = dialog({ title: t('Ausgeblendete Ordner'), width: 460, body, buttons: [{ label: t('Schließen'), primary: true }] });
}

function accountMenu(a, x, y) {
  contextMenu(x, y, [
    { label: t('Neuer Ordner'), icon: 'folderNew', disabled: !a.connected, onClick: () => newFolder(a.id, '') },
    {
      label: t('Konto aktualisieren'), icon: 'refresh',
      onClick: async () => {
        if (await attempt(() => api.post(`${api.acc(a.id)}/reconnect`, {}))) await reloadFolders(a.id);
      },
    },
    { label: t('Kontoeinstellungen…'), icon: 'settings', onClick: () => openBackstage('accounts', { edit: a.id }) },
  ], { label: t('Konto') });
}

function folderMenu(a, f, x, y) {
  const plain = !f.role;
  contextMenu(x, y, [
    { label: t('Neuer Ordner'), icon: 'folderNew', onClick: () => newFolder(a.id, f.id) },
    { label: t('Ordner umbenennen'), disabled: !plain, onClick: () => renameFolder(a.id, f) },
    { label: t('Ordner löschen'), icon: 'delete', disabled: !plain, onClick: () => deleteFolder(a.id, f) },
    { label: t('Alle als gelesen markieren'), icon: 'mailOpen', onClick: () => markAllRead(a.id, f) },
    f.role === 'trash' || f.role === 'junk' ? { label: t('Ordner leeren'), onClick: () => emptyFolder(a.id, f) } : null,
    { label: t('Ordner ausblenden'), disabled: !plain, onClick: () => hideFolder(a.id, f) },
  ], { label: t('Ordner') });
}

// ---- reading pane -------------------------------------------------------------

const paneOff = () => pref('readingPane', 'right') === 'off';

function announce() {
  const ref = S.message ? messageRef(S.messageAcc, S.message) : null;
  const same = (ref && lastRef && ref.acc === lastRef.acc && ref.id === lastRef.id) || (!ref && !lastRef);
  if (same) return;
  lastRef = ref;
  emitUIEvent('readingPane.message', ref);
}
provide('readingPane.current', () => lastRef);

function openMessage(id) {
  clearTimeout(markTimer);
  if (paneOff() || !readerEl) return;
  const acc = S.acc;
  if (S.message && S.messageAcc === acc && S.message.id === id) {
    renderPane();
    return;
  }
  const seq = ++paneSeq;
  letInlineLeave();
  S.message = null;
  S.messageAcc = null;
  mount(readerEl, h('div', { class: 'rpempty' }, h('span', { class: 'spinner' })));
  api.get(`${api.acc(acc)}/messages/${encodeURIComponent(id)}`).then((msg) => {
    if (seq !== paneSeq) return;
    S.message = msg;
    S.messageAcc = acc;
    renderPane();
    announce();
    if (mounted) renderRibbon();
    const delay = Number(pref('markReadDelay', 0));
    if (msg && !(msg.flags && msg.flags.seen) && delay >= 0) {
      markTimer = setTimeout(() => {
        if (S.message === msg && S.acc === acc) actions.changeFlags([msg.id], { seen: true });
      }, delay * 1000);
    }
  }, (err) => {
    if (seq !== paneSeq) return;
    S.message = null;
    S.messageAcc = null;
    renderPane();
    announce();
    toast(errorText(err), true);
  });
}

function clearPane() {
  clearTimeout(markTimer);
  paneSeq++;
  S.message = null;
  S.messageAcc = null;
  renderPane();
  announce();
}

function letInlineLeave() {
  const rec = S.inline;
  if (!rec) return;
  S.inline = null;
  if (rec.handle) rec.handle.leave();
}

function popOutInline() {
  const rec = S.inline;
  if (!rec) return;
  S.inline = null;
  rec.popOut = true;
  if (rec.handle) rec.handle.popOut();
}

function renderPane() {
  if (!readerEl || S.folder === OUTBOX) return;
  const off = paneOff();
  readerEl.classList.toggle('hidden', off);
  if (splitEl) splitEl.classList.toggle('hidden', off);
  if (listPane) listPane.classList.toggle('full', off);
  if (S.inline) {
    const rec = S.inline;
    const keep = S.message && S.messageAcc === rec.acc && S.message.id === rec.id
      && L.selection.size === 1 && L.selection.has(rec.id);
    if (keep) return;
    letInlineLeave();
  }
  if (S.message) {
    try {
      mount(readerEl, readerView(S.messageAcc, S.message, {
        reply: () => reply('reply'), replyAll: () => reply('replyAll'), forward: () => reply('forward'),
      }));
    } catch (err) {
      console.error(err);
      mount(readerEl);
    }
    return;
  }
  const n = L.selection.size;
  mount(readerEl, h('div', { class: 'rpempty' },
    n > 1
      ? h('div', { class: 'rpbig' }, plural(n, '{n} Element ausgewählt', '{n} Elemente ausgewählt'))
      : [h('div', { class: 'rpbig' }, t('Kein Element ausgewählt')), h('div', { class: 'muted' }, t('Wählen Sie ein Element aus, um es zu lesen.'))]));
}

function setReadingPane(where) {
  setPref('readingPane', where);
  if (where === 'off') popOutInline();
  renderPane();
  if (where === 'right' && L.selection.size === 1 && !S.message) openMessage([...L.selection][0]);
  renderRibbon();
}

// ---- replies ------------------------------------------------------------------

function composeAccount() {
  if (S.acc && account(S.acc)) return S.acc;
  const first = mailAccounts()[0];
  return first ? first.id : null;
}

async function reply(mode) {
  const acc = composeAccount();
  if (!acc) {
    toast(t('Bitte zuerst ein Konto einrichten.'), true);
    return;
  }
  if (mode === 'new') {
    await openCompose({ mode: 'new', acc });
    return;
  }
  const first = L.messages.find((m) => L.selection.has(m.id));
  if (!first) return;
  const shown = S.message && S.messageAcc === S.acc && S.message.id === first.id ? S.message : null;
  if (shown && readerEl && readerEl.isConnected && !paneOff() && !pref('composeInWindow', false)) {
    await inlineReply(mode, shown);
    return;
  }
  let msg = shown;
  if (!msg) {
    try {
      msg = await api.get(`${api.acc(S.acc)}/messages/${encodeURIComponent(first.id)}`);
    } catch (err) {
      toast(errorText(err), true);
      return;
    }
  }
  await openCompose({ mode, acc, message: msg });
}

async function inlineReply(mode, msg) {
  const acc = S.messageAcc;
  if (S.inline && S.inline.id === msg.id && S.inline.acc === acc) {
    if (S.inline.handle) S.inline.handle.focus();
    return;
  }
  letInlineLeave();
  const rec = { id: msg.id, acc, handle: null, popOut: false };
  S.inline = rec;
  const container = readerEl;
  const done = () => {
    if (S.inline !== rec) return;
    S.inline = null;
    renderPane();
  };
  // A sent or discarded form that held the focus hands it to the list,
  // where the message answered is selected.
  const closed = ({ held } = {}) => {
    done();
    if (held) list.focusList(msg.id);
  };
  let handle;
  try {
    handle = await openCompose({
      mode, acc: S.acc, message: msg,
      inline: { container, active: () => S.inline === rec && container.isConnected, onClose: closed, onDetach: done },
    });
  } catch (err) {
    toast(errorText(err), true);
  }
  if (!handle) {
    done();
    return;
  }
  rec.handle = handle;
  if (rec.popOut) { handle.popOut(); return; }
  const stillShown = L.selection.size === 1 && L.selection.has(msg.id) && S.message && S.message.id === msg.id;
  if (S.inline !== rec || !stillShown) {
    if (S.inline === rec) S.inline = null;
    handle.leave();
    renderPane();
  }
}

function printShown() {
  if (S.message) printMessage(S.messageAcc, S.message);
}

// ---- ribbon ----------------------------------------------------------------------

function menuAt(btn, items, label) {
  const r = btn.getBoundingClientRect();
  contextMenu(r.left, r.bottom, items, { label, opener: btn });
}

function ribbon() {
  const acc = S.acc ? account(S.acc) : null;
  const folder = S.acc && S.folder ? list.findFolder(S.acc, S.folder) : null;
  const sel = () => list.hasSelection();
  const one = () => list.selectionCount() === 1;
  const hasMail = () => mailAccounts().length > 0;
  const peopleField = h('input', { class: 'input rsearch', type: 'search', placeholder: t('Personen suchen') });
  peopleField.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const text = peopleField.value.trim();
    if (text) switchModule('people', { search: text });
  });
  const unread = actions.anyUnreadSelected();
  const paneSetting = pref('readingPane', 'right');
  return [
    {
      id: 'start', label: t('Start'), groups: [
        {
          label: t('Neu'), items: [
            { label: t('Neue E-Mail'), icon: 'mailNew', large: true, key: shortcutHint('mail.new'), enabled: hasMail, onClick: () => reply('new') },
            {
              label: t('Neue Elemente'), icon: 'plus', menu: true, onClick: (e, btn) => menuAt(btn, [
                { label: t('E-Mail'), icon: 'mail', onClick: () => reply('new') },
                { label: t('Termin'), icon: 'calendar', onClick: () => switchModule('calendar', { newEvent: true }) },
                { label: t('Kontakt'), icon: 'user', onClick: () => switchModule('people', { newContact: true }) },
              ], t('Neue Elemente')),
            },
          ],
        },
        {
          label: t('Löschen'), items: [
            { label: t('Löschen'), icon: 'delete', large: true, key: shortcutHint('mail.delete'), enabled: sel, onClick: () => actions.deleteSelected(false) },
            { label: t('Archivieren'), icon: 'archive', enabled: () => sel() && !!(S.acc && list.roleFolder(S.acc, 'archive')), onClick: () => actions.archiveSelected('archive') },
            { label: t('Junk-E-Mail'), icon: 'junk', enabled: () => sel() && !!(S.acc && list.roleFolder(S.acc, 'junk')), onClick: () => actions.archiveSelected('junk') },
          ],
        },
        {
          label: t('Antworten'), items: [
            { label: t('Antworten'), icon: 'reply', key: shortcutHint('mail.reply'), enabled: one, onClick: () => reply('reply') },
            { label: t('Allen antworten'), icon: 'replyAll', key: shortcutHint('mail.replyAll'), enabled: one, onClick: () => reply('replyAll') },
            { label: t('Weiterleiten'), icon: 'forward', key: shortcutHint('mail.forward'), enabled: one, onClick: () => reply('forward') },
          ],
        },
        {
          label: t('Verschieben'), items: [
            { label: t('Verschieben'), icon: 'move', enabled: sel, menu: true, onClick: (e, btn) => menuAt(btn, actions.moveMenu(false), t('Verschieben')) },
            { label: t('Kopieren'), icon: 'copy', enabled: sel, menu: true, onClick: (e, btn) => menuAt(btn, actions.moveMenu(true), t('Kopieren')) },
            { label: t('Regeln'), icon: 'rules', enabled: () => !!(acc && acc.capabilities && acc.capabilities.sieve), onClick: () => openBackstage('rules') },
          ],
        },
        {
          label: t('Kategorien'), items: [
            {
              label: unread ? t('Als gelesen markieren') : t('Als ungelesen markieren'), icon: unread ? 'mailOpen' : 'unread',
              enabled: sel, onClick: () => actions.toggleRead(),
            },
            { label: t('Zur Nachverfolgung'), icon: 'flag', key: shortcutHint('mail.flag'), enabled: sel, onClick: () => actions.toggleFlag() },
            { label: t('Kategorien'), icon: 'tag', enabled: sel, menu: true, onClick: (e, btn) => menuAt(btn, actions.categoryMenu(), t('Kategorien')) },
          ],
        },
        {
          label: t('Suchen'), items: [
            { custom: () => peopleField },
            { label: t('E-Mail durchsuchen'), icon: 'search', onClick: () => list.focusSearch() },
          ],
        },
      ],
    },
    {
      id: 'sendreceive', label: t('Senden/Empfangen'), groups: [
        {
          label: t('Senden/Empfangen'), items: [
            { label: t('Alle Ordner senden/empfangen'), icon: 'sendReceive', large: true, onClick: () => refresh() },
            { label: t('Ordner aktualisieren'), icon: 'refresh', enabled: () => !!S.folder, onClick: () => list.loadList({ keepSelection: true }) },
          ],
        },
      ],
    },
    {
      id: 'folder', label: t('Ordner'), groups: [
        {
          label: t('Neu'), items: [
            { label: t('Neuer Ordner'), icon: 'folderNew', large: true, enabled: () => !!S.acc, onClick: () => newFolder(S.acc, '') },
          ],
        },
        {
          label: t('Aktionen'), items: [
            { label: t('Ordner umbenennen'), icon: 'drafts', enabled: () => !!folder && !folder.role, onClick: () => renameFolder(S.acc, folder) },
            { label: t('Ordner löschen'), icon: 'delete', enabled: () => !!folder && !folder.role, onClick: () => deleteFolder(S.acc, folder) },
            { label: t('Alle als gelesen markieren'), icon: 'mailOpen', enabled: () => !!folder, onClick: () => markAllRead(S.acc, folder) },
            { label: t('Ordner leeren'), icon: 'junk', enabled: () => !!folder && (folder.role === 'trash' || folder.role === 'junk'), onClick: () => emptyFolder(S.acc, folder) },
            { label: t('Ausgeblendete Ordner…'), icon: 'folder', enabled: () => !!S.acc, onClick: () => hiddenFolders(S.acc) },
          ],
        },
      ],
    },
    {
      id: 'view', label: t('Ansicht'), groups: [
        {
          label: t('Lesebereich'), items: [
            { label: `${t('Lesebereich')}: ${t('Rechts')}`, icon: 'readingPane', toggled: () => paneSetting !== 'off', onClick: () => setReadingPane('right') },
            { label: `${t('Lesebereich')}: ${t('Aus')}`, icon: 'readingPane', toggled: () => paneSetting === 'off', onClick: () => setReadingPane('off') },
          ],
        },
        {
          label: t('Layout'), items: [
            {
              label: t('Kompakt'), icon: 'listUl', toggled: () => !!pref('compactList', false),
              onClick: () => { setPref('compactList', !pref('compactList', false)); list.applyCompact(); renderRibbon(); },
            },
            {
              label: t('Nur-Text-Ansicht'), icon: 'note', toggled: () => !!pref('preferPlainText', false),
              onClick: () => {
                setPref('preferPlainText', !pref('preferPlainText', false));
                if (!S.inline) renderPane();
                renderRibbon();
              },
            },
            {
              label: t('Dunkles Design'), icon: 'dark', toggled: () => darkActive(),
              onClick: () => { setPref('theme', darkActive() ? 'light' : 'dark'); applyTheme(); renderRibbon(); },
            },
          ],
        },
      ],
    },
  ];
}

function status() {
  if (!S.folder) return '';
  let text = t('Elemente: {n}', { n: L.total });
  const f = S.acc ? list.findFolder(S.acc, S.folder) : null;
  if (f) text += '    ' + t('Ungelesen: {n}', { n: f.unread || 0 });
  return text;
}

// ---- live updates ---------------------------------------------------------------

const mailChanged = debounceByKey(async (acc) => {
  if (!mounted || !mailAccounts().some((a) => a.id === acc)) return;
  await reloadFolders(acc);
  if (acc === S.acc && S.folder && S.folder !== OUTBOX) await list.loadList({ keepSelection: true });
  renderStatus();
}, 400);

async function onEvent(ev) {
  if (!ev || !mounted) return;
  if (ev.type === SERVER_EVENTS.mailChanged && ev.account) {
    mailChanged(ev.account);
  } else if (ev.type === SERVER_EVENTS.accountsChanged || ev.type === SERVER_EVENTS.accountStatus) {
    await loadAllFolders();
    if (!mounted) return;
    if (!initialSelection()) renderTree();
    renderRibbon();
    renderStatus();
  } else if (ev.type === SERVER_EVENTS.outboxChanged) {
    if (S.folder === OUTBOX && S.acc === ev.account) {
      const a = account(ev.account);
      const inbox = inboxOf(ev.account);
      if (!(a && a.outbox > 0) && inbox) selectFolder(ev.account, inbox);
      else list.loadList();
    }
    renderTree();
  }
}

async function refresh() {
  await loadAllFolders();
  renderTree();
  renderStatus();
  if (mounted) renderRibbon();
  await list.loadList();
}

// Runs an action once the module is shown and its folders are loaded.
function whenReady(fn) {
  if (mounted && foldersLoaded) {
    fn();
    return;
  }
  pending = fn;
  if (!mounted) switchModule('mail');
}

// ---- the module ------------------------------------------------------------------

answerMailRequests({
  reloadFolders, openMessage, clearPane,
  renderRibbon: () => { if (mounted) renderRibbon(); },
  reply, print: printShown, newMessage: () => reply('new'), newFolder,
  readerEl: () => readerEl,
});

export const mailModule = {
  id: 'mail',
  icon: 'mail',
  label: () => t('E-Mail'),
  async mount(nav, content) {
    if (pref('module', null) !== 'mail') setPref('module', 'mail');
    mounted = true;
    foldersLoaded = false;
    const seq = ++mountSeq;
    navEl = nav;
    listPane = list.buildListPane();
    actions.wireListActions(listPane.querySelector('.mlist'));
    splitEl = h('div', { class: 'splitter mailsplit' });
    readerEl = h('div', { class: 'readingpane selectable' });
    splitter(splitEl, listPane, 'listWidth', (key, width) => setPref(key, width));
    mount(content, h('div', { class: 'mailview' }, listPane, splitEl, readerEl));
    renderPane();
    if (unsubscribe) unsubscribe();
    unsubscribe = onServerEvent(onEvent);
    renderTree();
    await loadAllFolders();
    if (!mounted || seq !== mountSeq) return;
    foldersLoaded = true;
    const action = pending;
    pending = null;
    if (!initialSelection()) {
      renderTree();
      await list.loadList({ keepSelection: L.messages.length > 0 });
      renderPane();
    }
    renderRibbon();
    renderStatus();
    if (action) action();
  },
  unmount() {
    mounted = false;
    mountSeq++;
    foldersLoaded = false;
    if (unsubscribe) { unsubscribe(); unsubscribe = null; }
    popOutInline();
    clearTimeout(markTimer);
    navEl = null;
    readerEl = null;
    splitEl = null;
    listPane = null;
  },
  ribbon,
  status,
  focusSearch: () => list.focusSearch(),
  refresh: () => refresh(),
  newMessage: () => reply('new'),
  goToInbox() {
    whenReady(() => {
      const cur = S.acc && account(S.acc) ? inboxOf(S.acc) : null;
      if (cur) { selectFolder(S.acc, cur); return; }
      for (const a of mailAccounts()) {
        const inbox = inboxOf(a.id);
        if (inbox) { selectFolder(a.id, inbox); return; }
      }
    });
  },
  goToFolder() {
    whenReady(async () => {
      const choice = await actions.folderPicker({ title: t('Gehe zu Ordner') });
      if (choice) selectFolder(choice.acc, choice.folder.id);
    });
  },
};
