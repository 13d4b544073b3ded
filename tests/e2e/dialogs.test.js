// Dialogs take the keyboard: the focus goes into a dialog when it opens,
// Tab stays inside, Enter answers with the default button and Escape
// cancels, and the focus goes back where it was. In Chromium against the
// test stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/eventually.js';
import { launch } from './support/browser.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const A = '/api/accounts/a1';
const ACCOUNT = {
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', displayName: 'Me', connected: true, capabilities: { mail: true },
};

async function withPage(fn) {
  const stub = await startStub({
    accounts: [ACCOUNT],
    routes: {
      [`GET ${A}/identities`]: () => [{ id: 'i1', name: 'Me', email: 'me@example.com' }],
      [`POST ${A}/send`]: () => ({}),
      [`POST ${A}/drafts`]: () => ({ id: 'd1' }),
      [`POST ${A}/messages/delete`]: () => ({}),
      [`GET ${A}/folders`]: () => [],
    },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  try {
    await page.goto(stub.url);
    await page.waitForSelector('#tabbar .tab.file');
    await fn(page, stub);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
}

const focusInDialog = (page) => page.evaluate(() => !!document.activeElement && !!document.activeElement.closest('.dialog'));
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.getAttribute('aria-label') || el.className || el.tagName) + ':' + (el.textContent || '').trim().slice(0, 20) : '';
});

test('the attachment question of Ctrl+Enter takes the keyboard: Enter sends, typed keys never reach the message', async () => {
  await withPage(async (page, stub) => {
    await page.evaluate(async () => {
      const { openCompose } = await import('/js/compose.js');
      await openCompose({ acc: 'a1', to: [{ email: 'bob@example.org' }], subject: 'Bericht', body: 'Im Anhang der Bericht' });
    });
    const editor = page.locator('.compose .ceditor');
    await editor.click();
    await page.keyboard.press('End');
    const before = await editor.innerHTML();
    await page.keyboard.press('Control+Enter');
    const question = page.locator('.dialog', { hasText: 'Sie erwähnen eine Anlage' });
    await question.waitFor();
    assert.equal(await focused(page), 'btn primary:Senden');
    await page.keyboard.type('xy');
    await page.keyboard.press('Enter');
    await eventually('the message sent', () => stub.requestsTo('POST', `${A}/send`).length === 1);
    const [sent] = stub.requestsTo('POST', `${A}/send`);
    assert.ok(sent.body.html.includes('Im Anhang der Bericht') && !sent.body.html.includes('xy'), sent.body.html);
    assert.ok(!before.includes('xy'));
  });
});

test('Tab stays inside a dialog, Escape cancels and the focus goes back; a danger confirmation answers Enter', async () => {
  await withPage(async (page) => {
    await page.evaluate(() => {
      const field = document.createElement('input');
      field.id = 'behind';
      document.body.appendChild(field);
      field.focus();
    });
    const answer = (label, danger) => page.evaluate(async ([l, d]) => {
      const { confirmDialog } = await import('/js/ui.js');
      window.answer = confirmDialog('Wirklich?', l, d);
      window.answer.then((a) => { window.answered = a; });
    }, [label, danger]);

    await answer('Löschen', true);
    await page.locator('.dialog').waitFor();
    assert.equal(await focused(page), 'btn danger:Löschen');
    for (const key of ['Tab', 'Shift+Tab']) {
      const seen = new Set();
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press(key);
        assert.equal(await focusInDialog(page), true, `${key} × ${i + 1}`);
        seen.add(await focused(page));
      }
      assert.ok(seen.size >= 3, [...seen].join(', '));
    }
    await page.keyboard.press('Escape');
    await page.locator('.dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.answered), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'behind');

    // The files' delete question: Enter confirms.
    await answer('Löschen', true);
    await page.locator('.dialog').waitFor();
    await page.keyboard.press('Enter');
    await page.locator('.dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.answered), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'behind');
    assert.equal(await page.locator('#behind').inputValue(), '');
  });
});

test('the shortcut list takes the focus and scrolls by keyboard', async () => {
  await withPage(async (page) => {
    await page.keyboard.press('F1');
    const list = page.locator('.dialog', { hasText: 'Tastenkombinationen' });
    await list.waitFor();
    assert.equal(await focusInDialog(page), true);
    // The list is a scrolling region of its own inside the dialog's body.
    const body = list.locator('.shortcuts');
    // Tab reaches the list; the arrow and page keys scroll it.
    for (let i = 0; i < 4 && !(await body.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
    assert.equal(await body.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('PageDown');
    await page.keyboard.press('ArrowDown');
    await eventually('the list scrolled', () => body.evaluate((el) => el.scrollTop > 100));
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
  });
});
