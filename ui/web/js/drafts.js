// The life of one compose form: drafts saved by hand and automatically,
// the draft record that goes to the local API, sending (with the plug-in
// check and the offline outbox), and closing, leaving or discarding.
//
// compose.js builds the form object and its hosts; everything here works on
// that object: ids, dirty mark, attachments, recipient fields, editor and
// the host callbacks (closeHost, popOut, markDirty).

import { api, ERROR_CODES } from './api.js';
import { t, everyTranslation } from './i18n.js';
import { escapeHTML, isEmail } from './util.js';
import { toast, dialog, confirmDialog, errorText } from './ui.js';
import { emitUIEvent, query } from './hooks.js';
import { composeFontFamily } from './fonts.js';
import { rememberRecipients } from './recipients.js';

export const AUTOSAVE_MS = 60 * 1000;
const uploadWait = () => t('Bitte warten, bis alle Anlagen hochgeladen sind.');

// ---- the draft record --------------------------------------------------

export const isUploading = (form) => form.attachments.some((a) => a.uploading);

const addr = (a) => ({ name: a.name || '', email: a.email || '' });

// An automatic save leaves an address being typed alone; the user's own save
// or send takes it as it is.
export function buildDraft(form, { auto = false } = {}) {
  const ident = form.identity || form.identities[0] || { id: '', name: '', email: '' };
  const addresses = (field) => (auto ? field.chosen() : field.value()).map(addr);
  const to = addresses(form.fields.to);
  const cc = addresses(form.fields.cc);
  const bcc = addresses(form.fields.bcc);

  const copy = form.editor.cloneNode(true);
  // Every image of the original message goes out as a part of this one,
  // whether it came inline or as an attachment.
  const quotedInline = new Map();
  for (const a of form.attachments) if (a.cid && a.partURL) quotedInline.set(a.partURL, a.cid);
  const used = new Set();
  for (const img of Array.from(copy.querySelectorAll('img'))) {
    const cid = img.getAttribute('data-cid');
    const src = img.getAttribute('src') || '';
    if (cid) {
      img.setAttribute('src', 'cid:' + cid);
      img.removeAttribute('data-cid');
    } else if (quotedInline.has(src)) {
      img.setAttribute('src', 'cid:' + quotedInline.get(src));
    } else if (isLocalAddress(src)) {
      // The local service's addresses mean nothing to a recipient.
      img.removeAttribute('src');
    }
    // Remote images of a quoted message stay remote in what is sent.
    if (img.hasAttribute('data-blocked-src')) {
      img.setAttribute('src', img.getAttribute('data-blocked-src'));
      img.removeAttribute('data-blocked-src');
    }
    const now = img.getAttribute('src') || '';
    if (/^cid:/i.test(now)) used.add(now.slice(4));
  }
  const attachments = form.attachments
    .filter((a) => !a.uploading && (!a.inline || (a.cid && used.has(a.cid))))
    .map((a) => ({
      id: a.id, name: a.name || '', type: a.type || 'application/octet-stream', size: a.size || 0,
      cid: a.cid || '', inline: !!a.inline, sourceAccount: a.sourceAccount || '',
    }));
  const html = '<!DOCTYPE html><html><head><meta charset="utf-8"></head>'
    + `<body style="font-family:${escapeHTML(composeFontFamily())};font-size:11pt">${copy.innerHTML}</body></html>`;
  const draft = {
    id: '',
    identityId: ident.id || '',
    from: { name: ident.name || '', email: ident.email || '' },
    to, cc, bcc,
    replyTo: Array.isArray(ident.replyTo) ? ident.replyTo.map(addr) : [],
    subject: form.subjectInput.value,
    html,
    attachments,
    inReplyTo: form.reply.inReplyTo.slice(),
    references: form.reply.references.slice(),
    importance: form.importance || '',
    readReceipt: !!form.readReceipt,
    replyToId: form.reply.replyToId || '',
    forwardOfId: form.reply.forwardOfId || '',
  };
  if (form.sendAt) draft.sendAt = form.sendAt.toISOString();
  return draft;
}

const recipientsOf = (d) => [...d.to, ...d.cc, ...d.bcc];

function isLocalAddress(src) {
  if (!src || /^(cid|data):/i.test(src.trim())) return false;
  try {
    return new URL(src, document.baseURI).origin === location.origin;
  } catch {
    return false;
  }
}

// ---- deleting drafts ---------------------------------------------------

// Failures are only logged, so that closing never hangs on them.
export async function deleteDrafts(form, ids) {
  const list = ids.filter(Boolean);
  if (!list.length) return;
  try {
    await api.post(`${api.acc(form.acc)}/messages/delete`, { ids: list, permanent: true });
  } catch (err) {
    console.warn('draft not deleted', list, err);
  }
}

// ---- saving ------------------------------------------------------------

// Saves run strictly one after another. Resolves true when this save stored
// the draft. An older version is deleted only after the new one was stored.
export function saveDraft(form, { auto = false } = {}) {
  const run = async () => {
    if (form.finished) return false;
    // A copy made while the message goes out would outlive it.
    if (form.sending) return false;
    if (isUploading(form)) {
      if (!auto) toast(uploadWait(), true);
      return false;
    }
    const version = form.version;
    const draft = buildDraft(form, { auto });
    const savedBefore = form.draftId;
    const replaceSaved = !auto && !!form.autoId && !!form.draftId;
    draft.id = auto ? form.autoId : (form.autoId || form.draftId);
    let answer;
    try {
      answer = await api.post(`${api.acc(form.acc)}/drafts`, draft);
    } catch (err) {
      // An automatic save that cannot reach the server stays quiet.
      const unreachable = err && (err.code === ERROR_CODES.offline || err.code === ERROR_CODES.unavailable);
      if (!(auto && unreachable)) {
        console.error(err);
        toast(t('Entwurf konnte nicht gespeichert werden: ') + errorText(err), true);
      }
      return false;
    }
    const id = (answer && answer.id) || '';
    if (auto) {
      form.autoId = id;
    } else {
      form.draftId = id;
      form.autoId = '';
      if (replaceSaved && savedBefore !== id) await deleteDrafts(form, [savedBefore]);
      toast(t('Entwurf gespeichert.'));
    }
    // Edits made while the request ran are not in this copy.
    if (form.version === version) form.dirty = false;
    return true;
  };
  const p = form.saveChain.then(run, run);
  form.saveChain = p.catch(() => false);
  return p;
}

export function startAutosave(form) {
  openForms.add(form);
  stopAutosave(form);
  form.autosaveTimer = setInterval(() => {
    if (form.dirty && !form.sending && !form.finished && form.root.isConnected) saveDraft(form, { auto: true });
  }, AUTOSAVE_MS);
}

export function stopAutosave(form) {
  if (form.autosaveTimer) clearInterval(form.autosaveTimer);
  form.autosaveTimer = null;
}

// ---- quitting ----------------------------------------------------------

// Every form that is open; a form leaves when it is finished.
const openForms = new Set();
const QUIT_UPLOAD_WAIT_MS = 8000;

// Before the program quits: each open, changed form is kept as a saved
// draft. Resolves true when nothing would be lost, false when a save failed
// (the form stays open and the failure was shown). A form with an automatic
// copy counts as changed: the save replaces that copy and the version saved
// before, so one draft is left, not two.
export async function saveOpenForms() {
  const saves = Array.from(openForms).filter((f) => !f.finished && (!unchanged(f) || f.sending)).map(async (form) => {
    const until = Date.now() + QUIT_UPLOAD_WAIT_MS;
    while ((isUploading(form) || form.sending) && !form.finished && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 100));
    }
    if (form.finished || unchanged(form)) return true;
    return saveDraft(form);
  });
  return (await Promise.all(saves)).every(Boolean);
}

// ---- sending -----------------------------------------------------------

function checkRecipients(form, draft) {
  const all = recipientsOf(draft);
  if (!all.length) {
    toast(t('Bitte mindestens einen Empfänger angeben.'), true);
    form.fields.to.focus();
    return false;
  }
  const bad = all.filter((a) => !isEmail(a.email)).map((a) => a.email || a.name);
  if (bad.length) {
    toast(t('Ungültige Adresse: ') + bad.join(', '), true);
    return false;
  }
  return true;
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What the user wrote: the editor without the quoted message. That starts at
// the quote block or a quote header (its first line, "From:" in any
// language, bold or as plain text); quoted blocks and lines are left out.
function ownText(editor) {
  const copy = editor.cloneNode(true);
  for (const el of copy.querySelectorAll('.corvane-quote, blockquote')) el.remove();
  for (const br of copy.querySelectorAll('br')) br.replaceWith('\n');
  for (const el of copy.querySelectorAll('p, div, li, tr, h1, h2, h3, h4, h5, h6')) el.append('\n');
  const labels = everyTranslation('Von').map(escapeRegExp).join('|');
  const header = new RegExp(`^\\s*(${labels})\\s*:`, 'i');
  const lines = [];
  for (const line of (copy.textContent || '').split('\n')) {
    if (header.test(line)) break;
    if (!/^\s*>/.test(line)) lines.push(line);
  }
  return lines.join('\n');
}

// Word stems that mention an attachment, in each of the page's languages:
// a message need not be written in the language the page shows.
const attachmentWords = () => everyTranslation('anhang, anhänge, anlage, angehängt, beigefügt')
  .flatMap((list) => list.split(','))
  .map((w) => w.trim().toLowerCase().normalize('NFC'))
  .filter(Boolean);

function mentionsAttachment(form) {
  const text = ownText(form.editor).toLowerCase().normalize('NFC').replace(/\s+/g, ' ');
  return attachmentWords().some((w) => text.includes(w));
}

// The outbox entry this form replaces leaves the outbox before the new
// version is handed over: removal waits for a running flush on the server,
// so afterwards the old version can no longer go out as well. When it is
// already gone, a flush sent it (or the user deleted it) while this form was
// open, and the user decides whether this version goes out too.
async function releaseOutboxEntry(form) {
  const id = form.outboxId;
  if (!id) return true;
  const list = await api.get(`${api.acc(form.acc)}/outbox`);
  const present = Array.isArray(list) && list.some((e) => e && e.id === id);
  if (present) {
    await api.del(`${api.acc(form.acc)}/outbox/${encodeURIComponent(id)}`);
  } else if (!await confirmDialog(t('Die ursprüngliche Nachricht ist nicht mehr im Postausgang – sie wurde inzwischen gesendet oder gelöscht. Diese Fassung trotzdem senden?'), t('Senden'))) {
    return false;
  }
  form.outboxId = '';
  // The form now holds the only copy: closing must offer to keep it.
  form.holdsOnlyCopy = true;
  return true;
}

export async function sendMessage(form) {
  if (form.sending || form.finished) return;
  if (isUploading(form)) { toast(uploadWait(), true); return; }
  let draft = buildDraft(form);
  if (!checkRecipients(form, draft)) return;
  if (!draft.subject.trim()
      && !await confirmDialog(t('Diese Nachricht hat keinen Betreff. Trotzdem senden?'), t('Senden'))) return;
  if (mentionsAttachment(form) && !form.attachments.some((a) => !a.inline)
      && !await confirmDialog(t('Sie erwähnen eine Anlage, haben aber keine Datei angefügt. Trotzdem senden?'), t('Senden'))) return;
  if (form.sending || form.finished) return;

  form.sending = true;
  form.setSendEnabled(false);
  try {
    const allowed = await query('compose.beforeSend', form.controller);
    if (allowed === false) return;
    // The copy a running save creates is replaced by the sent message.
    await form.saveChain;
    if (form.finished) return;
    if (isUploading(form)) { toast(uploadWait(), true); return; }
    draft = buildDraft(form);
    if (!recipientsOf(draft).length || recipientsOf(draft).some((a) => !isEmail(a.email))) {
      toast(t('Bitte mindestens einen Empfänger angeben.'), true);
      return;
    }
    const savedBefore = form.draftId;
    const replaceSaved = !!form.autoId && !!form.draftId;
    draft.id = form.autoId || form.draftId;
    if (!await releaseOutboxEntry(form)) return;
    let answer;
    try {
      answer = await api.post(`${api.acc(form.acc)}/send`, draft);
    } catch (err) {
      if (form.holdsOnlyCopy) form.markDirty();
      throw err;
    }
    if (replaceSaved) await deleteDrafts(form, [savedBefore]);
    form.autoId = '';
    form.draftId = '';
    try { rememberRecipients(recipientsOf(draft)); } catch (err) { console.warn('recipients not remembered', err); }
    if (answer && answer.queued) {
      toast(t('Keine Verbindung – die Nachricht liegt im Postausgang und wird automatisch gesendet, sobald der Server erreichbar ist.'));
    } else if (form.sendAt) {
      toast(t('Nachricht wird zum gewählten Zeitpunkt gesendet.'));
    } else {
      toast(t('Nachricht gesendet.'));
    }
    finish(form);
  } catch (err) {
    console.error(err);
    toast(t('Senden fehlgeschlagen: ') + errorText(err), true);
  } finally {
    form.sending = false;
    form.setSendEnabled(true);
  }
}

// ---- closing -----------------------------------------------------------

const unchanged = (form) => !form.dirty && !form.autoId;

export function finish(form) {
  if (form.finished) return;
  form.finished = true;
  openForms.delete(form);
  stopAutosave(form);
  form.cleanup();
  const wasInline = form.inline;
  // Whether the form held the focus, which goes with it.
  const held = wasInline && !!form.inlineEl && form.inlineEl.contains(document.activeElement);
  form.closeHost();
  emitUIEvent('compose.closed', form.controller);
  if (wasInline && form.inlineOpts && form.inlineOpts.onClose) {
    try { form.inlineOpts.onClose({ held }); } catch (err) { console.error(err); }
  }
}

// The reading pane must show something else: keep the form's changes as a
// saved draft, or move it into a window when that fails.
export async function leaveForm(form) {
  if (!form.inline || form.finished) return;
  if (form.sending) { form.popOut(); return; }
  form.detachInline();
  if (unchanged(form)) { finish(form); return; }
  if (await saveDraft(form)) { finish(form); return; }
  if (form.finished) return;
  form.popOut();
  toast(t('Der Entwurf konnte nicht gespeichert werden und ist jetzt in einem eigenen Fenster geöffnet.'), true);
}

export async function discardForm(form) {
  if (form.finished || form.sending) return;
  if ((form.dirty || form.autoId || form.draftId)
      && !await confirmDialog(t('Diese Nachricht verwerfen?'), t('Verwerfen'), true)) return;
  if (form.finished) return;
  stopAutosave(form);
  await form.saveChain;
  await deleteDrafts(form, [form.autoId, form.draftId]);
  form.autoId = '';
  form.draftId = '';
  finish(form);
}

export function askToClose(form) {
  if (form.finished || form.sending || form.askingClose) return;
  if (unchanged(form)) { finish(form); return; }
  form.askingClose = true;
  dialog({
    title: 'Corvane',
    width: 460,
    body: t('Möchten Sie die Änderungen speichern?'),
    buttons: [
      { label: t('Ja'), primary: true, onClick: async () => { if (await saveDraft(form)) finish(form); } },
      {
        label: t('Nein'),
        onClick: async () => {
          stopAutosave(form);
          await form.saveChain;
          const auto = form.autoId;
          form.autoId = '';
          await deleteDrafts(form, [auto]);
          finish(form);
        },
      },
      { label: t('Abbrechen') },
    ],
    onClose: () => { form.askingClose = false; },
  });
}
