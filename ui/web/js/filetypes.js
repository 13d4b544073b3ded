// What kind of stored file an entry is: shown inline as a picture, previewed
// as PDF, or neither; and its icon in lists. Pure.

// No SVG: it can carry scripts.
export const IMAGE_TYPES = Object.freeze({
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp', avif: 'image/avif',
});
const KNOWN_IMAGE = new Set(Object.values(IMAGE_TYPES));

const baseType = (t) => String(t || '').split(';')[0].trim().toLowerCase();

function extension(name) {
  const n = String(name || '');
  const dot = n.lastIndexOf('.');
  return dot >= 0 ? n.slice(dot + 1).toLowerCase() : '';
}

// A local file (type) or storage entry (contentType) that may be shown inline.
export function isImageFile(f) {
  const type = baseType(f && (f.type || f.contentType));
  if (KNOWN_IMAGE.has(type)) return true;
  if (type && type !== 'application/octet-stream') return false;
  return Object.prototype.hasOwnProperty.call(IMAGE_TYPES, extension(f && f.name));
}

// The type an image is shown with: the table's, never the server's word.
export function imageType(f) {
  const type = baseType(f && (f.type || f.contentType));
  if (KNOWN_IMAGE.has(type)) return type;
  return IMAGE_TYPES[extension(f && f.name)] || '';
}

export function isPdfFile(f) {
  const type = baseType(f && (f.type || f.contentType));
  if (type === 'application/pdf') return true;
  if (type && type !== 'application/octet-stream') return false;
  return extension(f && f.name) === 'pdf';
}

export function entryIcon(e) {
  if (e && e.isDir) return 'folder';
  const type = baseType(e && e.contentType);
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('text/')) return 'note';
  return 'attach';
}
