// Plug-ins against the real program: packages installed through the API and
// the plug-ins page, their pages in sandboxed frames (background page with a
// check before sending, panel, module), what those frames may and may not
// reach, and messages that do not come from a plug-in frame.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, nextFrames } from './support/browser.js';
import { startCorvane } from './support/real-servers.js';
import { eventually } from './support/eventually.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A ZIP archive of the given files, written by Python's zipfile.
function zip(files) {
  const script = 'import io, json, sys, zipfile\n'
    + 'b = io.BytesIO()\n'
    + 'with zipfile.ZipFile(b, "w") as z:\n'
    + '    for name, data in json.load(sys.stdin).items(): z.writestr(name, data)\n'
    + 'sys.stdout.buffer.write(b.getvalue())\n';
  return execFileSync('python3', ['-c', script], { input: JSON.stringify(files) });
}

const page = (script) => `<!doctype html><meta charset="utf-8"><body><script src="/plugin-sdk/corvane.js"></script><script src="${script}"></script></body>`;

// The background page: what the sandbox lets it reach goes into its storage;
// its check stops messages whose subject says "stop" and marks the others.
const BG = `
const report = { violations: [] };
document.addEventListener('securitypolicyviolation', (e) => report.violations.push(e.blockedURI));
// The policy reports its refusals in their order: the last one's report
// comes after all before it.
const lastRefused = new Promise((r) => document.addEventListener('securitypolicyviolation', (e) => { if (e.blockedURI.includes('denied.test')) r(); }));
const attempt = async (fn) => { try { return 'ok:' + await fn(); } catch (e) { return 'failed:' + e.name; } };
(async () => {
  report.cookie = await attempt(() => document.cookie);
  report.localStorage = await attempt(() => localStorage.length);
  report.parent = await attempt(() => window.parent.document.title);
  report.api = await attempt(async () => (await fetch('/api/info')).status);
  report.apiAbsolute = await attempt(async () => (await fetch(location.origin + '/api/plugins')).status);
  report.origin = String(self.origin);
  await attempt(() => fetch('https://allowed.test/x'));
  await attempt(() => fetch('https://denied.test/x'));
  await lastRefused;
  await Corvane.compose.onBeforeSend((d) => (d.draft.subject.includes('stop')
    ? { cancel: 'stopped by probe' } : { update: { subject: d.draft.subject + ' [checked]' } }));
  report.done = true;
  await Corvane.storage.set(report);
})();
`;

// The panel tries ids that would climb to other routes.
const PANEL = `
(async () => {
  const out = [];
  for (const id of ['..', '.']) {
    try { await Corvane.mail.get('a1', id); out.push('answered'); } catch (e) { out.push(e.message); }
  }
  try { await Corvane.call('no.such.method'); } catch (e) { out.push(e.message); }
  await Corvane.ui.toast('panel ' + out.join(' | '));
})();
`;

const MODULE = `
Corvane.module.setNav([{ id: 'i1', label: '<b>Item</b>', count: 3 }, { id: 'i2', label: 'Zwei', level: 1 }], 'i1');
Corvane.module.setStatus('module ready');
Corvane.on('module.navigate', (d) => Corvane.ui.toast('navigated ' + d.id));
`;

const PROBE = {
  id: 'org.test.probe', name: 'Probe <img src=x onerror="window.pwned=1">', version: '1.0.0', apiVersion: '1.6', author: 'Tester',
  description: '<b>not bold</b>', background: 'bg.html',
  permissions: ['compose.edit', 'mail.read', 'network:allowed.test'],
  contributes: {
    beforeSend: true,
    ribbon: [{ id: 'r1', module: 'mail', label: 'Probe panel', icon: 'plug', panel: 'panel.html' }],
    modules: [{ id: 'm', label: 'Probe module', icon: 'globe', page: 'mod.html' }],
  },
};

const probeZip = () => zip({
  'corvane-plugin.json': JSON.stringify(PROBE), 'bg.html': page('bg.js'), 'bg.js': BG,
  'panel.html': page('panel.js'), 'panel.js': PANEL, 'mod.html': page('mod.js'), 'mod.js': MODULE,
});

const SERVICE = '#!/usr/bin/python3\nimport json, sys\nfor line in sys.stdin:\n    m = json.loads(line)\n'
  + '    if "id" in m and "method" in m: print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": None}), flush=True)\n';

async function api(app, method, p, body, type = 'application/json') {
  const res = await fetch(app.origin + p, {
    method, headers: { 'X-Corvane-Token': app.token, ...(body === undefined ? {} : { 'Content-Type': type }) }, body,
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const waitFor = (fn, what, ms) => eventually(what, fn, ms);

// A program without accounts opens the backstage with the account dialog:
// both are closed.
async function dismissStart(p) {
  await p.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
  await p.keyboard.press('Escape');
  await p.keyboard.press('Escape');
  await waitFor(async () => (await p.locator('#backstage').count()) === 0, 'the backstage to close');
}

async function withProbe(fn) {
  const app = await startCorvane();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  try {
    await api(app, 'POST', '/api/plugins/install', probeZip(), 'application/zip');
    await api(app, 'POST', '/api/plugins/org.test.probe/enable');
    const p = await context.newPage();
    const errors = [];
    p.on('pageerror', (err) => errors.push(String(err)));
    await p.goto(app.url);
    await p.waitForSelector('#tabbar .tab.file');
    await dismissStart(p);
    await fn({ app, page: p, errors });
  } finally {
    await context.close();
    await app.stop();
  }
}

test('a plug-in frame is sandboxed: no cookie, no storage, no API, only its granted hosts', async () => {
  await withProbe(async ({ app, page: p }) => {
    const report = await waitFor(async () => {
      const s = await api(app, 'GET', '/api/plugins/org.test.probe/storage');
      return s.done ? s : null;
    }, 'the background report');
    assert.equal(report.cookie, 'failed:SecurityError');
    assert.equal(report.localStorage, 'failed:SecurityError');
    assert.equal(report.parent, 'failed:SecurityError');
    assert.equal(report.api, 'failed:TypeError');
    assert.equal(report.apiAbsolute, 'failed:TypeError');
    assert.equal(report.origin, 'null');
    assert.ok(report.violations.some((u) => u.includes('denied.test')), JSON.stringify(report.violations));
    assert.ok(!report.violations.some((u) => u.includes('allowed.test')), JSON.stringify(report.violations));
    assert.ok(report.violations.some((u) => u.includes('/api/')), JSON.stringify(report.violations));
    const frame = p.locator('.plugin-background iframe');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
    assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer');
    assert.equal(await frame.getAttribute('src'), '/plugins/org.test.probe/bg.html');
  });
});

test('the check before sending stops or changes a message', async () => {
  await withProbe(async ({ app, page: p, errors }) => {
    await waitFor(async () => (await api(app, 'GET', '/api/plugins/org.test.probe/storage')).done, 'the check');
    const run = (subject) => p.evaluate(async (s) => {
      const { query } = await import('/js/hooks.js');
      const applied = [];
      const controller = { id: 'c1', account: 'a1', snapshot: () => ({ compose: 'c1', subject: s }), apply: (c) => { applied.push(c); } };
      const allowed = await query('compose.beforeSend', controller);
      return { allowed, applied };
    }, subject);
    const pending = run('please stop');
    await p.locator('.dialog .dbody', { hasText: 'stopped by probe' }).waitFor();
    assert.equal(await p.locator('.dialog .dtitle').innerText(), PROBE.name);
    await p.locator('.dialog .btn.primary').click();
    assert.deepEqual(await pending, { allowed: false, applied: [] });
    assert.deepEqual(await run('hello'), { allowed: true, applied: [{ subject: 'hello [checked]' }] });
    assert.equal(await p.evaluate(() => window.pwned), undefined);
    assert.deepEqual(errors, []);
  });
});

test('panels and modules run in frames; their texts stay text; forged messages get nothing', async () => {
  await withProbe(async ({ page: p, errors }) => {
    // An account for the id checks; the climbing ids are refused before any request.
    await p.evaluate(async () => {
      const { state } = await import('/js/store.js');
      state.accounts.push({ id: 'a1', connected: true, capabilities: { mail: true } });
    });
    await p.locator('#ribbon .rbtn', { hasText: 'Probe panel' }).click();
    const dlg = p.locator('.dialog', { has: p.locator('iframe.plugin-panel') });
    await dlg.waitFor();
    assert.equal(await dlg.locator('.dtitle').innerText(), `Probe panel – ${PROBE.name}`);
    const toast = p.locator('.toast', { hasText: 'panel ' });
    await toast.waitFor();
    assert.equal(await toast.innerText(), `${PROBE.name}: panel Parameter „id“ ist ungültig | Parameter „id“ ist ungültig | Unbekannte Methode „no.such.method“`);
    await dlg.locator('.dclose').click();

    await p.locator('#modswitch .modbtn[data-module="org.test.probe/m"]').click();
    await p.locator('#content iframe.plugin-module').waitFor();
    const item = p.locator('#navtree .navitem', { hasText: '<b>Item</b>' });
    await item.waitFor();
    assert.equal(await p.locator('#navtree b').count(), 0);
    await waitFor(async () => (await p.locator('#statusbar').innerText()).includes('module ready'), 'the module status');
    await p.locator('#navtree .navitem', { hasText: 'Zwei' }).click();
    await p.locator('.toast', { hasText: 'navigated i2' }).waitFor();

    // Calls from windows that are not plug-in frames are never answered.
    const before = await p.locator('.toast').count();
    // Messages to a window arrive in the order they were posted: once a mark
    // posted after them has come back three times, the page has handled
    // them and anything it posted in turn.
    await p.evaluate(async () => {
      window.postMessage({ corvane: 1, type: 'call', id: 1, method: 'ui.toast', params: { text: 'forged' } }, '*');
      window.postMessage({ corvane: 1, type: 'response', id: 1, result: { cancel: 'forged' } }, '*');
      for (let i = 0; i < 3; i += 1) {
        await new Promise((r) => {
          const token = Math.random();
          const on = (e) => { if (e.data?.settleMark === token) { window.removeEventListener('message', on); r(); } };
          window.addEventListener('message', on);
          window.postMessage({ settleMark: token }, '*');
        });
      }
    });
    await nextFrames(p);
    assert.equal(await p.locator('.toast', { hasText: 'forged' }).count(), 0);
    assert.ok(await p.locator('.toast').count() <= before);
    assert.equal(await p.evaluate(() => window.pwned), undefined);
    assert.deepEqual(errors, []);
  });
});

test('the plug-ins page installs, asks consent, enables, disables and removes', async () => {
  const app = await startCorvane();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'de-DE' });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-plugin-'));
  try {
    const file = path.join(dir, 'svc.zip');
    fs.writeFileSync(file, zip({
      'corvane-plugin.json': JSON.stringify({
        id: 'org.test.svc', name: 'Dienst <i>x</i>', version: '2.0.0', apiVersion: '1.6', author: 'Ada',
        permissions: ['process', 'network:*.example.net:8443'], service: { executable: { linux: 'svc.py' } },
      }),
      'svc.py': SERVICE,
    }));
    const p = await context.newPage();
    const errors = [];
    p.on('pageerror', (err) => errors.push(String(err)));
    await p.goto(app.url);
    await dismissStart(p);
    await p.locator('#tabbar .tab.file').click();
    await p.locator('#backstage .bs-item[data-section="plugins"]').click();
    await p.locator('#backstage h1', { hasText: 'Erweiterungen' }).waitFor();
    await p.locator('#backstage', { hasText: 'Es sind keine Erweiterungen installiert.' }).waitFor();

    const chooser = p.waitForEvent('filechooser');
    await p.locator('[data-action="install"]').click();
    await (await chooser).setFiles(file);
    await p.locator('.toast', { hasText: '„Dienst <i>x</i>“ 2.0.0 installiert.' }).waitFor();
    const card = p.locator('.pl-card[data-plugin="org.test.svc"]');
    await card.locator('.pl-state', { hasText: 'Deaktiviert' }).waitFor();
    assert.equal(await card.locator('i').count(), 0);
    assert.deepEqual(await card.locator('.pl-perms li').allInnerTexts(), [
      'Ein eigenes Programm auf diesem Computer ausführen (mit Ihren Benutzerrechten)',
      'Verbindungen zu *.example.net:8443 aufbauen',
    ]);
    assert.equal(await card.locator('.pl-perms li.locked').count(), 2);

    await card.locator('[data-action="enable"]').click();
    const consent = p.locator('.dialog', { hasText: 'Die Erweiterung erhält folgende Berechtigungen:' });
    await consent.waitFor();
    assert.equal(await consent.locator('.dtitle').innerText(), '„Dienst <i>x</i>“ aktivieren');
    await consent.locator('.error', { hasText: 'Diese Erweiterung startet ein eigenes Programm.' }).waitFor();
    await consent.getByText('Mit Netzwerkzugriff kann die Erweiterung').waitFor();
    await consent.getByText('org.test.svc · Version 2.0.0 · Ada').waitFor();
    await consent.locator('.btn.primary', { hasText: 'Aktivieren' }).click();
    await card.locator('.pl-state', { hasText: 'Aktiv' }).waitFor();
    await card.locator('.pl-service', { hasText: 'Dienst läuft' }).waitFor();
    assert.equal(await card.locator('.pl-perms li.granted').count(), 2);

    await card.locator('[data-action="disable"]').click();
    await card.locator('.pl-state', { hasText: 'Deaktiviert' }).waitFor();
    await card.locator('[data-action="remove"]').click();
    await p.locator('.dialog', { hasText: 'Erweiterung „Dienst <i>x</i>“ entfernen?' }).locator('.btn.danger').click();
    await p.locator('#backstage', { hasText: 'Es sind keine Erweiterungen installiert.' }).waitFor();
    assert.deepEqual((await api(app, 'GET', '/api/plugins')).plugins, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await app.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
