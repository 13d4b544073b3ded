// Where a link from a message leads: a mail link starts a new message, a web
// link goes to the system browser, and every other kind is refused.

import { api } from './api.js';
import { t } from './i18n.js';
import { toast, errorText } from './ui.js';

function decodeMailto(s) {
  try { return decodeURIComponent(s); } catch { return s; }
}

// { mailto: { to, subject, body } }, { url }, { refused: text } or null for
// nothing to follow.
export function linkTarget(href) {
  const target = String(href ?? '').trim();
  if (!target || target.startsWith('#')) return null;
  let u = null;
  try { u = new URL(target); } catch { u = null; }
  const scheme = u ? u.protocol.toLowerCase() : '';
  if (scheme === 'mailto:') {
    const to = decodeMailto(u.pathname).split(',').map((s) => s.trim()).filter(Boolean).map((email) => ({ name: '', email }));
    let subject = '', body = '';
    for (const part of u.search.replace(/^\?/, '').split('&')) {
      if (!part) continue;
      const eq = part.indexOf('=');
      const key = decodeMailto(eq < 0 ? part : part.slice(0, eq)).toLowerCase();
      const value = eq < 0 ? '' : decodeMailto(part.slice(eq + 1));
      if (key === 'subject') subject = value;
      else if (key === 'body') body = value;
    }
    return { mailto: { to, subject, body } };
  }
  if (scheme !== 'http:' && scheme !== 'https:') return { refused: target.split(':')[0] };
  return { url: u.href };
}

// Follows a web link or reports a refused one; mail links are the caller's.
export async function openOutside(target) {
  if (!target) return;
  if (target.refused !== undefined) {
    toast(t('Dieser Linktyp wird nicht geöffnet: ') + target.refused, true);
    return;
  }
  try {
    await api.post('/api/open-url', { url: target.url });
  } catch (err) {
    toast(errorText(err), true);
  }
}
