// Keys go where the focus is: a key on a focused control is that control's,
// the lists keep their own keys, Enter on a focused link in a message opens
// it, and the ribbon's Categories button works.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, nextFrames } from './support/browser.js';
import { eventually } from './support/eventually.js';
import { withApp, summary } from './support/a11y-app.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const module = (page, id) => page.locator(`#modswitch .modbtn[data-module="${id}"]`).click();
const ribbon = (page, label) => page.locator(`#ribbon .rbtn[aria-label="${label}"]`);
const dialogTitle = (page) => page.locator('.dialog .dtitle').innerText();

// What Enter on a focused control did: a message window, a compose form, a
// dialog (by its title), or nothing.
const shown = (page) => page.evaluate(() => ({
  messageWindow: document.querySelectorAll('.cwin .reader').length,
  compose: document.querySelectorAll('.compose').length,
  dialog: Array.from(document.querySelectorAll('.dialog .dtitle')).map((e) => e.textContent),
}));

const CONTROLS = [
  {
    name: 'the ribbon\'s New Email', view: 'mail', focus: (page) => ribbon(page, 'Neue E-Mail'),
    done: async (page) => { await page.locator('.cwin .compose').waitFor(); },
    want: { messageWindow: 0, compose: 1, dialog: [] },
  },
  {
    name: 'the ribbon\'s Reply', view: 'mail', focus: (page) => ribbon(page, 'Antworten'),
    done: async (page) => { await page.locator('#content .compose').waitFor(); },
    want: { messageWindow: 0, compose: 1, dialog: [] },
  },
  {
    name: 'the reader\'s Reply', view: 'mail', focus: (page) => page.locator('#content .rd-action', { hasText: 'Antworten' }).first(),
    done: async (page) => { await page.locator('#content .compose').waitFor(); },
    want: { messageWindow: 0, compose: 1, dialog: [] },
  },
  {
    name: 'New Appointment', view: 'calendar', focus: (page) => ribbon(page, 'Neuer Termin'),
    done: async (page) => { await page.locator('.dialog .calform').waitFor(); },
    want: { messageWindow: 0, compose: 0, dialog: ['Neuer Termin'] },
  },
  {
    name: 'New Contact', view: 'people', focus: (page) => ribbon(page, 'Neuer Kontakt'),
    done: async (page) => { await page.locator('.dialog .pedit').waitFor(); },
    want: { messageWindow: 0, compose: 0, dialog: ['Neuer Kontakt'] },
  },
];

async function selectIn(page, view) {
  if (view === 'mail') {
    await page.locator('.mrow').first().click();
    await page.locator('#content iframe').first().waitFor();
  } else if (view === 'calendar') {
    await module(page, 'calendar');
    await page.locator('.calchip', { hasText: 'Abstimmung' }).first().click();
    await page.locator('.calchip.selected').first().waitFor();
  } else {
    await module(page, 'people');
    await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
    await page.locator('.pcard').waitFor();
  }
}

for (const c of CONTROLS) {
  test(`Enter on ${c.name} presses it, with an item selected behind it`, async () => {
    await withApp(browser, { prefs: { markReadDelay: -1 } }, async (page) => {
      await selectIn(page, c.view);
      await c.focus(page).focus();
      await page.keyboard.press('Enter');
      await c.done(page);
      assert.deepEqual(await shown(page), c.want);
    });
  });
}

test('the lists keep Enter, and a focused folder keeps Delete', async () => {
  await withApp(browser, { prefs: { markReadDelay: -1 } }, async (page, stub) => {
    await selectIn(page, 'mail');
    await page.locator('.mlist').focus();
    await page.keyboard.press('Enter');
    await page.locator('.cwin .reader').waitFor();
    await page.locator('.cwin .cwin-btn[aria-label="Schließen"]').click();

    await page.locator('#navtree .tfolder[aria-selected="true"]').focus();
    await page.keyboard.press('Delete');
    await page.keyboard.press('Enter');
    await nextFrames(page);
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/messages/delete').length, 0);
    assert.equal(await page.locator('.dialog').count(), 0);

    await module(page, 'people');
    await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
    await page.keyboard.press('Enter');
    assert.match(await dialogTitle(page), /Eva Ost/);
  });
});

for (const [mode, key, to] of [['reply', 'Control+R', null], ['forward', 'Control+F', 'eva@example.com']]) {
  test(`after an inline ${mode} is sent the focus is on the list, on the message answered`, async () => {
    await withApp(browser, { prefs: { markReadDelay: -1 }, routes: { 'POST /api/accounts/a1/send': () => ({}) } }, async (page, stub) => {
      await page.locator('.mrow[data-id="m0"]').click();
      await page.locator('#content .rd-subject', { hasText: 'Betreff 0' }).waitFor();
      await page.locator('.mlist').focus();
      await page.keyboard.press(key);
      const form = page.locator('#content .compose');
      if (to) {
        await form.locator('.rcpt-input').first().fill(to);
      }
      await form.locator('[contenteditable="true"]').first().focus();
      await page.keyboard.type('Danke.');
      await page.keyboard.press('Control+Enter');
      await eventually('the message sent', () => stub.requestsTo('POST', '/api/accounts/a1/send').length === 1);
      await form.waitFor({ state: 'detached' });
      await eventually('the list focused', () => page.evaluate(() => !!document.activeElement?.matches('.mlist')));
      assert.deepEqual(await page.locator('.mrow.selected').evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['m0']);
      // The next key goes on from the message answered.
      await page.keyboard.press('ArrowDown');
      await page.locator('.mrow.selected[data-id="m1"]').waitFor();
    });
  });
}

test('the ribbon\'s Categories button files the selection by category', async () => {
  await withApp(browser, { routes: { 'POST /api/accounts/a1/messages/categories': () => ({}) } }, async (page, stub) => {
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.locator('.mrow').nth(1).click();
    await ribbon(page, 'Kategorien').click();
    const items = page.locator('.menu [role="menuitemcheckbox"]');
    assert.deepEqual(await items.locator('.mlabel').allInnerTexts(),
      ['Rote Kategorie', 'Orange Kategorie', 'Gelbe Kategorie', 'Grüne Kategorie', 'Blaue Kategorie', 'Lila Kategorie']);
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.getAttribute('aria-checked'))), Array(6).fill('false'));
    await items.nth(4).click();
    await eventually('the categories posted', () => stub.requestsTo('POST', '/api/accounts/a1/messages/categories').length === 1);
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/a1/messages/categories')[0].body, { ids: ['m1'], add: ['Blau'], remove: [] });
    assert.deepEqual(errors, []);
  });
});

// ---- links in messages ---------------------------------------------------------------

const LINKED = {
  ...summary(0),
  html: '<p>Siehe <a id="web" href="https://example.org/plan">den Plan</a> und <a id="mail" href="mailto:eva@example.org?subject=Plan">Eva</a>.</p>',
};
const LINKED_TEXT = { ...summary(0), text: 'Siehe https://example.org/text bitte.' };

for (const where of ['reading pane', 'message window']) {
  test(`Enter on a focused link in the ${where} opens it as a click does`, async () => {
    await withApp(browser, {
      prefs: { markReadDelay: -1 },
      routes: { 'GET /api/accounts/a1/messages/m0': () => LINKED, 'POST /api/open-url': () => ({}) },
    }, async (page, stub) => {
      await page.locator('.mrow').first().click();
      const scope = where === 'reading pane' ? '#content' : '.cwin';
      if (where === 'message window') {
        await page.locator('.mlist').focus();
        await page.keyboard.press('Enter');
      }
      const frame = page.frameLocator(`${scope} iframe[title="Nachricht"]`);
      await frame.locator('#web').waitFor();
      const opened = () => stub.requestsTo('POST', '/api/open-url').map((r) => r.body.url);

      await frame.locator('#web').focus();
      await page.keyboard.press('Enter');
      await eventually('the link opened', () => opened().length === 1);
      assert.deepEqual(opened(), ['https://example.org/plan']);
      assert.equal(await page.locator('.cwin .reader').count(), where === 'reading pane' ? 0 : 1);
      assert.equal(await page.locator('.compose').count(), 0);

      // Enter on the message itself, off every link, follows none.
      await frame.locator('p').click({ position: { x: 2, y: 2 } });
      await page.keyboard.press('Enter');
      await nextFrames(page);
      assert.deepEqual(opened(), ['https://example.org/plan']);

      await frame.locator('#mail').focus();
      await page.keyboard.press('Enter');
      await page.locator('.compose').waitFor();
      assert.equal(await page.locator('.compose').getByLabel('Betreff').inputValue(), 'Plan');
      // Still nothing more opened once the compose window is drawn.
      assert.deepEqual(opened(), ['https://example.org/plan']);
    });
  });
}

test('a link in a plain-text message is reached by Tab and opened by Enter', async () => {
  await withApp(browser, {
    prefs: { markReadDelay: -1 },
    routes: { 'GET /api/accounts/a1/messages/m0': () => LINKED_TEXT, 'POST /api/open-url': () => ({}) },
  }, async (page, stub) => {
    await page.locator('.mrow').first().click();
    await page.locator('#content pre.plain').waitFor();
    await page.locator('#content .rd-action').last().focus();
    let onLink = false;
    for (let i = 0; i < 10 && !onLink; i++) {
      await page.keyboard.press('Tab');
      onLink = await page.evaluate(() => document.activeElement?.matches('pre.plain [role="link"]'));
    }
    assert.ok(onLink, 'Tab never reached the link');
    await page.keyboard.press('Enter');
    await eventually('the link opened', () => stub.requestsTo('POST', '/api/open-url').length === 1);
    assert.equal(stub.requestsTo('POST', '/api/open-url')[0].body.url, 'https://example.org/text');
    assert.equal(await page.locator('.cwin .reader').count(), 0);
  });
});

// ---- menus ------------------------------------------------------------------------------

const focusedItem = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el?.closest('[role="menu"]') ? `${el.closest('[role="menu"]').getAttribute('aria-label')}: ${el.querySelector('.mlabel')?.textContent}` : null;
});

test('a menu keeps every key from the list behind it and answers letters, submenus, Enter, Space and Tab', async () => {
  await withApp(browser, {
    prefs: { markReadDelay: -1 },
    routes: { 'POST /api/accounts/a1/messages/move': () => ({}), 'POST /api/accounts/a1/messages/flags': () => ({}) },
  }, async (page, stub) => {
    await page.locator('.mrow').nth(1).click();
    // The page's clock is moved past the pause that ends a typed word.
    await page.clock.install();
    const selected = () => page.locator('.mrow.selected').evaluateAll((rows) => rows.map((r) => r.dataset.id));
    await page.keyboard.press('Shift+F10');
    assert.equal(await focusedItem(page), 'Nachricht: Antworten');
    // Down moves in the menu, not the list's selection behind it.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedItem(page), 'Nachricht: Weiterleiten');
    assert.deepEqual(await selected(), ['m1']);

    // First letters, one after the other or typed together.
    for (const [keys, want] of [['k', 'Kennzeichnung löschen'], ['k', 'Kategorien'], ['k', 'Kopieren'], ['ve', 'Verschieben']]) {
      await page.keyboard.type(keys);
      assert.equal(await focusedItem(page), `Nachricht: ${want}`, keys);
      await page.clock.runFor(800);
    }
    // Right opens the submenu, Left and Escape go back to the item that opened it.
    await page.keyboard.press('ArrowRight');
    assert.equal(await focusedItem(page), 'Verschieben: Anderer Ordner…');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedItem(page), 'Nachricht: Verschieben');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await focusedItem(page), 'Nachricht: Verschieben');
    await page.keyboard.press('Enter');
    await page.keyboard.type('p');
    assert.equal(await focusedItem(page), 'Verschieben: Projekte');
    await page.keyboard.press('Enter');
    await eventually('the move posted', () => stub.requestsTo('POST', '/api/accounts/a1/messages/move').length === 1);
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/a1/messages/move')[0].body, { ids: ['m1'], folderId: 'Projekte', copy: false });
    assert.equal(await page.locator('.menu').count(), 0);
    assert.ok(await page.evaluate(() => document.activeElement?.matches('.mlist')), 'the list lost the focus');

    // Tab closes a ribbon menu and gives the focus back to its button;
    // Space picks an item.
    const newItems = page.locator('#ribbon .rbtn[aria-label="Neue Elemente"]');
    await newItems.focus();
    await page.keyboard.press('Enter');
    assert.equal(await focusedItem(page), 'Neue Elemente: E-Mail');
    await page.keyboard.press('Tab');
    assert.equal(await page.locator('.menu').count(), 0);
    assert.ok(await newItems.evaluate((el) => el === document.activeElement));
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    await page.locator('.cwin .compose').waitFor();
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/messages/flags').length, 0);
  });
});

test('the window\'s context-menu key opens the menu of the focused item, and none in a text field', async () => {
  await withApp(browser, { prefs: { markReadDelay: -1 } }, async (page) => {
    await page.locator('.mrow').nth(1).click();
    await page.evaluate(() => window.corvaneMenuKey());
    assert.equal(await focusedItem(page), 'Nachricht: Antworten');
    await page.keyboard.press('Escape');
    await page.locator('#navtree .tfolder[aria-selected="true"]').focus();
    await page.evaluate(() => window.corvaneMenuKey());
    assert.equal(await focusedItem(page), 'Ordner: Neuer Ordner');
    await page.keyboard.press('Escape');
    await page.locator('.msearchbox input').focus();
    await page.evaluate(() => window.corvaneMenuKey());
    assert.equal(await page.locator('.menu').count(), 0);
  });
});

// ---- the focused item is the one keys act on ------------------------------------------

const focusedChip = (page) => page.evaluate(() => document.activeElement?.closest('.calchip')?.querySelector('.ctitle')?.textContent ?? null);
const selectedChips = (page) => page.locator('.calview .calchip.selected .ctitle').allInnerTexts();

// Every view shows today; the work week only on a working day.
const today = new Date().getDay();
const VIEWS = ['day', 'week', 'month', ...(today >= 1 && today <= 5 ? ['workweek'] : [])];

for (const view of VIEWS) {
  test(`in the calendar's ${view} view Delete, Ctrl+D, Enter and the menu act on the focused chip, not one selected before`, async () => {
    await withApp(browser, { prefs: { calendarView: view } }, async (page) => {
      await module(page, 'calendar');
      await page.locator('.calview .calchip', { hasText: 'Messe' }).first().click();
      assert.deepEqual([...new Set(await selectedChips(page))], ['Messe']);
      // The focus moves to another chip (as a screen reader or a Tab would
      // move it): that chip is the selected one.
      await page.locator('.calview .calchip', { hasText: 'Abstimmung' }).first().focus();
      assert.equal(await focusedChip(page), 'Abstimmung');
      assert.deepEqual([...new Set(await selectedChips(page))], ['Abstimmung']);
      for (const key of ['Delete', 'Control+D']) {
        await page.keyboard.press(key);
        assert.equal(await page.locator('.dialog .dbody').innerText(), 'Termin „Abstimmung“ löschen?', key);
        await page.keyboard.press('Escape');
        await page.locator('.dialog').waitFor({ state: 'detached' });
        assert.equal(await focusedChip(page), 'Abstimmung', `${key}: the focus went elsewhere`);
      }
      // A chip of a series: the question names it as well.
      await page.locator('.calview .calchip', { hasText: 'Planung' }).first().focus();
      await page.keyboard.press('Delete');
      assert.equal(await page.locator('.dialog .dbody').innerText(), 'Möchten Sie von „Planung“ nur dieses Vorkommen oder die gesamte Serie löschen?');
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached' });
      await page.locator('.calview .calchip', { hasText: 'Abstimmung' }).first().focus();
      await page.keyboard.press('Shift+F10');
      await page.keyboard.type('l');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('.dialog .dbody').innerText(), 'Termin „Abstimmung“ löschen?');
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached' });
      await page.keyboard.press('Enter');
      await page.locator('.dialog .calform').waitFor();
      assert.equal(await page.locator('.dialog .calform input').first().inputValue(), 'Abstimmung');
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached' });

      // Arrows move the focus, and with it the selection, through the
      // chips in the order of their starts; Tab leaves them.
      await page.keyboard.press('Home');
      assert.equal(await focusedChip(page), 'Messe');
      const order = ['Messe'];
      for (let i = 0; i < 2; i++) {
        await page.keyboard.press('ArrowDown');
        order.push(await focusedChip(page));
        assert.deepEqual([...new Set(await selectedChips(page))], [order.at(-1)]);
      }
      assert.deepEqual(order.slice(1).sort(), ['Abstimmung', 'Planung']);
      assert.equal(await page.locator('.calview .calchip[tabindex="0"]').count(), 1);
      await page.keyboard.press('Tab');
      assert.equal(await focusedChip(page), null);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusedChip(page), order.at(-1));
    });
  });
}

// Escape on a new appointment with a title typed, and what each answer does:
// the button pressed, whether the event is posted, whether the form stays.
const ESCAPE_ANSWERS = [
  ['Abbrechen', 0, true],
  ['Nein', 0, false],
  ['Ja', 1, false],
];

for (const [button, posts, stays] of ESCAPE_ANSWERS) {
  test(`Escape on a new appointment with a title asks to save it; ${button} ${stays ? 'goes back to it' : 'closes it'}`, async () => {
    await withApp(browser, { routes: { 'POST /api/accounts/a1/events': () => ({ id: 'e9' }) } }, async (page, stub) => {
      await module(page, 'calendar');
      await ribbon(page, 'Neuer Termin').click();
      const form = page.locator('.dialog .calform');
      await form.waitFor();
      // Untouched, Escape closes it at once.
      await page.keyboard.press('Escape');
      await form.waitFor({ state: 'detached' });
      assert.equal(await page.locator('.dialog').count(), 0);

      await ribbon(page, 'Neuer Termin').click();
      await form.waitFor();
      await page.keyboard.type('Zahnarzt');
      await page.keyboard.press('Escape');
      const ask = page.locator('.dialog', { hasText: 'Möchten Sie die Änderungen speichern?' });
      await ask.waitFor();
      await ask.getByRole('button', { name: button, exact: true }).click();
      await ask.waitFor({ state: 'detached' });
      if (stays) {
        assert.equal(await form.locator('input').first().inputValue(), 'Zahnarzt');
        assert.ok(await form.locator('input').first().evaluate((el) => el === document.activeElement), 'the title lost the focus');
      } else {
        await form.waitFor({ state: 'detached' });
      }
      await eventually('the posts', () => stub.requestsTo('POST', '/api/accounts/a1/events').length === posts);
      if (posts) assert.equal(stub.requestsTo('POST', '/api/accounts/a1/events')[0].body.event.title, 'Zahnarzt');
    });
  });
}

test('the mini month is one Tab stop: arrows move by day and week, past its end to the next month, and Enter shows the day', async () => {
  await withApp(browser, { prefs: { calendarView: 'day' } }, async (page) => {
    await module(page, 'calendar');
    await page.locator('.calview .calchip').first().waitFor();
    await page.locator('.minihead button').last().focus();
    await page.keyboard.press('Tab');
    const day = () => page.evaluate(() => (document.activeElement?.classList.contains('miniday') ? new Date(document.activeElement.dataset.day) : null)?.toDateString() ?? null);
    const start = new Date(); start.setHours(0, 0, 0, 0);
    const plus = (n) => { const d = new Date(start); d.setDate(d.getDate() + n); return d.toDateString(); };
    assert.equal(await day(), start.toDateString(), 'Tab reaches the shown day');
    await page.keyboard.press('ArrowRight');
    assert.equal(await day(), plus(1));
    await page.keyboard.press('ArrowDown');
    assert.equal(await day(), plus(8));
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await day(), start.toDateString());
    // Five weeks on lie in another month: the mini month turns its page.
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await day(), plus(35));
    const title = new Intl.DateTimeFormat('de-DE', { month: 'long', year: 'numeric' }).format(new Date(plus(35)));
    assert.equal(await page.locator('.minititle').innerText(), title);
    assert.equal(await page.locator('.miniday[tabindex="0"]').count(), 1);
    await page.keyboard.press('Tab');
    assert.equal(await day(), null, 'Tab stayed in the mini month');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await day(), plus(35));
    await page.keyboard.press('Enter');
    const long = new Intl.DateTimeFormat('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(plus(35)));
    await page.locator('.caltitle-text', { hasText: long }).waitFor();
    assert.equal(await day(), plus(35));
  });
});

test('a letter typed again in a menu moves on to the next item it starts, typed together or apart', async () => {
  await withApp(browser, { prefs: { markReadDelay: -1 } }, async (page) => {
    await page.locator('.mrow').nth(1).click();
    // The page's clock is moved past the pause that ends a typed word.
    await page.clock.install();
    for (const [keys, want] of [['k', 'Kennzeichnung löschen'], ['kk', 'Kategorien'], ['kkk', 'Kopieren'], ['kkkk', 'Kennzeichnung löschen'], ['ve', 'Verschieben']]) {
      await page.keyboard.press('Shift+F10');
      await page.keyboard.type(keys);
      assert.equal(await focusedItem(page), `Nachricht: ${want}`, keys);
      await page.keyboard.press('Escape');
      await page.clock.runFor(800);
    }
  });
});

// ---- Tab stays in the page ------------------------------------------------------------

test('Shift+Tab from the first control goes round to the last one and Tab back, in each view and the backstage', async () => {
  await withApp(browser, { prefs: { markReadDelay: -1 } }, async (page) => {
    const where = () => page.evaluate(() => {
      const el = document.activeElement;
      return el === document.body ? 'body' : `${el.tagName} ${el.className} ${el.getAttribute('aria-label') || el.textContent.trim().slice(0, 20)}`;
    });
    for (const view of ['mail', 'calendar', 'people', 'files', 'backstage']) {
      if (view === 'backstage') {
        await page.locator('#tabbar .tab.file').click();
        await page.locator('#backstage .bs-back').focus();
      } else {
        await module(page, view);
        await page.locator('#tabbar .tab.file').focus();
      }
      const first = await where();
      await page.keyboard.press('Shift+Tab');
      const last = await where();
      assert.notEqual(last, 'body', `${view}: Shift+Tab left the page (from ${first})`);
      assert.notEqual(last, first, view);
      await page.keyboard.press('Tab');
      assert.equal(await where(), first, `${view}: Tab from the last control`);
      // From nowhere (the focus on the page itself) Shift+Tab starts at the end.
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Shift+Tab');
      assert.equal(await where(), last, `${view}: Shift+Tab from the page itself`);
    }
  });
});
