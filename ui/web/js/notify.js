// New-mail notifications and mail-link hand-over: announces newly arrived
// unread inbox mail (a toast, and a desktop notification when the window is
// not in front), and opens the mail links handed to the program.

import { api } from './api.js';
import { t, plural } from './i18n.js';
import { toast } from './ui.js';
import { state, pref, connectedAccounts, onServerEvent } from './store.js';
import { SERVER_EVENTS } from './events.js';
import { openLink } from './render.js';

const CHECK_DELAY_MS = 800;
const UNREAD_LIMIT = 20;
const enc = encodeURIComponent;

// Mail counts as new only when it arrived after the account was first seen:
// the unread list is a window of 20, and a delete, a read or a late first
// sync moves older unread mail into it. Arrival times may be whole seconds.
// Each message is announced at most once, even when it leaves the window and
// comes back or is marked unread again; the oldest of many remembered ids
// are let go.
const SEEN_LIMIT = 5000;

const seen = new Map();      // account id -> Set of every unread inbox id shown (primed accounts only)
const firstSeen = new Map(); // account id -> time the account was first primed (ms)
const inboxes = new Map();   // account id -> inbox folder id
const timers = new Map();    // account id -> debounce timer
const running = new Map();   // account id -> the check in progress
const again = new Set();     // accounts with a change that came while checking

async function inboxOf(acc) {
  if (inboxes.has(acc)) return inboxes.get(acc);
  const folders = await api.get(`/api/accounts/${enc(acc)}/folders`);
  const inbox = (Array.isArray(folders) ? folders : []).find((f) => f.role === 'inbox');
  if (!inbox) return null;
  inboxes.set(acc, inbox.id);
  return inbox.id;
}

// The newest unread messages of the inbox; null when the account has none.
async function unreadList(acc) {
  const folderId = await inboxOf(acc);
  if (!folderId) return null;
  const res = await api.post(`/api/accounts/${enc(acc)}/messages/query`,
    { folderId, text: '', unreadOnly: true, flagged: false, sort: 'date', ascending: false, offset: 0, limit: UNREAD_LIMIT });
  return res && Array.isArray(res.messages) ? res.messages : [];
}

async function prime(acc) {
  // Taken before asking, so that no arrival falls between the list and this time.
  const asked = Math.floor(Date.now() / 1000) * 1000;
  try {
    const list = await unreadList(acc);
    if (!list) return;
    if (!firstSeen.has(acc)) firstSeen.set(acc, asked);
    remember(acc, list.map((m) => m.id));
  } catch {
    // The account may still be connecting; it is primed at its next change.
  }
}

const subjectOf = (m) => m.subject || t('(Kein Betreff)');

// A message without a readable arrival time counts as new: better one
// announcement too many than new mail kept quiet.
function arrivedSince(m, since) {
  const at = Date.parse(m.date);
  return Number.isNaN(at) || at >= since;
}

function remember(acc, ids) {
  let set = seen.get(acc);
  if (!set) {
    set = new Set();
    seen.set(acc, set);
  }
  for (const id of ids) set.add(id);
  for (const id of set) {
    if (set.size <= SEEN_LIMIT) break;
    set.delete(id);
  }
}

function senderOf(m) {
  const first = Array.isArray(m.from) ? m.from[0] : m.from;
  return (first && (first.name || first.email)) || '';
}

function announce(fresh) {
  let title;
  let body;
  if (fresh.length === 1) {
    title = t('Neue E-Mail von {from}', { from: senderOf(fresh[0]) || t('Unbekannt') });
    body = subjectOf(fresh[0]);
  } else {
    title = plural(fresh.length, '{n} neue E-Mail', '{n} neue E-Mails');
    body = fresh.slice(0, 3).map(subjectOf).join(' · ');
  }
  toast(`${title}: ${body}`);
  if (!document.hasFocus() || pref('notifyWhenFocused', false) === true) {
    api.post('/api/notify', { title, body }).catch(() => {});
  }
}

async function check(acc) {
  if (!seen.has(acc)) {
    await prime(acc);
    return;
  }
  let list;
  try {
    list = await unreadList(acc);
  } catch {
    return;
  }
  if (!list) return;
  const before = seen.get(acc);
  const fresh = list.filter((m) => !before.has(m.id) && arrivedSince(m, firstSeen.get(acc)));
  remember(acc, list.map((m) => m.id));
  if (fresh.length === 0 || pref('notifications', true) === false) return;
  announce(fresh);
}

// One check per account at a time: a slow older check must not put back a
// stale set after a newer one, which would announce the same mail twice.
function runCheck(acc) {
  if (running.has(acc)) {
    again.add(acc);
    return;
  }
  const done = check(acc).catch((err) => console.warn('new-mail check', err)).finally(() => {
    running.delete(acc);
    if (again.delete(acc)) runCheck(acc);
  });
  running.set(acc, done);
}

function scheduleCheck(acc) {
  clearTimeout(timers.get(acc));
  timers.set(acc, setTimeout(() => {
    timers.delete(acc);
    runCheck(acc);
  }, CHECK_DELAY_MS));
}

export async function processPending() {
  try {
    const links = await api.get('/api/pending');
    for (const link of Array.isArray(links) ? links : []) await openLink(link);
  } catch (err) {
    console.warn('pending arguments', err);
  }
}

function onEvent(ev) {
  if (!ev) return;
  const acc = ev.account;
  switch (ev.type) {
    case SERVER_EVENTS.mailChanged:
      if (acc) scheduleCheck(acc);
      break;
    case SERVER_EVENTS.accountStatus:
      if (acc && !seen.has(acc)) prime(acc);
      break;
    case SERVER_EVENTS.uiActivate:
      processPending();
      break;
    case SERVER_EVENTS.uiOpenLink: {
      const url = ev.data && ev.data.url;
      if (typeof url !== 'string') break;
      openLink(url, acc && state.accounts.some((a) => a.id === acc) ? acc : undefined);
      break;
    }
    default:
  }
}

export function startNotifications() {
  for (const a of connectedAccounts('mail')) prime(a.id);
  onServerEvent(onEvent);
}
