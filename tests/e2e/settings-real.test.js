// The backstage's settings pages against the real program and a real Cyrus:
// one whose JMAP offers no automatic replies and no rules, where each page
// says what the server does not offer and the pages of what it does offer
// work; one that offers them but cannot read them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, WAIT_MS } from './support/browser.js';
import { startCorvane, startCyrus } from './support/real-servers.js';
import { openSection, eventually } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('a connected JMAP account whose server offers no automatic replies or rules is named on those pages', async () => {
  const cleanups = [];
  try {
    const cyrus = startCyrus(['jmap_vacation: no']);
    cleanups.push(() => cyrus.stop());
    cyrus.login('vera');
    const app = await startCorvane();
    cleanups.push(() => app.stop());
    const res = await fetch(`${app.origin}/api/accounts`, {
      method: 'POST',
      headers: { 'X-Corvane-Token': app.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({
        account: { type: 'jmap', name: 'Vera', email: 'vera@example.com', username: 'vera', jmapUrl: cyrus.sessionUrl, authType: 'basic' },
        password: 'secret',
      }),
    });
    assert.equal(res.status, 200, await res.text());
    await eventually('the account to connect', async () => {
      const list = await (await fetch(`${app.origin}/api/accounts`, { headers: { 'X-Corvane-Token': app.token } })).json();
      return list.some((a) => a.connected);
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');

    await openSection(page, 'vacation');
    await page.locator('.no-vacation').waitFor({ timeout: WAIT_MS });
    assert.deepEqual(await page.locator('#backstage .bs-page p').allInnerTexts(),
      ['Der Server des Kontos „Vera“ bietet keine automatischen Antworten an.']);
    await page.locator('#backstage .bs-item[data-section="rules"]').click();
    await page.locator('.no-rules').waitFor({ timeout: WAIT_MS });
    assert.deepEqual(await page.locator('#backstage .bs-page p').allInnerTexts(),
      ['Der Server des Kontos „Vera“ bietet keine Regeln an.']);
    // What the server does offer still works: its sender identity.
    await page.locator('#backstage .bs-item[data-section="signatures"]').click();
    await page.locator('.identities .identity').first().waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator('.toast.error').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});

// Cyrus as Debian ships it offers automatic replies but closes the connection
// on reading them: the page says so where the form would be, and the account
// stays connected, its other pages working.
test('automatic replies a server closes the connection on say so on the page, and the account stays connected', async () => {
  const cleanups = [];
  try {
    const cyrus = startCyrus();
    cleanups.push(() => cyrus.stop());
    cyrus.login('vera');
    const app = await startCorvane();
    cleanups.push(() => app.stop());
    const api = (path, init = {}) => fetch(`${app.origin}${path}`, {
      ...init, headers: { 'X-Corvane-Token': app.token, 'Content-Type': 'application/json', ...(init.headers || {}) },
    });
    const res = await api('/api/accounts', {
      method: 'POST',
      body: JSON.stringify({
        account: { type: 'jmap', name: 'Vera', email: 'vera@example.com', username: 'vera', jmapUrl: cyrus.sessionUrl, authType: 'basic' },
        password: 'secret',
      }),
    });
    assert.equal(res.status, 200, await res.text());
    await eventually('the account to connect', async () => (await (await api('/api/accounts')).json()).some((a) => a.connected));
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');

    await openSection(page, 'vacation');
    const said = page.locator('#backstage .vacation-error');
    await said.waitFor({ timeout: WAIT_MS });
    assert.equal(await said.innerText(), 'Die automatische Antwort konnte nicht gelesen werden: '
      + 'Der Server hat die Verbindung geschlossen, ohne zu antworten.');
    const [acc] = await (await api('/api/accounts')).json();
    assert.ok(acc.connected && !acc.offline, JSON.stringify(acc));
    await page.locator('#backstage .bs-item[data-section="signatures"]').click();
    await page.locator('.identities .identity').first().waitFor({ timeout: WAIT_MS });
    assert.deepEqual(errors, []);
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
