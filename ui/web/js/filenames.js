// The rules a name of a stored file or folder must follow: the ones the
// server applies to uploads and new folders, checked in the page too so that
// a rename can never become a move into another folder. Pure.

const MAX_NAME_BYTES = 255;

// A percent escape that the WebDAV server would decode to a dot segment or a
// separator names another resource than the one meant.
function decodesToPath(name) {
  if (!name.includes('%')) return false;
  let decoded;
  try { decoded = decodeURIComponent(name); } catch { return false; }
  return decoded === '.' || decoded === '..' || /[/\\]/.test(decoded);
}

export function validFileName(name) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..') return false;
  if (/[/\\\0]/.test(name)) return false;
  if (new TextEncoder().encode(name).length > MAX_NAME_BYTES) return false;
  return !decodesToPath(name);
}
