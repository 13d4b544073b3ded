// An account type registered from outside the page's modules brings its own
// part of the account dialog and of the account card, in Chromium against
// the test stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStub } from './support/stub-server.js';
import { launch, openPage } from './support/browser.js';

const SAMPLE_PAGE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../sample_account_type/page.js');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const field = (page, label) => page.locator('.account-form .frow:not(.hidden)').filter({ has: page.locator(`label:text-is("${label}")`) }).first().locator('.fctl > :is(input, select, textarea)').first();

test('a type from outside the page shows its form, checks and saves its fields, and sums up its card', async () => {
  const existing = { id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', imapHost: 'imap.example.com', smtpHost: 'smtp.example.com', connected: true, capabilities: { mail: true } };
  const stub = await startStub({ accounts: [existing], routes: { 'POST /api/accounts': () => ({}), 'GET /api/accounts/a1/quota': () => [] } });
  const { page, context, errors } = await openPage(browser, stub);
  try {
    // The type's module, served where the page loads its own.
    await page.route('**/sample/page.js', (route) => route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(SAMPLE_PAGE, 'utf8') }));
    await page.evaluate(() => import('/sample/page.js'));

    await page.locator('#tabbar .tab.file').click();
    await page.locator('.add-account').click();
    await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
    await page.locator('.account-form select').first().selectOption('sample');
    const visible = await page.locator('.account-form .frow:not(.hidden) > :is(label, h3)').allInnerTexts();
    assert.deepEqual(visible, ['Kontotyp', 'E-Mail-Adresse', 'Ihr Name', 'Kontoname', 'Benutzername', 'Kennwort', 'Sample', 'Sample-Server', 'Dateien (WebDAV)', 'Ordner', 'Sicherheit', 'Eigene CA', 'Zertifikat']);

    await field(page, 'E-Mail-Adresse').fill('sam@example.org');
    await field(page, 'Kennwort').fill('sample-secret');
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    assert.equal(await page.locator('.toast.error').innerText(), 'Bitte einen Sample-Server angeben.');
    assert.equal(stub.requestsTo('POST', '/api/accounts').length, 0);

    await field(page, 'Sample-Server').fill(' https://sample.example.org/ ');
    stub.state.accounts = [existing, { id: 's1', type: 'sample', name: 'Sam', email: 'sam@example.org', sampleServer: 'https://sample.example.org/', connected: true, capabilities: {} }];
    await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
    await page.locator('.toast', { hasText: 'Konto hinzugefügt.' }).waitFor();
    const sent = stub.requestsTo('POST', '/api/accounts')[0].body;
    assert.deepEqual([sent.account.type, sent.account.email, sent.account.sampleServer, sent.password], ['sample', 'sam@example.org', 'https://sample.example.org/', 'sample-secret']);
    await page.locator('.acc-card[data-account="s1"] .acc-summary', { hasText: 'sam@example.org · Sample https://sample.example.org/' }).waitFor();
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  } finally {
    await context.close();
    await stub.close();
  }
});
