// The one HTTP client of the page: every call carries the session token, and
// every failure becomes an APIError with a text the user can read and the
// server's error code ("offline", "not_found", ... as ERROR_CODES names them).

import { t } from './i18n.js';

// The codes the server writes beside an error's text; the page branches on
// these, never on the text.
export const ERROR_CODES = Object.freeze({
  internal: 'internal',
  cancelled: 'cancelled',
  deadlineExceeded: 'deadline_exceeded',
  unavailable: 'unavailable',
  offline: 'offline',
  unauthenticated: 'unauthenticated',
  invalidArgument: 'invalid_argument',
  notFound: 'not_found',
  permissionDenied: 'permission_denied',
  conflict: 'conflict',
  insufficientStorage: 'insufficient_storage',
  tooLarge: 'too_large',
  certificateRefused: 'certificate_refused',
  connectionClosed: 'connection_closed',
});

export class APIError extends Error {
  constructor(message, status, code = '') {
    super(message);
    this.name = 'APIError';
    this.status = status;
    this.code = code;
  }
}

const errorOf = (data) => {
  const d = data && typeof data === 'object' ? data : {};
  return { msg: typeof d.error === 'string' ? d.error : '', code: typeof d.code === 'string' ? d.code : '' };
};

function token() {
  const meta = document.querySelector('meta[name="corvane-token"]');
  return (meta && meta.content) || '';
}

const isBinary = (body) => body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body);

async function send(method, path, body, opts = {}) {
  const headers = { 'X-Corvane-Token': token() };
  let payload;
  if (body !== undefined && body !== null) {
    if (isBinary(body)) payload = body;
    else {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, { method, headers, body: payload, signal: opts.signal });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new APIError(t('Keine Verbindung zum Corvane-Dienst: ') + (err && err.message), 0);
  }
  // A caller that reads a mark the server sets beside the answer.
  if (opts.onHeaders) opts.onHeaders(res.headers);
  const text = await res.text();
  let data = null;
  if (text !== '') {
    try { data = JSON.parse(text); } catch { data = text; }
  }
  if (res.status < 200 || res.status > 299) {
    const { msg, code } = errorOf(data);
    if (code === ERROR_CODES.offline) {
      throw new APIError(t('Keine Verbindung zum Server – das ist offline nicht möglich. Angezeigt werden zwischengespeicherte Daten.'), res.status, code);
    }
    // Refusals the user can act on, in words; the server's text follows.
    if (code === ERROR_CODES.permissionDenied) {
      throw new APIError(t('Der Server erlaubt das nicht: Ihnen fehlt die Berechtigung (das Passwort ist richtig).') + (msg ? ` (${msg})` : ''), res.status, code);
    }
    if (code === ERROR_CODES.insufficientStorage) {
      throw new APIError(t('Auf dem Server ist kein Platz mehr frei. Es wurde nichts geändert.'), res.status, code);
    }
    throw new APIError(msg || res.statusText, res.status, code);
  }
  return data;
}

export const api = {
  get: (path, opts) => send('GET', path, undefined, opts),
  post: (path, body = {}, opts) => send('POST', path, body, opts),
  put: (path, body = {}) => send('PUT', path, body),
  patch: (path, body = {}) => send('PATCH', path, body),
  del: (path) => send('DELETE', path),
  upload: (path, blob) => send('POST', path, blob),
  async getBlob(path) {
    let res;
    try {
      res = await fetch(path, { headers: { 'X-Corvane-Token': token() } });
    } catch (err) {
      throw new APIError(t('Keine Verbindung zum Corvane-Dienst: ') + (err && err.message), 0);
    }
    if (!res.ok) {
      let err = { msg: '', code: '' };
      try { err = errorOf(JSON.parse(await res.text())); } catch { /* not JSON */ }
      throw new APIError(err.msg || res.statusText, res.status, err.code);
    }
    return res.blob();
  },
  acc: (id) => '/api/accounts/' + encodeURIComponent(id),
};

export function partURL(acc, mid, att, download) {
  const a = att || {};
  const q = new URLSearchParams({ name: a.name || 'attachment', type: a.type || 'application/octet-stream' });
  if (download) q.set('download', '1');
  return `${api.acc(acc)}/messages/${encodeURIComponent(mid)}/parts/${encodeURIComponent(a.id)}?${q}`;
}

// One event stream; the EventSource client reconnects by itself.
// onOpen runs each time the stream (re)opens: what was announced while it
// was down is lost, so state the server keeps for the page is asked for again.
export function subscribe(listener, onOpen) {
  const source = new EventSource('/api/events');
  if (onOpen) source.onopen = () => onOpen();
  source.onmessage = (ev) => {
    let data;
    try { data = JSON.parse(ev.data); } catch { console.warn('bad event', ev.data); return; }
    listener(data);
  };
  return () => source.close();
}
