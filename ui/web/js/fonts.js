// Fonts offered for writing messages.

import { api } from './api.js';
import { pref } from './store.js';

export const FALLBACK_FONTS = ['Arial', 'Calibri', 'Courier New', 'Georgia', 'Tahoma', 'Times New Roman', 'Trebuchet MS', 'Verdana'];
export const FALLBACK_STACK = 'Calibri, Arial, sans-serif';

let fontsPromise = null;

export function installedFonts({ refresh = false } = {}) {
  if (!fontsPromise || refresh) {
    fontsPromise = api.get('/api/fonts').then(
      (r) => (r && Array.isArray(r.fonts) && r.fonts.length ? r.fonts : FALLBACK_FONTS),
      (err) => { console.warn('installed fonts', err); return FALLBACK_FONTS; });
  }
  return fontsPromise;
}

// The name must not be able to end the CSS value it is put into.
export function composeFont() {
  const raw = pref('composeFont', '');
  return String(raw ?? '').replace(/["';{}<>&\u0000-\u001f\u007f]/g, '').trim();
}

export function composeFontFamily() {
  const f = composeFont();
  return f ? `"${f}", ${FALLBACK_STACK}` : FALLBACK_STACK;
}

export function applyComposeFont(editor) {
  if (composeFont()) editor.style.fontFamily = composeFontFamily();
  else editor.style.removeProperty('font-family');
}
