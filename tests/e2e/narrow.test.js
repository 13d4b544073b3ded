// A window 600 px wide, in Chromium against the test stub: what People and
// the options show stays inside the window, reachable without a wider one.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { withStubPage, openSection } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const VIEWPORT = { width: 600, height: 700 };

// The elements among `selector` whose box ends past the window's right edge.
const pastRight = (page, selector) => page.locator(selector).evaluateAll((els) => els
  .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
  .map((el) => `${el.className} "${(el.textContent || el.title || '').trim()}" ends at ${Math.round(el.getBoundingClientRect().right)}`));

const ACCOUNT = { id: 'a1', type: 'dav', name: 'Cloud', email: 'me@example.com', connected: true, capabilities: { contacts: true } };
const CARD = {
  id: 'c1', addressBookIds: { b1: true }, name: { full: 'Annemarie Bergmann-Oberhauser' },
  emails: { e1: { address: 'annemarie.bergmann-oberhauser@example.org' } }, organizations: { o1: { name: 'Bergmann Labor' } },
};

test('at 600 px the contact card\'s buttons lie inside the window', async () => {
  const routes = {
    'GET /api/accounts/a1/addressbooks': () => [{ id: 'b1', name: 'Kontakte', isDefault: true }],
    'GET /api/accounts/a1/contacts': () => [CARD],
  };
  await withStubPage(browser, { accounts: [ACCOUNT], routes, prefs: { module: 'people' } }, async (page, stub, errors) => {
    await page.locator('.plist .prow').first().click();
    await page.locator('.pcard-buttons .btn', { hasText: 'Bearbeiten' }).waitFor();
    assert.deepEqual(await pastRight(page, '.pcard-buttons .btn, .pcard-name'), []);
    assert.deepEqual(errors, []);
  }, { viewport: VIEWPORT });
});

test('at 600 px every colour scheme of the options lies inside the window', async () => {
  await withStubPage(browser, { accounts: [ACCOUNT] }, async (page, stub, errors) => {
    await openSection(page, 'options');
    await page.locator('.swatches .swatch').first().waitFor();
    assert.deepEqual(await pastRight(page, '.swatches .swatch'), []);
    assert.deepEqual(errors, []);
  }, { viewport: VIEWPORT });
});
