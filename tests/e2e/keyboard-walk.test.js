// A walk with the keyboard alone (Tab, arrows, Enter, Escape, Shift+F10,
// letters): reading a message, replying, moving one by its menu, filing one
// by category, creating an event and deleting it, and creating a contact.
// After each change the focus is on what changed, or on its list, so that
// the next key goes on from there.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, failWithPageState, nextFrames } from './support/browser.js';
import { eventually } from './support/eventually.js';
import { withApp, ROUTES } from './support/a11y-app.js';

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

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el === document.body ? 'body' : `${el?.className} ${el?.getAttribute('aria-label') || el?.querySelector('.ctitle')?.textContent || ''}`.trim();
});

test('reading, replying, moving, filing by category, and a new event and contact, by keyboard alone', async () => {
  // The server keeps what the walk creates and deletes.
  const created = [];
  const routes = {
    'POST /api/accounts/a1/send': () => ({}),
    'POST /api/accounts/a1/drafts': () => ({ id: 'd1' }),
    'POST /api/accounts/a1/messages/move': () => ({}),
    'POST /api/accounts/a1/messages/categories': () => ({}),
    'POST /api/accounts/a1/events': (body) => {
      const start = new Date(); start.setHours(14, 0, 0, 0);
      created.push({ eventId: 'e9', calendarId: 'c1', title: body.event.title, start: start.toISOString(), end: new Date(start.getTime() + 3600e3).toISOString(), allDay: false, recurring: false });
      return { id: 'e9' };
    },
    'GET /api/accounts/a1/occurrences': (body, req, state) => [...ROUTES['GET /api/accounts/a1/occurrences'](body, req, state), ...created],
    'DELETE /api/accounts/a1/events/e9': () => { created.length = 0; return {}; },
    'POST /api/accounts/a1/contacts': () => ({ id: 'c9' }),
    'GET /api/accounts/a1/contacts': (body, req, state) => {
      const all = ROUTES['GET /api/accounts/a1/contacts'](body, req, state);
      return state.requests.some((r) => r.method === 'POST' && r.path === '/api/accounts/a1/contacts')
        ? [...all, { id: 'c9', name: { full: 'Walter' }, addressBookIds: { b1: true } }] : all;
    },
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
      // Filing reloads the list, then draws the ribbon again.
      const reloaded = page.waitForResponse((r) => r.url().endsWith('/messages/query') && !r.request().postDataJSON()?.unreadOnly);
      await page.keyboard.press('Enter');
      await eventually('the category posted', () => posted('messages/categories').length === 1);
      assert.deepEqual(posted('messages/categories')[0], { ids: ['m0'], add: ['Blau'], remove: [] });
      // The ribbon drawn again keeps the focus on the button that was used.
      await (await reloaded).finished();
      await nextFrames(page);
      assert.equal(await focused(page), 'rbtn Kategorien');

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

      // The new event's chip has the focus and is the one selected; Delete
      // asks for it, Enter deletes it, and the focus stays with the chips.
      await eventually('the new chip focused', () => focusIs(page, '.calchip.selected[data-event="e9"]'));
      await page.keyboard.press('Delete');
      assert.match(await page.locator('.dialog .dbody').innerText(), /Termin „Zahnarzt“ löschen\?/);
      await page.keyboard.press('Enter');
      await eventually('the event deleted', () => stub.requestsTo('DELETE', '/api/accounts/a1/events/e9').length === 1);
      await page.locator('.calchip[data-event="e9"]').waitFor({ state: 'detached' });
      await eventually('a chip focused again', () => focusIs(page, '.calview .calchip.selected'));

      // The chips are one Tab stop: the next Tab leaves them, and Shift+Tab
      // comes back to the same chip.
      const chip = await focused(page);
      await page.keyboard.press('Tab');
      assert.ok(!await focusIs(page, '.calchip'), 'Tab stayed among the chips');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(page), chip);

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
      // The list has the focus, on the new contact: Enter opens it.
      await eventually('the list focused on the new contact', async () => await focusIs(page, '.plist')
        && (await page.locator('.plist .prow.selected').innerText()).includes('Walter'));
      await page.keyboard.press('Enter');
      await page.locator('.dialog .pedit').waitFor();
      assert.match(await page.locator('.dialog .dtitle').innerText(), /Walter/);
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached' });
      assert.ok(await focusIs(page, '.plist'));
      assert.deepEqual(errors, []);
    } catch (err) {
      await failWithPageState(page, 'keyboard-walk', errors, err);
    }
  });
});
