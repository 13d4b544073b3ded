// Floating windows and the compose form: new messages, replies, forwards and
// drafts, in a window or inline in the reading pane. Saving, sending and
// closing live in drafts.js; the recipient fields in recipients.js.
//
// Foreign HTML (quoted messages, signatures, pasted content, plug-in content)
// only reaches the editor after the sanitiser of render.js.

import { api, partURL } from './api.js';
import { t } from './i18n.js';
import { h, mount, fullDate, formatSize, addrList, toLocalISO, textToHTML, pickLocalFiles, fileLabel } from './util.js';
import { toast, dialog, promptDialog, closeMenu } from './ui.js';
import { icon } from './icons.js';
import { emitUIEvent, query } from './hooks.js';
import { pref, account as accountOf, connectedAccounts } from './store.js';
import { defineShortcuts, dispatchShortcut, shortcutHint, isMac } from './shortcuts.js';
import { installedFonts, applyComposeFont } from './fonts.js';
import { sanitizeHTML, sanitizeFragment, remoteImagesAllowed } from './sanitize.js';
import { linkTarget, openOutside } from './links.js';
import { recipientField, openNamePicker } from './recipients.js';
import {
  saveDraft, sendMessage, askToClose, leaveForm, discardForm, startAutosave,
} from './drafts.js';

const MAX_UPLOAD = 52428800;
const SIZE_PT = { 1: 8, 2: 10, 3: 12, 4: 14, 5: 18, 6: 24, 7: 36 };
const IMAGE_TYPES = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp', avif: 'image/avif' };

// ---- small helpers -----------------------------------------------------

function randomBase36(n) {
  return Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => (b % 36).toString(36)).join('');
}

// An image that may be shown inline (no SVG: it can carry scripts).
function isImageFile(f) {
  const type = String((f && (f.type || f.contentType)) || '').split(';')[0].trim().toLowerCase();
  const known = Object.values(IMAGE_TYPES);
  if (known.includes(type)) return true;
  if (type && type !== 'application/octet-stream') return false;
  const name = String((f && f.name) || '');
  const dot = name.lastIndexOf('.');
  return dot >= 0 && Object.prototype.hasOwnProperty.call(IMAGE_TYPES, name.slice(dot + 1).toLowerCase());
}

// Sanitised HTML into nodes of this document, parsed in an inert document.
function parseFragment(html) {
  const doc = new DOMParser().parseFromString('<!DOCTYPE html><html><body>' + String(html || '') + '</body></html>', 'text/html');
  const frag = document.createDocumentFragment();
  for (const n of Array.from(doc.body.childNodes)) frag.appendChild(document.importNode(n, true));
  return frag;
}

function textFragment(text) {
  const frag = document.createDocumentFragment();
  String(text || '').split(/\r?\n/).forEach((line, i) => {
    if (i) frag.appendChild(h('br'));
    if (line) frag.appendChild(document.createTextNode(line));
  });
  return frag;
}

const addrs = (list) => (Array.isArray(list) ? list : [])
  .filter((a) => a && a.email).map((a) => ({ name: a.name || '', email: a.email }));

function uniqueAddrs(list) {
  const seen = new Set();
  return list.filter((a) => {
    const k = a.email.toLowerCase();
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

export function cleanSubject(subject) {
  return String(subject || '').replace(/^(?:(?:re|aw|wg|fwd|fw)\s*:\s*)+/i, '');
}

const prefixed = (prefix, subject) => `${prefix}: ${cleanSubject(subject)}`;

// ---- floating windows --------------------------------------------------

let windowsOpened = 0;
let topZ = 1;

function windowLayer() {
  let el = document.getElementById('cwins');
  if (!el) {
    el = h('div', { id: 'cwins' });
    document.body.appendChild(el);
  }
  return el;
}

export function floatingWindow(title, { width = 860, height = 640, onRequestClose } = {}) {
  const offset = (windowsOpened++ % 6) * 28;
  const w = Math.min(width, window.innerWidth - 20);
  const ht = Math.min(height, window.innerHeight - 40);
  const left = Math.max(10, (window.innerWidth - w) / 2 + offset);
  const top = Math.max(10, (window.innerHeight - ht) / 2 - 20 + offset);
  let text = String(title ?? '');
  let taskBtn = null;
  let closed = false;

  const titleEl = h('span', { class: 'cwin-title' }, text);
  const barBtn = (name, label, fn) => h('button', {
    class: 'cwin-btn', type: 'button', title: label, 'aria-label': label,
    onClick: (e) => { e.stopPropagation(); fn(); },
  }, icon(name));
  const bar = h('div', { class: 'cwin-bar' }, titleEl,
    barBtn('minimize', t('Minimieren'), minimize),
    barBtn('maximize', t('Maximieren'), toggleMaximized),
    barBtn('close', t('Schließen'), () => (onRequestClose ? onRequestClose() : close())));
  const body = h('div', { class: 'cwin-body' });
  const el = h('div', {
    class: 'cwin', tabindex: '-1', role: 'dialog', 'aria-label': text,
    style: { left: `${left}px`, top: `${top}px`, width: `${w}px`, height: `${ht}px` },
  }, bar, body);

  function raise() { el.style.zIndex = String(++topZ); }
  function toggleMaximized() { el.classList.toggle('maximized'); }
  function minimize() {
    if (closed || taskBtn) return;
    el.classList.add('hidden');
    taskBtn = h('button', { class: 'task-btn', type: 'button', title: text, onClick: restore }, icon('mail'), h('span', null, text));
    const strip = document.getElementById('taskstrip');
    (strip || document.body).appendChild(taskBtn);
  }
  function restore() {
    if (taskBtn) taskBtn.remove();
    taskBtn = null;
    el.classList.remove('hidden');
    raise();
    el.focus();
  }
  function setTitle(next) {
    text = String(next ?? '');
    titleEl.textContent = text;
    el.setAttribute('aria-label', text);
    if (taskBtn) {
      taskBtn.title = text;
      taskBtn.lastChild.textContent = text;
    }
  }
  function close() {
    if (closed) return;
    closed = true;
    el.remove();
    if (taskBtn) taskBtn.remove();
    taskBtn = null;
  }

  el.addEventListener('mousedown', raise, true);
  bar.addEventListener('dblclick', (e) => { if (!e.target.closest('button')) toggleMaximized(); });
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button') || el.classList.contains('maximized')) return;
    e.preventDefault();
    const sx = e.clientX, sy = e.clientY;
    const ox = el.offsetLeft, oy = el.offsetTop;
    const move = (ev) => {
      const x = Math.min(Math.max(ox + ev.clientX - sx, 80 - el.offsetWidth), window.innerWidth - 80);
      const y = Math.min(Math.max(oy + ev.clientY - sy, 0), window.innerHeight - 40);
      el.style.left = `${x}px`;
      el.style.top = `${y}px`;
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });

  windowLayer().appendChild(el);
  raise();
  return { el, body, setTitle, close, minimize, restore, isMinimized: () => !!taskBtn };
}

// ---- keys --------------------------------------------------------------

defineShortcuts('compose', () => t('Verfassen-Fenster'), [
  { id: 'compose.send', keys: ['Mod+Enter', 'Alt+S'], inInput: true, label: () => t('Senden') },
  { id: 'compose.save', keys: ['Mod+S'], inInput: true, label: () => t('Entwurf speichern') },
  { id: 'compose.close', keys: ['Escape'], inInput: true, label: () => t('Schließen') },
  { id: 'compose.link', keys: ['Mod+K'], inInput: true, label: () => t('Link einfügen') },
  { id: 'compose.bold', keys: ['Mod+B'], inInput: true, label: () => t('Fett') },
  { id: 'compose.italic', keys: ['Mod+I'], inInput: true, label: () => t('Kursiv') },
  { id: 'compose.underline', keys: ['Mod+U'], inInput: true, label: () => t('Unterstrichen') },
  { id: 'compose.bullets', keys: ['Mod+Shift+L'], inInput: true, label: () => t('Aufzählung') },
  { id: 'compose.clear', keys: ['Mod+Space'], macKeys: ['Ctrl+Space'], inInput: true, label: () => t('Formatierung entfernen') },
  { id: 'compose.bigger', keys: ['Mod+]', 'Mod+>'], inInput: true, label: () => t('Schrift vergrößern') },
  { id: 'compose.smaller', keys: ['Mod+[', 'Mod+<'], inInput: true, label: () => t('Schrift verkleinern') },
  { id: 'compose.alignLeft', keys: ['Mod+L'], inInput: true, label: () => t('Linksbündig') },
  { id: 'compose.alignCenter', keys: ['Mod+E'], inInput: true, label: () => t('Zentriert') },
  { id: 'compose.alignRight', keys: ['Mod+R'], inInput: true, label: () => t('Rechtsbündig') },
  { id: 'compose.justify', keys: ['Mod+J'], inInput: true, label: () => t('Blocksatz') },
]);

// While the link key is held, links in editors show the link cursor.
let linkKeyWatch = false;
function watchLinkKey() {
  if (linkKeyWatch) return;
  linkKeyWatch = true;
  const set = (e) => document.body.classList.toggle('link-key', !!(isMac ? e.metaKey : e.ctrlKey));
  document.addEventListener('keydown', set, true);
  document.addEventListener('keyup', set, true);
  window.addEventListener('blur', () => document.body.classList.remove('link-key'));
}

// ---- the message that is answered ----------------------------------------

function quoteHeader(msg) {
  const block = h('div', { style: 'border:none;border-top:solid #e1e1e1 1pt;padding:3pt 0 0 0;font-family:Calibri,Arial,sans-serif;font-size:11pt' });
  const lines = [
    [t('Von'), addrList(msg.from)], [t('Gesendet'), fullDate(msg.date)], [t('An'), addrList(msg.to)],
    [t('Cc'), addrList(msg.cc)], [t('Betreff'), msg.subject || ''],
  ];
  for (const [label, value] of lines) {
    if (!value) continue;
    block.append(h('b', null, label + ':'), ' ' + value, h('br'));
  }
  const frag = document.createDocumentFragment();
  frag.append(block, h('br'));
  return frag;
}

function quotedBody(srcAcc, msg) {
  const frag = document.createDocumentFragment();
  if (!msg.html) {
    frag.appendChild(textFragment(msg.text || ''));
    return frag;
  }
  const cidMap = {};
  for (const a of msg.attachments || []) {
    if (a && a.cid) cidMap[String(a.cid).replace(/^<|>$/g, '')] = partURL(srcAcc, msg.id, a);
  }
  const { doc } = sanitizeHTML(msg.html, { cidMap, allowRemote: remoteImagesAllowed(msg), inlineStyles: true });
  const body = doc && doc.body;
  if (!body) return frag;
  let target = frag;
  const style = body.getAttribute('style');
  // The quoted message's body font and colours apply to the quote only.
  if (style) {
    target = h('div', { style });
    frag.appendChild(target);
  }
  for (const n of Array.from(body.childNodes)) target.appendChild(document.importNode(n, true));
  return frag;
}

// quoteOnly: the parts travel only as images of the quote (a reply), never
// as attachments of their own.
function attachmentRefs(srcAcc, srcType, msg, keep, quoteOnly = false) {
  return (msg.attachments || []).filter(keep).map((a) => ({
    id: srcType === 'jmap' ? a.id : `${msg.id}|${a.id}`,
    name: a.name || '', type: a.type || 'application/octet-stream', size: a.size || 0,
    cid: a.cid ? String(a.cid).replace(/^<|>$/g, '') : '', inline: !!((a.inline || quoteOnly) && a.cid),
    partURL: partURL(srcAcc, msg.id, a), sourceAccount: srcAcc, uploading: false,
  }));
}

// ---- opening -----------------------------------------------------------

let formCounter = 0;

export async function openCompose(opts = {}) {
  const mode = opts.mode || 'new';
  let srcAcc = opts.acc;
  if (!srcAcc) {
    const first = connectedAccounts('mail')[0];
    srcAcc = first && first.id;
  }
  if (!srcAcc) {
    toast(t('Kein verbundenes Konto.'), true);
    return undefined;
  }
  const srcStatus = accountOf(srcAcc) || { id: srcAcc };
  // Shared mailboxes are answered from the user's own account; Exchange
  // child accounts send with their own address.
  const sendAcc = srcStatus.parentId && srcStatus.type !== 'exchange' ? srcStatus.parentId : srcAcc;
  const sendStatus = accountOf(sendAcc) || srcStatus;

  let identities = [];
  try {
    const list = await api.get(`${api.acc(sendAcc)}/identities`);
    identities = Array.isArray(list) ? list.filter((i) => i && typeof i === 'object') : [];
  } catch (err) {
    console.error(err);
    toast(err && err.message ? err.message : String(err), true);
  }
  if (!identities.length) identities = [{ id: '', name: sendStatus.displayName || '', email: sendStatus.email || '' }];

  const msg = opts.message || null;
  const own = new Set(identities.map((i) => String(i.email || '').toLowerCase()).filter(Boolean));
  const notOwn = (list) => addrs(list).filter((a) => !own.has(a.email.toLowerCase()));

  const form = {
    mode, acc: sendAcc, sourceAcc: srcAcc, sendStatus, identities, identity: identities[0],
    draftId: '', autoId: '', dirty: false, version: 0, sending: false, finished: false,
    sendAt: null, importance: opts.importance || '', readReceipt: false,
    attachments: (Array.isArray(opts.attachments) ? opts.attachments : []).filter(Boolean).map((a) => ({
      id: a.id, name: a.name || '', type: a.type || 'application/octet-stream', size: a.size || 0,
      cid: a.cid || '', inline: !!a.inline, sourceAccount: a.sourceAccount || '', uploading: false,
    })),
    reply: { inReplyTo: [], references: [], replyToId: '', forwardOfId: '' },
    outboxId: opts.outboxId || '',
    saveChain: Promise.resolve(true),
    autosaveTimer: null,
    inline: false, inlineOpts: null, inlineEl: null, win: null,
  };

  let to = addrs(opts.to), cc = addrs(opts.cc), bcc = addrs(opts.bcc);
  let subject = String(opts.subject || '');
  let body = null;
  if (opts.html) body = parseFragment(sanitizeFragment(String(opts.html)));
  else if (opts.body) body = textFragment(String(opts.body));

  if (msg) {
    const target = addrs(msg.replyTo).length ? addrs(msg.replyTo) : addrs(msg.from);
    const srcType = srcStatus.type || '';
    const sameAcc = srcAcc === sendAcc;
    if (mode === 'reply' || mode === 'replyAll') {
      to = mode === 'reply' ? target : uniqueAddrs([...target, ...notOwn(msg.to)]);
      cc = mode === 'reply' ? [] : notOwn(msg.cc);
      subject = prefixed('AW', msg.subject);
      form.reply.replyToId = sameAcc ? msg.id : '';
      if (msg.messageId) {
        form.reply.inReplyTo = [msg.messageId];
        form.reply.references = [...(Array.isArray(msg.references) ? msg.references : []), msg.messageId];
      }
      form.attachments = attachmentRefs(srcAcc, srcType, msg, (a) => a && a.cid, true);
    } else if (mode === 'forward') {
      subject = prefixed('WG', msg.subject);
      form.reply.forwardOfId = sameAcc ? msg.id : '';
      form.attachments = attachmentRefs(srcAcc, srcType, msg, Boolean);
    } else if (mode === 'draft') {
      to = addrs(msg.to);
      cc = addrs(msg.cc);
      bcc = addrs(msg.bcc);
      subject = msg.subject || '';
      form.reply.inReplyTo = Array.isArray(msg.inReplyTo) ? msg.inReplyTo.slice() : [];
      form.reply.references = Array.isArray(msg.references) ? msg.references.slice() : [];
      form.draftId = msg.id || '';
      form.importance = msg.importance || '';
      form.attachments = attachmentRefs(srcAcc, srcType, msg, Boolean);
      body = quotedBody(srcAcc, msg);
    }
    if (mode !== 'draft') {
      body = document.createDocumentFragment();
      body.append(h('p', null, h('br')), h('div', { class: 'corvane-signature' }), quoteHeader(msg),
        (() => { const q = h('div', { class: 'corvane-quote' }); q.appendChild(quotedBody(srcAcc, msg)); return q; })());
    }
    // The identity the message was sent to answers it.
    if (mode === 'draft') {
      const sender = addrs(msg.from)[0];
      const match = sender && identities.find((i) => String(i.email || '').toLowerCase() === sender.email.toLowerCase());
      if (match) form.identity = match;
    } else {
      const rcpt = new Set([...addrs(msg.to), ...addrs(msg.cc)].map((a) => a.email.toLowerCase()));
      const match = identities.find((i) => rcpt.has(String(i.email || '').toLowerCase()));
      if (match) form.identity = match;
    }
  }
  if (!body) {
    body = document.createDocumentFragment();
    body.append(h('p', null, h('br')), h('div', { class: 'corvane-signature' }));
  }

  buildForm(form, { to, cc, bcc, subject, body });
  if (mode !== 'draft') applySignature(form);
  form.dirty = false;
  form.version = 0;

  const inline = opts.inline;
  if (inline && inline.container && (!inline.active || inline.active())) mountInline(form, inline);
  else mountWindow(form);

  startAutosave(form);
  if (Array.isArray(opts.remoteFiles)) {
    for (const f of opts.remoteFiles) if (f && f.acc && f.path) attachRemoteFile(form, f);
  }
  emitUIEvent('compose.opened', form.controller);
  loadPluginButtons(form);
  if (mode === 'reply' || mode === 'replyAll') focusEditorStart(form);
  else form.fields.to.focus();

  return {
    popOut: () => popOut(form),
    leave: () => leaveForm(form),
    focus: () => focusForm(form),
    controller: form.controller,
  };
}

// Follows a link from the editor; a mail link starts a new message.
async function followLink(href, acc) {
  const target = linkTarget(href);
  if (target && target.mailto) {
    await openCompose({ mode: 'new', acc, ...target.mailto });
    return;
  }
  await openOutside(target);
}

// ---- the form ------------------------------------------------------------

function markDirty(form) {
  form.dirty = true;
  form.version++;
}

function buildForm(form, start) {
  const spell = pref('spellcheck', true) !== false;
  form.controller = {
    id: `c${++formCounter}-${randomBase36(8)}`,
    account: form.acc,
    snapshot: () => snapshot(form),
    apply: (changes) => applyChanges(form, changes),
  };
  form.markDirty = () => markDirty(form);
  const onChange = () => markDirty(form);
  form.fields = {
    to: recipientField({ onChange, label: t('An') }),
    cc: recipientField({ onChange, label: t('Cc') }),
    bcc: recipientField({ onChange, label: t('Bcc') }),
  };
  form.fields.to.setValue(start.to);
  form.fields.cc.setValue(start.cc);
  form.fields.bcc.setValue(start.bcc);

  form.subjectInput = h('input', {
    class: 'input csubject', type: 'text', value: start.subject, spellcheck: spell ? 'true' : 'false',
    'aria-label': t('Betreff'),
  });
  form.subjectInput.addEventListener('input', () => { markDirty(form); updateTitle(form); });

  form.editor = h('div', {
    class: 'ceditor', contenteditable: 'true', role: 'textbox', 'aria-multiline': 'true',
    'aria-label': t('Nachricht'), spellcheck: spell ? 'true' : 'false',
  });
  form.editor.appendChild(start.body);
  applyComposeFont(form.editor);
  setupEditor(form);

  form.sendBtn = h('button', {
    class: 'csend', type: 'button', title: `${t('Senden')} (${shortcutHint('compose.send')})`,
    onClick: () => sendMessage(form),
  }, icon('send', 'big'), h('span', null, t('Senden')));
  form.setSendEnabled = (on) => { form.sendBtn.disabled = !on; };

  const fieldRow = (label, field, extra) => h('div', { class: 'crow' + (extra || '') },
    h('button', { class: 'btn cfield-btn', type: 'button', onClick: () => openNamePicker(field) }, label + '…'),
    h('div', { class: 'cfield' }, field.el));
  form.bccRow = fieldRow(t('Bcc'), form.fields.bcc, start.bcc.length || pref('alwaysShowBcc', false) ? '' : ' hidden');

  let fromRow = null;
  const identityText = (i) => (i.name ? `${i.name} <${i.email}>` : i.email || '');
  if (form.identities.length > 1) {
    const select = h('select', { class: 'input cfrom', 'aria-label': t('Von') },
      form.identities.map((i, n) => h('option', { value: String(n) }, identityText(i))));
    select.value = String(form.identities.indexOf(form.identity));
    select.addEventListener('change', () => {
      form.identity = form.identities[Number(select.value)] || form.identities[0];
      applySignature(form);
      markDirty(form);
    });
    fromRow = h('div', { class: 'crow' }, h('span', { class: 'clabel' }, t('Von')), h('div', { class: 'cfield' }, select));
  } else {
    fromRow = h('div', { class: 'crow cfrom-one' }, h('span', { class: 'cfrom-text muted' }, identityText(form.identity)));
  }

  form.attRow = h('div', { class: 'catts hidden' });
  form.dropZone = h('div', { class: 'cdrop hidden' }, t('Dateien hier ablegen, um sie anzufügen'));
  form.ribbonEl = h('div', { class: 'cribbon' });
  form.root = h('div', { class: 'compose' },
    form.ribbonEl,
    h('div', { class: 'chead' },
      form.sendBtn,
      h('div', { class: 'crows' },
        fromRow,
        fieldRow(t('An'), form.fields.to),
        fieldRow(t('Cc'), form.fields.cc),
        form.bccRow,
        h('div', { class: 'crow' }, h('span', { class: 'clabel' }, t('Betreff')), h('div', { class: 'cfield' }, form.subjectInput)))),
    form.attRow,
    h('div', { class: 'ceditor-wrap' }, form.editor),
    form.dropZone);

  setupDrop(form);
  buildRibbon(form);
  renderAttachments(form);

  form.onKey = (e) => {
    dispatchShortcut(e, ['compose', 'global'], form.actions);
    // Keys never reach the main window, whose shortcuts act on the mail list.
    e.stopPropagation();
  };
  form.actions = keyActions(form);
  form.cleanup = () => document.removeEventListener('selectionchange', form.onSelection);
  form.closeHost = () => closeHost(form);
  form.popOut = () => popOut(form);
  form.detachInline = () => { if (form.inlineEl) form.inlineEl.remove(); };
}

function keyActions(form) {
  const inEditor = (e) => !!(e.target instanceof Node && form.editor.contains(e.target));
  const fmt = (fn) => (e) => {
    if (!inEditor(e)) return false;
    fn();
    return undefined;
  };
  return {
    'compose.send': () => { sendMessage(form); },
    'compose.save': () => { saveDraft(form); },
    'compose.close': () => {
      if (document.querySelector('.menu')) { closeMenu(); return; }
      askToClose(form);
    },
    'compose.link': () => { insertLink(form); },
    'compose.bold': fmt(() => exec(form, 'bold')),
    'compose.italic': fmt(() => exec(form, 'italic')),
    'compose.underline': fmt(() => exec(form, 'underline')),
    'compose.bullets': fmt(() => exec(form, 'insertUnorderedList')),
    'compose.clear': fmt(() => exec(form, 'removeFormat')),
    'compose.bigger': fmt(() => stepSize(form, 1)),
    'compose.smaller': fmt(() => stepSize(form, -1)),
    'compose.alignLeft': fmt(() => exec(form, 'justifyLeft')),
    'compose.alignCenter': fmt(() => exec(form, 'justifyCenter')),
    'compose.alignRight': fmt(() => exec(form, 'justifyRight')),
    'compose.justify': fmt(() => exec(form, 'justifyFull')),
  };
}

function updateTitle(form) {
  const title = form.subjectInput.value.trim() || t('Unbenannt – Nachricht');
  if (form.win) form.win.setTitle(title);
  if (form.inlineTitle) form.inlineTitle.textContent = title;
}

// ---- signature -----------------------------------------------------------

function applySignature(form) {
  const ph = form.editor.querySelector('.corvane-signature, .fenwix-signature');
  if (!ph) return;
  const id = form.identity || {};
  const sig = id.htmlSignature ? String(id.htmlSignature) : id.textSignature ? textToHTML(id.textSignature) : '';
  ph.replaceChildren();
  if (sig) ph.appendChild(parseFragment(sanitizeFragment('<br>' + sig)));
}

function insertSignature(form) {
  if (!form.editor.querySelector('.corvane-signature, .fenwix-signature')) {
    form.editor.appendChild(h('div', { class: 'corvane-signature' }));
  }
  applySignature(form);
  markDirty(form);
}

// ---- editor ----------------------------------------------------------------

function selectionInEditor(form) {
  const sel = document.getSelection();
  if (!sel || !sel.rangeCount) return null;
  const r = sel.getRangeAt(0);
  return form.editor.contains(r.commonAncestorContainer) ? r : null;
}

// Selectors and the colour field take the focus; put the caret back first.
function restoreSelection(form) {
  if (selectionInEditor(form) && document.activeElement === form.editor) return;
  form.editor.focus();
  if (form.savedRange && form.editor.contains(form.savedRange.commonAncestorContainer)) {
    const sel = document.getSelection();
    sel.removeAllRanges();
    sel.addRange(form.savedRange);
  }
}

function exec(form, cmd, value) {
  restoreSelection(form);
  document.execCommand(cmd, false, value);
  markDirty(form);
  updateSelectors(form);
}

function currentLevel() {
  const v = parseInt(document.queryCommandValue('fontSize'), 10);
  return v >= 1 && v <= 7 ? v : 3;
}

function stepSize(form, delta) {
  restoreSelection(form);
  const next = Math.min(7, Math.max(1, currentLevel() + delta));
  exec(form, 'fontSize', String(next));
}

function updateSelectors(form) {
  if (!form.fontSelect || !selectionInEditor(form)) return;
  const family = String(document.queryCommandValue('fontName') || '').split(',')[0].trim().replace(/^["']|["']$/g, '').toLowerCase();
  const opt = Array.from(form.fontSelect.options).find((o) => o.value && o.value.toLowerCase() === family);
  form.fontSelect.value = opt ? opt.value : '';
  form.sizeSelect.value = String(currentLevel());
}

function insertNodeAtCaret(form, node) {
  const range = selectionInEditor(form) || (form.savedRange && form.editor.contains(form.savedRange.commonAncestorContainer) ? form.savedRange : null);
  if (!range) {
    form.editor.appendChild(node);
    return;
  }
  const last = node.nodeType === Node.DOCUMENT_FRAGMENT_NODE ? node.lastChild : node;
  range.deleteContents();
  range.insertNode(node);
  if (!last) return;
  const after = document.createRange();
  after.setStartAfter(last);
  after.collapse(true);
  const sel = document.getSelection();
  sel.removeAllRanges();
  sel.addRange(after);
  form.savedRange = after.cloneRange();
}

// Inserted at the caret when it is in the editor, else at the end.
function insertSanitized(form, html) {
  const frag = parseFragment(html);
  if (selectionInEditor(form)) insertNodeAtCaret(form, frag);
  else form.editor.appendChild(frag);
}

function focusEditorStart(form) {
  form.editor.focus();
  const first = form.editor.firstChild;
  const r = document.createRange();
  r.setStart(first && first.nodeType === Node.ELEMENT_NODE && first.localName === 'p' ? first : form.editor, 0);
  r.collapse(true);
  const sel = document.getSelection();
  sel.removeAllRanges();
  sel.addRange(r);
}

function inListItem(form) {
  const r = selectionInEditor(form);
  let n = r && r.startContainer;
  while (n && n !== form.editor) {
    if (n.nodeType === Node.ELEMENT_NODE && n.localName === 'li') return true;
    n = n.parentNode;
  }
  return false;
}

function setupEditor(form) {
  const ed = form.editor;
  watchLinkKey();
  ed.addEventListener('input', () => markDirty(form));
  ed.addEventListener('focus', () => document.execCommand('defaultParagraphSeparator', false, 'p'));
  ed.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
    if (!e.shiftKey && inListItem(form)) return;
    const lineBreakFirst = pref('enterKey', 'paragraph') === 'linebreak';
    const lineBreak = lineBreakFirst ? !e.shiftKey : e.shiftKey;
    e.preventDefault();
    document.execCommand('defaultParagraphSeparator', false, 'p');
    document.execCommand(lineBreak ? 'insertLineBreak' : 'insertParagraph');
  });
  ed.addEventListener('click', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || !ed.contains(a) || !(isMac ? e.metaKey : e.ctrlKey)) return;
    e.preventDefault();
    let href = (a.getAttribute('href') || '').trim();
    if (/^www\./i.test(href)) href = 'https://' + href;
    followLink(href, form.sourceAcc);
  });
  ed.addEventListener('mouseover', (e) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (a && ed.contains(a)) {
      ed.title = `${a.getAttribute('href')}\n${t('{key}+Klicken, um dem Link zu folgen', { key: isMac ? '⌘' : t('Strg') })}`;
    } else {
      ed.removeAttribute('title');
    }
  });
  ed.addEventListener('paste', (e) => {
    const cd = e.clipboardData;
    if (!cd) return;
    const images = Array.from(cd.files || []).filter(isImageFile);
    if (images.length) {
      e.preventDefault();
      (async () => { for (const f of images) await insertInlineImage(form, f); })();
      return;
    }
    const html = cd.getData('text/html');
    if (html) {
      e.preventDefault();
      insertSanitized(form, sanitizeFragment(html, { allowRemote: true }));
      markDirty(form);
    }
  });
  form.onSelection = () => {
    const r = selectionInEditor(form);
    if (!r) return;
    form.savedRange = r.cloneRange();
    updateSelectors(form);
  };
  document.addEventListener('selectionchange', form.onSelection);
}

async function insertLink(form) {
  const range = selectionInEditor(form) || form.savedRange || null;
  const saved = range ? range.cloneRange() : null;
  const answer = await promptDialog(t('Link'), t('Adresse (https://…):'), 'https://');
  if (!answer || !/^(https?:|mailto:)/i.test(answer)) return;
  form.editor.focus();
  const sel = document.getSelection();
  if (saved && form.editor.contains(saved.commonAncestorContainer)) {
    sel.removeAllRanges();
    sel.addRange(saved);
  }
  if (!saved || saved.collapsed) insertNodeAtCaret(form, h('a', { href: answer }, answer));
  else document.execCommand('createLink', false, answer);
  markDirty(form);
}

// ---- attachments -----------------------------------------------------------

function renderAttachments(form) {
  const shown = form.attachments.filter((a) => !a.inline);
  form.attRow.classList.toggle('hidden', !shown.length);
  mount(form.attRow, shown.map((a) => h('div', { class: 'catt' + (a.uploading ? ' uploading' : ''), title: fileLabel(a.name) },
    a.uploading ? h('span', { class: 'spinner' }) : icon('attach'),
    h('span', { class: 'catt-name' }, fileLabel(a.name)),
    h('span', { class: 'catt-size muted' }, formatSize(a.size)),
    h('button', {
      class: 'catt-remove', type: 'button', title: t('Entfernen'), 'aria-label': t('Entfernen'),
      onClick: () => {
        form.attachments = form.attachments.filter((x) => x !== a);
        markDirty(form);
        renderAttachments(form);
      },
    }, icon('close')))));
}

async function uploadFile(form, file, { inline = false, cid = '' } = {}) {
  const name = file.name || 'bild.png';
  if (file.size > MAX_UPLOAD) {
    toast(t('{name} ist zu groß (max. 50 MB).', { name }), true);
    return false;
  }
  const entry = {
    id: '', name, type: file.type || 'application/octet-stream', size: file.size, cid, inline,
    sourceAccount: '', uploading: true,
  };
  form.attachments.push(entry);
  renderAttachments(form);
  try {
    const path = `${api.acc(form.acc)}/upload?name=${encodeURIComponent(entry.name)}&type=${encodeURIComponent(entry.type)}`;
    const up = (await api.upload(path, file)) || {};
    Object.assign(entry, {
      id: up.id, name: up.name || entry.name, type: up.type || entry.type,
      size: typeof up.size === 'number' ? up.size : entry.size, sourceAccount: up.sourceAccount || '',
    });
    if (!inline) entry.cid = up.cid || '';
    entry.uploading = false;
    if (form.attachments.includes(entry)) markDirty(form);
    renderAttachments(form);
    return true;
  } catch (err) {
    console.error(err);
    form.attachments = form.attachments.filter((x) => x !== entry);
    renderAttachments(form);
    toast(`${name}: ${err && err.message ? err.message : String(err)}`, true);
    return false;
  }
}

async function attachRemoteFile(form, f) {
  const entry = {
    id: '', name: f.name || '', type: f.contentType || 'application/octet-stream', size: f.size || 0,
    cid: '', inline: false, sourceAccount: '', uploading: true,
  };
  form.attachments.push(entry);
  renderAttachments(form);
  try {
    const up = (await api.post(`${api.acc(f.acc)}/files/attach`, { path: f.path, mailAccount: form.acc })) || {};
    Object.assign(entry, {
      id: up.id, name: up.name || entry.name, type: up.type || entry.type,
      size: typeof up.size === 'number' ? up.size : entry.size, cid: up.cid || '', inline: !!up.inline,
      sourceAccount: up.sourceAccount || '', uploading: false,
    });
    if (form.attachments.includes(entry)) markDirty(form);
  } catch (err) {
    console.error(err);
    form.attachments = form.attachments.filter((x) => x !== entry);
    toast(`${fileLabel(entry.name)}: ${err && err.message ? err.message : String(err)}`, true);
  }
  renderAttachments(form);
}

async function insertInlineImage(form, file) {
  if (!isImageFile(file)) {
    toast(t('„{name}“ ist kein unterstütztes Bildformat.', { name: file.name || '' }), true);
    return;
  }
  if (file.size > MAX_UPLOAD) {
    toast(t('{name} ist zu groß (max. 50 MB).', { name: file.name || 'bild.png' }), true);
    return;
  }
  const cid = `img${randomBase36(12)}@corvane`;
  const url = URL.createObjectURL(file);
  const img = h('img', { src: url, 'data-cid': cid, style: 'max-width:100%' });
  insertNodeAtCaret(form, img);
  markDirty(form);
  // Without its attachment the image would go out broken.
  if (!await uploadFile(form, file, { inline: true, cid })) img.remove();
}

async function attachFromComputer(form) {
  const files = await pickLocalFiles({ multiple: true });
  for (const f of files) uploadFile(form, f);
}

async function insertPicture(form) {
  const files = await pickLocalFiles({ accept: 'image/*', multiple: true });
  for (const f of files) await insertInlineImage(form, f);
}

function setupDrop(form) {
  const hasFiles = (e) => !!(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files'));
  const root = form.root;
  root.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    form.dropZone.classList.remove('hidden');
  });
  root.addEventListener('dragleave', (e) => {
    if (!(e.relatedTarget instanceof Node) || !root.contains(e.relatedTarget)) form.dropZone.classList.add('hidden');
  });
  root.addEventListener('drop', (e) => {
    form.dropZone.classList.add('hidden');
    if (!hasFiles(e)) return;
    e.preventDefault();
    for (const f of Array.from(e.dataTransfer.files || [])) uploadFile(form, f);
  });
}

// ---- ribbon ----------------------------------------------------------------

function rbtn(label, iconName, onClick, { key, iconOnly = false, pressed } = {}) {
  const b = h('button', {
    class: 'rbtn' + (iconOnly ? ' icononly' : ''), type: 'button',
    title: key ? `${label} (${key})` : label, 'aria-label': label,
  }, icon(iconName), iconOnly ? null : h('span', { class: 'rlabel' }, label));
  // Buttons never take the focus from the editor.
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', (e) => { e.stopPropagation(); onClick(e, b); });
  if (pressed) {
    b.updatePressed = () => {
      const on = !!pressed();
      b.classList.toggle('toggled', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    };
    b.updatePressed();
  }
  return b;
}

const group = (label, items) => h('div', { class: 'rgroup' },
  h('div', { class: 'ritems' }, items), h('div', { class: 'rglabel' }, label));

function buildRibbon(form) {
  const hint = (id) => shortcutHint(id);
  const toggles = [];
  const refresh = () => toggles.forEach((b) => b.updatePressed());
  const toggle = (label, iconName, isOn, flip) => {
    const b = rbtn(label, iconName, () => { flip(); refresh(); }, { pressed: isOn });
    toggles.push(b);
    return b;
  };

  form.fontSelect = h('select', { class: 'input cfont', title: t('Schriftart'), 'aria-label': t('Schriftart') },
    h('option', { value: '' }, t('Schriftart')));
  installedFonts().then((fonts) => {
    for (const f of fonts) form.fontSelect.appendChild(h('option', { value: f, style: { fontFamily: `"${String(f).replace(/["\\]/g, '')}"` } }, f));
  });
  form.fontSelect.addEventListener('change', () => { if (form.fontSelect.value) exec(form, 'fontName', form.fontSelect.value); });
  form.sizeSelect = h('select', { class: 'input csize', title: t('Schriftgrad'), 'aria-label': t('Schriftgrad') },
    Object.entries(SIZE_PT).map(([lvl, pt]) => h('option', { value: lvl }, String(pt))));
  form.sizeSelect.value = '3';
  form.sizeSelect.addEventListener('change', () => exec(form, 'fontSize', form.sizeSelect.value));
  const color = h('input', { class: 'ccolor', type: 'color', value: '#c00000', title: t('Schriftfarbe'), 'aria-label': t('Schriftfarbe') });
  color.addEventListener('change', () => exec(form, 'foreColor', color.value));

  const basic = group(t('Standardtext'), [
    h('div', { class: 'rcol' }, h('div', { class: 'rrow' }, form.fontSelect, form.sizeSelect, color),
      h('div', { class: 'rrow' },
        rbtn(t('Fett'), 'bold', () => exec(form, 'bold'), { key: hint('compose.bold'), iconOnly: true }),
        rbtn(t('Kursiv'), 'italic', () => exec(form, 'italic'), { key: hint('compose.italic'), iconOnly: true }),
        rbtn(t('Unterstrichen'), 'underline', () => exec(form, 'underline'), { key: hint('compose.underline'), iconOnly: true }),
        rbtn(t('Aufzählung'), 'listUl', () => exec(form, 'insertUnorderedList'), { key: hint('compose.bullets'), iconOnly: true }),
        rbtn(t('Nummerierung'), 'listOl', () => exec(form, 'insertOrderedList'), { iconOnly: true }),
        rbtn(t('Formatierung entfernen'), 'clearFormat', () => exec(form, 'removeFormat'), { key: hint('compose.clear'), iconOnly: true }))),
  ]);
  // Attaching from a file storage comes with the storage pickers.
  const col = (...items) => h('div', { class: 'rcol' }, items);
  const insert = group(t('Einfügen'), [
    col(rbtn(t('Datei anfügen'), 'attach', () => attachFromComputer(form)),
      rbtn(t('Bild'), 'image', () => insertPicture(form))),
    col(rbtn(t('Link'), 'link', () => insertLink(form), { key: hint('compose.link') }),
      rbtn(t('Signatur'), 'signature', () => insertSignature(form))),
  ]);
  const importance = group(t('Kategorien'), [col(
    toggle(t('Wichtigkeit: hoch'), 'important', () => form.importance === 'high', () => {
      form.importance = form.importance === 'high' ? '' : 'high';
      markDirty(form);
    }),
    toggle(t('Wichtigkeit: niedrig'), 'low', () => form.importance === 'low', () => {
      form.importance = form.importance === 'low' ? '' : 'low';
      markDirty(form);
    }),
  )]);
  const options = [
    toggle(t('Lesebestätigung anfordern'), 'check', () => form.readReceipt, () => { form.readReceipt = !form.readReceipt; }),
    toggle(t('Bcc anzeigen'), 'people', () => !form.bccRow.classList.contains('hidden'), () => { form.bccRow.classList.toggle('hidden'); }),
  ];
  const type = form.sendStatus && form.sendStatus.type;
  if (type === 'jmap' || type === 'exchange') {
    options.push(toggle(t('Übermittlung verzögern…'), 'clock', () => !!form.sendAt, () => delayDialog(form, refresh)));
  }
  form.refreshToggles = refresh;
  form.pluginGroups = h('div', { class: 'cplugins' });
  mount(form.ribbonEl, basic, insert, importance, group(t('Optionen'), [col(...options)]), form.pluginGroups);
}

function delayDialog(form, refresh) {
  const start = form.sendAt || new Date(Date.now() + 3600 * 1000);
  const input = h('input', { class: 'input', type: 'datetime-local', step: '60', value: toLocalISO(start).slice(0, 16) });
  dialog({
    title: t('Übermittlung verzögern'),
    body: h('label', { class: 'field' }, h('span', null, t('Nicht senden vor:')), input),
    buttons: [
      {
        label: t('OK'), primary: true,
        onClick: () => {
          const d = input.value ? new Date(input.value) : null;
          form.sendAt = d && !isNaN(d.getTime()) ? d : null;
          refresh();
        },
      },
      { label: t('Zurücksetzen'), onClick: () => { form.sendAt = null; refresh(); } },
      { label: t('Abbrechen') },
    ],
  });
}

async function loadPluginButtons(form) {
  let groups;
  try {
    groups = await query('compose.buttons', form.controller);
  } catch (err) {
    console.error(err);
    return;
  }
  if (!Array.isArray(groups) || form.finished) return;
  mount(form.pluginGroups, groups.filter((g) => g && Array.isArray(g.items)).map((g) => group(String(g.label || ''),
    g.items.map((it) => rbtn(String(it.label || ''), it.icon || 'plug', () => { if (it.onClick) it.onClick(); })))));
}

// ---- plug-in controller ------------------------------------------------------

function snapshot(form) {
  const ident = form.identity || {};
  return {
    compose: form.controller.id,
    account: form.acc,
    mode: form.mode,
    from: { name: ident.name || '', email: ident.email || '' },
    to: form.fields.to.value(),
    cc: form.fields.cc.value(),
    bcc: form.fields.bcc.value(),
    subject: form.subjectInput.value,
    html: form.editor.innerHTML,
    text: form.editor.innerText || '',
    importance: form.importance || '',
    attachments: form.attachments.filter((a) => !a.inline)
      .map((a) => ({ name: a.name, type: a.type, size: a.size, uploading: !!a.uploading })),
  };
}

async function applyChanges(form, changes) {
  if (!changes || typeof changes !== 'object' || form.finished) return;
  if (typeof changes.subject === 'string') {
    form.subjectInput.value = changes.subject;
    updateTitle(form);
  }
  for (const k of ['to', 'cc', 'bcc']) if (Array.isArray(changes[k])) form.fields[k].setValue(addrs(changes[k]));
  if (Array.isArray(changes.bcc) && addrs(changes.bcc).length) form.bccRow.classList.remove('hidden');
  if (typeof changes.html === 'string') form.editor.replaceChildren(parseFragment(sanitizeFragment(changes.html)));
  if (typeof changes.insertHTML === 'string') insertSanitized(form, sanitizeFragment(changes.insertHTML));
  if (form.refreshToggles) form.refreshToggles();
  markDirty(form);
  if (Array.isArray(changes.attach)) {
    for (const f of changes.attach) if (f instanceof Blob) await uploadFile(form, f);
  }
}

// ---- hosts -----------------------------------------------------------------

function mountWindow(form) {
  const title = form.subjectInput.value.trim() || t('Unbenannt – Nachricht');
  form.win = floatingWindow(title, { onRequestClose: () => askToClose(form) });
  form.win.el.classList.add('compose-win');
  form.win.body.appendChild(form.root);
  form.win.el.addEventListener('keydown', form.onKey);
  form.inline = false;
}

function mountInline(form, inline) {
  form.inline = true;
  form.inlineOpts = inline;
  form.inlineTitle = h('span', { class: 'cinline-title' }, form.subjectInput.value.trim() || t('Unbenannt – Nachricht'));
  form.inlineEl = h('div', { class: 'compose-inline', tabindex: '-1' },
    h('div', { class: 'cinline-bar' }, form.inlineTitle,
      h('button', { class: 'btn', type: 'button', title: t('In eigenem Fenster bearbeiten'), onClick: () => popOut(form) }, t('Herauslösen')),
      h('button', { class: 'btn', type: 'button', onClick: () => discardForm(form) }, t('Verwerfen'))),
    form.root);
  form.inlineEl.addEventListener('keydown', form.onKey);
  mount(inline.container, form.inlineEl);
}

function popOut(form) {
  if (!form.inline || form.finished) return;
  const inlineEl = form.inlineEl;
  mountWindow(form);
  if (inlineEl) inlineEl.remove();
  form.inlineEl = null;
  form.inlineTitle = null;
  if (form.inlineOpts && form.inlineOpts.onDetach) {
    try { form.inlineOpts.onDetach(); } catch (err) { console.error(err); }
  }
  form.editor.focus();
}

function closeHost(form) {
  if (form.inline) {
    if (form.inlineEl) form.inlineEl.remove();
  } else if (form.win) {
    form.win.close();
  }
}

function focusForm(form) {
  if (form.finished) return;
  if (form.win && form.win.isMinimized()) form.win.restore();
  form.editor.focus();
}

