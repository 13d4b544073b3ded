// The list half of the mail view: search, filters, sort and the paged message
// list with its selection. The actions on selected messages, the context
// menu, the folder picker and the list's keys are in mailactions.js. The mail
// module owns the state object below; the list asks it for the reading pane,
// tree and ribbon through mailrequests.js.

import { api, ERROR_CODES } from './api.js';
import { t } from './i18n.js';
import { h, mount, dateGroup, listDate } from './util.js';
import { toast, contextMenu, errorText } from './ui.js';
import { icon } from './icons.js';
import { emitUIEvent, provide } from './hooks.js';
import { pref, state as appState } from './store.js';
import { renderStatus } from './shell.js';
import { openReaderWindow } from './reader.js';
import * as mail from './mailrequests.js';
import { openCompose } from './compose.js';
import { focusedMessageBody } from './render.js';
import { OUTBOX, showOutbox } from './outbox.js';
import { trait } from './accounttypes.js';
import { leadTarget, selectTo, pageRows } from './listrange.js';
import { onDoublePress } from './doublepress.js';

export const PAGE = 100;
const KEEP_MAX = 500;
export const MESSAGE_TYPE = 'application/x-corvane-messages';

// ---- module state ------------------------------------------------------

export const mailState = {
  folders: {}, // account id -> Folder list
  acc: null,
  folder: null,
  message: null, // the full message shown in the reading pane
  messageAcc: null,
  list: {
    // anchor: where a range began; lead: the end the keys move.
    messages: [], total: 0, selection: new Set(), anchor: null, lead: null,
    filter: 'all', search: '', allFolders: false, sort: 'date', ascending: false,
    loading: false, paging: false, seq: 0,
    // Why the last load gave no list: 'offline', 'search' (the server
    // refused the search), 'failed', or '' when it loaded.
    failure: '',
  },
};
const S = mailState;
const L = mailState.list;

// ---- folders -----------------------------------------------------------

export const ROLES = {
  inbox: { order: 0, name: () => t('Posteingang') },
  drafts: { order: 1, name: () => t('Entwürfe') },
  sent: { order: 2, name: () => t('Gesendete Elemente') },
  trash: { order: 3, name: () => t('Gelöschte Elemente') },
  junk: { order: 4, name: () => t('Junk-E-Mail') },
  archive: { order: 5, name: () => t('Archiv') },
};
const roleOrder = (f) => (ROLES[f.role] ? ROLES[f.role].order : 99);

export function folderName(f) {
  if (!f) return '';
  if (ROLES[f.role] && !f.parentId) return ROLES[f.role].name();
  return f.name || '';
}

function compareFolders(a, b) {
  const ra = roleOrder(a), rb = roleOrder(b);
  if (ra !== rb) return ra - rb;
  if (ra === 99) {
    const so = (a.sortOrder || 0) - (b.sortOrder || 0);
    if (so) return so;
  }
  return String(a.name || '').localeCompare(String(b.name || ''));
}

export const folderVisible = (f) => f.subscribed !== false || !!f.role;

// Children lists of the visible folders, keyed by parent id ('' for the top).
export function folderChildren(folders) {
  const visible = (folders || []).filter(folderVisible);
  const ids = new Set(visible.map((f) => f.id));
  const kids = new Map();
  for (const f of visible) {
    const parent = f.parentId && f.parentId !== f.id && ids.has(f.parentId) ? f.parentId : '';
    if (!kids.has(parent)) kids.set(parent, []);
    kids.get(parent).push(f);
  }
  for (const list of kids.values()) list.sort(compareFolders);
  return kids;
}

// The visible folders in tree order, flat, each with its depth.
export function folderOrder(folders) {
  const kids = folderChildren(folders);
  const out = [];
  const seen = new Set();
  const walk = (parent, depth) => {
    for (const f of kids.get(parent) || []) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk('', 0);
  return out;
}

export function folderPath(folders, f) {
  const byId = new Map((folders || []).map((x) => [x.id, x]));
  const names = [folderName(f)];
  let cur = f;
  for (let i = 0; i < 32 && cur.parentId && byId.has(cur.parentId); i++) {
    cur = byId.get(cur.parentId);
    names.unshift(folderName(cur));
  }
  return names.join(' › ');
}

export const currentAccount = () => appState.accounts.find((a) => a.id === S.acc) || null;
export const findFolder = (acc, id) => (S.folders[acc] || []).find((f) => f.id === id) || null;
export const roleFolder = (acc, role) => (S.folders[acc] || []).find((f) => f.role === role) || null;
export const currentFolder = () => (S.acc && S.folder ? findFolder(S.acc, S.folder) : null);

// ---- small helpers ------------------------------------------------------

export const msgPath = (acc, sub) => `${api.acc(acc)}/messages/${sub}`;

export const selectedIds = () => L.messages.filter((m) => L.selection.has(m.id)).map((m) => m.id);
export const selectedSummaries = () => L.messages.filter((m) => L.selection.has(m.id));
export const selectionCount = () => L.selection.size;
export const hasSelection = () => L.selection.size > 0;
export const summaryById = (id) => L.messages.find((m) => m.id === id) || null;

function selectionInfo() {
  return { acc: S.acc, folderId: S.folder, messages: selectedSummaries().map((m) => ({ ...m })) };
}
provide('mail.selection', () => selectionInfo());

// ---- the list pane -------------------------------------------------------

let paneEl = null, listEl = null, emptyEl = null, searchInput = null, scopeSelect = null, filterBox = null, sortBtn = null;
let rowMap = new Map();
let highlighted = new Set();
let moreLink = null;
let searchTimer = null;
let pressedInSelection = null;

const SORTS = [
  ['date', () => t('Nach Datum')],
  ['from', () => t('Nach Von')],
  ['subject', () => t('Nach Betreff')],
  ['size', () => t('Nach Größe')],
];
const FILTERS = [['all', () => t('Alle')], ['unread', () => t('Ungelesen')], ['flagged', () => t('Markiert')]];

export function buildListPane() {
  searchInput = h('input', {
    class: 'input msearch', type: 'search', placeholder: t('Aktuelles Postfach durchsuchen'), spellcheck: 'false',
    value: L.search,
  });
  searchInput.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const text = searchInput.value.trim();
      if (text === L.search) return;
      L.search = text;
      loadList();
    }, 350);
  });
  searchInput.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    clearTimeout(searchTimer);
    searchInput.value = '';
    L.search = '';
    loadList();
  });
  scopeSelect = h('select', { class: 'input mscope', title: t('Suchbereich'), 'aria-label': t('Suchbereich') },
    h('option', { value: 'folder' }, t('Aktueller Ordner')),
    h('option', { value: 'all' }, t('Alle Ordner')));
  scopeSelect.value = L.allFolders ? 'all' : 'folder';
  scopeSelect.addEventListener('change', () => {
    L.allFolders = scopeSelect.value === 'all';
    if (L.search) loadList();
  });
  filterBox = h('div', { class: 'mfilters' });
  sortBtn = h('button', { class: 'msort', type: 'button', onClick: () => openSortMenu() });
  renderFilterBar();
  listEl = h('div', { class: 'mlist', role: 'listbox', tabindex: '0', 'aria-multiselectable': 'true', 'aria-label': t('Nachrichtenliste') });
  // A list box holds options only: what says the list is empty (or still
  // loading) stands above it.
  emptyEl = h('div', { class: 'mempty hidden', role: 'status' });
  wireList(listEl);
  paneEl = h('div', { class: 'mlistpane' + (pref('compactList', false) ? ' compact' : '') },
    h('div', { class: 'msearchbar' }, h('span', { class: 'msearchbox' }, icon('search'), searchInput), scopeSelect),
    h('div', { class: 'mfilterbar' }, filterBox, h('span', { class: 'spacer' }), sortBtn),
    emptyEl, listEl);
  const width = pref('listWidth', null);
  if (width) paneEl.style.width = width;
  renderList();
  return paneEl;
}

export function applyCompact() {
  if (paneEl) paneEl.classList.toggle('compact', !!pref('compactList', false));
}

function renderFilterBar() {
  mount(filterBox, FILTERS.map(([id, label]) => h('button', {
    class: 'mfilter' + (L.filter === id ? ' active' : ''), type: 'button', 'aria-pressed': L.filter === id ? 'true' : 'false',
    onClick: () => { if (L.filter !== id) { L.filter = id; renderFilterBar(); loadList(); } },
  }, label())));
  const sortLabel = (SORTS.find((s) => s[0] === L.sort) || SORTS[0])[1]();
  mount(sortBtn, sortLabel, ' ', L.ascending ? '↑' : '↓');
}

function openSortMenu() {
  const r = sortBtn.getBoundingClientRect();
  const pick = (fn) => () => { fn(); renderFilterBar(); loadList(); };
  contextMenu(r.left, r.bottom, [
    ...SORTS.map(([id, label]) => ({
      label: label(), icon: L.sort === id ? 'check' : null, checked: L.sort === id, radio: true, onClick: pick(() => { L.sort = id; }),
    })),
    'sep',
    { label: t('Neueste oben'), icon: !L.ascending ? 'check' : null, checked: !L.ascending, radio: true, onClick: pick(() => { L.ascending = false; }) },
    { label: t('Älteste oben'), icon: L.ascending ? 'check' : null, checked: L.ascending, radio: true, onClick: pick(() => { L.ascending = true; }) },
  ], { opener: sortBtn });
}

export function focusSearch() {
  if (!searchInput) return;
  searchInput.focus();
  searchInput.select();
  const box = searchInput.parentElement;
  box.classList.remove('flash');
  void box.offsetWidth; // restarts the animation
  box.classList.add('flash');
}

// Clears the search when the folder changes.
export function resetForFolder() {
  clearTimeout(searchTimer);
  L.selection = new Set();
  L.anchor = null;
  L.lead = null;
  L.messages = [];
  L.total = 0;
  L.search = '';
  if (searchInput) searchInput.value = '';
  L.seq++;
  L.loading = false;
  L.paging = false;
}

// ---- loading -------------------------------------------------------------

// Only servers that search every folder at once offer the scope.
const searchesEverywhere = (acc) => !!acc && trait(acc, 'searchesEverywhere');
const searchingEverywhere = () => !!L.search && L.allFolders && searchesEverywhere(currentAccount());

function offerScope() {
  if (scopeSelect) scopeSelect.classList.toggle('hidden', !searchesEverywhere(currentAccount()));
}

function buildQuery(offset, limit) {
  return {
    folderId: searchingEverywhere() ? '' : S.folder,
    text: L.search,
    unreadOnly: L.filter === 'unread',
    flagged: L.filter === 'flagged',
    sort: L.sort,
    ascending: L.ascending,
    offset,
    limit,
  };
}

export async function loadList({ keepSelection = false } = {}) {
  offerScope();
  L.failure = '';
  outboxShown(S.folder === OUTBOX);
  if (!S.acc || !S.folder) {
    L.messages = [];
    L.total = 0;
    L.loading = false;
    renderList();
    return;
  }
  if (S.folder === OUTBOX) {
    L.seq++;
    L.messages = [];
    L.total = 0;
    L.loading = false;
    rowMap = new Map();
    highlighted = new Set();
    if (listEl) {
      listEl.replaceChildren();
      showEmpty(null);
      const reader = mail.readerEl() || null;
      try {
        await showOutbox(S.acc, listEl, reader);
      } catch (err) {
        console.error(err);
      }
    }
    return;
  }
  const seq = ++L.seq;
  const acc = S.acc;
  L.loading = true;
  L.paging = false;
  const scroll = listEl ? listEl.scrollTop : 0;
  if (!keepSelection) {
    L.messages = [];
    L.total = 0;
    renderList();
  }
  const limit = keepSelection ? Math.min(KEEP_MAX, Math.max(PAGE, L.messages.length)) : PAGE;
  let res;
  try {
    res = await api.post(msgPath(acc, 'query'), buildQuery(0, limit));
  } catch (err) {
    if (seq !== L.seq) return;
    L.loading = false;
    // The list says it once; only a failure it cannot name is a toast.
    L.failure = listFailure(err);
    if (L.failure === 'failed') toast(errorText(err), true);
    renderList({ keepScroll: keepSelection ? scroll : null });
    return;
  }
  if (seq !== L.seq) return;
  L.loading = false;
  L.failure = '';
  L.messages = (res && Array.isArray(res.messages)) ? res.messages : [];
  L.total = (res && typeof res.total === 'number') ? res.total : 0;
  const listed = new Set(L.messages.map((m) => m.id));
  const before = L.selection.size;
  L.selection = new Set([...L.selection].filter((id) => listed.has(id)));
  if (L.anchor && !listed.has(L.anchor)) L.anchor = null;
  if (L.lead && !listed.has(L.lead)) L.lead = L.anchor;
  if (S.message && S.messageAcc === acc && !listed.has(S.message.id)) mail.clearPane();
  renderList({ keepScroll: keepSelection ? scroll : null });
  if (L.selection.size !== before) emitUIEvent('mail.selection', selectionInfo());
  renderStatus();
  mail.renderRibbon();
}

export async function loadMore() {
  if (L.loading || L.paging || !S.acc || !S.folder || S.folder === OUTBOX) return;
  if (L.messages.length >= L.total) return;
  const seq = L.seq;
  const acc = S.acc;
  L.paging = true;
  let res;
  try {
    res = await api.post(msgPath(acc, 'query'), buildQuery(L.messages.length, PAGE));
  } catch (err) {
    if (seq === L.seq) {
      L.paging = false;
      toast(errorText(err), true);
    }
    return;
  }
  if (seq !== L.seq) return;
  L.paging = false;
  const known = new Set(L.messages.map((m) => m.id));
  const fresh = ((res && res.messages) || []).filter((m) => !known.has(m.id));
  const start = L.messages.length;
  L.messages.push(...fresh);
  if (res && typeof res.total === 'number') L.total = res.total;
  appendRows(start);
  renderStatus();
}

// ---- rendering -----------------------------------------------------------

function peopleText(m) {
  const f = currentFolder();
  const outgoing = !!f && (f.role === 'sent' || f.role === 'drafts');
  const names = ((outgoing ? m.to : m.from) || []).map((a) => a.name || a.email).filter(Boolean).join('; ');
  let text = names || (outgoing ? t('(Kein Empfänger)') : t('(Unbekannt)'));
  if (m.flags && m.flags.draft) text = t('[Entwurf] ') + text;
  return text;
}

function subjectText(m) {
  let text = m.subject || t('(Kein Betreff)');
  if (searchingEverywhere() && Array.isArray(m.folderIds) && m.folderIds.length) {
    const names = m.folderIds.map((id) => folderName(findFolder(S.acc, id)) || id);
    text += '  · ' + names.join(', ');
  }
  return text;
}

function rowFor(m) {
  const fl = m.flags || {};
  const selected = L.selection.has(m.id);
  const icons = [];
  if (m.importance === 'high') icons.push(h('span', { class: 'mico imp', title: t('Wichtigkeit: hoch') }, icon('important')));
  if (m.importance === 'low') icons.push(h('span', { class: 'mico', title: t('Wichtigkeit: niedrig') }, icon('low')));
  if (m.hasAttachment) icons.push(h('span', { class: 'mico', title: t('Anlage') }, icon('attach')));
  if (fl.answered) icons.push(h('span', { class: 'mico', title: t('Beantwortet') }, icon('reply')));
  if (fl.forwarded) icons.push(h('span', { class: 'mico', title: t('Weitergeleitet') }, icon('forward')));
  // A list option may hold nothing focusable: the flag is a mark that the
  // mouse can click; keys and the menu reach the same command.
  const flagBtn = h('span', {
    class: 'mflag' + (fl.flagged ? ' on' : ''), 'aria-hidden': 'true',
    title: fl.flagged ? t('Kennzeichnung löschen') : t('Kennzeichnung setzen'),
  }, icon('flag'));
  // What the row shows by weight, colour and a mark, said in words first.
  const states = [fl.seen ? '' : t('ungelesen'), fl.flagged ? t('gekennzeichnet') : ''].filter(Boolean);
  return h('div', {
    class: 'mrow' + (fl.seen ? '' : ' unread') + (selected ? ' selected' : ''),
    role: 'option', 'aria-selected': selected ? 'true' : 'false', draggable: 'true', dataset: { id: m.id },
  },
  states.length ? h('span', { class: 'sr-only' }, `${states.join(', ')}, `) : null,
  h('div', { class: 'mline1' }, h('span', { class: 'mpeople' }, peopleText(m)), h('span', { class: 'micons' }, icons), flagBtn),
  h('div', { class: 'mline2' }, h('span', { class: 'msubject' }, subjectText(m)), h('span', { class: 'mdate' }, listDate(m.date))),
  h('div', { class: 'mpreview' }, m.preview || ''));
}

const heading = (text) => h('div', { class: 'mgroup', role: 'presentation' }, text);

// A search the server answers with a refusal, not a lost connection.
const SEARCH_REFUSALS = new Set([ERROR_CODES.internal, ERROR_CODES.invalidArgument, ERROR_CODES.permissionDenied]);

function listFailure(err) {
  const code = err && err.code;
  if (code === ERROR_CODES.offline) return 'offline';
  if (L.search && SEARCH_REFUSALS.has(code)) return 'search';
  return 'failed';
}

function emptyText() {
  if (!S.folder) return t('Kein Ordner ausgewählt.');
  if (L.failure === 'offline') return t('Dieser Ordner ist offline nicht verfügbar.');
  if (L.failure === 'search') return t('Dieser Server kann nicht durchsuchen.');
  if (L.failure === 'failed') return t('Die Nachrichten konnten nicht geladen werden.');
  return L.search ? t('Keine Treffer.') : t('In diesem Ordner gibt es nichts.');
}

function renderMore() {
  if (moreLink) { moreLink.remove(); moreLink = null; }
  if (L.messages.length && L.messages.length < L.total) {
    moreLink = h('button', { class: 'mmore', type: 'button', onClick: () => loadMore() }, t('Weitere laden'));
    listEl.appendChild(moreLink);
  }
}

function showEmpty(content) {
  if (!emptyEl) return;
  if (content === null) mount(emptyEl);
  else mount(emptyEl, content);
  emptyEl.classList.toggle('hidden', content === null);
}

export function renderList({ keepScroll = null } = {}) {
  if (!listEl || S.folder === OUTBOX) return;
  rowMap = new Map();
  highlighted = new Set();
  moreLink = null;
  if (!L.messages.length) {
    listEl.replaceChildren();
    showEmpty(L.loading ? h('span', { class: 'spinner' }) : emptyText());
    return;
  }
  showEmpty(null);
  listEl.replaceChildren();
  appendRows(0);
  if (keepScroll !== null) listEl.scrollTop = keepScroll;
}

// Renders the summaries from index start on at the end of the list, so that
// a new page costs only its own rows.
function appendRows(start) {
  if (!listEl) return;
  if (start === 0) showEmpty(null);
  if (moreLink) { moreLink.remove(); moreLink = null; }
  const frag = document.createDocumentFragment();
  const byDate = L.sort === 'date';
  let group = byDate && start > 0 ? dateGroup(L.messages[start - 1].date) : null;
  for (let i = start; i < L.messages.length; i++) {
    const m = L.messages[i];
    if (byDate) {
      const g = dateGroup(m.date);
      if (g !== group) { frag.appendChild(heading(g)); group = g; }
    }
    const row = rowFor(m);
    rowMap.set(m.id, row);
    if (L.selection.has(m.id)) highlighted.add(m.id);
    frag.appendChild(row);
  }
  listEl.appendChild(frag);
  renderMore();
}

export function refreshRow(id) {
  const old = rowMap.get(id);
  const m = summaryById(id);
  if (!old || !m) return;
  const row = rowFor(m);
  old.replaceWith(row);
  rowMap.set(id, row);
}

function updateHighlights() {
  for (const id of highlighted) {
    if (L.selection.has(id)) continue;
    const row = rowMap.get(id);
    if (row) { row.classList.remove('selected'); row.setAttribute('aria-selected', 'false'); }
  }
  for (const id of L.selection) {
    const row = rowMap.get(id);
    if (row) { row.classList.add('selected'); row.setAttribute('aria-selected', 'true'); }
  }
  highlighted = new Set(L.selection);
}

export function removeRows(ids) {
  for (const id of ids) {
    const row = rowMap.get(id);
    if (!row) continue;
    rowMap.delete(id);
    highlighted.delete(id);
    const prev = row.previousElementSibling;
    row.remove();
    if (prev && prev.classList.contains('mgroup')) {
      const next = prev.nextElementSibling;
      if (!next || !next.classList.contains('mrow')) prev.remove();
    }
  }
  if (!L.messages.length) renderList();
  else renderMore();
}

// ---- selection -------------------------------------------------------------

export function selectionChanged() {
  updateHighlights();
  emitUIEvent('mail.selection', selectionInfo());
  if (L.selection.size === 1) mail.openMessage([...L.selection][0]);
  else mail.clearPane();
  mail.renderRibbon();
}

export function selectOnly(id) {
  L.selection = new Set([id]);
  L.anchor = id;
  L.lead = id;
  selectionChanged();
  scrollIntoView(id);
}

function clickSelect(id, e) {
  const mod = e.ctrlKey || e.metaKey;
  const ids = L.messages.map((m) => m.id);
  if (e.shiftKey && L.anchor && ids.includes(L.anchor) && ids.includes(id)) {
    const a = ids.indexOf(L.anchor), b = ids.indexOf(id);
    const range = ids.slice(Math.min(a, b), Math.max(a, b) + 1);
    L.selection = mod ? new Set([...L.selection, ...range]) : new Set(range);
  } else if (mod) {
    const next = new Set(L.selection);
    if (next.has(id)) next.delete(id); else next.add(id);
    L.selection = next;
    L.anchor = id;
  } else {
    L.selection = new Set([id]);
    L.anchor = id;
  }
  L.lead = id;
  selectionChanged();
}

// The Outbox shows its own list inside the pane: the pane is then a named
// region around it instead of the message list.
function outboxShown(on) {
  if (!listEl) return;
  listEl.setAttribute('role', on ? 'region' : 'listbox');
  listEl.setAttribute('aria-label', on ? t('Postausgang') : t('Nachrichtenliste'));
  if (on) listEl.removeAttribute('aria-multiselectable');
  else listEl.setAttribute('aria-multiselectable', 'true');
}

// Puts the focus on the list, with the row of id in sight.
export function focusList(id) {
  if (!listEl || !listEl.isConnected) return;
  listEl.focus({ preventScroll: true });
  if (id) scrollIntoView(id);
}

function scrollIntoView(id) {
  const row = rowMap.get(id);
  if (row) row.scrollIntoView({ block: 'nearest' });
}

// A list key: moves the lead ('next', 'prev', 'first', 'last', 'pageDown',
// 'pageUp'); with extend the range from the anchor to it is selected.
export function moveSelection(move, extend) {
  const ids = L.messages.map((m) => m.id);
  if (!ids.length) return;
  const lead = L.lead ?? L.anchor;
  const page = move === 'pageDown' || move === 'pageUp' ? pageRows(listEl, rowMap.get(ids[0])) : 1;
  goTo(ids, leadTarget(ids.length, lead ? ids.indexOf(lead) : -1, move, { page }), extend);
}

function goTo(ids, to, extend) {
  const next = selectTo(ids, L.anchor, to, extend);
  L.selection = next.selection;
  L.anchor = next.anchor;
  L.lead = next.lead;
  selectionChanged();
  scrollIntoView(next.lead);
  if (to >= ids.length - 5) loadMore();
}

export function selectAll() {
  const frame = document.activeElement;
  if (frame && frame.tagName === 'IFRAME') return false;
  const body = focusedMessageBody();
  if (body) {
    const range = document.createRange();
    range.selectNodeContents(body);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    return true;
  }
  L.selection = new Set(L.messages.map((m) => m.id));
  selectionChanged();
  return true;
}

// ---- mouse -----------------------------------------------------------------

function wireList(el) {
  const rowAt = (target) => {
    const row = target instanceof Element ? target.closest('.mrow') : null;
    return row && el.contains(row) ? row : null;
  };
  // First, so that the pressed row is known before a press redraws it.
  onDoublePress(el, (target) => {
    const row = rowAt(target);
    return row && !target.closest('.mflag') ? row.dataset.id : null;
  }, openOwnWindow);
  el.addEventListener('mousedown', (e) => {
    const row = rowAt(e.target);
    if (!row) return;
    const id = row.dataset.id;
    if (e.target.closest('.mflag')) { e.stopPropagation(); return; }
    pressedInSelection = null;
    const plain = !e.shiftKey && !e.ctrlKey && !e.metaKey;
    // A plain press inside a multiple selection may start dragging all of
    // it; the row alone is selected only when no drag follows.
    if (e.button === 0 && plain && L.selection.size > 1 && L.selection.has(id)) pressedInSelection = id;
    else if (e.button === 0) clickSelect(id, e);
    else if (e.button === 2 && !L.selection.has(id)) {
      L.selection = new Set([id]);
      L.anchor = id;
      L.lead = id;
      selectionChanged();
    }
  });
  el.addEventListener('click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('.mflag') : null;
    const row = rowAt(e.target);
    if (row && !btn && pressedInSelection === row.dataset.id) {
      pressedInSelection = null;
      clickSelect(row.dataset.id, e);
      return;
    }
  });
  el.addEventListener('dragstart', (e) => {
    const row = rowAt(e.target);
    if (!row) return;
    const id = row.dataset.id;
    pressedInSelection = null;
    if (!L.selection.has(id)) {
      L.selection = new Set([id]);
      L.anchor = id;
      L.lead = id;
      selectionChanged();
    }
    e.dataTransfer.setData(MESSAGE_TYPE, JSON.stringify({ acc: S.acc, ids: selectedIds() }));
    e.dataTransfer.effectAllowed = 'copyMove';
  });
  el.addEventListener('scroll', () => {
    if (el.scrollTop + el.clientHeight >= el.scrollHeight - 200) loadMore();
  }, { passive: true });
}

// ---- opening ---------------------------------------------------------------

export async function openOwnWindow(id) {
  const acc = S.acc;
  const m = summaryById(id);
  if (!acc || !m) return;
  if (m.flags && m.flags.draft) {
    try {
      const msg = await api.get(msgPath(acc, encodeURIComponent(id)));
      await openCompose({ mode: 'draft', acc, message: msg });
    } catch (err) {
      toast(errorText(err), true);
    }
    return;
  }
  await openReaderWindow(acc, id);
}
