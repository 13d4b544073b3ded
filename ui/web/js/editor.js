// The compose editor: caret and selection keeping, formatting commands, links,
// paste, and pictures shown inline.
//
// Foreign HTML (pasted content) only reaches the editor after the sanitiser.

import { t } from './i18n.js';
import { h, pickLocalFiles, fileLabel } from './util.js';
import { toast, promptDialog, contextMenu, errorText } from './ui.js';
import { pref, connectedAccounts } from './store.js';
import { isMac } from './shortcuts.js';
import { sanitizeFragment } from './sanitize.js';
import { MAX_UPLOAD, uploadFile } from './attachments.js';
import { isImageFile } from './filetypes.js';
import { pickRemoteFiles } from './filepicker.js';
import { fetchRemoteFile } from './filecontent.js';
import { setTip } from './tooltips.js';


const markDirty = (form) => form.markDirty();

export function randomBase36(n) {
  return Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => (b % 36).toString(36)).join('');
}

// Sanitised HTML into nodes of this document, parsed in an inert document.
export function parseFragment(html) {
  const doc = new DOMParser().parseFromString('<!DOCTYPE html><html><body>' + String(html || '') + '</body></html>', 'text/html');
  const frag = document.createDocumentFragment();
  for (const n of Array.from(doc.body.childNodes)) frag.appendChild(document.importNode(n, true));
  return frag;
}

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

export function exec(form, cmd, value) {
  restoreSelection(form);
  document.execCommand(cmd, false, value);
  markDirty(form);
  updateSelectors(form);
}

function currentLevel() {
  const v = parseInt(document.queryCommandValue('fontSize'), 10);
  return v >= 1 && v <= 7 ? v : 3;
}

export function stepSize(form, delta) {
  restoreSelection(form);
  const next = Math.min(7, Math.max(1, currentLevel() + delta));
  exec(form, 'fontSize', String(next));
}

export function updateSelectors(form) {
  const r = form.fontSelect ? selectionInEditor(form) : null;
  if (!r) return;
  showFont(form, String(document.queryCommandValue('fontName') || '').split(',')[0].trim().replace(/^["']|["']$/g, ''));
  showSize(form, r.startContainer);
}

// The font box shows the font of the text at the caret, also one it does
// not offer.
export function showFont(form, family) {
  if (!family) return;
  const opt = Array.from(form.fontSelect.options).find((o) => o.value && o.value.toLowerCase() === family.toLowerCase());
  if (opt) {
    form.fontSelect.value = opt.value;
    return;
  }
  if (form.fontOther) form.fontOther.textContent = family;
  form.fontSelect.value = '';
}

// The size box shows the size of the text at the caret in points, also
// where it is none of the sizes the box offers (the message's own 11 pt).
export function showSize(form, node) {
  const el = node && node.nodeType === Node.ELEMENT_NODE ? node : (node && node.parentElement) || form.editor;
  const pt = String(Math.round(parseFloat(getComputedStyle(el).fontSize) * 0.75));
  const offered = Array.from(form.sizeSelect.options).find((o) => !o.hidden && o.textContent === pt);
  if (offered) {
    form.sizeSelect.value = offered.value;
    return;
  }
  form.sizeOther.textContent = pt;
  form.sizeSelect.value = form.sizeOther.value;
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
export function insertSanitized(form, html) {
  const frag = parseFragment(html);
  if (selectionInEditor(form)) insertNodeAtCaret(form, frag);
  else form.editor.appendChild(frag);
}

export function focusEditorStart(form) {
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

export function setupEditor(form, { followLink }) {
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
      setTip(ed, `${a.getAttribute('href')}\n${t('{key}+Klicken, um dem Link zu folgen', { key: isMac ? '⌘' : t('Strg') })}`);
    } else {
      setTip(ed, null);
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

export async function insertLink(form) {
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

export async function insertInlineImage(form, file) {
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

async function pictureFromComputer(form) {
  const files = await pickLocalFiles({ accept: 'image/*', multiple: true });
  for (const f of files) await insertInlineImage(form, f);
}

async function pictureFromStorage(form) {
  const chosen = await pickRemoteFiles({ title: t('Bild aus Ablage einfügen'), okLabel: t('Einfügen'), accept: isImageFile });
  for (const entry of chosen || []) {
    let file;
    try {
      file = await fetchRemoteFile(entry);
    } catch (err) {
      toast(`${fileLabel(entry.name)}: ${errorText(err)}`, true);
      continue;
    }
    await insertInlineImage(form, file);
  }
}

// With a file storage the picture comes from the computer or the storage.
export function insertPicture(form, anchor) {
  if (!connectedAccounts('files').length || !anchor) return pictureFromComputer(form);
  const r = anchor.getBoundingClientRect();
  contextMenu(r.left, r.bottom, [
    { label: t('Von diesem Computer…'), icon: 'image', onClick: () => pictureFromComputer(form) },
    { label: t('Aus Ablage…'), icon: 'cloud', onClick: () => pictureFromStorage(form) },
  ]);
  return undefined;
}

