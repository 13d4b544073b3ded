// The files view while its account is offline, in Chromium against the test
// stub: the last listing or a plain "not available offline", one notice, no
// writing, and a fresh listing once the account is back; and against the real
// program, whose WebDAV server (Apache) stops while the view is open.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch } from './support/browser.js';
import { eventually, withStubPage } from './support/backstage.js';
import { startCorvane, startApacheDav } from './support/real-servers.js';
import { apiCall } from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const account = (offline) => ({
  id: 'a1', type: 'dav', name: 'Ablage', email: 'me@example.com', connected: true, capabilities: { files: true }, ...(offline ? { offline: true } : {}),
});
const entry = (name, isDir = false) => ({ name, path: `/${name}`, isDir, size: isDir ? 0 : 100, modified: '2026-12-01T10:00:00Z' });
const OFFLINE = { status: 503, body: { error: 'account is offline', code: 'offline' } };

// A storage whose server can go away and come back.
function storage() {
  const box = { offline: false, top: [entry('Projekte', true), entry('plan.txt')] };
  box.routes = {
    'GET /api/accounts/a1/files': (body, req) => {
      if (box.offline) return OFFLINE;
      const dir = new URL(req.url, 'http://x').searchParams.get('path');
      return dir === '/' ? box.top : [];
    },
  };
  return box;
}

async function goOffline(box, stub, offline) {
  box.offline = offline;
  stub.state.accounts = [account(offline)];
  stub.publish({ type: 'account.status', account: 'a1' });
}

// Text, not innerText: a row drawn anew has no layout until its first frame
// (content-visibility), and its innerText is empty until then.
const names = (page) => page.locator('.flist .frow .ftext').allTextContents();
const ribbonEnabled = (page, label) => page.locator(`#ribbon .rbtn[aria-label="${label}"]`).isEnabled();

test('offline the files view keeps the last listing, says once that it is offline, and allows no writing', async () => {
  const box = storage();
  await withStubPage(browser, { accounts: [account(false)], routes: box.routes, prefs: { module: 'files' } }, async (page, stub, errors) => {
    await page.locator('.flist .frow', { hasText: 'plan.txt' }).waitFor();
    assert.equal(await ribbonEnabled(page, 'Hochladen'), true);

    await goOffline(box, stub, true);
    await page.locator('.foffline').waitFor();
    // Refreshing twice asks the server and keeps what was listed.
    await page.keyboard.press('F5');
    await page.keyboard.press('F5');
    await eventually('the refreshes', () => stub.requestsTo('GET', '/api/accounts/a1/files').length >= 3);
    await page.locator('.flist .frow', { hasText: 'plan.txt' }).waitFor();
    assert.deepEqual(await names(page), ['Projekte', 'plan.txt']);
    assert.equal(await page.locator('.foffline').count(), 1);
    assert.equal(await page.locator('.toast').count(), 0);
    for (const label of ['Hochladen', 'Neuer Ordner']) assert.equal(await ribbonEnabled(page, label), false, label);
    await page.locator('.flist .frow', { hasText: 'plan.txt' }).click();
    for (const label of ['Umbenennen', 'Löschen', 'Verschieben']) assert.equal(await ribbonEnabled(page, label), false, label);

    // A folder never listed is not there offline; it is not "empty".
    await page.locator('.flist .frow', { hasText: 'Projekte' }).dblclick();
    await page.locator('.fempty', { hasText: 'Dieser Ordner ist offline nicht verfügbar.' }).waitFor();
    assert.equal(await page.locator('.toast').count(), 0);

    // Back online the folder shown is listed again without leaving the view.
    box.top = [...box.top, entry('neu.txt')];
    await goOffline(box, stub, false);
    await page.locator('.fempty', { hasText: 'Dieser Ordner ist leer. Dateien hierher ziehen' }).waitFor();
    assert.equal(await page.locator('.foffline').count(), 0);
    assert.equal(await ribbonEnabled(page, 'Hochladen'), true);
    await page.keyboard.press('Backspace');
    await page.locator('.flist .frow', { hasText: 'neu.txt' }).waitFor();
    // The browser logs each 503 answer itself; nothing else may fail.
    assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to load resource')), []);
  });
});

test('a files view opened while offline with nothing listed before says so and offers no upload', async () => {
  const box = storage();
  box.offline = true;
  await withStubPage(browser, { accounts: [account(true)], routes: box.routes, prefs: { module: 'files' } }, async (page, stub) => {
    await page.locator('.fempty', { hasText: 'Dieser Ordner ist offline nicht verfügbar.' }).waitFor();
    assert.equal(await page.locator('.foffline').count(), 1);
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(await ribbonEnabled(page, 'Hochladen'), false);

    await goOffline(box, stub, false);
    await page.locator('.flist .frow', { hasText: 'plan.txt' }).waitFor();
    assert.equal(await page.locator('.foffline').count(), 0);
  });
});

test('a WebDAV server that stops while its files are shown marks the account offline, without raw errors or "empty"', async () => {
  const dav = startApacheDav();
  let app;
  try {
    fs.mkdirSync(path.join(dav.files, 'Projekte'), { recursive: true });
    execFileSync('chown', ['-R', 'www-data:www-data', path.join(dav.files, 'Projekte')]);
    app = await startCorvane();
    await apiCall(app, 'POST', '/api/accounts', {
      account: { type: 'dav', name: 'Ablage', email: 'alice@example.org', username: dav.user, webdavUrl: dav.url },
      password: dav.password,
    });
    const acc = await eventually('the storage account', async () => (await apiCall(app, 'GET', '/api/accounts'))
      .find((a) => a.name === 'Ablage' && a.connected && a.capabilities && a.capabilities.files));
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
    try {
      const page = await context.newPage();
      await page.goto(app.url);
      await page.locator(`#modswitch [data-module="files"]`).click();
      await page.locator('.flist .frow', { hasText: 'Projekte' }).waitFor();

      dav.stop();
      await page.keyboard.press('F5');
      await page.locator('.foffline').waitFor();
      await eventually('the account marked offline', async () => (await apiCall(app, 'GET', '/api/accounts'))
        .find((a) => a.id === acc.id && a.offline));
      // The folder never listed is not available, not empty; nothing raw is shown.
      await page.locator('.flist .frow', { hasText: 'Projekte' }).dblclick();
      await page.locator('.fempty', { hasText: 'Dieser Ordner ist offline nicht verfügbar.' }).waitFor();
      assert.equal(await page.locator('.toast', { hasText: /webdav|PROPFIND|refused/i }).count(), 0);
      assert.equal(await page.locator('.fempty', { hasText: 'leer' }).count(), 0);
      assert.equal(await ribbonEnabled(page, 'Hochladen'), false);
      assert.equal(await ribbonEnabled(page, 'Neuer Ordner'), false);
    } finally {
      await context.close();
    }
  } finally {
    if (app) await app.stop();
    try { dav.stop(); } catch { /* already stopped */ }
  }
});
