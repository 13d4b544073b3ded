// Recipient fields with address chips and suggestions, the name picker, the
// known addresses (contacts and recently used recipients) and the search in
// the organisation's address book. The two caches live for the page and are
// shared by every compose form.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount, parseAddresses, isEmail } from './util.js';
import { dialog } from './ui.js';
import { connectedAccounts, pref, setPref } from './store.js';

export const DIRECTORY_MIN = 3;

const CONTACTS_TTL = 5 * 60 * 1000;
const DIRECTORY_TTL = 60 * 1000;
const DIRECTORY_MAX_ANSWERS = 200;
const RECENT_MAX = 500;
const SUGGEST_DELAY = 200;
const BLUR_CLOSE_DELAY = 150;
const KNOWN_SHOWN = 12;
const SUGGEST_SHOWN = 20;
const PICKER_SHOWN = 300;
const PICKER_DELAY = 250;
const PICKER_LIMIT = 50;

const lower = (s) => String(s || '').toLowerCase();

// ---- known addresses ---------------------------------------------------

let contactCache = null; // a promise of [{name, email}] while filled

function cardName(card) {
  const n = (card && card.name) || {};
  if (typeof n.full === 'string' && n.full.trim()) return n.full.trim();
  const comps = Array.isArray(n.components) ? n.components : [];
  const part = (kind) => {
    const c = comps.find((x) => x && x.kind === kind && x.value);
    return c ? String(c.value) : '';
  };
  return [part('given'), part('surname')].filter(Boolean).join(' ');
}

function contactAddresses() {
  if (!contactCache) {
    contactCache = (async () => {
      const answers = await Promise.all(connectedAccounts('contacts').map((a) =>
        api.get(`${api.acc(a.id)}/contacts`).catch(() => [])));
      const out = [];
      for (const cards of answers) {
        for (const card of Array.isArray(cards) ? cards : []) {
          if (!card || typeof card !== 'object') continue;
          const name = cardName(card);
          const emails = card.emails && typeof card.emails === 'object' ? Object.values(card.emails) : [];
          for (const e of emails) {
            if (e && typeof e.address === 'string' && e.address.trim()) out.push({ name, email: e.address.trim() });
          }
        }
      }
      setTimeout(() => { contactCache = null; }, CONTACTS_TTL);
      return out;
    })();
  }
  return contactCache;
}

function recentAddresses() {
  const list = pref('recentAddresses', []);
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e.email === 'string' && e.email)
    .map((e) => ({ name: typeof e.name === 'string' ? e.name : '', email: e.email }));
}

// Entries of more are appended unless their address is already present.
export function mergeAddresses(first, more) {
  const seen = new Set(first.map((e) => lower(e.email)));
  const out = first.slice();
  for (const e of more) {
    const key = lower(e.email);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

export async function knownAddresses() {
  const contacts = await contactAddresses();
  return mergeAddresses([], [...contacts, ...recentAddresses()]);
}

// Called after every successful send, also when the message was queued.
export function rememberRecipients(list) {
  const recent = recentAddresses();
  const index = new Map();
  recent.forEach((e, i) => index.set(lower(e.email), i));
  for (const r of list || []) {
    const email = String((r && r.email) || '').trim();
    if (!email) continue;
    const key = lower(email);
    const name = (r && r.name) || '';
    if (index.has(key)) {
      const i = index.get(key);
      recent[i] = { name: name || recent[i].name || '', email };
    } else {
      index.set(key, recent.length);
      recent.push({ name, email });
    }
  }
  setPref('recentAddresses', recent.slice(-RECENT_MAX));
}

// ---- directory search --------------------------------------------------

const directoryCache = new Map(); // lower-cased term + "\n" + limit -> {at, entries}

function directoryInfo(e) {
  if (e.kind === 'group') return t('Verteiler');
  if (e.kind === 'contact') return t('Externer Kontakt');
  return [e.jobTitle, e.department].filter(Boolean).join(' · ');
}

export async function directoryAddresses(term, limit = 15) {
  const accounts = connectedAccounts('directory');
  const q = String(term || '').trim();
  if (!accounts.length || Array.from(q).length < DIRECTORY_MIN) return [];
  const key = `${lower(q)}\n${limit}`;
  const hit = directoryCache.get(key);
  if (hit && Date.now() - hit.at < DIRECTORY_TTL) return hit.entries.slice();
  const query = new URLSearchParams({ q, limit: String(limit) });
  const answers = await Promise.all(accounts.map((a) =>
    api.get(`${api.acc(a.id)}/directory?${query}`).catch(() => [])));
  const entries = [];
  for (const list of answers) {
    for (const e of Array.isArray(list) ? list : []) {
      if (!e || !isEmail(e.email)) continue;
      entries.push({
        name: e.name || '', email: e.email, kind: e.kind || '', jobTitle: e.jobTitle || '',
        department: e.department || '', info: directoryInfo(e),
      });
    }
  }
  if (directoryCache.size > DIRECTORY_MAX_ANSWERS) directoryCache.clear();
  directoryCache.set(key, { at: Date.now(), entries });
  return entries.slice();
}

function matching(list, text) {
  const low = lower(text);
  if (!low) return list.slice();
  return list.filter((e) => lower(e.email).includes(low) || lower(e.name).includes(low));
}

// ---- the recipient field -----------------------------------------------

function suggestionLine(e) {
  return [
    h('span', { class: 'rcpt-sname' }, e.name || e.email),
    e.name ? h('span', { class: 'rcpt-saddr' }, ` <${e.email}>`) : null,
    e.info ? h('span', { class: 'rcpt-sinfo' }, e.info) : null,
  ];
}

export function recipientField({ onChange, label = '' } = {}) {
  let list = [];
  let shown = [];      // the suggestions on screen
  let highlight = -1;
  let seq = 0;         // the latest input; older suggestion answers are dropped
  let typingTimer = null;
  let blurTimer = null;

  const input = h('input', {
    class: 'rcpt-input', type: 'text', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false',
    'aria-autocomplete': 'list', 'data-no-submit': true, 'aria-label': label || null,
  });
  const chips = h('span', { class: 'rcpt-chips' });
  const el = h('div', { class: 'rcpt-field' }, chips, input);
  const popup = h('div', { class: 'rcpt-suggest', role: 'listbox' });

  const changed = () => {
    if (onChange) {
      try { onChange(); } catch (err) { console.error(err); }
    }
  };

  function renderChips() {
    mount(chips, list.map((a, i) => h('span', {
      class: 'rcpt-chip' + (isEmail(a.email) ? '' : ' invalid'), title: a.email,
    },
    h('span', { class: 'rcpt-chip-label' }, a.name || a.email),
    h('button', {
      class: 'rcpt-chip-x', type: 'button', tabindex: '-1', 'aria-label': t('Entfernen'),
      onMousedown: (e) => e.preventDefault(),
      onClick: (e) => {
        e.stopPropagation();
        list.splice(i, 1);
        renderChips();
        changed();
        input.focus();
      },
    }, '×'))));
  }

  function add(entries) {
    const clean = (entries || []).filter((a) => a && a.email)
      .map((a) => ({ name: String(a.name || ''), email: String(a.email).trim() }));
    if (!clean.length) return;
    list.push(...clean);
    renderChips();
    changed();
  }

  // The chosen addresses; text still being typed stays in the field, so
  // that a save in the background does not cut an address in two.
  const chosen = () => list.map((a) => ({ name: a.name, email: a.email }));

  const isOpen = () => popup.isConnected;

  // A press anywhere else closes the list, also when the field went away with
  // its form while the list was open.
  const onOutside = (e) => {
    if (!popup.contains(e.target) && !(el.isConnected && el.contains(e.target))) closeList();
  };

  function closeList() {
    popup.remove();
    document.removeEventListener('mousedown', onOutside, true);
    shown = [];
    highlight = -1;
  }

  function placeList() {
    const r = el.getBoundingClientRect();
    popup.style.left = `${Math.round(r.left)}px`;
    popup.style.top = `${Math.round(r.bottom + 1)}px`;
    popup.style.minWidth = `${Math.round(Math.min(Math.max(r.width, 280), 560))}px`;
  }

  function renderList() {
    mount(popup, shown.map((e, i) => h('div', {
      class: 'rcpt-sitem' + (i === highlight ? ' active' : ''), role: 'option',
      'aria-selected': i === highlight ? 'true' : 'false', title: e.email,
      // Taken on press, before the input loses the focus.
      onMousedown: (ev) => { ev.preventDefault(); take(e); },
    }, suggestionLine(e))));
    const active = popup.children[highlight];
    if (active) active.scrollIntoView({ block: 'nearest' });
  }

  function showList(entries) {
    if (!entries.length || !el.isConnected) { closeList(); return; }
    const before = highlight >= 0 && shown[highlight] ? lower(shown[highlight].email) : null;
    shown = entries;
    const keep = before === null ? -1 : shown.findIndex((e) => lower(e.email) === before);
    highlight = keep >= 0 ? keep : 0;
    if (!isOpen()) {
      document.body.appendChild(popup);
      document.addEventListener('mousedown', onOutside, true);
    }
    placeList();
    renderList();
  }

  function take(entry) {
    seq++;
    clearTimeout(typingTimer);
    add([{ name: entry.name || '', email: entry.email }]);
    input.value = '';
    closeList();
    input.focus();
  }

  function commit() {
    seq++;
    clearTimeout(typingTimer);
    const text = input.value;
    closeList();
    if (!text.trim()) return;
    const hadFocus = document.activeElement === input;
    input.value = '';
    add(parseAddresses(text));
    if (hadFocus) input.focus();
  }

  async function suggest(mine) {
    const text = input.value.trim();
    if (text.length < 2) { closeList(); return; }
    const stale = () => mine !== seq || document.activeElement !== input;
    let known;
    try {
      known = await knownAddresses();
    } catch (err) {
      console.error(err);
      known = [];
    }
    if (stale()) return;
    const found = matching(known, text).slice(0, KNOWN_SHOWN);
    showList(found);
    const dir = await directoryAddresses(text);
    if (stale() || !dir.length) return;
    showList(mergeAddresses(found, dir).slice(0, SUGGEST_SHOWN));
  }

  input.addEventListener('input', () => {
    const mine = ++seq;
    clearTimeout(typingTimer);
    typingTimer = setTimeout(() => { suggest(mine); }, SUGGEST_DELAY);
  });

  input.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    const open = isOpen() && shown.length > 0;
    if (open && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      const n = shown.length;
      highlight = ((highlight < 0 ? 0 : highlight + (e.key === 'ArrowDown' ? 1 : -1)) + n) % n;
      renderList();
    } else if (open && (e.key === 'Enter' || e.key === 'Tab') && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      take(shown[highlight >= 0 ? highlight : 0]);
    } else if ((e.key === 'Enter' && !e.ctrlKey && !e.metaKey && !e.altKey) || e.key === ';' || e.key === ',') {
      e.preventDefault();
      commit();
    } else if (e.key === 'Backspace' && input.value === '' && list.length) {
      e.preventDefault();
      list.pop();
      renderChips();
      changed();
    } else if (open && e.key === 'Escape') {
      // Closing the list is all Escape does here: the window stays open.
      e.preventDefault();
      e.stopPropagation();
      seq++;
      closeList();
    }
  });

  input.addEventListener('focus', () => clearTimeout(blurTimer));
  input.addEventListener('blur', () => {
    if (input.value.trim()) commit();
    clearTimeout(blurTimer);
    blurTimer = setTimeout(() => { if (document.activeElement !== input) closeList(); }, BLUR_CLOSE_DELAY);
  });
  input.addEventListener('paste', () => { setTimeout(commit, 0); });

  el.addEventListener('mousedown', (e) => {
    if (e.target === el || e.target === chips) {
      e.preventDefault();
      input.focus();
    }
  });

  return {
    el,
    input,
    // Typed text becomes an address first.
    value() {
      commit();
      return chosen();
    },
    chosen,
    setValue(next) {
      list = (Array.isArray(next) ? next : []).filter((a) => a && a.email)
        .map((a) => ({ name: String(a.name || ''), email: String(a.email).trim() }));
      renderChips();
    },
    focus() { input.focus(); },
    // A new name for the field (a language switch); the chips follow.
    setLabel(next) {
      input.setAttribute('aria-label', next);
      renderChips();
    },
    add,
  };
}

// ---- the name picker ---------------------------------------------------

export function openNamePicker(field) {
  let known = [];
  let seq = 0;
  let timer = null;
  const filter = h('input', {
    class: 'input np-filter', type: 'text', placeholder: t('Suchen…'), autocomplete: 'off', spellcheck: 'false',
    'data-no-submit': true,
  });
  const listEl = h('div', { class: 'np-list', role: 'list' });

  const addToField = (e) => {
    const entry = { name: e.name || '', email: e.email };
    if (field && typeof field.add === 'function') field.add([entry]);
    else if (field) field.setValue([...field.value(), entry]);
  };

  function render(entries) {
    mount(listEl, entries.slice(0, PICKER_SHOWN).map((e) => h('div', { class: 'np-row', role: 'listitem' },
      h('div', { class: 'np-text' },
        h('div', { class: 'np-name' }, e.name || e.email),
        h('div', { class: 'np-addr' }, e.email, e.info ? ` · ${e.info}` : '')),
      h('button', { class: 'btn np-add', type: 'button', onClick: () => addToField(e) }, t('Hinzufügen')))));
  }

  function update() {
    const mine = ++seq;
    const text = filter.value.trim();
    const found = matching(known, text);
    render(found);
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const dir = await directoryAddresses(text, PICKER_LIMIT);
      if (mine !== seq || !dir.length) return;
      render(mergeAddresses(found, dir));
    }, PICKER_DELAY);
  }

  filter.addEventListener('input', update);
  dialog({
    title: t('Namen auswählen'),
    width: 520,
    body: h('div', { class: 'np-body' }, filter, listEl),
    buttons: [{ label: t('OK'), primary: true }],
    onClose: () => { seq++; clearTimeout(timer); },
  });
  knownAddresses().then((list) => {
    known = list;
    update();
  }, (err) => console.error(err));
}
