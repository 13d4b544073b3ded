// The bytes of a stored file in the page: as a local file object, and the
// preview of pictures and PDFs.

import { api } from './api.js';
import { h, fileLabel } from './util.js';
import { dialog } from './ui.js';
import { isImageFile, imageType, isPdfFile } from './filetypes.js';

const contentURL = (acc, path) => `${api.acc(acc)}/files/content?path=${encodeURIComponent(path)}`;

// A stored entry {acc, path, name, contentType} as a File named like it.
export async function fetchRemoteFile(entry) {
  const blob = await api.getBlob(contentURL(entry.acc, entry.path));
  const type = isImageFile(entry) ? imageType(entry) : (entry.contentType || '');
  return new File([blob], entry.name || '', { type });
}

export const canPreview = (entry) => !!entry && !entry.isDir && (isImageFile(entry) || isPdfFile(entry));

// The server sends stored bytes as an opaque download; the preview gives them
// the one type it decided on itself, so nothing but a picture or a PDF is
// ever rendered.
export async function previewRemoteFile(entry) {
  const blob = await api.getBlob(contentURL(entry.acc, entry.path));
  const pdf = !isImageFile(entry);
  const url = URL.createObjectURL(new Blob([blob], { type: pdf ? 'application/pdf' : imageType(entry) }));
  const w = Math.round(window.innerWidth * 0.8);
  const hgt = Math.round(window.innerHeight * 0.75);
  const name = fileLabel(entry.name);
  const body = pdf
    ? h('iframe', { class: 'fpreview', src: url, title: name, style: { width: `${w}px`, height: `${hgt}px`, border: '0' } })
    : h('img', { class: 'fpreview', src: url, alt: name, style: { maxWidth: `${w}px`, maxHeight: `${hgt}px` } });
  dialog({ title: name, body, width: w + 40, onClose: () => URL.revokeObjectURL(url) });
}
