// A Microsoft 365 account through the real page, the real program and the
// identity-platform and Graph stand-in: the sign-in in the browser, then
// reading, filing, drafting and sending mail.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, screenshot, WAIT_MS } from './support/browser.js';
import { startCorvane, startMsFake } from './support/real-servers.js';
import { apiCall } from './support/mail-servers.js';
import { addExchangeAccount } from './support/exchange-signin.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('an Exchange account signs in through the browser and reads, files, drafts and sends mail', async () => {
  const cleanups = [];
  try {
    const ms = await startMsFake();
    cleanups.push(() => ms.stop());
    // BROWSER=true: the system browser "opens" and does nothing; this test is the user's browser.
    const app = await startCorvane({ env: { CORVANE_MS_AUTHORITY: ms.authority, CORVANE_MS_GRAPH_URL: ms.graph, BROWSER: 'true' } });
    cleanups.push(() => app.stop());
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    // BROWSER=true above: the second page of the context is the user's browser.
    const url = await addExchangeAccount(context, page, app, { shots: true });
    assert.match(url, /\/oauth2\/v2\.0\/authorize\?client_id=/);

    // Reading: the inbox in the page, one message opened.
    const accounts = await apiCall(app, 'GET', '/api/accounts');
    assert.equal(accounts.length, 1);
    const acc = accounts[0].id;
    const folders = await apiCall(app, 'GET', `/api/accounts/${acc}/folders`);
    const role = (r) => folders.find((f) => f.role === r);
    await page.locator('#navtree').getByText('Posteingang', { exact: true }).first().click();
    await page.locator('.mrow', { hasText: 'Invoice 42' }).waitFor({ timeout: WAIT_MS });
    const subjects = (await page.locator('.mrow .msubject').allTextContents()).sort();
    assert.deepEqual(subjects, ['Invoice 42', 'Lunch on Friday', 'Quarterly report']);
    await page.locator('.mrow', { hasText: 'Invoice 42' }).click();
    await page.locator('.rd-body pre.plain', { hasText: 'See the attached file.' }).waitFor({ timeout: WAIT_MS });
    await page.locator('.rd-att', { hasText: 'data.bin' }).waitFor();
    await screenshot(page, 'exchange-reading.png');

    // Filing, drafting and sending through the program's API.
    const query = (folder) => apiCall(app, 'POST', `/api/accounts/${acc}/messages/query`, { folderId: role(folder).id, offset: 0, limit: 50 });
    const list = await query('inbox');
    const lunch = list.messages.find((m) => m.subject === 'Lunch on Friday');
    await apiCall(app, 'POST', `/api/accounts/${acc}/messages/move`, { ids: [lunch.id], folderId: role('archive').id });
    const archived = await query('archive');
    assert.deepEqual(archived.messages.map((m) => m.subject), ['Lunch on Friday']);

    const draft = { from: { name: 'Alice', email: 'alice@example.com' }, to: [{ name: 'Bob', email: 'bob@example.com' }], subject: 'Entwurf', text: 'Noch nicht fertig' };
    await apiCall(app, 'POST', `/api/accounts/${acc}/drafts`, draft);
    const drafts = await query('drafts');
    assert.deepEqual(drafts.messages.map((m) => m.subject), ['Entwurf']);

    await apiCall(app, 'POST', `/api/accounts/${acc}/send`, { ...draft, subject: 'Gesendet', text: 'Hallo Bob' });
    const sent = await query('sent');
    assert.deepEqual(sent.messages.map((m) => m.subject), ['Gesendet']);
    assert.deepEqual(errors, []);
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
