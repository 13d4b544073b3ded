// The real program (corvane -headless) and the real test mail servers, each
// in a fresh temporary folder, for page tests against the whole system.

import { spawn, execFileSync } from 'node:child_process';
import { WAIT_MS } from './browser.js';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function corvaneBinary() {
  const candidates = [process.env.CORVANE_BINARY,
    path.join(ROOT, 'build/test/corvane')];
  return candidates.find((p) => p && fs.existsSync(p));
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the program; resolves with { url, token, origin, stop() } once it
// has printed its start URL. With `dir` the program lives in that folder
// (configuration in dir/config) and stop() leaves it in place.
// The program's page takes the language of its menus, which follow the
// locale: the tests find the page's German texts whatever the machine's is.
export const GERMAN = { LC_ALL: '', LC_MESSAGES: '', LANG: 'de_DE.UTF-8' };

export async function startCorvane({ dir: given, env: extra = {} } = {}) {
  const bin = corvaneBinary();
  if (!bin) throw new Error('corvane binary not found; set CORVANE_BINARY');
  const dir = given || tempDir('corvane-e2e-');
  const env = { ...process.env, ...GERMAN, CORVANE_CONFIG_DIR: path.join(dir, 'config'), HOME: dir, TMPDIR: dir, ...extra };
  const child = spawn(bin, ['-headless'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGINT');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
    if (!given) fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const url = await new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: child.stdout });
      lines.on('line', (line) => { if (/^http:\/\/127\.0\.0\.1:\d+\//.test(line.trim())) resolve(line.trim()); });
      exited.then((code) => reject(new Error(`corvane exited (${code}) before printing its URL:\n${stderr}`)));
      setTimeout(() => reject(new Error(`corvane printed no URL:\n${stderr}`)), 2 * WAIT_MS).unref();
    });
    const u = new URL(url);
    return { url, token: u.searchParams.get('t'), origin: u.origin, stop, log: () => stderr };
  } catch (err) {
    await stop();
    throw err;
  }
}

const DOVECOT = path.join(ROOT, 'tests/servers/dovecot.sh');

// Starts a private Dovecot; resolves with its ports, certificate fingerprint
// (lower-case hex without colons) and stop().
export function startDovecot() {
  const dir = tempDir('dovecot-e2e-');
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    try { execFileSync('bash', [DOVECOT, 'stop', dir], { stdio: 'ignore' }); } finally { fs.rmSync(dir, { recursive: true, force: true }); }
  };
  try {
    // Output goes to a file: the daemon would hold a pipe open.
    const out = fs.openSync(path.join(dir, 'start.log'), 'w');
    try {
      execFileSync('bash', [DOVECOT, 'start', dir], { stdio: ['ignore', out, out] });
    } catch (err) {
      throw new Error(`dovecot did not start: ${fs.readFileSync(path.join(dir, 'start.log'), 'utf8')}`);
    } finally { fs.closeSync(out); }
    const ports = Object.fromEntries(fs.readFileSync(path.join(dir, 'ports.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));
    const fingerprint = fs.readFileSync(path.join(dir, 'cert.sha256'), 'utf8').trim().replaceAll(':', '').toLowerCase();
    // pause() stops the instance and keeps its folder; resume() starts it
    // again on the same ports, certificate and mail.
    const pause = () => { execFileSync('bash', [DOVECOT, 'stop', dir], { stdio: 'ignore' }); };
    const resume = async () => {
      // The killed master may linger as a zombie for a moment; Dovecot then
      // still believes it runs and refuses to start.
      for (let i = 0; ; i += 1) {
        try {
          execFileSync('dovecot', ['-c', path.join(dir, 'dovecot.conf')], { stdio: 'ignore' });
          break;
        } catch (err) {
          if (i >= 100) throw err;
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      for (const port of [ports.IMAP_PORT, ports.IMAPS_PORT, ports.LMTP_PORT]) await waitForPort(Number(port));
    };
    return {
      imapPort: Number(ports.IMAP_PORT), imapsPort: Number(ports.IMAPS_PORT), lmtpPort: Number(ports.LMTP_PORT),
      fingerprint, dir, stop, pause, resume,
    };
  } catch (err) {
    stop();
    throw err;
  }
}

const CYRUS = path.join(ROOT, 'tests/servers/cyrus.sh');

// Starts a private Cyrus IMAP with JMAP (tests/servers/cyrus.sh); each setting
// ("key: value") goes to its imapd.conf. Resolves with { sessionUrl,
// imapPort, login(user), stop() }; any password logs in, and login(user)
// makes the user's folders.
export function startCyrus(settings = []) {
  const dir = tempDir('cyrus-e2e-');
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    try { execFileSync('bash', [CYRUS, 'stop', dir], { stdio: 'ignore' }); } finally { fs.rmSync(dir, { recursive: true, force: true }); }
  };
  try {
    const out = fs.openSync(path.join(dir, 'start.log'), 'w');
    try {
      execFileSync('bash', [CYRUS, 'start', dir, ...settings], { stdio: ['ignore', out, out] });
    } catch (err) {
      throw new Error(`cyrus did not start: ${fs.readFileSync(path.join(dir, 'start.log'), 'utf8')}`);
    } finally { fs.closeSync(out); }
    const ports = Object.fromEntries(fs.readFileSync(path.join(dir, 'ports.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));
    const imapPort = Number(ports.IMAP_PORT);
    const login = (user) => execFileSync('/usr/bin/python3', [path.join(ROOT, 'tests/servers/cyrus_imap.py'), String(imapPort), user, 'login'], { stdio: 'ignore' });
    return { sessionUrl: `http://127.0.0.1:${ports.HTTP_PORT}/.well-known/jmap`, imapPort, login, stop };
  } catch (err) {
    stop();
    throw err;
  }
}

// Resolves once something accepts connections on the loopback port.
async function waitForPort(port, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(true); });
      sock.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts one of the stand-in programs of tests/support: it prints one JSON
// line and runs until its standard input closes. Resolves with that line's
// fields, stop(), and seed(body) / state() on its control service.
async function startFakeProgram(name, envName) {
  const bin = [process.env[envName], path.join(ROOT, `build/test/tests/support/${name}`),
    path.join(ROOT, `build/lead/tests/support/${name}`)].find((p) => p && fs.existsSync(p));
  if (!bin) throw new Error(`${name} not found; set ${envName}`);
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const info = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    exited.then((code) => reject(new Error(`${name} exited (${code})`)));
  });
  const control = async (method, route, body) => {
    const res = await fetch(info.control + route, {
      method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${name} ${method} ${route}: ${res.status} ${text}`);
    return JSON.parse(text);
  };
  return {
    ...info,
    seed: (body) => control('POST', '/seed', body),
    state: () => control('GET', '/state'),
    stop: async () => {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// The Microsoft identity platform and Graph stand-in (tests/support); resolves
// with { authority, graph, ca, seed(), state(), stop() }. seed() takes
// { calendars: [{ name }], events: [{ calendar?, ...Graph event }], contacts:
// [Graph contact] } and answers their ids; state() gives { calendars: { id:
// [event] }, series: { id: { start: change } }, contacts: { id: contact } }.
export function startMsFake() {
  return startFakeProgram('ms_fake_server', 'CORVANE_MS_FAKE');
}

// The JMAP stand-in with calendars, address books and file nodes (its
// mailboxes are empty); resolves with { session, seed(), state(), stop() }.
// Any user name and password are accepted. seed() takes { calendars, events,
// books, cards, nodes: [{ ...FileNode, content }] } as JMAP objects with
// their ids; state() gives { events, cards, nodes } by id, files with their
// "content".
export function startJmapFake() {
  return startFakeProgram('jmap_fake_server', 'CORVANE_JMAP_FAKE');
}

// Starts one of tests/servers/*.sh (start DIR / stop DIR, ports in
// DIR/ports.env) in a fresh folder; resolves with { port, dir, stop() }.
function startScriptServer(name) {
  const script = path.join(ROOT, 'tests/servers', name);
  const dir = tempDir(`${path.basename(name, '.sh')}-e2e-`);
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    try { execFileSync('bash', [script, 'stop', dir], { stdio: 'ignore' }); } finally { fs.rmSync(dir, { recursive: true, force: true }); }
  };
  try {
    const out = fs.openSync(path.join(dir, 'start.log'), 'w');
    try {
      execFileSync('bash', [script, 'start', dir], { stdio: ['ignore', out, out] });
    } catch (err) {
      throw new Error(`${name} did not start: ${fs.readFileSync(path.join(dir, 'start.log'), 'utf8')}`);
    } finally { fs.closeSync(out); }
    const ports = Object.fromEntries(fs.readFileSync(path.join(dir, 'ports.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));
    return { port: Number(ports.PORT), dir, stop };
  } catch (err) {
    stop();
    throw err;
  }
}

// A private Radicale (CalDAV and CardDAV): users "alice" and "bob", password
// "secret"; alice owns the calendar "work" and the address book "people"
// (writable) and reads "holidays" and "directory". `collections` is the
// folder of alice's collections on disk (one .ics or .vcf file per object).
export function startRadicale() {
  const s = startScriptServer('radicale.sh');
  return {
    ...s,
    url: `http://127.0.0.1:${s.port}/`,
    user: 'alice',
    password: 'secret',
    collections: path.join(s.dir, 'collections/collection-root/alice'),
  };
}

// A private Apache with mod_dav: the folder /files/ (on disk: `files`) for
// "alice" with the password "secret".
export function startApacheDav() {
  const s = startScriptServer('apache_dav.sh');
  return {
    ...s,
    url: `http://127.0.0.1:${s.port}/files/`,
    user: 'alice',
    password: 'secret',
    files: path.join(s.dir, 'files'),
  };
}
