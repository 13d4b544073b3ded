// What can be done with the messages of the mail list: flags, categories,
// delete, move and copy (with the folder picker), save and source view, the
// message context menu and the list's keys. The list is in maillist.js.

import { api } from './api.js';
import { t, plural } from './i18n.js';
import { h, mount } from './util.js';
import { toast, dialog, confirmDialog, contextMenu, attempt, errorText } from './ui.js';
import { icon, folderIcon } from './icons.js';
import { defineShortcuts, shortcutHint } from './shortcuts.js';
import { state as appState, pref } from './store.js';
import { renderStatus } from './shell.js';
import * as mail from './mailrequests.js';
import {
  mailState, MESSAGE_TYPE, currentFolder, folderOrder, folderPath, hasSelection, loadList, moveSelection, msgPath, openOwnWindow, refreshRow, removeRows, roleFolder, selectAll, selectOnly, selectedIds, selectedSummaries, selectionChanged, summaryById,
} from './maillist.js';
import { trait } from './accounttypes.js';

const S = mailState;
const L = mailState.list;

// The stored names stay German; each label is a whole text so that every
// language can word it its own way.
export const CATEGORIES = [
  { name: 'Rot', color: '#e74856', label: () => t('Rote Kategorie') },
  { name: 'Orange', color: '#f7630c', label: () => t('Orange Kategorie') },
  { name: 'Gelb', color: '#ffb900', label: () => t('Gelbe Kategorie') },
  { name: 'Grün', color: '#16c60c', label: () => t('Grüne Kategorie') },
  { name: 'Blau', color: '#0078d7', label: () => t('Blaue Kategorie') },
  { name: 'Lila', color: '#8764b8', label: () => t('Lila Kategorie') },
];

// Folder lines of the tree call these for message drops.
export function acceptsDrop(e) {
  return !!(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes(MESSAGE_TYPE));
}

export function dropOnFolder(e, acc, folderId) {
  let data;
  try { data = JSON.parse(e.dataTransfer.getData(MESSAGE_TYPE)); } catch { return; }
  if (!data || !Array.isArray(data.ids) || !data.ids.length) return;
  if (data.acc !== acc) {
    toast(t('Verschieben zwischen Konten wird nicht unterstützt.'), true);
    return;
  }
  moveMessages(data.ids, folderId, e.ctrlKey || e.altKey);
}

// The flag button of a row and the context menu of the list.
export function wireListActions(el) {
  el.addEventListener('click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('.mflag') : null;
    const row = btn ? btn.closest('.mrow') : null;
    if (!row || !el.contains(row)) return;
    e.stopPropagation();
    const m = summaryById(row.dataset.id);
    if (m) changeFlags([m.id], { flagged: !(m.flags && m.flags.flagged) });
  });
  el.addEventListener('contextmenu', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.mrow') : null;
    if (!row || !el.contains(row)) return;
    e.preventDefault();
    openMessageMenu(e.clientX, e.clientY);
  });
}

// ---- actions ---------------------------------------------------------------

export async function changeFlags(ids, flags) {
  const acc = S.acc;
  if (!acc || !ids.length) return;
  const set = new Set(ids);
  for (const m of L.messages) {
    if (!set.has(m.id)) continue;
    m.flags = { ...(m.flags || {}), ...flags };
    refreshRow(m.id);
  }
  if (S.message && S.messageAcc === acc && set.has(S.message.id)) S.message.flags = { ...(S.message.flags || {}), ...flags };
  mail.renderRibbon();
  if (await attempt(() => api.post(msgPath(acc, 'flags'), { ids, flags }))) await mail.reloadFolders(acc);
}

export function toggleFlag() {
  const sel = selectedSummaries();
  if (!sel.length) return;
  const anyFlagged = sel.some((m) => m.flags && m.flags.flagged);
  changeFlags(sel.map((m) => m.id), { flagged: !anyFlagged });
}

export const anyUnreadSelected = () => selectedSummaries().some((m) => !(m.flags && m.flags.seen));
export const anyFlaggedSelected = () => selectedSummaries().some((m) => m.flags && m.flags.flagged);

export function toggleRead() {
  const sel = selectedSummaries();
  if (sel.length) changeFlags(sel.map((m) => m.id), { seen: anyUnreadSelected() });
}

export function markRead(seen) {
  const ids = selectedIds();
  if (ids.length) changeFlags(ids, { seen });
}

function swatch(color) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect x="3" y="3" width="10" height="10" rx="2" fill="${color}"/></svg>`;
  return { src: 'data:image/svg+xml,' + encodeURIComponent(svg) };
}

export function categoryMenu() {
  const sel = selectedSummaries();
  return CATEGORIES.map(({ name, color, label }) => {
    const all = sel.length > 0 && sel.every((m) => (m.categories || []).includes(name));
    return { label: label(), icon: all ? 'check' : swatch(color), checked: all, onClick: () => setCategory(name) };
  });
}

async function setCategory(name) {
  const acc = S.acc;
  const sel = selectedSummaries();
  if (!acc || !sel.length) return;
  const all = sel.every((m) => (m.categories || []).includes(name));
  const body = { ids: sel.map((m) => m.id), add: all ? [] : [name], remove: all ? [name] : [] };
  if (await attempt(() => api.post(msgPath(acc, 'categories'), body))) await loadList({ keepSelection: true });
}

function removeOptimistic(ids) {
  const set = new Set(ids);
  const first = L.messages.findIndex((m) => set.has(m.id));
  const before = L.messages.length;
  L.messages = L.messages.filter((m) => !set.has(m.id));
  L.total = Math.max(0, L.total - Math.max(ids.length, before - L.messages.length));
  L.selection = new Set();
  L.anchor = null;
  L.lead = null;
  removeRows(ids);
  if (S.message && set.has(S.message.id)) mail.clearPane();
  if (pref('selectNextAfterDelete', true) && L.messages.length && first >= 0) {
    selectOnly(L.messages[Math.min(first, L.messages.length - 1)].id);
  } else {
    selectionChanged();
  }
  renderStatus();
}

export async function deleteSelected(permanent = false) {
  const acc = S.acc;
  const ids = selectedIds();
  if (!acc || !ids.length) return;
  const f = currentFolder();
  if (permanent || (f && f.role === 'trash')) {
    if (!await confirmDialog(plural(ids.length, '{n} Element endgültig löschen?', '{n} Elemente endgültig löschen?'), t('Löschen'), true)) return;
    permanent = true;
  }
  removeOptimistic(ids);
  // The folder tells a backend that files one message in several folders which one it leaves.
  if (await attempt(() => api.post(msgPath(acc, 'delete'), { ids, permanent, folderId: f ? f.id : '' }))) await mail.reloadFolders(acc);
}

export async function moveMessages(ids, folderId, copy) {
  const acc = S.acc;
  if (!acc || !ids.length || !folderId) return;
  if (!copy) removeOptimistic(ids);
  if (await attempt(() => api.post(msgPath(acc, 'move'), { ids, folderId, copy: !!copy }))) {
    await mail.reloadFolders(acc);
    if (copy) toast(t('Kopiert.'));
  }
}

export const moveSelected = (folderId, copy) => moveMessages(selectedIds(), folderId, copy);

export function archiveSelected(role) {
  const f = S.acc ? roleFolder(S.acc, role) : null;
  if (f) moveSelected(f.id, false);
}

export async function moveDialog(copy) {
  if (!S.acc || !hasSelection()) return;
  const ids = selectedIds();
  const choice = await folderPicker({
    title: copy ? t('In Ordner kopieren') : t('In Ordner verschieben'), acc: S.acc, exclude: S.folder,
  });
  if (choice) moveMessages(ids, choice.folder.id, copy);
}

// "Anderer Ordner…" and every other folder of the account.
export function moveMenu(copy) {
  const acc = S.acc;
  const folders = acc ? S.folders[acc] || [] : [];
  return [
    { label: t('Anderer Ordner…'), onClick: () => moveDialog(copy) },
    ...folderOrder(folders).filter((e) => e.folder.id !== S.folder).map(({ folder }) => ({
      label: folderPath(folders, folder), icon: folderIcon(folder.role), onClick: () => moveSelected(folder.id, copy),
    })),
  ];
}

export async function saveAs() {
  const acc = S.acc;
  const m = selectedSummaries()[0];
  if (!acc || !m) return;
  try {
    const res = await api.post(msgPath(acc, `${encodeURIComponent(m.id)}/save`), { name: m.subject || t('Nachricht') });
    toast(t('Gespeichert: ') + ((res && res.path) || ''));
  } catch (err) {
    toast(errorText(err), true);
  }
}

function token() {
  const meta = document.querySelector('meta[name="corvane-token"]');
  return (meta && meta.content) || '';
}

export async function viewSource() {
  const acc = S.acc;
  const m = selectedSummaries()[0];
  if (!acc || !m) return;
  let text;
  try {
    const res = await fetch(msgPath(acc, `${encodeURIComponent(m.id)}/raw`), { headers: { 'X-Corvane-Token': token() } });
    if (!res.ok) { toast(res.statusText || String(res.status), true); return; }
    text = await res.text();
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  const area = h('textarea', {
    class: 'input mono msource', readonly: true, spellcheck: 'false',
    style: { width: '820px', height: `${Math.round(window.innerHeight * 0.6)}px` },
  });
  area.value = text;
  dialog({ title: t('Quelltext anzeigen'), width: 860, body: area, buttons: [{ label: t('Schließen'), primary: true }] });
}

// ---- context menu ------------------------------------------------------------

export function openMessageMenu(x, y) {
  const acc = S.acc;
  const one = L.selection.size === 1;
  const unread = anyUnreadSelected();
  const flagged = anyFlaggedSelected();
  const archive = acc && roleFolder(acc, 'archive');
  const junk = acc && roleFolder(acc, 'junk');
  contextMenu(x, y, [
    { label: t('Antworten'), icon: 'reply', key: shortcutHint('mail.reply'), disabled: !one, onClick: () => mail.reply('reply') },
    { label: t('Allen antworten'), icon: 'replyAll', key: shortcutHint('mail.replyAll'), disabled: !one, onClick: () => mail.reply('replyAll') },
    { label: t('Weiterleiten'), icon: 'forward', key: shortcutHint('mail.forward'), disabled: !one, onClick: () => mail.reply('forward') },
    'sep',
    unread
      ? { label: t('Als gelesen markieren'), icon: 'mailOpen', key: shortcutHint('mail.read'), onClick: () => markRead(true) }
      : { label: t('Als ungelesen markieren'), icon: 'unread', key: shortcutHint('mail.unread'), onClick: () => markRead(false) },
    { label: flagged ? t('Kennzeichnung löschen') : t('Kennzeichnung setzen'), icon: 'flag', key: shortcutHint('mail.flag'), onClick: toggleFlag },
    { label: t('Kategorien'), icon: 'tag', submenu: categoryMenu() },
    'sep',
    { label: t('Verschieben'), icon: 'move', key: shortcutHint('mail.move'), submenu: moveMenu(false) },
    { label: t('Kopieren'), icon: 'copy', submenu: moveMenu(true) },
    { label: t('Archivieren'), icon: 'archive', disabled: !archive, onClick: () => archiveSelected('archive') },
    { label: t('Junk-E-Mail'), icon: 'junk', disabled: !junk, onClick: () => archiveSelected('junk') },
    { label: t('Löschen'), icon: 'delete', key: shortcutHint('mail.delete'), onClick: () => deleteSelected(false) },
    'sep',
    { label: t('Speichern unter'), icon: 'save', disabled: !one, onClick: saveAs },
    { label: t('Quelltext anzeigen'), icon: 'source', disabled: !one, onClick: viewSource },
    { label: t('Drucken'), icon: 'print', key: shortcutHint('mail.print'), disabled: !(one && S.message), onClick: () => mail.print() },
  ], { label: t('Nachricht') });
}

// ---- folder picker -------------------------------------------------------------

// Resolves to {acc, folder} or null when closed without a choice.
export function folderPicker({ title, acc = null, exclude = null }) {
  return new Promise((resolve) => {
    const accounts = appState.accounts.filter((a) => (acc ? a.id === acc : true) && S.folders[a.id]
      && (acc || (a.connected && trait(a, 'mail') && !(a.capabilities && a.capabilities.mail === false))));
    const entries = [];
    for (const a of accounts) {
      const folders = S.folders[a.id] || [];
      for (const { folder } of folderOrder(folders)) {
        if (folder.id === exclude && (!acc || a.id === acc)) continue;
        entries.push({ acc: a, folder, path: folderPath(folders, folder) });
      }
    }
    const several = accounts.length > 1;
    let shown = entries;
    let active = 0;
    let answer = null;
    const input = h('input', { class: 'input', type: 'text', placeholder: t('Ordnername'), 'data-no-submit': '', spellcheck: 'false' });
    const listBox = h('div', { class: 'fpick-list', role: 'listbox', 'aria-label': t('Ordner') });
    // A list box holds options only: what says it is empty stands beside it.
    const none = h('div', { class: 'mempty hidden', role: 'status' });
    let dlg = null;
    const choose = (i) => {
      if (!shown[i]) return;
      answer = { acc: shown[i].acc.id, folder: shown[i].folder };
      dlg.close();
    };
    const render = () => {
      none.textContent = shown.length ? '' : t('Keine Treffer.');
      none.classList.toggle('hidden', !!shown.length);
      mount(listBox, shown.map((e, i) => h('div', {
        class: 'fpick-item' + (i === active ? ' active' : ''), role: 'option', 'aria-selected': i === active ? 'true' : 'false',
        onClick: () => choose(i),
      }, icon(folderIcon(e.folder.role)), h('span', { class: 'fpick-path' }, e.path),
      several ? h('span', { class: 'fpick-acc' }, e.acc.name || e.acc.id) : null)));
      const el = listBox.children[active];
      if (el && el.scrollIntoView) el.scrollIntoView({ block: 'nearest' });
    };
    input.addEventListener('input', () => {
      const q = input.value.trim().toLowerCase();
      shown = q ? entries.filter((e) => e.path.toLowerCase().includes(q)) : entries;
      active = 0;
      render();
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (!shown.length) return;
        active = (active + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % shown.length;
        render();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        choose(active);
      }
    });
    render();
    dlg = dialog({ title, width: 460, body: h('div', { class: 'fpick' }, input, none, listBox), onClose: () => resolve(answer) });
    input.focus();
  });
}

// ---- keyboard ------------------------------------------------------------------

const one = () => L.selection.size === 1;
const some = () => L.selection.size > 0;

defineShortcuts('mail', () => t('E-Mail'), [
  { id: 'mail.next', keys: ['ArrowDown', 'Shift+ArrowDown'], label: () => t('Nächste Nachricht (mit Umschalt: Auswahl erweitern)'), run: (e) => moveSelection('next', e.shiftKey) },
  { id: 'mail.prev', keys: ['ArrowUp', 'Shift+ArrowUp'], label: () => t('Vorherige Nachricht'), run: (e) => moveSelection('prev', e.shiftKey) },
  { id: 'mail.first', keys: ['Home', 'Shift+Home'], label: () => t('Erste Nachricht'), run: (e) => moveSelection('first', e.shiftKey) },
  { id: 'mail.last', keys: ['End', 'Shift+End'], label: () => t('Letzte Nachricht'), run: (e) => moveSelection('last', e.shiftKey) },
  { id: 'mail.pageDown', keys: ['Shift+PageDown'], label: () => t('Auswahl um eine Seite nach unten erweitern'), run: () => moveSelection('pageDown', true) },
  { id: 'mail.pageUp', keys: ['Shift+PageUp'], label: () => t('Auswahl um eine Seite nach oben erweitern'), run: () => moveSelection('pageUp', true) },
  { id: 'mail.open', keys: ['Enter', 'Mod+O'], label: () => t('In eigenem Fenster öffnen'), when: one, run: () => { openOwnWindow([...L.selection][0]); } },
  { id: 'mail.new', keys: ['Mod+N'], label: () => t('Neue E-Mail'), run: () => { mail.newMessage(); } },
  { id: 'mail.reply', keys: ['Mod+R'], label: () => t('Antworten'), when: one, run: () => { mail.reply('reply'); } },
  { id: 'mail.replyAll', keys: ['Mod+Shift+R'], label: () => t('Allen antworten'), when: one, run: () => { mail.reply('replyAll'); } },
  { id: 'mail.forward', keys: ['Mod+F'], label: () => t('Weiterleiten'), when: one, run: () => { mail.reply('forward'); } },
  { id: 'mail.delete', keys: ['Delete', 'Mod+D'], macKeys: ['Mod+Backspace', 'Delete', 'Mod+D'], label: () => t('Löschen'), when: some, run: () => { deleteSelected(false); } },
  { id: 'mail.deletePermanent', keys: ['Shift+Delete'], macKeys: ['Mod+Shift+Backspace', 'Shift+Delete'], label: () => t('Endgültig löschen'), when: some, run: () => { deleteSelected(true); } },
  { id: 'mail.read', keys: ['Mod+Q'], label: () => t('Als gelesen markieren'), when: some, run: () => markRead(true) },
  { id: 'mail.unread', keys: ['Mod+U'], label: () => t('Als ungelesen markieren'), when: some, run: () => markRead(false) },
  { id: 'mail.flag', keys: ['Insert', 'Mod+Shift+G'], macKeys: ['Mod+Shift+G'], label: () => t('Kennzeichnung setzen/löschen'), when: some, run: toggleFlag },
  { id: 'mail.move', keys: ['Mod+Shift+V'], label: () => t('In Ordner verschieben'), when: some, run: () => { moveDialog(false); } },
  { id: 'mail.selectAll', keys: ['Mod+A'], label: () => t('Alle auswählen'), run: selectAll },
  { id: 'mail.print', keys: ['Mod+P'], label: () => t('Drucken'), when: () => !!S.message, run: () => { mail.print(); } },
  { id: 'mail.newFolder', keys: ['Mod+Shift+E'], label: () => t('Neuer Ordner'), when: () => !!S.acc, run: () => { mail.newFolder(S.acc, ''); } },
], { list: '.mlist' });
