// A walk with the keyboard alone (Tab, arrows, Enter, Escape, Shift+F10,
// letters): reading a message, replying, moving one by its menu, filing one
// by category, and creating an event and a contact.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, failWithPageState } from './support/browser.js';
import { eventually } from './support/eventually.js';
import { withApp } from './support/a11y-app.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Tab until the focus is on an element that matches sel (with text, that
// has this text).
async function tabTo(page, sel, text = null) {
  for (let i = 0; i < 120; i++) {
    const there = await page.evaluate(([s, x]) => {
      const el = document.activeElement;
      return !!el?.matches(s) && (x === null || el.textContent.trim() === x);
    }, [sel, text]);
    if (there) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${sel} ${text ?? ''}`);
}

const focusIs = (page, sel) => page.evaluate((s) => !!document.activeElement?.matches(s), sel);

test('reading, replying, moving, filing by category, and a new event and contact, by keyboard alone', async () => {
  const routes = {
    'POST /api/accounts/a1/send': () => ({}),
    'POST /api/accounts/a1/drafts': () => ({ id: 'd1' }),
    'POST /api/accounts/a1/messages/move': () => ({}),
    'POST /api/accounts/a1/messages/categories': () => ({}),
    'POST /api/accounts/a1/events': () => ({ id: 'e9' }),
    'POST /api/accounts/a1/contacts': () => ({ id: 'c9' }),
  };
  await withApp(browser, { prefs: { markReadDelay: -1 }, routes }, async (page, stub) => {
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    const posted = (p) => stub.requestsTo('POST', `/api/accounts/a1/${p}`).map((r) => r.body);
    try {
      // Reading: the list, then Down to the first message.
      await tabTo(page, '.mlist');
      await page.keyboard.press('ArrowDown');
      await page.locator('#content .rd-subject', { hasText: 'Betreff 0' }).waitFor();

      // Replying: Tab to the reader's Reply, Enter, a text, and send.
      await tabTo(page, '#content .rd-action', 'Antworten');
      await page.keyboard.press('Enter');
      await page.locator('#content .compose').waitFor();
      if (!await focusIs(page, '[contenteditable="true"]')) await tabTo(page, '#content .compose [contenteditable="true"]');
      await page.keyboard.type('Danke, passt.');
      await page.keyboard.press('Control+Enter');
      await eventually('the reply sent', () => posted('send').length === 1);
      const reply = posted('send')[0];
      assert.deepEqual(reply.to.map((a) => a.email), ['s0@example.com']);
      assert.match(reply.subject, /Betreff 0/);
      assert.match(JSON.stringify(reply), /Danke, passt\./);
      await page.locator('#content .compose').waitFor({ state: 'detached' });

      // Moving by menu: Shift+F10 and Escape, then Shift+F10, "v" for
      // Verschieben, Right into the folders, "p" for Projekte, Enter.
      await tabTo(page, '.mlist');
      await page.keyboard.press('ArrowDown');
      await page.locator('.mrow.selected[data-id="m1"]').waitFor();
      await page.keyboard.press('Shift+F10');
      await page.locator('.menu').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.menu').count(), 0);
      assert.ok(await focusIs(page, '.mlist'));
      await page.keyboard.press('Shift+F10');
      await page.keyboard.type('v');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.type('p');
      await page.keyboard.press('Enter');
      await eventually('the move posted', () => posted('messages/move').length === 1);
      assert.deepEqual(posted('messages/move')[0], { ids: ['m1'], folderId: 'Projekte', copy: false });

      // Filing by category: Home in the list, Tab to the ribbon's
      // Categories, Enter, "b" for the blue one, Enter.
      assert.ok(await focusIs(page, '.mlist'));
      await page.keyboard.press('Home');
      await page.locator('.mrow.selected[data-id="m0"]').waitFor();
      await tabTo(page, '#ribbon .rbtn[aria-label="Kategorien"]');
      await page.keyboard.press('Enter');
      await page.keyboard.type('b');
      await page.keyboard.press('Enter');
      await eventually('the category posted', () => posted('messages/categories').length === 1);
      assert.deepEqual(posted('messages/categories')[0], { ids: ['m0'], add: ['Blau'], remove: [] });

      // A new event: the calendar, Tab to New Appointment, a title, Enter.
      await page.keyboard.press('Control+2');
      await page.locator('.calview .calchip').first().waitFor();
      await tabTo(page, '#ribbon .rbtn[aria-label="Neuer Termin"]');
      await page.keyboard.press('Enter');
      await page.locator('.dialog .calform').waitFor();
      await page.keyboard.type('Zahnarzt');
      await page.keyboard.press('Enter');
      await eventually('the event posted', () => posted('events').length === 1);
      assert.equal(posted('events')[0].event.title, 'Zahnarzt');
      await page.locator('.dialog').waitFor({ state: 'detached' });

      // A new contact: People, Tab to New Contact, a name, Enter.
      await page.keyboard.press('Control+3');
      await page.locator('.plist .prow').first().waitFor();
      await tabTo(page, '#ribbon .rbtn[aria-label="Neuer Kontakt"]');
      await page.keyboard.press('Enter');
      await page.locator('.dialog .pedit').waitFor();
      await page.keyboard.type('Walter');
      await page.keyboard.press('Enter');
      await eventually('the contact posted', () => posted('contacts').length === 1);
      assert.match(JSON.stringify(posted('contacts')[0]), /Walter/);
      assert.deepEqual(errors, []);
    } catch (err) {
      await failWithPageState(page, 'keyboard-walk', errors, err);
    }
  });
});
