// TEST STUB, not the program's server: serves ui/web the way the real local
// API server does (token in the start page, session cookie, the same content
// security policy) and answers the few API routes the page calls with canned
// JSON that each test sets. It records every API request so that tests can
// check what the page sent.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui/web');

const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
  + "http:; font-src 'self' data:; connect-src 'self'; frame-src 'self' about: blob: data:; object-src 'none'; "
  + "base-uri 'none'; form-action 'none'";

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png' };

const TOKEN = 'f'.repeat(64);

function json(res, status, value) {
  const body = value === undefined ? '' : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      try { resolve(text ? JSON.parse(text) : null); } catch { resolve(text); }
    });
  });
}

// An account without folder or list routes of its own has an empty mailbox,
// so that tests of other views need not answer the mail view's loading.
function mailDefault(key) {
  if (/^GET \/api\/accounts\/[^/]+\/folders$/.test(key)) return () => [];
  if (/^POST \/api\/accounts\/[^/]+\/messages\/query$/.test(key)) return () => ({ total: 0, offset: 0, messages: [] });
  // Likewise an account without calendar routes has no calendars.
  if (/^GET \/api\/accounts\/[^/]+\/calendars$/.test(key)) return () => [];
  return null;
}

const isNewMailCheck = (body) => !!body && typeof body === 'object' && body.unreadOnly === true && body.limit === 20;

// routes: map of "METHOD /path" to a handler (body, req, state) -> {status, body} or a plain value (200).
export async function startStub({ prefs = {}, accounts = [], routes = {} } = {}) {
  const state = { prefs: { ...prefs }, accounts, requests: [], streams: new Set() };
  const defaults = {
    'GET /api/prefs': () => state.prefs,
    'PUT /api/prefs': (body) => { Object.assign(state.prefs, body); return {}; },
    'GET /api/accounts': () => state.accounts,
    'GET /api/fonts': () => ({ fonts: [] }),
    'GET /api/plugins': () => ({ apiVersion: '1.6', dir: '/home/user/.config/corvane/plugins', plugins: [] }),
    'GET /api/pending': () => [],
    'GET /api/default-mail': () => ({ supported: false, isDefault: false }),
    'GET /api/cache': () => ({ enabled: false, size: 0 }),
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/' || url.pathname === '/index.html') {
      if (url.searchParams.get('t') !== TOKEN) { res.writeHead(403); res.end('forbidden'); return; }
      let page = await fs.readFile(path.join(UI_DIR, 'index.html'), 'utf8');
      page = page.replace('{{TOKEN}}', TOKEN);
      res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Content-Security-Policy': CSP, 'Set-Cookie': `corvane_session=${TOKEN}; Path=/; HttpOnly; SameSite=Strict` });
      res.end(page);
      return;
    }
    if (url.pathname === '/api/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': connected\n\n');
      state.streams.add(res);
      req.on('close', () => state.streams.delete(res));
      return;
    }
    if (url.pathname.startsWith('/api/')) {
      const body = await readBody(req);
      // The raw target, so that tests see exactly how ids were encoded.
      const rawPath = req.url.split('?')[0];
      state.requests.push({ method: req.method, path: rawPath, query: url.search, body, token: req.headers['x-corvane-token'] });
      if (req.headers['x-corvane-token'] !== TOKEN) { json(res, 401, { error: 'unauthorized' }); return; }
      const key = `${req.method} ${rawPath}`;
      const handler = routes[key] || defaults[key] || mailDefault(key);
      if (!handler) { json(res, 404, { error: 'not found' }); return; }
      const out = await handler(body, req, state);
      if (out && out.raw) {
        res.writeHead(out.status, out.headers || {});
        res.end(out.raw);
      } else if (out && out.status) json(res, out.status, out.body);
      else json(res, 200, out);
      return;
    }
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '');
    if (rel.startsWith('..')) { res.writeHead(404); res.end(); return; }
    try {
      const data = await fs.readFile(path.join(UI_DIR, rel));
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(rel)] || 'application/octet-stream', 'Content-Security-Policy': CSP, 'Cache-Control': 'no-cache' });
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end('404 page not found\n');
    }
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    state,
    url: `http://127.0.0.1:${port}/?t=${TOKEN}`,
    base: `http://127.0.0.1:${port}`,
    // Sends one bus event to every open event stream.
    publish(ev) {
      for (const s of state.streams) s.write(`data: ${JSON.stringify(ev)}\n\n`);
    },
    // Ends every open event stream, as a dropped connection would.
    dropStreams() {
      for (const s of state.streams) s.destroy();
      state.streams.clear();
    },
    // The new-mail watcher's inbox checks run beside every view; they are
    // left out here so that tests count only what the view under test sent.
    requestsTo(method, p) {
      return state.requests.filter((r) => r.method === method && r.path === p && !isNewMailCheck(r.body));
    },
    async close() {
      for (const s of state.streams) s.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
