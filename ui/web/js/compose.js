// The compose form: new messages, replies, forwards and drafts, in a floating
// window (floating.js) or inline in the reading pane. The editor lives in
// editor.js, the attachments in attachments.js, the start values of replies
// and forwards in reply.js; saving, sending and closing in drafts.js; the
// recipient fields in recipients.js.
//
// Foreign HTML (quoted messages, signatures, plug-in content) only reaches
// the editor after the sanitiser of sanitize.js.

import { api, partURL } from './api.js';
import { t, onLanguageChange } from './i18n.js';
import { h, mount, fullDate, addrList, toLocalISO, textToHTML } from './util.js';
import { dateTimeField } from './datefields.js';
import { toast, dialog, closeMenu, errorText } from './ui.js';
import { icon } from './icons.js';
import { emitUIEvent, query } from './hooks.js';
import { pref, account as accountOf, connectedAccounts } from './store.js';
import { defineShortcuts, dispatchShortcut, shortcutHint } from './shortcuts.js';
import { installedFonts, applyComposeFont, composeFont, FALLBACK_STACK } from './fonts.js';
import { sanitizeHTML, sanitizeFragment, remoteImagesAllowed } from './sanitize.js';
import { linkTarget, openOutside } from './links.js';
import { recipientField, openNamePicker } from './recipients.js';
import { floatingWindow } from './floating.js';
import { addrs, startValues, answeringIdentity } from './reply.js';
import {
  parseFragment, randomBase36, setupEditor, exec, stepSize, insertSanitized, insertLink, insertPicture,
  focusEditorStart, showSize, showFont,
} from './editor.js';
import {
  renderAttachments, uploadFile, attachRemoteFile, attachFromComputer, attachFromStorage, setupDrop,
} from './attachments.js';
import {
  saveDraft, sendMessage, askToClose, leaveForm, discardForm, startAutosave,
} from './drafts.js';
import { accountType, trait, typeHas } from './accounttypes.js';

const SIZE_PT = { 1: 8, 2: 10, 3: 12, 4: 14, 5: 18, 6: 24, 7: 36 };

// ---- small helpers -----------------------------------------------------

function textFragment(text) {
  const frag = document.createDocumentFragment();
  String(text || '').split(/\r?\n/).forEach((line, i) => {
    if (i) frag.appendChild(h('br'));
    if (line) frag.appendChild(document.createTextNode(line));
  });
  return frag;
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
    id: typeHas(accountType(srcType), 'attachmentsById') ? a.id : `${msg.id}|${a.id}`,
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
  // Shared mailboxes are answered from the user's own account, unless the
  // type's child accounts send with their own address.
  const sendAcc = srcStatus.parentId && !trait(srcStatus, 'childrenSendAsThemselves') ? srcStatus.parentId : srcAcc;
  const sendStatus = accountOf(sendAcc) || srcStatus;

  let identities = [];
  try {
    const list = await api.get(`${api.acc(sendAcc)}/identities`);
    identities = Array.isArray(list) ? list.filter((i) => i && typeof i === 'object') : [];
  } catch (err) {
    console.error(err);
    toast(errorText(err), true);
  }
  if (!identities.length) identities = [{ id: '', name: sendStatus.displayName || '', email: sendStatus.email || '' }];
  // An identity without a name of its own sends with the account's "Your name".
  identities = identities.map((i) => (String(i.name || '').trim() ? i : { ...i, name: sendStatus.displayName || '' }));

  const msg = opts.message || null;
  const own = new Set(identities.map((i) => String(i.email || '').toLowerCase()).filter(Boolean));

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
    const srcType = srcStatus.type || '';
    const start = startValues(mode, msg, { own, sameAccount: srcAcc === sendAcc });
    if (start.to) to = start.to;
    if (start.cc) cc = start.cc;
    if (start.bcc) bcc = start.bcc;
    if (start.subject !== undefined) subject = start.subject;
    form.reply = start.reply;
    if (mode === 'reply' || mode === 'replyAll') {
      form.attachments = attachmentRefs(srcAcc, srcType, msg, (a) => a && a.cid, true);
    } else if (mode === 'forward') {
      form.attachments = attachmentRefs(srcAcc, srcType, msg, Boolean);
    } else if (mode === 'draft') {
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
    const match = answeringIdentity(mode, msg, identities);
    if (match) form.identity = match;
  }
  if (!body) {
    body = document.createDocumentFragment();
    body.append(h('p', null, h('br')), h('div', { class: 'corvane-signature' }));
  }

  buildForm(form, { to, cc, bcc, subject, body });
  for (const f of drawnForms) if (f.finished) drawnForms.delete(f);
  drawnForms.add(form);
  if (mode !== 'draft') applySignature(form);
  form.dirty = false;
  form.version = 0;

  const inline = opts.inline;
  if (inline && inline.container && (!inline.active || inline.active())) mountInline(form, inline);
  else mountWindow(form);
  showSize(form, form.editor);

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
  setupEditor(form, { followLink });

  form.setSendEnabled = (on) => { form.sendBtn.disabled = !on; };
  form.attRow = h('div', { class: 'catts hidden' });
  form.dropZone = h('div', { class: 'cdrop hidden' });
  form.ribbonEl = h('div', { class: 'cribbon' });
  form.headEl = h('div', { class: 'chead' });
  form.root = h('div', { class: 'compose' },
    form.ribbonEl, form.headEl, form.attRow, h('div', { class: 'ceditor-wrap' }, form.editor), form.dropZone);
  drawHead(form, start.bcc.length > 0 || pref('alwaysShowBcc', false));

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

// The labelled parts of the form around what the user typed: drawn again
// in the new language on a switch, keeping the fields, the editor and the
// state of the send button and the Bcc row.
function drawHead(form, bccShown) {
  const sending = form.sendBtn ? form.sendBtn.disabled : false;
  form.sendBtn = h('button', {
    class: 'csend', type: 'button', title: `${t('Senden')} (${shortcutHint('compose.send')})`,
    onClick: () => sendMessage(form),
  }, icon('send', 'big'), h('span', null, t('Senden')));
  form.sendBtn.disabled = sending;

  const fieldRow = (label, field, extra) => h('div', { class: 'crow' + (extra || '') },
    h('button', { class: 'btn cfield-btn', type: 'button', onClick: () => openNamePicker(field) }, label + '…'),
    h('div', { class: 'cfield' }, field.el));
  for (const [name, label] of [['to', t('An')], ['cc', t('Cc')], ['bcc', t('Bcc')]]) form.fields[name].setLabel(label);
  form.bccRow = fieldRow(t('Bcc'), form.fields.bcc, bccShown ? '' : ' hidden');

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
  form.subjectInput.setAttribute('aria-label', t('Betreff'));
  form.editor.setAttribute('aria-label', t('Nachricht'));
  form.dropZone.textContent = t('Dateien hier ablegen, um sie anzufügen');
  mount(form.headEl, form.sendBtn,
    h('div', { class: 'crows' },
      fromRow,
      fieldRow(t('An'), form.fields.to),
      fieldRow(t('Cc'), form.fields.cc),
      form.bccRow,
      h('div', { class: 'crow' }, h('span', { class: 'clabel' }, t('Betreff')), h('div', { class: 'cfield' }, form.subjectInput))));
}

// A language switch draws every open form's labels again.
const drawnForms = new Set();
onLanguageChange(() => {
  for (const form of Array.from(drawnForms)) {
    if (form.finished) {
      drawnForms.delete(form);
      continue;
    }
    drawHead(form, !form.bccRow.classList.contains('hidden'));
    buildRibbon(form);
    loadPluginButtons(form);
    renderAttachments(form);
    if (form.win) form.win.relabel();
    if (form.inline && form.inlineEl) drawInlineBar(form);
    updateTitle(form);
  }
});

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

  // The box names the font in use, also one it does not offer.
  const inUse = composeFont() || FALLBACK_STACK.split(',')[0];
  form.fontOther = h('option', { value: '' }, inUse);
  form.fontSelect = h('select', { class: 'input cfont', title: t('Schriftart'), 'aria-label': t('Schriftart') }, form.fontOther);
  installedFonts().then((fonts) => {
    for (const f of fonts) form.fontSelect.appendChild(h('option', { value: f, style: { fontFamily: `"${String(f).replace(/["\\]/g, '')}"` } }, f));
    if (form.fontSelect.value === '') showFont(form, inUse);
  });
  form.fontSelect.addEventListener('change', () => { if (form.fontSelect.value) exec(form, 'fontName', form.fontSelect.value); });
  form.sizeOther = h('option', { value: '', hidden: true }, '');
  form.sizeSelect = h('select', { class: 'input csize', title: t('Schriftgrad'), 'aria-label': t('Schriftgrad') },
    Object.entries(SIZE_PT).map(([lvl, pt]) => h('option', { value: lvl }, String(pt))), form.sizeOther);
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
  const col = (...items) => h('div', { class: 'rcol' }, items);
  const storage = connectedAccounts('files').length > 0;
  const insert = group(t('Einfügen'), [
    col(rbtn(t('Datei anfügen'), 'attach', () => attachFromComputer(form)),
      storage ? rbtn(t('Aus Ablage'), 'cloud', () => attachFromStorage(form)) : null,
      rbtn(t('Bild'), 'image', (e, b) => insertPicture(form, b))),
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
  if (trait(form.sendStatus, 'delayedSend')) {
    options.push(toggle(t('Übermittlung verzögern…'), 'clock', () => !!form.sendAt, () => delayDialog(form, refresh)));
  }
  form.refreshToggles = refresh;
  form.pluginGroups = h('div', { class: 'cplugins' });
  mount(form.ribbonEl, basic, insert, importance, group(t('Optionen'), [col(...options)]), form.pluginGroups);
}

function delayDialog(form, refresh) {
  const start = form.sendAt || new Date(Date.now() + 3600 * 1000);
  const input = dateTimeField(toLocalISO(start).slice(0, 16), { id: 'send-at', label: t('Nicht senden vor:') });
  dialog({
    title: t('Übermittlung verzögern'),
    body: h('div', { class: 'field' }, h('label', { for: input.id }, t('Nicht senden vor:')), input.el),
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
    to: form.fields.to.chosen(),
    cc: form.fields.cc.chosen(),
    bcc: form.fields.bcc.chosen(),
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
  form.inlineBar = h('div', { class: 'cinline-bar' });
  form.inlineEl = h('div', { class: 'compose-inline', tabindex: '-1' }, form.inlineBar, form.root);
  drawInlineBar(form);
  form.inlineEl.addEventListener('keydown', form.onKey);
  mount(inline.container, form.inlineEl);
}

function drawInlineBar(form) {
  mount(form.inlineBar, form.inlineTitle,
    h('button', { class: 'btn', type: 'button', title: t('In eigenem Fenster bearbeiten'), onClick: () => popOut(form) }, t('Herauslösen')),
    h('button', { class: 'btn', type: 'button', onClick: () => discardForm(form) }, t('Verwerfen')));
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

