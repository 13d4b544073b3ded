// The storage folder picker of the files view's "move" against the test stub:
// its button says what it does, and a click chooses a folder as the mail
// move dialog's does, while a double click still opens it.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { eventually, withStubPage } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const account = { id: 'a1', type: 'dav', name: 'Ablage', email: 'me@example.com', connected: true, capabilities: { files: true } };
const entry = (dir, name, isDir = false) => ({ name, path: `${dir === '/' ? '' : dir}/${name}`, isDir, size: isDir ? 0 : 100, modified: '2026-12-01T10:00:00Z' });
const TREE = {
  '/': [entry('/', 'Archiv', true), entry('/', 'Projekte', true), entry('/', 'plan.txt')],
  '/Projekte': [entry('/Projekte', 'Alt', true)],
};

test('the move picker moves into the folder clicked, or into the one shown when none is clicked', async () => {
  const routes = {
    'GET /api/accounts/a1/files': (body, req) => TREE[new URL(req.url, 'http://x').searchParams.get('path')] || [],
    'POST /api/accounts/a1/files/move': () => ({}),
  };
  await withStubPage(browser, { accounts: [account], routes, prefs: { module: 'files' } }, async (page, stub, errors) => {
    const row = page.locator('.flist .frow', { hasText: 'plan.txt' });
    const dlg = page.locator('.dialog', { hasText: 'Verschieben nach' });
    const item = (name) => dlg.locator('.fpick-item', { hasText: name });
    const moves = () => stub.requestsTo('POST', '/api/accounts/a1/files/move').map((r) => r.body);

    await row.click();
    await page.locator('#ribbon .rbtn[aria-label="Verschieben"]').click();
    await item('Archiv').click();
    assert.equal(await item('Archiv').getAttribute('aria-selected'), 'true');
    await dlg.getByRole('button', { name: 'Verschieben', exact: true }).click();
    await eventually('the move', () => moves().length === 1);
    assert.deepEqual(moves()[0], { from: '/plan.txt', to: '/Archiv/plan.txt' });

    // A double click opens a folder; with nothing clicked the folder shown is the target.
    await row.click();
    await page.locator('#ribbon .rbtn[aria-label="Verschieben"]').click();
    await item('Projekte').dblclick();
    await item('Alt').waitFor();
    await dlg.getByRole('button', { name: 'Verschieben', exact: true }).click();
    await eventually('the second move', () => moves().length === 2);
    assert.deepEqual(moves()[1], { from: '/plan.txt', to: '/Projekte/plan.txt' });
    assert.deepEqual(errors, []);
  });
});
