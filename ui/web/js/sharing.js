// The sharing dialog of calendars and address books: the people a collection
// is shared with, an access level for each, found in the server's directory
// of principals or, for Microsoft 365, in the organisation's address book.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount } from './util.js';
import { dialog, toast, errorText } from './ui.js';
import { icon } from './icons.js';
import { account } from './store.js';
import {
  calendarKind, exchangeCalendarKind, addressBookKind, forCollection, choiceFor, sharesFrom, shareWithOf,
  principalLabel, addressCandidates, offered, isDirectoryRefusal,
} from './shares.js';
import { trait } from './accounttypes.js';

const SEARCH_DELAY = 250;
const MIN_SEARCH = 2;
const DIRECTORY_LIMIT = 20;

const caps = (accId) => (account(accId) || {}).capabilities || {};

export const sharedCount = (collection) =>
  Object.keys((collection && collection.shareWith && typeof collection.shareWith === 'object') ? collection.shareWith : {}).length;

export const sharesByAddress = (accId) => trait(account(accId), 'sharesByAddress');

export function canShare(accId, collection) {
  const r = (collection && collection.myRights) || {};
  return !!(r.mayShare || r.mayAdmin) && (!!caps(accId).principals || sharesByAddress(accId));
}

// save(shareWith) stores the new sharing; done runs after it succeeded.
// Resolves when the dialog closes: true when it saved.
export async function openShareDialog(accId, collection, kind, save, done) {
  const base = api.acc(accId);
  const byAddress = sharesByAddress(accId);
  const shares = sharesFrom(kind, collection.shareWith);
  const known = new Map();
  let seq = 0;
  let timer = null;
  let results = null; // null: nothing searched; else {list} or {message}

  if (byAddress) {
    const names = collection.shareNames || {};
    for (const id of shares.keys()) known.set(id, { id, email: id, name: names[id] || '' });
  } else if (shares.size) {
    const ids = [...shares.keys()].map(encodeURIComponent).join(',');
    try {
      for (const p of await api.get(`${base}/principals?ids=${ids}`) || []) if (p && p.id) known.set(p.id, p);
    } catch (err) {
      toast(errorText(err), true);
    }
  }

  const list = h('div', { class: 'share-list' });
  const found = h('div', { class: 'share-results' });
  const search = h('input', {
    class: 'input share-search', type: 'search', placeholder: t('Name oder E-Mail-Adresse suchen'),
    autocomplete: 'off', spellcheck: 'false', 'data-no-submit': true, 'aria-label': t('Person hinzufügen'),
  });

  function drawList() {
    if (!shares.size) { mount(list, h('div', { class: 'share-empty muted' }, kind.empty)); return; }
    mount(list, [...shares].map(([id, level]) => {
      const choice = h('select', {
        class: 'input share-level', 'aria-label': principalLabel(known.get(id)) || id,
        onChange: (e) => shares.set(id, e.target.value),
      }, choiceFor(kind, level).map((l) => h('option', { value: l.id }, l.label)));
      choice.value = level;
      return h('div', { class: 'share-row', dataset: { id } },
        icon('user'),
        h('span', { class: 'share-who' }, principalLabel(known.get(id)) || id),
        choice,
        h('button', {
          class: 'share-remove', type: 'button', title: t('Freigabe entfernen'), 'aria-label': t('Freigabe entfernen'),
          onClick: () => { shares.delete(id); drawList(); drawResults(); },
        }, icon('close')));
    }));
  }

  const shownResults = () => (results && results.list ? offered(results.list, shares) : []);

  function choose(p) {
    known.set(p.id, p);
    shares.set(p.id, kind.defaultLevel);
    seq++;
    clearTimeout(timer);
    search.value = '';
    results = null;
    drawResults();
    drawList();
  }

  function drawResults() {
    if (!results) { mount(found); return; }
    if (results.message) { mount(found, h('div', { class: 'share-error error-text' }, results.message)); return; }
    const shown = shownResults();
    if (!shown.length) { mount(found, h('div', { class: 'muted' }, t('Keine passende Person gefunden.'))); return; }
    mount(found, shown.map((p) => h('button', { class: 'share-hit', type: 'button', onClick: () => choose(p) },
      icon('user'), h('span', null, principalLabel(p)))));
  }

  async function candidates(text) {
    if (!byAddress) return api.get(`${base}/principals?${new URLSearchParams({ q: text })}`);
    let entries = [];
    if (caps(accId).directory) {
      try {
        entries = await api.get(`${base}/directory?${new URLSearchParams({ q: text, limit: String(DIRECTORY_LIMIT) })}`);
      } catch (err) {
        console.warn('directory search failed', err);
      }
    }
    return addressCandidates(entries, text, (account(accId) || {}).email);
  }

  async function runSearch(mine) {
    const text = search.value.trim();
    if (text.length < MIN_SEARCH) { results = null; drawResults(); return; }
    let next;
    try {
      const list = await candidates(text);
      next = { list: Array.isArray(list) ? list : [] };
    } catch (err) {
      next = {
        message: isDirectoryRefusal(err.message)
          ? t('Der Server erlaubt keine Suche im Verzeichnis. Bitten Sie Ihren Administrator, Verzeichnisabfragen freizugeben.')
          : err.message,
      };
    }
    if (mine !== seq) return;
    results = next;
    drawResults();
  }

  search.addEventListener('input', () => {
    const mine = ++seq;
    clearTimeout(timer);
    timer = setTimeout(() => runSearch(mine), SEARCH_DELAY);
  });
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    const first = shownResults()[0];
    if (first) choose(first);
  });

  drawList();
  return new Promise((resolve) => {
    let saved = false;
    const dlg = dialog({
      title: kind.title(collection.name || ''),
      width: 560,
      body: h('div', { class: 'share-body' },
        h('p', { class: 'share-intro' }, kind.intro),
        list,
        h('h2', { class: 'share-add' }, t('Person hinzufügen')),
        search,
        found),
      buttons: [
        {
          label: t('Speichern'), primary: true,
          onClick: async () => {
            await save(shareWithOf(kind, collection, shares));
            saved = true;
            toast(t('Freigabe gespeichert.'));
            if (done) done();
          },
        },
        { label: t('Abbrechen') },
      ],
      onClose: () => { seq++; clearTimeout(timer); resolve(saved); },
    });
    dlg.el.classList.add('share-dialog');
    search.focus();
  });
}

// The dialog for one calendar or address book of an account, found by id in
// the account's list; saving stores the sharing on the server. Resolves true
// when it saved, false when it was closed without.
export async function openSharingDialog({ acc, kind: what, id, name, collection, done }) {
  const base = api.acc(acc);
  const isBook = what === 'addressbook';
  let c = collection;
  if (!c) {
    try {
      const all = await api.get(`${base}/${isBook ? 'addressbooks' : 'calendars'}`);
      c = (Array.isArray(all) ? all : []).find((x) => x && x.id === id);
    } catch (err) {
      toast(errorText(err), true);
      return false;
    }
  }
  if (!c) {
    toast(t('Kalender oder Adressbuch nicht gefunden.'), true);
    return false;
  }
  const shown = name ? { ...c, name } : c;
  const path = `${base}/${isBook ? 'addressbooks' : 'calendars'}/${encodeURIComponent(c.id)}`;
  const kind = isBook ? addressBookKind()
    : forCollection(sharesByAddress(acc) ? exchangeCalendarKind() : calendarKind(), c);
  const save = (shareWith) => (isBook ? api.put(`${path}/sharing`, { shareWith }) : api.patch(path, { shareWith }));
  return openShareDialog(acc, shown, kind, save, done);
}
