// The mail view in Chromium against the test stub: folder tree, list loading,
// search, filters, sort, paging, selection, message actions, live refresh
// and folder management.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch, nextFrames, screenshot, doubleClickRedrawnBetween } from './support/browser.js';
import { eventually } from './support/eventually.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const account = (over = {}) => ({
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', connected: true, capabilities: { mail: true }, ...over,
});

const FOLDERS = [
  { id: 'Projekte', name: 'Projekte', total: 4, unread: 0, sortOrder: 0, subscribed: true },
  { id: 'INBOX', name: 'INBOX', role: 'inbox', total: 250, unread: 2, sortOrder: 0, subscribed: true },
  { id: 'Projekte/Alt', name: 'Alt', parentId: 'Projekte', total: 0, unread: 0, sortOrder: 0, subscribed: true },
  { id: 'Drafts', name: 'Drafts', role: 'drafts', total: 3, unread: 1, sortOrder: 0, subscribed: true },
  { id: 'Trash', name: 'Trash', role: 'trash', total: 0, unread: 0, sortOrder: 0, subscribed: false },
  { id: 'Sent', name: 'Sent', role: 'sent', total: 0, unread: 0, sortOrder: 0, subscribed: true },
  { id: 'Archive', name: 'Archive', role: 'archive', total: 0, unread: 0, sortOrder: 0, subscribed: true },
  { id: 'a b/ü?', name: 'Sonder', total: 0, unread: 0, sortOrder: 0, subscribed: true },
  { id: 'Versteckt', name: 'Versteckt', total: 0, unread: 0, sortOrder: 0, subscribed: false },
  { id: 'Versteckt/Kind', name: 'Kind', parentId: 'Versteckt', total: 0, unread: 0, sortOrder: 0, subscribed: true },
];

const summary = (i, folder = 'INBOX') => ({
  id: `m${i}`, folderIds: [folder], subject: `Betreff ${i}`, preview: `Vorschau ${i}`,
  from: [{ name: `Absender ${i}`, email: `s${i}@example.com` }], to: [{ name: '', email: 'me@example.com' }],
  date: new Date(Date.UTC(2026, 10, 30, 12) - i * 3600e3).toISOString(), size: 1000 + i, hasAttachment: false,
  flags: { seen: i >= 2, flagged: false, answered: false, forwarded: false, draft: false },
});

// A folder of `total` messages answered page by page.
const pager = (total, folder = 'INBOX') => (body) => {
  const from = body.offset || 0;
  const to = Math.min(total, from + (body.limit || 100));
  const messages = [];
  for (let i = from; i < to; i++) messages.push(summary(i, folder));
  return { total, offset: from, messages };
};

function mailRoutes(over = {}) {
  const routes = {
    'GET /api/accounts/a1/folders': () => FOLDERS,
    'POST /api/accounts/a1/messages/query': pager(250),
    'POST /api/accounts/a1/messages/flags': () => ({}),
    'POST /api/accounts/a1/messages/move': () => ({}),
    'POST /api/accounts/a1/messages/delete': () => ({}),
    ...over,
  };
  for (let i = 0; i < 10; i++) {
    routes[`GET /api/accounts/a1/messages/m${i}`] ??= () => ({ ...summary(i), text: `Text ${i}` });
  }
  return routes;
}

const until = (fn, what = 'condition', timeout) => eventually(what, fn, timeout);

// clock: install the page clock before the page starts, for tests whose
// behaviour is a delay.
async function withMail({ accounts = [account()], routes = mailRoutes(), prefs = {}, clock = false } = {}, fn) {
  const stub = await startStub({ accounts, routes, prefs });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  if (clock) await page.clock.install({ time: new Date('2026-12-01T09:00:00Z') });
  await page.goto(stub.url);
  try {
    if (clock) {
      await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/query').length > 0, 'the first list query');
      await page.locator('.mrow').first().waitFor();
      // From here on timers fire only when a test moves the clock.
      await page.clock.pauseAt(new Date('2026-12-01T10:00:00Z'));
    }
    await fn(page, stub, errors);
  } finally {
    await context.close();
    await stub.close();
  }
}

const queries = (stub) => stub.requestsTo('POST', '/api/accounts/a1/messages/query').map((r) => r.body);
const rowIds = (page) => page.locator('.mrow').evaluateAll((rows) => rows.map((r) => r.dataset.id));
const selectedIds = (page) => page.locator('.mrow.selected').evaluateAll((rows) => rows.map((r) => r.dataset.id));

async function waitForList(page, stub, n = 1) {
  await until(() => queries(stub).length >= n, `${n} list queries`);
  await page.locator('.mrow').first().waitFor();
}

async function recordSelections(page) {
  await page.evaluate(async () => {
    const hooks = await import('/js/hooks.js');
    window.selections = [];
    hooks.onUIEvent('mail.selection', (d) => window.selections.push({ acc: d.acc, folderId: d.folderId, ids: d.messages.map((m) => m.id) }));
  });
}

test('the folder tree shows the mail accounts with roles, order and counts, and the inbox is opened', async () => {
  const accounts = [
    account(),
    account({ id: 'd1', type: 'dav', name: 'Kalender' }),
    account({ id: 'a2', name: 'Privat', connected: false }),
    account({ id: 'a3', name: 'Nur Kalender', capabilities: { mail: false, calendars: true } }),
    account({ id: 'a4', name: 'Team', shared: true, parentId: 'a1', error: 'kaputt', offline: true }),
  ];
  const routes = mailRoutes({
    'GET /api/accounts/a4/folders': () => [],
    'POST /api/accounts/a1/messages/query': (body) => (body.folderId === 'Sent' ? { total: 0, offset: 0, messages: null } : pager(250)(body)),
  });
  await withMail({ accounts, routes }, async (page, stub, errors) => {
    await waitForList(page, stub);
    assert.deepEqual(await page.locator('.tacc .tname').allInnerTexts(), ['Arbeit', 'Privat', 'Freigegeben: Team']);
    assert.equal(await page.locator('.tacc[data-acc="a4"] .tshared').getAttribute('data-tip'), 'Freigegebenes Postfach');
    assert.equal(await page.locator('.tacc[data-acc="a4"] .twarn').getAttribute('data-tip'), 'kaputt');
    assert.equal(await page.locator('.tacc[data-acc="a4"] .toffline').getAttribute('data-tip'), 'Keine Verbindung – zwischengespeicherte Daten');
    assert.equal(await page.locator('.tconnecting').innerText(), 'Verbinde…');
    assert.equal(stub.requestsTo('GET', '/api/accounts/a2/folders').length, 0);

    const lines = page.locator('.tfolder[data-acc="a1"]');
    // Roles first in their order (a hidden trash still shows), then by name;
    // a folder whose parent is hidden stands at the top.
    assert.deepEqual(await lines.locator('.tname').allInnerTexts(),
      ['Posteingang', 'Entwürfe', 'Gesendete Elemente', 'Gelöschte Elemente', 'Archiv', 'Kind', 'Projekte', 'Alt', 'Sonder']);
    const inbox = page.locator('.tfolder[data-folder="INBOX"]');
    assert.equal(await inbox.locator('.tcount').innerText(), '2');
    assert.match(await inbox.getAttribute('class'), /\bbold\b/);
    const drafts = page.locator('.tfolder[data-folder="Drafts"]');
    assert.equal(await drafts.locator('.tcount').innerText(), '[3]');
    assert.doesNotMatch(await drafts.getAttribute('class'), /\bbold\b/);
    assert.equal(await page.locator('.tfolder[data-folder="Projekte/Alt"]').evaluate((e) => e.style.paddingLeft), '28px');

    // The inbox of the first account is current and its first page listed.
    assert.match(await inbox.getAttribute('class'), /\bactive\b/);
    assert.deepEqual(queries(stub)[0], { folderId: 'INBOX', text: '', unreadOnly: false, flagged: false, sort: 'date', ascending: false, offset: 0, limit: 100 });
    assert.equal((await rowIds(page)).length, 100);
    assert.equal(await page.locator('.mrow.unread').count(), 2);
    assert.equal(await page.locator('#statusbar .stext').textContent(), 'Elemente: 250    Ungelesen: 2');
    await screenshot(page, 'mail-view.png');

    // Collapsing a folder hides its children and is remembered.
    await page.locator('.tfolder[data-folder="Projekte"] .tarrow').click();
    assert.equal(await page.locator('.tfolder[data-folder="Projekte/Alt"]').count(), 0);
    await until(() => stub.state.prefs.collapsedFolders, 'the collapsed folder saved');
    assert.deepEqual(stub.state.prefs.collapsedFolders, ['a1:Projekte']);

    // Another folder loads its own list and is remembered.
    await page.locator('.tfolder[data-folder="Sent"]').click();
    await until(() => queries(stub).some((q) => q.folderId === 'Sent'), 'the Sent query');
    await page.locator('.mempty', { hasText: 'In diesem Ordner gibt es nichts.' }).waitFor();
    await until(() => stub.state.prefs.mailLocation?.folder === 'Sent', 'the folder saved');
    assert.deepEqual(stub.state.prefs.mailLocation, { acc: 'a1', folder: 'Sent' });
    assert.deepEqual(errors, []);
  });
});

test('search waits 350 ms after typing; filters and sort change the query', async () => {
  await withMail({ clock: true }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.msearch').fill('Bericht');
    await page.clock.runFor(300);
    assert.equal(queries(stub).length, 1);
    await page.clock.runFor(100);
    const q = await until(() => queries(stub).find((x) => x.text === 'Bericht'), 'the search query');
    assert.equal(q.folderId, 'INBOX');
    assert.equal(q.offset, 0);

    // An IMAP account searches the current folder and offers no other scope.
    assert.equal(await page.locator('.mscope').isVisible(), false);
    await page.locator('.msearch').fill('Berichte');
    await page.clock.runFor(400);
    await until(() => queries(stub).length === 3, 'the second search');
    assert.equal(queries(stub)[2].folderId, 'INBOX');

    // Escape clears the search at once.
    await page.locator('.msearch').press('Escape');
    await until(() => queries(stub).length === 4, 'the cleared query');
    assert.equal(queries(stub)[3].text, '');

    await page.locator('.mfilter', { hasText: 'Ungelesen' }).click();
    await until(() => queries(stub).length === 5, 'the filter query');
    assert.deepEqual([queries(stub)[4].unreadOnly, queries(stub)[4].flagged], [true, false]);
    await page.locator('.mfilter', { hasText: 'Markiert' }).click();
    await until(() => queries(stub).length === 6, 'the flagged query');
    assert.deepEqual([queries(stub)[5].unreadOnly, queries(stub)[5].flagged], [false, true]);

    await page.locator('.msort').click();
    await page.locator('.menu .mi', { hasText: 'Nach Betreff' }).click();
    await until(() => queries(stub).length === 7, 'the sort query');
    assert.equal(queries(stub)[6].sort, 'subject');
    await page.locator('.msort').click();
    assert.deepEqual(await page.locator('.menu .mi:has([data-icon="check"]) .mlabel').allInnerTexts(), ['Nach Betreff', 'Neueste oben']);
    await page.locator('.menu .mi', { hasText: 'Älteste oben' }).click();
    await until(() => queries(stub).length === 8, 'the order query');
    assert.deepEqual([queries(stub)[7].sort, queries(stub)[7].ascending], ['subject', true]);
    assert.match(await page.locator('.msort').innerText(), /Nach Betreff ↑/);
  });
});

test('scrolling near the end loads the next pages until all are listed', async () => {
  await withMail({}, async (page, stub) => {
    await waitForList(page, stub);
    assert.equal(await page.locator('.mmore').innerText(), 'Weitere laden');
    const scrollDown = () => page.locator('.mlist').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await scrollDown();
    await until(async () => (await rowIds(page)).length === 200, '200 rows');
    assert.deepEqual(queries(stub).map((q) => q.offset), [0, 100]);
    assert.equal(queries(stub)[1].limit, 100);
    await scrollDown();
    await until(async () => (await rowIds(page)).length === 250, '250 rows');
    assert.deepEqual(queries(stub).map((q) => q.offset), [0, 100, 200]);
    const ids = await rowIds(page);
    assert.equal(new Set(ids).size, 250);
    assert.equal(ids[249], 'm249');
    assert.equal(await page.locator('.mmore').count(), 0);
    await scrollDown();
    assert.equal(queries(stub).length, 3);
  });
});

test('click, Shift and Ctrl select rows and announce the selection', async () => {
  await withMail({}, async (page, stub) => {
    await waitForList(page, stub);
    await recordSelections(page);
    const row = (i) => page.locator(`.mrow[data-id="m${i}"]`);
    await row(2).click();
    await row(5).click({ modifiers: ['Shift'] });
    await row(8).click({ modifiers: ['Control'] });
    await row(3).click({ modifiers: ['Control'] });
    assert.deepEqual(await selectedIds(page), ['m2', 'm4', 'm5', 'm8']);
    const sels = await page.evaluate(() => window.selections);
    assert.deepEqual(sels.map((s) => s.ids), [['m2'], ['m2', 'm3', 'm4', 'm5'], ['m2', 'm3', 'm4', 'm5', 'm8'], ['m2', 'm4', 'm5', 'm8']]);
    assert.deepEqual([sels[0].acc, sels[0].folderId], ['a1', 'INBOX']);
    // The query answers the current selection as well.
    const answered = await page.evaluate(async () => (await import('/js/hooks.js')).query('mail.selection').messages.map((m) => m.id));
    assert.deepEqual(answered, ['m2', 'm4', 'm5', 'm8']);
    assert.equal(await page.locator('.readingpane .rpbig').innerText(), '4 Elemente ausgewählt');
    // Ctrl+Shift adds the range from the anchor (m3) to the selection.
    await row(0).click({ modifiers: ['Control', 'Shift'] });
    assert.deepEqual(await selectedIds(page), ['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm8']);
    // A plain click selects one and opens it; the arrow key moves on.
    await row(6).click();
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/messages/m6').length === 1, 'the message fetch');
    await page.locator('.mlist').focus();
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(page), ['m7']);
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await selectedIds(page), ['m7', 'm8']);
    // A right click on a selected row keeps the selection for the menu.
    await row(7).click({ button: 'right' });
    assert.deepEqual(await selectedIds(page), ['m7', 'm8']);
    assert.equal(await page.locator('.menu .mi', { hasText: 'Antworten' }).first().getAttribute('class'), 'mi disabled');
  });
});

test('a double-click whose row is drawn again between its presses opens the message in its own window', async () => {
  await withMail({}, async (page, stub) => {
    await waitForList(page, stub);
    await doubleClickRedrawnBetween(page, '.mrow[data-id="m3"]');
    await page.locator('.cwin-title', { hasText: 'Betreff 3' }).waitFor();
  });
});

// Each case: the row clicked first, the keys pressed in the list, the rows
// then selected.
const RANGES = [
  ['m0', ['Shift+ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowDown'], ['m0', 'm1', 'm2', 'm3']],
  ['m29', ['Shift+ArrowUp', 'Shift+ArrowUp'], ['m27', 'm28', 'm29']],
  ['m4', ['Shift+ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowUp'], ['m4', 'm5']],
  ['m4', ['Shift+ArrowDown', 'Shift+ArrowUp', 'Shift+ArrowUp'], ['m3', 'm4']],
  ['m26', ['Shift+End'], ['m26', 'm27', 'm28', 'm29']],
  ['m2', ['Shift+Home'], ['m0', 'm1', 'm2']],
  ['m3', ['Shift+ArrowDown', 'ArrowDown', 'Shift+ArrowDown'], ['m5', 'm6']],
];

for (const [start, keys, want] of RANGES) {
  test(`${keys.join(', ')} from ${start} selects the range from where it began, and Delete takes it all`, async () => {
    await withMail({ routes: mailRoutes({ 'POST /api/accounts/a1/messages/query': pager(30) }) }, async (page, stub) => {
      await waitForList(page, stub);
      await page.locator(`.mrow[data-id="${start}"]`).click();
      await page.locator('.mlist').focus();
      for (const key of keys) await page.keyboard.press(key);
      assert.deepEqual(await selectedIds(page), want);
      await page.keyboard.press('Delete');
      const del = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/delete')[0], 'the delete request');
      assert.deepEqual(del.body.ids, want);
    });
  });
}

test('Shift+PageDown and Shift+PageUp move the range\'s end by the rows in sight and keep its start', async () => {
  await withMail({ routes: mailRoutes({ 'POST /api/accounts/a1/messages/query': pager(30) }) }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.mrow[data-id="m1"]').click();
    const inSight = await page.locator('.mlist').evaluate((l) => Math.floor(l.clientHeight / l.querySelector('.mrow').getBoundingClientRect().height) - 1);
    assert.ok(inSight > 1 && inSight < 28, `rows in sight: ${inSight}`);
    await page.locator('.mlist').focus();
    await page.keyboard.press('Shift+PageDown');
    const ids = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `m${from + i}`);
    assert.deepEqual(await selectedIds(page), ids(1, 1 + inSight));
    await page.keyboard.press('Shift+PageDown');
    assert.deepEqual(await selectedIds(page), ids(1, Math.min(29, 1 + 2 * inSight)));
    // The end last reached is in sight.
    assert.ok(await page.locator(`.mrow[data-id="m${Math.min(29, 1 + 2 * inSight)}"]`).evaluate((r) => {
      const l = r.closest('.mlist').getBoundingClientRect(), b = r.getBoundingClientRect();
      return b.top >= l.top && b.bottom <= l.bottom + 1;
    }));
    // Back past the start: the range turns round it.
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+PageUp');
    assert.deepEqual(await selectedIds(page), ['m0', 'm1']);
  });
});

test('flagging and reading change the rows at once and then post the flags', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const routes = mailRoutes({ 'POST /api/accounts/a1/messages/flags': async () => { await held; return {}; } });
  await withMail({ routes, prefs: { markReadDelay: -1 } }, async (page, stub) => {
    await waitForList(page, stub);
    const foldersBefore = stub.requestsTo('GET', '/api/accounts/a1/folders').length;
    const flag = page.locator('.mrow[data-id="m4"] .mflag');
    assert.equal(await flag.getAttribute('data-tip'), 'Kennzeichnung setzen');
    await page.locator('.mrow[data-id="m4"]').hover();
    await flag.click();
    // Shown before the server answered.
    await page.locator('.mrow[data-id="m4"] .mflag.on').waitFor();
    assert.equal(await page.locator('.mrow[data-id="m4"] .mflag').getAttribute('data-tip'), 'Kennzeichnung löschen');
    const req = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/flags')[0], 'the flags request');
    assert.deepEqual(req.body, { ids: ['m4'], flags: { flagged: true } });
    assert.equal(stub.requestsTo('GET', '/api/accounts/a1/folders').length, foldersBefore);
    release();
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/folders').length === foldersBefore + 1, 'the folder reload');

    // Mark unread on two read messages; a shown unread message stays unread with a negative delay.
    await page.locator('.mrow[data-id="m0"]').click();
    await page.locator('.mrow[data-id="m3"]').click({ modifiers: ['Control'] });
    await page.locator('.mrow[data-id="m3"]').click({ button: 'right' });
    assert.equal(await page.locator('.menu .mi', { hasText: 'Als gelesen markieren' }).count(), 1);
    await page.keyboard.press('Escape');
    await page.locator('.mrow[data-id="m5"]').click();
    await page.locator('.mrow[data-id="m6"]').click({ modifiers: ['Shift'] });
    await page.locator('.mlist').focus();
    await page.keyboard.press('Control+U');
    await page.locator('.mrow[data-id="m6"].unread').waitFor();
    const last = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/flags')[1], 'the unread request');
    assert.deepEqual(last.body, { ids: ['m5', 'm6'], flags: { seen: false } });
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/messages/flags').length, 2);
  });
});

test('rows are named with their state: unread and flagged come first, and follow a change', async () => {
  const flagged = (i) => ({ ...summary(i), flags: { ...summary(i).flags, flagged: true } });
  const routes = mailRoutes({ 'POST /api/accounts/a1/messages/query': () => ({ total: 4, offset: 0, messages: [flagged(0), summary(1), flagged(2), summary(3)] }) });
  await withMail({ routes, prefs: { markReadDelay: -1 } }, async (page, stub) => {
    await waitForList(page, stub);
    const named = (name) => page.getByRole('option', { name, exact: true }).count();
    // Sender, subject and time as the row shows them, after the state.
    const shown = (id) => page.locator(`.mrow[data-id="${id}"]`).evaluate((r) => [...r.querySelectorAll('.mpeople, .msubject, .mdate, .mpreview')].map((e) => e.textContent).join(' '));
    for (const [id, state] of [['m0', 'ungelesen, gekennzeichnet, '], ['m1', 'ungelesen, '], ['m2', 'gekennzeichnet, '], ['m3', '']]) {
      assert.equal(await named(`${state}${await shown(id)}`), 1, `${id}: ${state}`);
    }
    await page.locator('.mrow[data-id="m3"]').click();
    await page.locator('.mlist').focus();
    await page.keyboard.press('Control+U');
    await page.locator('.mrow[data-id="m3"].unread').waitFor();
    assert.equal(await named(`ungelesen, ${await shown('m3')}`), 1);
  });
});

test('an unread subject keeps 4.5:1 against a hovered row in every colour scheme, light and dark', async () => {
  await withMail({}, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.mrow.unread').first().hover();
    const low = await page.evaluate(async () => {
      const { ACCENTS, applyAccent } = await import('/js/accents.js');
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, b] = rgb(c).map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const row = document.querySelector('.mrow.unread:hover');
      const out = [];
      for (const theme of ['light', 'dark']) {
        document.documentElement.setAttribute('data-theme', theme);
        for (const { id } of ACCENTS) {
          applyAccent(id, theme === 'dark');
          const [a, b] = [lum(getComputedStyle(row.querySelector('.msubject')).color), lum(getComputedStyle(row).backgroundColor)];
          const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          if (ratio < 4.5) out.push(`${theme} ${id}: ${ratio.toFixed(2)}`);
        }
      }
      return out;
    });
    assert.deepEqual(low, []);
  });
});

test('a shown unread message is marked read after the configured delay', async () => {
  await withMail({ clock: true, prefs: { markReadDelay: 2 } }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.mrow[data-id="m1"]').click();
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/messages/m1').length === 1, 'the message fetch');
    await page.waitForFunction(async () => (await import('/js/hooks.js')).query('readingPane.current')?.id === 'm1');
    await page.clock.runFor(1900);
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/messages/flags').length, 0);
    await page.clock.runFor(200);
    const req = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/flags')[0], 'the read mark');
    assert.deepEqual(req.body, { ids: ['m1'], flags: { seen: true } });
  });
});

test('delete and move remove the rows at once and post the right bodies', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const routes = mailRoutes({
    'POST /api/accounts/a1/messages/delete': async () => { await held; return {}; },
    'POST /api/accounts/a1/messages/move': async () => { await held; return {}; },
  });
  await withMail({ routes }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.mrow[data-id="m1"]').click();
    await page.locator('.mrow[data-id="m2"]').click({ modifiers: ['Shift'] });
    await page.locator('.mlist').focus();
    await page.keyboard.press('Delete');
    const del = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/delete')[0], 'the delete request');
    assert.deepEqual(del.body, { ids: ['m1', 'm2'], permanent: false, folderId: 'INBOX' });
    // Gone before the answer; the next message is selected and opened.
    assert.deepEqual((await rowIds(page)).slice(0, 3), ['m0', 'm3', 'm4']);
    assert.deepEqual(await selectedIds(page), ['m3']);
    assert.equal(await page.locator('#statusbar .stext').textContent(), 'Elemente: 248    Ungelesen: 2');
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/messages/m3').length === 1, 'the next message');

    // Move through the context menu into another folder.
    await page.locator('.mrow[data-id="m4"]').click({ button: 'right' });
    await page.locator('.menu .mi', { hasText: 'Verschieben' }).click();
    await page.locator('.menu .mi', { hasText: 'Projekte' }).first().click();
    const mv = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/move')[0], 'the move request');
    assert.deepEqual(mv.body, { ids: ['m4'], folderId: 'Projekte', copy: false });
    assert.deepEqual((await rowIds(page)).slice(0, 3), ['m0', 'm3', 'm5']);
    release();
  });
});

test('deleting in the trash asks first and deletes permanently', async () => {
  const routes = mailRoutes({ 'POST /api/accounts/a1/messages/query': (body) => (body.folderId === 'Trash' ? pager(3, 'Trash')(body) : pager(250)(body)) });
  await withMail({ routes }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.tfolder[data-folder="Trash"]').click();
    await until(() => queries(stub).some((q) => q.folderId === 'Trash'), 'the trash query');
    await until(async () => (await rowIds(page)).length === 3, 'the trash rows');
    await page.locator('.mrow[data-id="m2"]').click();
    await page.locator('.mlist').focus();
    await page.keyboard.press('Delete');
    await page.locator('.dialog', { hasText: '1 Element endgültig löschen?' }).waitFor();
    await page.locator('.dialog .btn.danger', { hasText: 'Löschen' }).click();
    const del = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/delete')[0], 'the delete request');
    assert.deepEqual(del.body, { ids: ['m2'], permanent: true, folderId: 'Trash' });
    // The new last message is selected.
    assert.deepEqual(await selectedIds(page), ['m1']);
  });
});

test('"mail.changed" reloads folders and list once, 400 ms after the last event, keeping the selection', async () => {
  await withMail({ clock: true }, async (page, stub) => {
    await waitForList(page, stub);
    await page.evaluate(async () => {
      const app = await import('/js/store.js');
      window.seen = 0;
      app.onServerEvent(() => { window.seen++; });
    });
    await page.locator('.mrow[data-id="m3"]').click();
    await page.locator('.mrow[data-id="m5"]').click({ modifiers: ['Control'] });
    const folders = () => stub.requestsTo('GET', '/api/accounts/a1/folders').length;
    const before = folders();
    for (let i = 0; i < 3; i++) stub.publish({ type: 'mail.changed', account: 'a1' });
    await page.waitForFunction(() => window.seen === 3);
    await page.clock.runFor(399);
    assert.equal(folders(), before);
    assert.equal(queries(stub).length, 1);
    await page.clock.runFor(2);
    await until(() => queries(stub).length === 2, 'the reload');
    assert.equal(folders(), before + 1);
    assert.deepEqual(queries(stub)[1], { ...queries(stub)[0], limit: 100 });
    await until(async () => (await rowIds(page)).length === 100, 'the reloaded rows');
    assert.deepEqual(await selectedIds(page), ['m3', 'm5']);
    await page.clock.runFor(1000);
    assert.equal(queries(stub).length, 2);
  });
});

test('the answer of an older list query is dropped', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const routes = mailRoutes({
    'POST /api/accounts/a1/messages/query': async (body) => {
      if (body.folderId === 'Projekte') {
        await held;
        return pager(4, 'Projekte')(body);
      }
      if (body.folderId === 'Sent') return { total: 1, offset: 0, messages: [{ ...summary(0, 'Sent'), id: 'sent1', subject: 'Gesendet 1' }] };
      return pager(250)(body);
    },
  });
  await withMail({ routes }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.tfolder[data-folder="Projekte"]').click();
    await until(() => queries(stub).some((q) => q.folderId === 'Projekte'), 'the Projekte query');
    await page.locator('.tfolder[data-folder="Sent"]').click();
    await page.locator('.mrow[data-id="sent1"]').waitFor();
    const stale = page.waitForResponse((r) => r.url().endsWith('/messages/query') && r.request().postDataJSON().folderId === 'Projekte');
    release();
    await (await stale).finished();
    // Let the page's fetch hand the body over before looking.
    await nextFrames(page);
    assert.deepEqual(await rowIds(page), ['sent1']);
    assert.match(await page.locator('.mrow .mpeople').textContent(), /\(Kein Empfänger\)|me@example.com/);
  });
});

test('folder create, rename and delete send the right requests', async () => {
  const routes = mailRoutes({
    'POST /api/accounts/a1/folders': () => ({ id: 'Projekte/Neu' }),
    'PATCH /api/accounts/a1/folders/a%20b%2F%C3%BC%3F': () => ({}),
    'DELETE /api/accounts/a1/folders/Projekte': () => ({}),
  });
  await withMail({ routes }, async (page, stub) => {
    await waitForList(page, stub);
    const folderLoads = () => stub.requestsTo('GET', '/api/accounts/a1/folders').length;
    const menuOn = async (id) => {
      await page.locator(`.tfolder[data-folder="${id}"]`).click({ button: 'right' });
      await page.locator('.menu').waitFor();
    };

    // Role folders cannot be renamed, deleted or hidden.
    await menuOn('INBOX');
    const disabled = await page.locator('.menu .mi.disabled .mlabel').allInnerTexts();
    assert.deepEqual(disabled, ['Ordner umbenennen', 'Ordner löschen', 'Ordner ausblenden']);
    await page.keyboard.press('Escape');

    let loads = folderLoads();
    await menuOn('Projekte');
    await page.locator('.menu .mi', { hasText: 'Neuer Ordner' }).click();
    await page.locator('.dialog .dtitle', { hasText: 'Neuer Ordner' }).waitFor();
    await page.locator('.dialog input').fill('Neu');
    await page.locator('.dialog .btn.primary').click();
    const created = await until(() => stub.requestsTo('POST', '/api/accounts/a1/folders')[0], 'the create request');
    assert.deepEqual(created.body, { name: 'Neu', parentId: 'Projekte' });
    await until(() => folderLoads() === loads + 1, 'the reload after create');

    loads = folderLoads();
    await menuOn('a b/ü?');
    await page.locator('.menu .mi', { hasText: 'Ordner umbenennen' }).click();
    assert.equal(await page.locator('.dialog input').inputValue(), 'Sonder');
    await page.locator('.dialog input').fill('Sonderbar');
    await page.locator('.dialog .btn.primary').click();
    const renamed = await until(() => stub.requestsTo('PATCH', '/api/accounts/a1/folders/a%20b%2F%C3%BC%3F')[0], 'the rename request');
    assert.deepEqual(renamed.body, { name: 'Sonderbar' });
    await until(() => folderLoads() === loads + 1, 'the reload after rename');

    // The current folder is deleted: the inbox becomes current again.
    await page.locator('.tfolder[data-folder="Projekte"]').click();
    await until(() => queries(stub).some((q) => q.folderId === 'Projekte'), 'the Projekte query');
    await menuOn('Projekte');
    await page.locator('.menu .mi', { hasText: 'Ordner löschen' }).click();
    await page.locator('.dialog', { hasText: 'Ordner „Projekte“ und alle darin enthaltenen Elemente löschen?' }).waitFor();
    await page.locator('.dialog .btn.danger').click();
    await until(() => stub.requestsTo('DELETE', '/api/accounts/a1/folders/Projekte').length === 1, 'the delete request');
    await until(() => queries(stub).filter((q) => q.folderId === 'INBOX').length === 2, 'the inbox again');
    assert.match(await page.locator('.tfolder[data-folder="INBOX"]').getAttribute('class'), /\bactive\b/);

    // An empty name does nothing.
    await menuOn('Sent');
    await page.locator('.menu .mi', { hasText: 'Neuer Ordner' }).click();
    await page.locator('.dialog .btn.primary').click();
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/folders').length, 1);
  });
});

test('messages dragged onto a folder are moved; folders of other accounts refuse them', async () => {
  const accounts = [account(), account({ id: 'a2', name: 'Privat' })];
  const routes = mailRoutes({ 'GET /api/accounts/a2/folders': () => [{ id: 'IN2', name: 'INBOX', role: 'inbox', total: 0, unread: 0, subscribed: true }] });
  await withMail({ accounts, routes }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.mrow[data-id="m1"]').click();
    await page.locator('.mrow[data-id="m2"]').click({ modifiers: ['Shift'] });
    await page.locator('.mrow[data-id="m2"]').dragTo(page.locator('.tfolder[data-folder="IN2"]'));
    await page.locator('.toast.error', { hasText: 'Verschieben zwischen Konten wird nicht unterstützt.' }).waitFor();
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/messages/move').length, 0);
    assert.equal(stub.requestsTo('POST', '/api/accounts/a2/messages/move').length, 0);
    assert.deepEqual(await selectedIds(page), ['m1', 'm2']);

    await page.locator('.mrow[data-id="m2"]').dragTo(page.locator('.tfolder[data-folder="Projekte"]'));
    const mv = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/move')[0], 'the move request');
    assert.deepEqual(mv.body, { ids: ['m1', 'm2'], folderId: 'Projekte', copy: false });
    assert.equal(await page.locator('.mrow[data-id="m1"]').count(), 0);
  });
});

test('"Gehe zu Ordner" filters the folders of all accounts by path and selects the choice', async () => {
  await withMail({ accounts: [account({ outbox: 2 })] }, async (page, stub) => {
    await waitForList(page, stub);
    // The virtual outbox line follows the folders while messages wait.
    const outbox = page.locator('.tfolder[data-folder="outbox"]');
    assert.equal(await outbox.innerText(), 'Postausgang\n2');
    await page.locator('.mlist').focus();
    await page.keyboard.press('Control+y');
    await page.locator('.dialog .dtitle', { hasText: 'Gehe zu Ordner' }).waitFor();
    assert.equal(await page.locator('.dialog .fpick-item').count(), 9);
    await page.locator('.dialog input').fill('alt');
    assert.deepEqual(await page.locator('.dialog .fpick-item').allInnerTexts(), ['Projekte › Alt']);
    await page.locator('.dialog input').press('Enter');
    await until(() => queries(stub).some((q) => q.folderId === 'Projekte/Alt'), 'the query of the chosen folder');
    assert.equal(await page.locator('.dialog').count(), 0);
    assert.match(await page.locator('.tfolder[data-folder="Projekte/Alt"]').getAttribute('class'), /\bactive\b/);

    // From another module the shortcut switches back to mail first.
    await page.locator('#modswitch .modbtn[data-module="calendar"]').click();
    await page.keyboard.press('Control+Shift+I');
    await page.locator('.tfolder[data-folder="INBOX"].active').waitFor();
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-module'), 'mail');
  });
});

test('the outbox line hands the panes to the outbox view and goes when the outbox is empty', async () => {
  const routes = mailRoutes({
    'GET /api/accounts/a1/outbox': () => [{ id: 'o1', subject: 'Wartet', to: [{ name: '', email: 'x@example.com' }], created: '2026-11-30T10:00:00Z', attempts: 0 }],
  });
  await withMail({ accounts: [account({ outbox: 1 })], routes }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('.tfolder[data-folder="outbox"]').click();
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/outbox').length === 1, 'the outbox request');
    assert.equal(await page.locator('.mrow').count(), 0);
    assert.equal(queries(stub).length, 1);
    stub.state.accounts[0].outbox = 0;
    stub.publish({ type: 'outbox.changed', account: 'a1' });
    await page.locator('.tfolder[data-folder="INBOX"].active').waitFor();
    assert.equal(await page.locator('.tfolder[data-folder="outbox"]').count(), 0);
    await until(() => queries(stub).length === 2, 'the inbox query');
  });
});

test('hidden folders are listed in their dialog and shown again', async () => {
  const routes = mailRoutes({ 'PATCH /api/accounts/a1/folders/Versteckt': () => ({}) });
  await withMail({ routes }, async (page, stub) => {
    await waitForList(page, stub);
    await page.locator('#tabbar .tab', { hasText: 'Ordner' }).click();
    await page.locator('#ribbon .rbtn', { hasText: 'Ausgeblendete Ordner…' }).click();
    await page.locator('.dialog .dtitle', { hasText: 'Ausgeblendete Ordner' }).waitFor();
    // The hidden trash has a role and is not offered.
    assert.deepEqual(await page.locator('.dialog .hf-row .grow').allInnerTexts(), ['Versteckt']);
    await page.locator('.dialog .hf-row .btn', { hasText: 'Einblenden' }).click();
    const req = await until(() => stub.requestsTo('PATCH', '/api/accounts/a1/folders/Versteckt')[0], 'the show request');
    assert.deepEqual(req.body, { subscribed: true });
  });
});

test('the reading pane announces its message and can be switched off and on', async () => {
  await withMail({ prefs: { markReadDelay: -1 } }, async (page, stub) => {
    await waitForList(page, stub);
    await page.evaluate(async () => {
      const hooks = await import('/js/hooks.js');
      window.shown = [];
      hooks.onUIEvent('readingPane.message', (ref) => window.shown.push(ref));
    });
    await page.locator('.mrow[data-id="m2"]').click();
    await page.waitForFunction(() => window.shown.length === 1);
    assert.deepEqual(await page.evaluate(() => window.shown[0]),
      { acc: 'a1', id: 'm2', subject: 'Betreff 2', from: { name: 'Absender 2', email: 's2@example.com' }, date: '2026-11-30T10:00:00.000Z' });
    await page.locator('.mrow[data-id="m3"]').click({ modifiers: ['Control'] });
    await page.waitForFunction(() => window.shown.length === 2);
    assert.equal(await page.evaluate(() => window.shown[1]), null);
    assert.equal(await page.evaluate(async () => (await import('/js/hooks.js')).query('readingPane.current')), null);

    await page.locator('#tabbar .tab', { hasText: 'Ansicht' }).click();
    await page.locator('#ribbon .rbtn', { hasText: 'Lesebereich: Aus' }).click();
    await until(() => stub.state.prefs.readingPane === 'off', 'the reading pane preference saved');
    assert.equal(await page.locator('.readingpane').isVisible(), false);
    await page.locator('.mrow[data-id="m5"]').click();
    assert.equal(stub.requestsTo('GET', '/api/accounts/a1/messages/m5').length, 0);
    await page.locator('#ribbon .rbtn', { hasText: 'Lesebereich: Rechts' }).click();
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/messages/m5').length === 1, 'the message fetch');
    assert.equal(await page.locator('.readingpane').isVisible(), true);
  });
});

test('a JMAP account searches all folders and names each hit\'s folders', async () => {
  await withMail({ accounts: [account({ type: 'jmap' })] }, async (page, stub) => {
    await waitForList(page, stub);
    assert.equal(await page.locator('.mscope').isVisible(), true);
    await page.locator('.mscope').selectOption('all');
    assert.equal(queries(stub).length, 1); // no search text yet: nothing to reload
    await page.locator('.msearch').fill('Betreff');
    const q = await until(() => queries(stub).find((x) => x.text === 'Betreff'), 'the search query');
    assert.equal(q.folderId, '');
    await until(async () => (await page.locator('.mrow[data-id="m0"] .msubject').innerText()).includes('·'), 'the folder names');
    assert.equal(await page.locator('.mrow[data-id="m0"] .msubject').textContent(), 'Betreff 0  · Posteingang');
  });
});

test('a list that cannot be loaded says why once instead of calling the folder empty', async () => {
  const refusal = { status: 500, body: { error: 'the server refused to list the messages', code: 'internal' } };
  const offline = { status: 503, body: { error: 'no connection to the server – the action is not possible offline', code: 'offline' } };
  const routes = mailRoutes({
    'POST /api/accounts/a1/messages/query': (body) => {
      if (body.folderId === 'Drafts') return offline;
      return body.text ? refusal : pager(3)(body);
    },
  });
  await withMail({ accounts: [account({ type: 'jmap' })], routes }, async (page, stub) => {
    await waitForList(page, stub);
    // A JMAP server that refuses to search: one plain sentence, no toast.
    await page.locator('.msearch').fill('Bericht');
    await page.locator('.mempty', { hasText: 'Dieser Server kann nicht durchsuchen.' }).waitFor();
    assert.equal(await page.locator('.toast').count(), 0);
    await page.locator('.msearch').press('Escape');
    await page.locator('.mrow').first().waitFor();

    // A folder the offline cache does not hold, beside its unread count.
    await page.locator('.tfolder[data-folder="Drafts"]').click();
    await page.locator('.mempty', { hasText: 'Dieser Ordner ist offline nicht verfügbar.' }).waitFor();
    assert.equal(await page.locator('.mempty', { hasText: 'gibt es nichts' }).count(), 0);
    assert.equal(await page.locator('.toast').count(), 0);
  });
});

test('"Alle als gelesen markieren" marks at most 500 unread messages and refreshes', async () => {
  const routes = mailRoutes({
    'POST /api/accounts/a1/messages/query': (body) => (body.unreadOnly ? pager(700)(body) : pager(250)(body)),
  });
  await withMail({ routes }, async (page, stub) => {
    await waitForList(page, stub);
    const loads = stub.requestsTo('GET', '/api/accounts/a1/folders').length;
    await page.locator('.tfolder[data-folder="INBOX"]').click({ button: 'right' });
    await page.locator('.menu .mi', { hasText: 'Alle als gelesen markieren' }).click();
    const req = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/flags')[0], 'the flags request');
    const q = queries(stub).find((x) => x.unreadOnly);
    assert.deepEqual([q.folderId, q.limit, q.offset], ['INBOX', 500, 0]);
    assert.equal(req.body.ids.length, 500);
    assert.deepEqual(req.body.flags, { seen: true });
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/folders').length > loads, 'the folder reload');
  });
});

test('category names come in the language of the page; the stored names stay as they are', async () => {
  const cases = [
    ['de', 'Kategorien', ['Rote Kategorie', 'Orange Kategorie', 'Gelbe Kategorie', 'Grüne Kategorie', 'Blaue Kategorie', 'Lila Kategorie']],
    ['en', 'Categories', ['Red category', 'Orange category', 'Yellow category', 'Green category', 'Blue category', 'Purple category']],
    ['fr', 'Catégories', ['Catégorie rouge', 'Catégorie orange', 'Catégorie jaune', 'Catégorie verte', 'Catégorie bleue', 'Catégorie violette']],
  ];
  for (const [language, menu, labels] of cases) {
    const routes = mailRoutes({ 'POST /api/accounts/a1/messages/categories': () => ({}) });
    await withMail({ routes, prefs: { language } }, async (page, stub, errors) => {
      await waitForList(page, stub);
      await page.locator('.mrow[data-id="m3"]').click();
      await page.locator('.mrow[data-id="m3"]').click({ button: 'right' });
      await page.locator('.menu .mi', { hasText: menu }).click();
      assert.deepEqual(await page.locator('.menu .mi .mlabel').allInnerTexts(), labels, language);
      await page.locator('.menu .mi', { hasText: labels[0] }).click();
      const req = await until(() => stub.requestsTo('POST', '/api/accounts/a1/messages/categories')[0], 'the category request');
      assert.deepEqual(req.body, { ids: ['m3'], add: ['Rot'], remove: [] });
      assert.deepEqual(errors, []);
    });
  }
});
