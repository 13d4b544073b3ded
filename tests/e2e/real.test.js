// The pages against the real program and a real Dovecot on loopback: the
// start page's token and cookie, adding an IMAP account with a pinned
// certificate, a refused password, and a server that goes away.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, screenshot, WAIT_MS } from './support/browser.js';
import { startCorvane, startDovecot } from './support/real-servers.js';
import { firstAccountCard } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Runs fn with a fresh program, a page on its start URL and (when asked) a
// Dovecot; everything is stopped afterwards, also on failure.
async function withReal({ dovecot = false } = {}, fn) {
  const cleanups = [];
  try {
    const app = await startCorvane();
    cleanups.push(() => app.stop());
    const mail = dovecot ? startDovecot() : null;
    if (mail) cleanups.push(() => mail.stop());
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');
    await fn({ app, mail, page, context, errors });
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
}

// A program without accounts opens the backstage with the account dialog.
async function addDialogAtStart(page) {
  await page.locator('#backstage h1').waitFor();
  await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
}

const field = (page, label) => page.locator('.account-form .frow:not(.hidden)').filter({ has: page.locator(`label:text-is("${label}")`) }).first().locator('.fctl > :is(input, select, textarea)').first();
const serverRow = (page, nth) => page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).nth(nth);

// Fills the IMAP account dialog for the test Dovecot over implicit TLS.
async function fillImap(page, mail, password) {
  await page.locator('.account-form select').first().selectOption('imap');
  await field(page, 'Kontoname').fill('Test');
  await field(page, 'Benutzername').fill('tester');
  await field(page, 'Kennwort').fill(password);
  const imap = serverRow(page, 0);
  await imap.locator('input').nth(0).fill('127.0.0.1');
  await imap.locator('input').nth(1).fill(String(mail.imapsPort));
  await imap.locator('select').selectOption('tls');
  const smtp = serverRow(page, 1);
  await smtp.locator('input').nth(0).fill('127.0.0.1');
  await smtp.locator('input').nth(1).fill('1');
  await smtp.locator('select').selectOption('none');
  await field(page, 'E-Mail-Adresse').fill('tester@example.org');
}

test('the start page needs the token once, then the cookie; API calls need the token', async () => {
  await withReal({}, async ({ app, page, context, errors }) => {
    const cookies = await context.cookies(app.origin);
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    await page.goto(app.origin + '/');
    await page.waitForSelector('#tabbar .tab.file');
    await addDialogAtStart(page);
    const statuses = await page.evaluate(async (token) => Promise.all([token, '0'.repeat(64)].map(async (t) => (await fetch('/api/accounts', { headers: { 'X-Corvane-Token': t } })).status)), app.token);
    assert.deepEqual(statuses, [200, 401]);
    const other = await browser.newContext();
    try {
      const res = await other.request.get(app.origin + '/');
      assert.notEqual(res.status(), 200);
    } finally { await other.close(); }
    assert.deepEqual(errors, []);
  });
});

test('an IMAP account pinned to its certificate is tested against Dovecot and shown connected', async () => {
  await withReal({ dovecot: true }, async ({ page, mail, errors }) => {
    await addDialogAtStart(page);
    await fillImap(page, mail, 'secret');
    // The page's certificate check shows the server's certificate; trusting it
    // pins it. The connection test only passes when the pin really matches.
    await page.locator('.dialog .btn', { hasText: 'Prüfen…' }).click();
    const certDialog = page.locator('.dialog', { hasText: 'Serverzertifikat' });
    await certDialog.locator('.mono', { hasText: mail.fingerprint }).waitFor();
    await certDialog.locator('.btn', { hasText: 'Diesem Zertifikat vertrauen' }).click();
    assert.equal(await field(page, 'Zertifikat').inputValue(), mail.fingerprint);
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    await page.locator('.toast', { hasText: 'Konto hinzugefügt.' }).waitFor({ timeout: WAIT_MS });
    const card = await firstAccountCard(page);
    assert.equal(await card.count(), 1);
    await screenshot(page, 'real-backstage.png');
    await page.keyboard.press('Escape');
    await page.locator('#backstage').waitFor({ state: 'detached' });
    await screenshot(page, 'real-main.png');
    assert.deepEqual(errors, []);
  });
});

test('the note that the certificate is not trusted goes once it is trusted, and the account then connects', async () => {
  await withReal({ dovecot: true }, async ({ page, mail, errors }) => {
    await addDialogAtStart(page);
    await fillImap(page, mail, 'secret');
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    const note = page.locator('.dialog-status.error-text', { hasText: 'Dem Zertifikat des Servers wird nicht vertraut' });
    await note.waitFor({ timeout: WAIT_MS });
    await page.locator('.dialog .btn', { hasText: 'Prüfen…' }).click();
    const certDialog = page.locator('.dialog', { hasText: 'Serverzertifikat' });
    await certDialog.locator('.mono', { hasText: mail.fingerprint }).waitFor();
    await certDialog.locator('.btn', { hasText: 'Diesem Zertifikat vertrauen' }).click();
    assert.equal(await field(page, 'Zertifikat').inputValue(), mail.fingerprint);
    assert.equal(await page.locator('.dialog-status').innerText(), '');
    assert.equal(await page.locator('.dialog-status.error-text').count(), 0);
    // A pin typed by hand answers the note as well.
    await field(page, 'Zertifikat').fill('');
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    await note.waitFor({ timeout: WAIT_MS });
    await field(page, 'Zertifikat').fill(mail.fingerprint);
    assert.equal(await page.locator('.dialog-status.error-text').count(), 0);
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    await firstAccountCard(page);
    assert.deepEqual(errors, []);
  });
});

test('a wrong password or a foreign certificate pin fails the connection test and adds nothing', async () => {
  await withReal({ dovecot: true }, async ({ app, page, mail, errors }) => {
    await addDialogAtStart(page);
    const cases = [
      { password: 'wrong', pin: mail.fingerprint, want: /connection test failed: .*(auth|login|credentials|password)/i },
      // A refused certificate reads in plain words and points to the check beside the field.
      { password: 'secret', pin: 'ab'.repeat(32), want: /Zertifikat des Servers wird nicht vertraut.*Prüfen/ },
    ];
    for (const c of cases) {
      await fillImap(page, mail, c.password);
      await field(page, 'Zertifikat').fill(c.pin);
      await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
      const status = page.locator('.dialog-status.error-text');
      await status.waitFor({ timeout: WAIT_MS });
      assert.match(await status.innerText(), c.want, JSON.stringify(c));
      assert.equal(await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).count(), 1);
    }
    const accounts = await page.evaluate(async (token) => (await fetch('/api/accounts', { headers: { 'X-Corvane-Token': token } })).json(), app.token);
    assert.deepEqual(accounts ?? [], []);
    assert.deepEqual(errors, []);
  });
});

test('an account whose server went away is shown without connection', async () => {
  await withReal({ dovecot: true }, async ({ page, mail, errors }) => {
    await addDialogAtStart(page);
    await fillImap(page, mail, 'secret');
    await field(page, 'Zertifikat').fill(mail.fingerprint);
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    await firstAccountCard(page);
    mail.stop();
    await page.locator('.acc-card .btn', { hasText: 'Neu verbinden' }).click();
    const state = page.locator('.acc-card .acc-state.error-text');
    await state.waitFor({ timeout: WAIT_MS });
    assert.match(await state.innerText(), /^Fehler: .*connection refused/);
    await page.keyboard.press('Escape');
    await page.locator('#backstage').waitFor({ state: 'detached' });
    const offline = page.locator('#statusbar .sitem', { hasText: 'Offline' });
    await offline.waitFor();
    assert.match(await offline.getAttribute('data-tip'), /^Test: keine Verbindung, zwischengespeicherte Daten$/);
    assert.equal(await page.locator('#statusbar .sitem', { hasText: /^Verbunden$/ }).count(), 0);
    await screenshot(page, 'real-offline.png');
    assert.deepEqual(errors, []);
  });
});
