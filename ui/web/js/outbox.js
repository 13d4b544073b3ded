// The outbox of one account as a virtual folder: messages written while the
// server could not be reached, waiting to be sent. The user can read one,
// send it now (or retry a failed one), edit it in a compose window or delete it.

import { api, ERROR_CODES } from './api.js';
import { t, plural } from './i18n.js';
import { h, mount, fullDate, addrList, fileLabel } from './util.js';
import { guarded, toast, confirmDialog, errorText } from './ui.js';
import { icon } from './icons.js';
import { account } from './store.js';
import { openCompose } from './compose.js';
import { renderTextBody } from './render.js';

// No server folder id can be equal to it.
export const OUTBOX = '\u0000outbox';

const view = { acc: null, entries: [], selected: null, listEl: null, readerEl: null, showSeq: 0, readSeq: 0 };

const entryPath = (acc, id) => `${api.acc(acc)}/outbox/${encodeURIComponent(id)}`;
const subjectOf = (x) => (x && x.subject) || t('(kein Betreff)');
const recipientsOf = (list) => addrList(Array.isArray(list) ? list : []);

// An id that is no longer queued.
const isGone = (err) => !!(err && err.code === ERROR_CODES.notFound);

export async function showOutbox(acc, listEl, readerEl) {
  if (acc !== view.acc) view.selected = null;
  Object.assign(view, { acc, listEl, readerEl });
  const mine = ++view.showSeq;
  mount(listEl, h('div', { class: 'outbox-loading' }, h('span', { class: 'spinner' })));
  let entries;
  try {
    entries = await api.get(`${api.acc(acc)}/outbox`);
  } catch (err) {
    console.error(err);
    toast(errorText(err), true);
    entries = [];
  }
  if (mine !== view.showSeq) return;
  view.entries = Array.isArray(entries) ? entries.filter((e) => e && e.id) : [];
  if (view.selected && !view.entries.some((e) => e.id === view.selected)) view.selected = null;
  render();
}

function render() {
  const { listEl, readerEl } = view;
  if (!listEl) return;
  if (!view.entries.length) {
    view.readSeq++;
    mount(listEl, h('div', { class: 'outbox-empty' }, t('Der Postausgang ist leer.')));
    if (readerEl) mount(readerEl);
    return;
  }
  let banner = null;
  if (view.entries.some((e) => !e.failed)) {
    const acc = account(view.acc);
    banner = acc && acc.offline
      ? h('div', { class: 'outbox-banner' }, icon('cloud'),
        h('span', null, t('Keine Verbindung. Die Nachrichten werden automatisch gesendet, sobald der Server erreichbar ist.')))
      : h('div', { class: 'outbox-banner' }, icon('send'), h('span', null, t('Die Nachrichten werden gerade gesendet.')));
  }
  // The banner stands above the list, not among its options.
  mount(listEl, h('div', { class: 'outbox-pane' }, banner,
    h('div', { class: 'outbox-list', role: 'listbox', 'aria-label': t('Nachrichten im Postausgang') }, view.entries.map(row))));
  renderReader();
}

function row(e) {
  const selected = e.id === view.selected;
  let status;
  if (e.failed) status = t('Nicht gesendet: ') + (e.lastError || '');
  else if (e.attempts > 0) status = plural(e.attempts, 'Wartet – {n} Versuch', 'Wartet – {n} Versuche');
  else status = t('Wartet auf Verbindung');
  return h('div', {
    class: 'outbox-row' + (e.failed ? ' failed' : ' waiting') + (selected ? ' selected' : ''),
    role: 'option', 'aria-selected': selected ? 'true' : 'false', dataset: { id: e.id },
    onMousedown: (ev) => {
      if (ev.button !== 0) return;
      view.selected = e.id;
      render();
    },
  },
  h('div', { class: 'outbox-line' },
    e.failed
      ? h('span', { class: 'outbox-state warn', title: t('Nicht gesendet') }, icon('important'))
      : h('span', { class: 'outbox-state' }, icon('clock')),
    h('span', { class: 'outbox-to' }, recipientsOf(e.to) || t('(kein Empfänger)'))),
  h('div', { class: 'outbox-line' },
    h('span', { class: 'outbox-subject' }, subjectOf(e)),
    h('span', { class: 'outbox-date' }, fullDate(e.created))),
  h('div', { class: 'outbox-status' + (e.failed ? ' error-text' : '') }, status));
}

// Plain text of an HTML body: it is never shown as HTML.
export function htmlToText(html) {
  const marked = String(html || '')
    .replace(/<br\b[^>]*>/gi, '\n')
    .replace(/<\/(p|div|li|h[1-6]|tr|blockquote)\s*>/gi, (m) => `${m}\n`);
  // An inert document: nothing in it runs or loads.
  const doc = new DOMParser().parseFromString(marked, 'text/html');
  for (const el of doc.querySelectorAll('script, style, template, noscript')) el.remove();
  const text = (doc.body && doc.body.textContent) || '';
  return text.replace(/\r\n?/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
}

function bodyText(draft) {
  if (draft.text) return String(draft.text);
  return draft.html ? htmlToText(draft.html) : '';
}

async function renderReader() {
  const { readerEl, acc } = view;
  if (!readerEl) return;
  const mine = ++view.readSeq;
  const id = view.selected;
  if (!id) {
    mount(readerEl, h('div', { class: 'outbox-hint' }, t('Wählen Sie eine Nachricht im Postausgang aus.')));
    return;
  }
  let item;
  try {
    item = await api.get(entryPath(acc, id));
  } catch (err) {
    if (mine !== view.readSeq) return;
    console.error(err);
    toast(errorText(err), true);
    mount(readerEl);
    return;
  }
  if (mine !== view.readSeq || view.selected !== id || view.acc !== acc) return;
  mount(readerEl, reader(acc, item || {}));
}

function reader(acc, item) {
  const draft = item.draft || {};
  const summary = view.entries.find((e) => e.id === item.id) || {};
  const failed = !!(item.failed || summary.failed);
  const cc = Array.isArray(draft.cc) ? draft.cc : [];
  const attachments = (Array.isArray(draft.attachments) ? draft.attachments : []).filter((a) => a && !a.inline);
  const btn = (cls, iconName, label, onClick) =>
    h('button', { class: `btn outbox-action ${cls}`, type: 'button', onClick }, icon(iconName), h('span', null, label));
  return h('div', { class: 'outbox-reader' },
    h('div', { class: 'outbox-actions' },
      btn('edit', 'mailOpen', t('Bearbeiten'), () => editEntry(acc, item.id)),
      btn('send-now', 'send', failed ? t('Erneut versuchen') : t('Jetzt senden'), () => sendNow(acc, item.id)),
      btn('delete', 'delete', t('Löschen'), () => deleteEntry(acc, item.id, draft.subject || summary.subject))),
    h('h2', { class: 'outbox-heading selectable' }, subjectOf(draft)),
    h('div', { class: 'outbox-recipients selectable' },
      t('An: ') + recipientsOf(draft.to),
      cc.length ? t(' · Cc: ') + recipientsOf(cc) : null),
    failed ? h('div', { class: 'outbox-notice error-text selectable' },
      t('Der Server hat die Nachricht abgelehnt: ') + (item.lastError || summary.lastError || '')) : null,
    attachments.length ? h('div', { class: 'outbox-attachments' }, icon('attach'),
      h('span', null, attachments.map((a) => fileLabel(a.name)).join(', '))) : null,
    h('div', { class: 'outbox-body' }, renderTextBody(bodyText(draft), acc)));
}

async function sendNow(acc, id) {
  const a = account(acc);
  const done = a && a.offline
    ? t('Keine Verbindung – die Nachricht wird gesendet, sobald der Server erreichbar ist.')
    : t('Senden wird versucht …');
  await guarded(() => api.post(`${api.acc(acc)}/outbox/send`, { id }), done);
}

async function deleteEntry(acc, id, subject) {
  const ok = await confirmDialog(
    t('Nachricht „{subject}“ aus dem Postausgang löschen? Sie wird dann nicht gesendet.', { subject: subject || t('(kein Betreff)') }),
    t('Löschen'), true);
  if (!ok) return;
  const removed = await guarded(async () => { await api.del(entryPath(acc, id)); return true; });
  if (!removed || view.acc !== acc) return;
  if (view.selected === id) view.selected = null;
  view.entries = view.entries.filter((e) => e.id !== id);
  render();
}

// Opens the entry in a compose form that replaces it. The entry is read
// afresh, so that a message a flush has sent meanwhile is not offered again.
async function editEntry(acc, id) {
  let item;
  try {
    item = await api.get(entryPath(acc, id));
  } catch (err) {
    if (isGone(err)) {
      toast(t('Die Nachricht ist nicht mehr im Postausgang.'), true);
      if (view.acc === acc) showOutbox(acc, view.listEl, view.readerEl);
      return;
    }
    toast(errorText(err), true);
    return;
  }
  const d = (item && item.draft) || {};
  const opts = {
    mode: 'new', acc,
    to: d.to || [], cc: d.cc || [], bcc: d.bcc || [],
    subject: d.subject || '',
    attachments: d.attachments || [],
    importance: d.importance,
    outboxId: id,
  };
  if (d.html) opts.html = d.html;
  else opts.body = d.text || '';
  await guarded(() => openCompose(opts));
}
