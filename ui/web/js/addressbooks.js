// The people view's navigation pane: the contact accounts with their address
// books, and the commands on a book (share, rename, delete).

import { api } from './api.js';
import { t, plural } from './i18n.js';
import { h, mount } from './util.js';
import { icon } from './icons.js';
import { contextMenu, confirmDialog, promptDialog, attempt } from './ui.js';
import { connectedAccounts } from './store.js';
import { peopleState as P } from './peoplestate.js';
import { trait } from './accounttypes.js';

export const contactAccounts = () => connectedAccounts('contacts');

const accountLabel = (a) => (a && (a.name || a.email)) || '';
const shareCount = (b) => (b && b.shareWith && typeof b.shareWith === 'object' ? Object.keys(b.shareWith).length : 0);
const rights = (b) => (b && b.myRights && typeof b.myRights === 'object' ? b.myRights : {});

// The sharing dialog is its own module, which a build may lack; without it
// the command is left out.
const SHARING_MODULE = './sharing.js';
let sharing = null;
async function sharingDialog() {
  if (!sharing) sharing = import(SHARING_MODULE).catch(() => ({}));
  const mod = await sharing;
  return typeof mod.openSharingDialog === 'function' ? mod.openSharingDialog : null;
}

// Sharing needs the right to share and a way to name people: principals, or
// plain addresses on Microsoft 365.
function canShare(book) {
  const r = rights(book);
  const a = connectedAccounts().find((x) => x.id === P.acc);
  return !!(r.mayShare || r.mayAdmin) && !!a && (trait(a, 'sharesByAddress') || !!(a.capabilities && a.capabilities.principals));
}

async function openBookMenu(book, x, y, actions) {
  const share = await sharingDialog();
  const r = rights(book);
  contextMenu(x, y, [
    share && canShare(book) ? {
      label: t('Freigeben…'), icon: 'people',
      onClick: async () => {
        await share({ acc: P.acc, kind: 'addressbook', id: book.id, name: book.name || '' });
        actions.reloadBooks();
      },
    } : null,
    {
      label: t('Umbenennen…'), disabled: !r.mayWrite,
      onClick: async () => {
        const name = await promptDialog(t('Adressbuch umbenennen'), t('Name:'), book.name || '');
        if (!name) return;
        if (await attempt(() => api.patch(`${api.acc(P.acc)}/addressbooks/${encodeURIComponent(book.id)}`, { name }))) actions.reloadBooks();
      },
    },
    {
      label: t('Adressbuch löschen'), icon: 'delete', disabled: !r.mayDelete || !!book.isDefault,
      onClick: async () => {
        const ok = await confirmDialog(t('Adressbuch „{name}“ mit allen Kontakten löschen?', { name: book.name || '' }), t('Löschen'), true);
        if (!ok) return;
        if (await attempt(() => api.del(`${api.acc(P.acc)}/addressbooks/${encodeURIComponent(book.id)}`))) {
          if (P.book === book.id) P.book = '';
          actions.reloadBooks();
          actions.reloadCards();
        }
      },
    },
  ]);
}

export async function newAddressBook(reloadBooks) {
  if (!P.acc) return;
  const name = await promptDialog(t('Neues Adressbuch'), t('Name:'));
  if (!name) return;
  if (await attempt(() => api.post(`${api.acc(P.acc)}/addressbooks`, { name }))) reloadBooks();
}

// actions: chooseAccount(id), chooseBook(id), reloadBooks(), reloadCards().
export function renderBooksNav(navEl, actions) {
  if (!navEl) return;
  const accs = contactAccounts();
  if (!accs.length) {
    mount(navEl, h('div', { class: 'pnav-empty muted' }, t('Kein Konto mit Adressbuch (JMAP oder CardDAV) verbunden.')));
    return;
  }
  const out = [];
  for (const a of accs) {
    out.push(h('div', { class: 'tacc', role: 'treeitem', 'aria-level': '1', 'aria-expanded': 'true' },
      h('span', { class: 'tname' }, a.shared ? t('Freigegeben: {name}', { name: accountLabel(a) }) : accountLabel(a))));
    const allActive = P.acc === a.id && !P.book;
    out.push(h('div', {
      class: 'tfolder' + (allActive ? ' active' : ''), role: 'treeitem', 'aria-level': '2', tabindex: '0', 'aria-selected': allActive ? 'true' : 'false',
      dataset: { acc: a.id, book: '' },
      onClick: () => actions.chooseAccount(a.id),
      onKeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); actions.chooseAccount(a.id); } },
    }, h('span', { class: 'tarrow' }), icon('people'), h('span', { class: 'tname' }, t('Alle Kontakte'))));
    if (P.acc !== a.id) continue;
    for (const b of P.books) {
      const active = P.book === b.id;
      const n = shareCount(b);
      out.push(h('div', {
        class: 'tfolder pbook' + (active ? ' active' : ''), role: 'treeitem', 'aria-level': '3', tabindex: '0', 'aria-selected': active ? 'true' : 'false',
        dataset: { acc: a.id, book: b.id }, style: { paddingLeft: '22px' },
        onClick: () => actions.chooseBook(b.id),
        onKeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); actions.chooseBook(b.id); } },
        onContextmenu: (e) => { e.preventDefault(); openBookMenu(b, e.clientX, e.clientY, actions); },
      }, h('span', { class: 'tarrow' }), icon('folder'), h('span', { class: 'tname' }, b.name || b.id),
      n ? h('span', { class: 'pshared', title: plural(n, 'Freigegeben für {n} Person', 'Freigegeben für {n} Personen') }, icon('people')) : null));
    }
  }
  mount(navEl, h('div', { class: 'mailtree', role: 'tree', 'aria-label': t('Adressbücher') }, out));
}
