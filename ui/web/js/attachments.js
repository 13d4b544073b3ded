// The attachments of a compose form: the list above the editor, uploads of
// local files, files from a file storage, and files dropped on the form.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount, formatSize, pickLocalFiles, fileLabel } from './util.js';
import { toast, errorText } from './ui.js';
import { icon } from './icons.js';
import { pickRemoteFiles } from './filepicker.js';

export const MAX_UPLOAD = 52428800;

const markDirty = (form) => form.markDirty();

export function renderAttachments(form) {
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

export async function uploadFile(form, file, { inline = false, cid = '' } = {}) {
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
    toast(`${name}: ${errorText(err)}`, true);
    return false;
  }
}

export async function attachRemoteFile(form, f) {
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
    toast(`${fileLabel(entry.name)}: ${errorText(err)}`, true);
  }
  renderAttachments(form);
}

export async function attachFromComputer(form) {
  const files = await pickLocalFiles({ multiple: true });
  for (const f of files) uploadFile(form, f);
}

export async function attachFromStorage(form) {
  const chosen = await pickRemoteFiles();
  for (const f of chosen || []) attachRemoteFile(form, f);
}

export function setupDrop(form) {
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
