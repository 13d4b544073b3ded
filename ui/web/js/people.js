// The people view: one account's contacts with search, letter headings and
// matches from the organisation's address book, the card pane, the editor,
// address books in the navigation pane, the ribbon, shortcuts and live
// reloads on server events.

import { api } from './api.js';
import { t, plural, localeTag } from './i18n.js';
import { h, mount } from './util.js';
import { contextMenu, confirmDialog, toast, attempt, errorText } from './ui.js';
import { defineShortcuts, shortcutHint } from './shortcuts.js';
import { state as appState, setPref, onServerEvent, connectedAccounts } from './store.js';
import { renderRibbon, renderStatus } from './shell.js';
import { SERVER_EVENTS } from './events.js';
import { openCompose } from './compose.js';
import { directoryAddresses, DIRECTORY_MIN } from './recipients.js';
import { icon } from './icons.js';
import { peopleState as P } from './peoplestate.js';
import { cardName, firstEmail, jobTitle, orgName, kindLabel, isDirectoryCard, directoryCard } from './cards.js';
import { buildIndex, filterIndex, letterRows, withoutOwn } from './peoplesearch.js';
import { windowedList } from './vlist.js';
import { renderBooksNav, contactAccounts, newAddressBook } from './addressbooks.js';
import { renderCardPane, avatar } from './contactcard.js';
import { openContactEditor } from './contacteditor.js';

const DIRECTORY_DELAY = 250;
const DIRECTORY_LIMIT = 50;
const ROW_HEIGHTS = { letter: 24, card: 48, dir: 48, dirhead: 28, dirloading: 28 };

let mounted = false;
let navEl = null, cardEl = null, searchEl = null, listHost = null;
let list = null;
let shown = []; // the own entries that match the search
let unsubscribe = null;
let dirTimer = null;
let cardSeq = 0, bookSeq = 0;
// A saved card to select: a server event's load may overtake the load that
// follows the save, so whichever load first holds the card selects it.
let selectAfterLoad = null;

const visibleCards = () => [...shown.map((e) => e.card), ...P.directory];
const ownSelected = () => !!P.selected && !isDirectoryCard(P.selected);
const selectedEmail = () => (P.selected ? firstEmail(P.selected) : '');

// ---- loading -------------------------------------------------------------

async function loadBooks() {
  const seq = ++bookSeq;
  const acc = P.acc;
  let books = [];
  if (acc) {
    try {
      const got = await api.get(`${api.acc(acc)}/addressbooks`);
      books = Array.isArray(got) ? got.filter((b) => b && typeof b === 'object') : [];
    } catch (err) {
      toast(errorText(err), true);
    }
  }
  if (seq !== bookSeq || acc !== P.acc) return;
  P.books = books;
  if (P.book && !books.some((b) => b.id === P.book)) P.book = '';
  renderNav();
}

async function loadCards() {
  const seq = ++cardSeq;
  const acc = P.acc;
  let cards = [];
  if (acc) {
    const q = P.book ? `?addressbook=${encodeURIComponent(P.book)}` : '';
    try {
      const got = await api.get(`${api.acc(acc)}/contacts${q}`);
      cards = Array.isArray(got) ? got : [];
    } catch (err) {
      toast(errorText(err), true);
    }
  }
  if (seq !== cardSeq || acc !== P.acc) return;
  P.listCut = cards.some((c) => c && c.answerCut === true);
  const collator = new Intl.Collator(localeTag());
  P.index = buildIndex(cards, collator.compare);
  const saved = selectAfterLoad && P.index.find((e) => e.card.id === selectAfterLoad);
  if (saved) {
    selectAfterLoad = null;
    P.selected = saved.card;
  } else if (ownSelected()) {
    const again = P.index.find((e) => e.card.id === P.selected.id);
    P.selected = again ? again.card : null;
  }
  refilter();
  renderAll();
  if (saved) revealSelected();
}

const reload = () => Promise.all([loadBooks(), loadCards()]);

function chooseAccount(id) {
  P.acc = id;
  P.book = '';
  P.books = [];
  if (ownSelected()) P.selected = null;
  renderNav();
  reload();
}

function chooseBook(id) {
  P.book = id;
  renderNav();
  loadCards();
}

const navActions = { chooseAccount, chooseBook, reloadBooks: loadBooks, reloadCards: loadCards };

// ---- directory ---------------------------------------------------------------

function scheduleDirectory() {
  clearTimeout(dirTimer);
  dirTimer = setTimeout(searchDirectory, DIRECTORY_DELAY);
}

async function searchDirectory() {
  const seq = ++P.dirSeq;
  const text = P.search.trim();
  if (Array.from(text).length < DIRECTORY_MIN || !connectedAccounts('directory').length) {
    const had = P.directory.length || P.dirLoading;
    P.directory = [];
    P.dirLoading = false;
    if (had && mounted) {
      if (isDirectoryCard(P.selected)) P.selected = null;
      renderAll();
    }
    return;
  }
  P.dirLoading = true;
  renderList();
  let entries = [];
  try {
    entries = await directoryAddresses(text, DIRECTORY_LIMIT);
  } catch {
    entries = [];
  }
  if (seq !== P.dirSeq) return;
  P.dirLoading = false;
  P.directory = withoutOwn(entries, P.index).map(directoryCard);
  if (isDirectoryCard(P.selected) && !P.directory.some((c) => c.id === P.selected.id)) P.selected = null;
  if (mounted) renderAll();
}

// ---- list --------------------------------------------------------------------

function refilter() {
  shown = filterIndex(P.index, P.search);
}

function listRows() {
  const rows = letterRows(shown);
  if (P.directory.length || P.dirLoading) {
    rows.push({ type: 'dirhead' });
    if (P.dirLoading && !P.directory.length) rows.push({ type: 'dirloading' });
    for (const card of P.directory) rows.push({ type: 'dir', card });
  }
  return rows;
}

function select(card) {
  P.selected = card;
  if (list) list.redraw();
  renderCard();
  if (mounted) renderRibbon();
}

function rowMenu(card, e) {
  e.preventDefault();
  select(card);
  const email = firstEmail(card);
  if (isDirectoryCard(card)) {
    contextMenu(e.clientX, e.clientY, [
      { label: t('E-Mail senden'), icon: 'mail', onClick: () => mailTo(card, email) },
      { label: t('Zu Kontakten hinzufügen'), icon: 'plus', disabled: !P.acc, onClick: () => edit('add', card) },
    ], { label: t('Kontakt') });
  } else {
    contextMenu(e.clientX, e.clientY, [
      { label: t('E-Mail senden'), icon: 'mail', disabled: !email, onClick: () => mailTo(card, email) },
      { label: t('Bearbeiten'), icon: 'drafts', onClick: () => edit('edit', card) },
      { label: t('Löschen'), icon: 'delete', onClick: () => remove(card) },
    ], { label: t('Kontakt') });
  }
}

function cardRow(card, name, second, badge) {
  const selected = !!P.selected && P.selected.id === card.id;
  return h('div', {
    class: 'prow' + (selected ? ' selected' : ''), role: 'option', 'aria-selected': selected ? 'true' : 'false',
    dataset: { id: card.id },
    onClick: () => select(card),
    onDblclick: () => (isDirectoryCard(card) ? mailTo(card, firstEmail(card)) : edit('edit', card)),
    onContextmenu: (e) => rowMenu(card, e),
  }, avatar(card),
  h('div', { class: 'prow-text' },
    h('div', { class: 'prow-name' }, name, badge ? h('span', { class: 'pbadge' }, badge) : null),
    h('div', { class: 'prow-sub muted' }, second)));
}

function renderRow(row) {
  switch (row.type) {
    case 'letter': return h('div', { class: 'pletter', role: 'presentation' }, row.letter);
    case 'dirhead': return h('div', { class: 'pletter pdirhead', role: 'presentation' }, t('Adressbuch der Organisation'));
    case 'dirloading': return h('div', { class: 'pdirloading muted', role: 'presentation' }, t('Suche läuft…'));
    case 'dir': {
      const c = row.card;
      const second = [jobTitle(c), c.department].filter(Boolean).join(', ') || firstEmail(c);
      return cardRow(c, cardName(c), second, c.directory.kind !== 'person' ? kindLabel(c.directory.kind) : '');
    }
    default: {
      const { card, name } = row.entry;
      const second = [jobTitle(card), orgName(card)].filter(Boolean).join(', ') || firstEmail(card);
      return cardRow(card, name, second, '');
    }
  }
}

function renderList() {
  if (!mounted || !listHost || !list) return;
  const rows = listRows();
  let message = null;
  if (!P.acc && !rows.length) message = t('Kein Adressbuch verfügbar.');
  else if (!rows.length) message = P.search ? t('Keine Treffer.') : t('Keine Kontakte.');
  list.el.classList.toggle('hidden', !!message);
  const notice = listHost.querySelector('.pnotice');
  notice.classList.toggle('hidden', !P.listCut);
  const msgEl = listHost.querySelector('.plist-empty');
  msgEl.textContent = message || '';
  msgEl.classList.toggle('hidden', !message);
  list.set(rows);
}

function revealSelected() {
  if (!list || !P.selected) return;
  const rows = listRows();
  const i = rows.findIndex((r) => (r.type === 'card' ? r.entry.card : r.card) === P.selected);
  list.reveal(i);
}

function move(step) {
  const cards = visibleCards();
  if (!cards.length) return;
  const i = P.selected ? cards.findIndex((c) => c.id === P.selected.id) : -1;
  let next;
  if (i < 0) next = step > 0 ? 0 : cards.length - 1;
  else next = Math.max(0, Math.min(cards.length - 1, i + step));
  select(cards[next]);
  revealSelected();
}

function moveTo(end) {
  const cards = visibleCards();
  if (!cards.length) return;
  select(cards[end ? cards.length - 1 : 0]);
  revealSelected();
}

// Down from the search field goes into the list, as it does in the
// message list's search.
function onSearchKey(e) {
  if (e.key !== 'ArrowDown' || e.isComposing || !list) return;
  e.preventDefault();
  list.el.focus();
  if (!P.selected || !visibleCards().some((c) => c.id === P.selected.id)) move(1);
}

// ---- panes -------------------------------------------------------------------

function renderNav() {
  if (mounted) renderBooksNav(navEl, navActions);
}

const cardActions = {
  mail: (card, address) => mailTo(card, address),
  edit: (card) => edit('edit', card),
  add: (card) => edit('add', card),
  canAdd: () => !!P.acc,
};

function renderCard() {
  if (mounted) renderCardPane(cardEl, P.selected, cardActions);
}

function renderAll() {
  if (!mounted) return;
  renderList();
  renderCard();
  renderRibbon();
  renderStatus();
}

function onSearch() {
  P.search = searchEl.value.trim();
  refilter();
  renderList();
  renderStatus();
  scheduleDirectory();
}

function buildContent(content) {
  searchEl = h('input', {
    class: 'input psearch', type: 'search', placeholder: t('Kontakte durchsuchen'), 'aria-label': t('Kontakte durchsuchen'),
    value: P.search, onInput: onSearch, onKeydown: onSearchKey,
  });
  list = windowedList({
    className: 'plist', attrs: { role: 'listbox', tabindex: '0', 'aria-label': t('Kontakte') },
    heightOf: (row) => ROW_HEIGHTS[row.type] || 48, render: renderRow,
  });
  listHost = h('div', { class: 'plistpane' },
    h('div', { class: 'psearchbar' }, icon('search'), searchEl),
    h('div', { class: 'pnotice hidden', role: 'status' }, icon('info'), h('span', {}, t('Nicht alle Kontakte konnten angezeigt werden.'))),
    h('div', { class: 'plist-empty muted hidden' }),
    list.el);
  cardEl = h('div', { class: 'pcardpane' });
  mount(content, h('div', { class: 'peopleview' }, listHost, cardEl));
}

// ---- actions -----------------------------------------------------------------

function mailTo(card, address) {
  if (!address) return;
  openCompose({ to: [{ name: cardName(card), email: address }] });
}

async function edit(mode, card) {
  const id = await openContactEditor({ acc: P.acc, mode, card, books: P.books, chosenBook: P.book });
  if (id === null) return;
  selectAfterLoad = id;
  await loadCards();
  focusList();
}

// After a change the list, where the changed contact is selected, has the focus.
function focusList() {
  if (mounted && list && !list.el.classList.contains('hidden')) list.el.focus({ preventScroll: true });
}

async function remove(card) {
  if (!card || isDirectoryCard(card) || !P.acc) return;
  const ok = await confirmDialog(t('Kontakt „{name}“ löschen?', { name: cardName(card) }), t('Löschen'), true);
  if (!ok) return;
  if (await attempt(() => api.del(`${api.acc(P.acc)}/contacts/${encodeURIComponent(card.id)}`))) {
    P.selected = null;
    await loadCards();
    focusList();
  }
}

// ---- shortcuts, events, ribbon ---------------------------------------------

defineShortcuts('people', () => t('Personen'), [
  { id: 'people.next', keys: ['ArrowDown'], label: () => t('Nächster Kontakt'), run: () => move(1) },
  { id: 'people.prev', keys: ['ArrowUp'], label: () => t('Vorheriger Kontakt'), run: () => move(-1) },
  { id: 'people.first', keys: ['Home'], label: () => t('Erster Kontakt'), run: () => moveTo(false) },
  { id: 'people.last', keys: ['End'], label: () => t('Letzter Kontakt'), run: () => moveTo(true) },
  { id: 'people.new', keys: ['Mod+N'], label: () => t('Neuer Kontakt'), when: () => !!P.acc, run: () => { edit('new', null); } },
  { id: 'people.open', keys: ['Enter', 'Mod+O'], label: () => t('Kontakt bearbeiten'), when: ownSelected, run: () => { edit('edit', P.selected); } },
  {
    id: 'people.mail', keys: ['Mod+Shift+M'], label: () => t('E-Mail an den ausgewählten Kontakt'), when: () => !!selectedEmail(),
    run: () => mailTo(P.selected, selectedEmail()),
  },
  {
    id: 'people.delete', keys: ['Delete', 'Mod+D'], macKeys: ['Mod+Backspace', 'Delete', 'Mod+D'], label: () => t('Kontakt löschen'),
    when: ownSelected, run: () => { remove(P.selected); },
  },
], { list: '.plist' });

function pickAccount() {
  const accs = contactAccounts();
  if (!accs.some((a) => a.id === P.acc)) {
    P.acc = accs.length ? accs[0].id : null;
    P.book = '';
    P.books = [];
    P.index = [];
    P.listCut = false;
    if (ownSelected()) P.selected = null;
    return true;
  }
  return false;
}

function onEvent(ev) {
  if (!ev || !mounted) return;
  if (ev.type === SERVER_EVENTS.contactsChanged && ev.account === P.acc) {
    loadCards();
  } else if (ev.type === SERVER_EVENTS.accountStatus || ev.type === SERVER_EVENTS.accountsChanged) {
    if (pickAccount()) {
      refilter();
      renderAll();
      reload();
    } else {
      renderNav();
    }
    renderRibbon();
  }
}

function ribbon() {
  return [{
    id: 'start', label: t('Start'), groups: [
      {
        label: t('Neu'), items: [
          { label: t('Neuer Kontakt'), icon: 'user', large: true, key: shortcutHint('people.new'), enabled: () => !!P.acc, onClick: () => edit('new', null) },
          { label: t('Neues Adressbuch'), icon: 'folderNew', enabled: () => !!P.acc, onClick: () => newAddressBook(loadBooks) },
        ],
      },
      {
        label: t('Aktionen'), items: [
          { label: t('Bearbeiten'), icon: 'drafts', large: true, enabled: ownSelected, onClick: () => edit('edit', P.selected) },
          { label: t('Löschen'), icon: 'delete', large: true, enabled: ownSelected, onClick: () => remove(P.selected) },
          { label: t('E-Mail senden'), icon: 'mail', large: true, enabled: () => !!selectedEmail(), onClick: () => mailTo(P.selected, selectedEmail()) },
          {
            label: t('Zu Kontakten hinzufügen'), icon: 'plus', large: true, enabled: () => !!P.acc && isDirectoryCard(P.selected),
            onClick: () => edit('add', P.selected),
          },
        ],
      },
    ],
  }];
}

function status() {
  if (!P.acc && !P.directory.length) return '';
  const own = plural(shown.length, '{n} Kontakt', '{n} Kontakte');
  return P.directory.length ? `${own} · ${t('{n} im Adressbuch der Organisation', { n: P.directory.length })}` : own;
}

export const peopleModule = {
  id: 'people',
  icon: 'people',
  label: () => t('Personen'),
  mount(nav, content, options = {}) {
    mounted = true;
    navEl = nav;
    setPref('module', 'people');
    if (unsubscribe) unsubscribe();
    unsubscribe = onServerEvent(onEvent);
    pickAccount();
    if (typeof options.search === 'string') P.search = options.search.trim();
    P.directory = [];
    P.dirLoading = false;
    if (isDirectoryCard(P.selected)) P.selected = null;
    buildContent(content);
    refilter();
    renderNav();
    renderAll();
    searchDirectory();
    const loading = reload();
    if (options.newContact) loading.then(() => { if (mounted && appState.module === peopleModule) edit('new', null); });
  },
  unmount() {
    mounted = false;
    clearTimeout(dirTimer);
    P.dirSeq++;
    if (unsubscribe) { unsubscribe(); unsubscribe = null; }
    list = null;
    listHost = null;
  },
  ribbon,
  status,
  focusSearch() {
    if (!searchEl) return;
    searchEl.focus();
    searchEl.select();
  },
  refresh: () => reload(),
};
