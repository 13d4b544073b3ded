// Mail-side helpers for page tests against the real program: the SMTP
// submission server, delivery into Dovecot over LMTP, an IMAP account added
// through the real API, building and reading MIME messages, and a large
// Maildir folder written straight into Dovecot's mail location.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { eventually } from './eventually.js';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const SMTPD = path.join(ROOT, 'tests/servers/smtpd.py');

// The login that both test servers accept.
export const USER = 'tester';
export const PASSWORD = 'secret';
export const ADDRESS = 'tester@example.org';

// Starts the aiosmtpd submission server; resolves with its ports
// ({plain, starttls, starttls_login, tls}), certificate fingerprint,
// messages() (the accepted messages in order, each {name, raw, meta}) and stop().
export async function startSmtpd({ user = USER, password = PASSWORD } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smtpd-e2e-'));
  const child = spawn('/usr/bin/python3', [SMTPD, dir], {
    env: { ...process.env, SMTPD_USER: user, SMTPD_PASSWORD: password },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const ready = await new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: child.stdout });
      lines.on('line', (line) => {
        if (line.trim().startsWith('{')) resolve(JSON.parse(line));
      });
      exited.then((code) => reject(new Error(`smtpd exited (${code}):\n${stderr}`)));
      setTimeout(() => reject(new Error(`smtpd printed nothing:\n${stderr}`)), 60000).unref();
    });
    const messagesDir = path.join(dir, 'messages');
    // A message counts once its envelope file exists: the server writes
    // the content first, then the envelope.
    const messages = () => {
      const names = fs.existsSync(messagesDir) ? fs.readdirSync(messagesDir).filter((n) => n.endsWith('.json')).sort() : [];
      return names.map((name) => {
        const base = path.join(messagesDir, name.slice(0, -5));
        return { name: name.slice(0, -5) + '.eml', raw: fs.readFileSync(base + '.eml', 'latin1'), meta: JSON.parse(fs.readFileSync(base + '.json', 'utf8')) };
      });
    };
    return {
      ports: { plain: ready.plain, starttls: ready.starttls, starttlsLogin: ready.starttls_login, tls: ready.tls },
      fingerprint: ready.fingerprint,
      dir,
      messages,
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Delivers one message into a Dovecot mailbox over LMTP (LHLO, MAIL FROM,
// RCPT TO, DATA with dot-stuffing); resolves once the server accepted it.
export function deliverLmtp(lmtpPort, rcpt, rawMessage, { from = 'sender@example.net' } = {}) {
  const body = String(rawMessage).replace(/\r?\n/g, '\r\n');
  const data = body.split('\r\n').map((l) => (l.startsWith('.') ? '.' + l : l)).join('\r\n');
  const steps = [
    { send: null, want: '220' },
    { send: 'LHLO corvane.test', want: '250' },
    { send: `MAIL FROM:<${from}>`, want: '250' },
    { send: `RCPT TO:<${rcpt}>`, want: '250' },
    { send: 'DATA', want: '354' },
    { send: data + (data.endsWith('\r\n') ? '' : '\r\n') + '.', want: '250' },
    { send: 'QUIT', want: '221' },
  ];
  return new Promise((resolve, reject) => {
    const sock = net.connect(lmtpPort, '127.0.0.1');
    let buf = '';
    let step = 0;
    const fail = (err) => { sock.destroy(); reject(err); };
    sock.setTimeout(15000, () => fail(new Error(`LMTP timed out at step ${step}: ${buf}`)));
    sock.on('error', fail);
    sock.on('data', (chunk) => {
      buf += chunk.toString('latin1');
      // A reply is complete at a line "NNN text" (no dash after the code).
      for (;;) {
        const m = /(^|\r\n)(\d{3}) [^\r\n]*\r\n/.exec(buf);
        if (!m) return;
        const reply = buf.slice(0, m.index + m[0].length);
        buf = buf.slice(m.index + m[0].length);
        const { want } = steps[step];
        if (m[2] !== want) { fail(new Error(`LMTP step ${step} wanted ${want}, got: ${reply.trim()}`)); return; }
        step += 1;
        if (step === steps.length) { sock.end(); resolve(); return; }
        sock.write(steps[step].send + '\r\n');
      }
    });
  });
}

// Builds a MIME message. Parts: {type, body} (text) or {type, base64, name,
// cid, inline} (binary). With several parts the structure follows their kinds:
// texts as multipart/alternative, inline images related to the HTML, files mixed.
export function mimeMessage({ from = 'Anna Absender <anna@example.net>', to = ADDRESS, subject, date = new Date(), messageId, text, html, related = [], attachments = [], headers = {} }) {
  let n = 0;
  const boundary = () => `=_corvane_${Date.now().toString(36)}_${(n += 1)}`;
  const head = [
    `From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Date: ${date.toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: ${messageId || `<${Math.random().toString(36).slice(2)}@example.net>`}`, 'MIME-Version: 1.0',
    ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
  ];
  const textPart = (type, body) => [`Content-Type: ${type}; charset=utf-8`, 'Content-Transfer-Encoding: base64', '',
    wrap64(Buffer.from(body, 'utf8').toString('base64'))].join('\r\n');
  const binPart = (p, disposition) => [
    `Content-Type: ${p.type}; name="${p.name}"`, 'Content-Transfer-Encoding: base64',
    `Content-Disposition: ${disposition}; filename="${p.name}"`, ...(p.cid ? [`Content-ID: <${p.cid}>`] : []), '',
    wrap64(p.base64)].join('\r\n');
  const multipart = (subtype, parts) => {
    const b = boundary();
    return [`Content-Type: multipart/${subtype}; boundary="${b}"`, '',
      ...parts.map((p) => `--${b}\r\n${p}`), `--${b}--`, ''].join('\r\n');
  };
  let bodyPart;
  const texts = [];
  if (text !== undefined) texts.push(textPart('text/plain', text));
  if (html !== undefined) {
    const htmlPart = textPart('text/html', html);
    texts.push(related.length ? multipart('related', [htmlPart, ...related.map((p) => binPart(p, 'inline'))]) : htmlPart);
  }
  bodyPart = texts.length === 1 ? texts[0] : multipart('alternative', texts);
  if (attachments.length) bodyPart = multipart('mixed', [bodyPart, ...attachments.map((p) => binPart(p, 'attachment'))]);
  return head.join('\r\n') + '\r\n' + bodyPart + (bodyPart.endsWith('\r\n') ? '' : '\r\n');
}

function wrap64(s) {
  return s.replace(/.{1,76}/g, '$&\r\n').replace(/\r\n$/, '');
}

// A 1×1 PNG, small enough for any test.
export const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// Calls the real API from the test (node's fetch) with the program's token.
export async function apiCall(app, method, p, body) {
  const res = await fetch(app.origin + p, {
    method,
    headers: { 'X-Corvane-Token': app.token, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return data;
}

// Adds the IMAP account "Test" through the real API: IMAP and SMTP both
// over implicit TLS. One account has one set of TLS options for both
// protocols (and the program sends no password over plain SMTP), so both
// self-signed certificates go into one extra CA file instead of a pin.
// Resolves with the account's status once it is connected.
export async function addImapAccount(app, mail, smtpd, { name = 'Test' } = {}) {
  const caFile = path.join(smtpd.dir, 'trusted.pem');
  fs.writeFileSync(caFile, fs.readFileSync(path.join(mail.dir, 'cert.pem'), 'utf8') + fs.readFileSync(path.join(smtpd.dir, 'cert.pem'), 'utf8'));
  const account = {
    type: 'imap', name, email: ADDRESS, displayName: 'Test Tester', username: USER,
    imapHost: '127.0.0.1', imapPort: mail.imapsPort, imapSecurity: 'tls',
    smtpHost: '127.0.0.1', smtpPort: smtpd.ports.tls, smtpSecurity: 'tls',
    tls: { caFile },
  };
  await apiCall(app, 'POST', '/api/accounts', { account, password: PASSWORD, smtpPassword: PASSWORD });
  const deadline = Date.now() + 30000;
  for (;;) {
    const list = await apiCall(app, 'GET', '/api/accounts');
    const st = (list || []).find((a) => a.name === name || (a.account && a.account.name === name));
    if (st && st.connected) return st;
    if (Date.now() > deadline) throw new Error(`account not connected: ${JSON.stringify(list)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Runs doveadm against the test instance.
export function doveadm(mail, ...args) {
  return execFileSync('doveadm', ['-c', path.join(mail.dir, 'dovecot.conf'), ...args], { encoding: 'utf8' });
}

// Writes a folder of `count` small messages as Maildir files straight into
// Dovecot's mail location (far faster than APPEND), subscribed, and lets
// Dovecot index it. Dates run back from now, one message per minute; every
// `unreadEvery`-th message is unread.
export function writeMaildirFolder(mail, folder, count, { user = USER, unreadEvery = 10 } = {}) {
  doveadm(mail, 'mailbox', 'create', '-u', user, '-s', folder);
  const root = path.join(mail.dir, 'mail', user);
  const cur = path.join(root, '.' + folder, 'cur');
  fs.mkdirSync(cur, { recursive: true });
  const now = Date.now();
  const host = 'fixture';
  for (let i = 0; i < count; i += 1) {
    const date = new Date(now - i * 60000);
    const raw = [
      `From: Absender ${i % 97} <sender${i % 97}@example.net>`, `To: ${ADDRESS}`,
      `Subject: Massennachricht ${String(i).padStart(5, '0')}`,
      `Date: ${date.toUTCString().replace('GMT', '+0000')}`, `Message-ID: <bulk-${i}@example.net>`,
      'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', '',
      `Inhalt der Nachricht ${i}.`, ''].join('\r\n');
    // Seen flag on most, so the folder has a realistic unread count.
    const flags = i % unreadEvery === 0 ? '' : 'S';
    const file = path.join(cur, `${Math.floor(date.getTime() / 1000)}.M${i}P1.${host},S=${raw.length}:2,${flags}`);
    fs.writeFileSync(file, raw);
    // Dovecot takes a Maildir message's internal date from its file time.
    fs.utimesSync(file, date, date);
  }
  execFileSync('chown', ['-R', 'mail:mail', root]);
  doveadm(mail, 'index', '-u', user, folder);
}

// A header's value with folding undone and encoded words (RFC 2047) decoded.
export function headerValue(raw, name) {
  const head = raw.split(/\r?\n\r?\n/, 1)[0];
  const m = new RegExp(`^${name}:[ \\t]*(.*(?:\\r?\\n[ \\t].*)*)`, 'im').exec(head);
  if (!m) return null;
  return m[1].replace(/\r?\n[ \t]+/g, ' ')
    .replace(/\?=\s+=\?/g, '?==?')
    .replace(/=\?([^?]+)\?([bqBQ])\?([^?]*)\?=/g, (_, charset, enc, text) => {
      const bytes = enc.toUpperCase() === 'B' ? Buffer.from(text, 'base64')
        : Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9A-Fa-f]{2})/g, (__, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
      return new TextDecoder(charset).decode(bytes);
    });
}

// The decoded leaves of a MIME message: [{type, filename, text (utf-8), bytes}].
export function mimeParts(raw) {
  const [head, ...rest] = raw.split(/\r?\n\r?\n/);
  const body = rest.join('\r\n\r\n');
  const type = (headerValue(head, 'Content-Type') || 'text/plain').trim();
  const boundary = /boundary="?([^";]+)"?/i.exec(type);
  if (/^multipart\//i.test(type) && boundary) {
    const pieces = body.split(`--${boundary[1]}`).slice(1);
    return pieces.filter((p) => !p.startsWith('--')).flatMap((p) => mimeParts(p.replace(/^\r?\n/, '')));
  }
  const cte = (headerValue(head, 'Content-Transfer-Encoding') || '').trim().toLowerCase();
  let bytes;
  if (cte === 'base64') bytes = Buffer.from(body.replace(/\s+/g, ''), 'base64');
  else if (cte === 'quoted-printable') {
    bytes = Buffer.from(body.replace(/=\r?\n/g, '').replace(/=([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
  } else bytes = Buffer.from(body, 'latin1');
  const disp = headerValue(head, 'Content-Disposition') || '';
  const name = /filename\*?="?([^";]+)"?/i.exec(disp) || /name="?([^";]+)"?/i.exec(type);
  return [{ type: type.split(';')[0].toLowerCase(), filename: name ? name[1] : null, text: bytes.toString('utf8'), bytes }];
}

// ---- what the servers hold -------------------------------------------------

export async function folderId(app, acc, roleOrName) {
  const folders = await apiCall(app, 'GET', `/api/accounts/${encodeURIComponent(acc)}/folders`);
  const f = folders.find((x) => x.role === roleOrName) || folders.find((x) => x.name === roleOrName);
  if (!f) throw new Error(`no folder ${roleOrName}: ${JSON.stringify(folders)}`);
  return f.id;
}

// The summaries of a folder straight from the program's API.
export async function listFolder(app, acc, roleOrName, extra = {}) {
  const id = await folderId(app, acc, roleOrName);
  const res = await apiCall(app, 'POST', `/api/accounts/${encodeURIComponent(acc)}/messages/query`,
    { folderId: id, limit: 500, offset: 0, sort: 'date', ascending: false, ...extra });
  return res.messages || [];
}

export { eventually } from './eventually.js';

// Resolves once the clock has turned to the next second: messages delivered
// before and after differ in their arrival time, which servers keep in
// seconds.
export async function nextSecond() {
  const now = Math.floor(Date.now() / 1000);
  await eventually('the next second', () => Math.floor(Date.now() / 1000) > now);
}
