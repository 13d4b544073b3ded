// The outbox view in Chromium: list with banner and states, reading pane,
// send now, delete, and editing an entry in a compose form that replaces it.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch } from './support/browser.js';
import { serveAxe, audit } from './support/axe.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const account = (over = {}) => ({
  id: 'a/1', type: 'imap', name: 'Arbeit', email: 'me@firma.de', connected: true, outbox: 2,
  capabilities: { mail: true }, ...over,
});
const ACC = '/api/accounts/a%2F1';

const WAITING = { id: 'o 1', subject: 'Angebot', to: [{ name: 'Anna', email: 'anna@x.de' }, { email: 'b@y.de' }], created: '2026-12-14T10:00:00Z', attempts: 2 };
const FAILED = { id: 'o/2', subject: '', to: null, created: '2026-12-14T11:00:00Z', attempts: 1, lastError: '550 mailbox unavailable', failed: true };
const WAITING_ITEM = {
  id: 'o 1', created: WAITING.created, attempts: 2,
  draft: {
    from: { email: 'me@firma.de' }, to: WAITING.to, cc: [{ name: 'Chef', email: 'chef@x.de' }], bcc: [{ email: 'geheim@x.de' }],
    subject: 'Angebot', importance: 'high',
    html: '<html><head><style>p{color:red}</style></head><body><p>Hallo <b>Anna</b>,</p><div>Zeile<br>zwei</div>'
      + '<p></p><p></p><p></p><script>window.ran=1</script><img src="x" onerror="window.ran=2"><ul><li>eins</li><li>zwei</li></ul></body></html>',
    attachments: [{ id: 'local:1', name: 'preise.pdf', type: 'application/pdf', size: 10 }, { id: 'i1', name: 'logo.png', type: 'image/png', size: 5, inline: true, cid: 'c1' }],
  },
};
const FAILED_ITEM = {
  id: 'o/2', created: FAILED.created, attempts: 1, lastError: '550 mailbox unavailable', failed: true,
  draft: { from: { email: 'me@firma.de' }, to: [], subject: '', text: 'Nur Text\n\n\n\nEnde' },
};

// The compose module with openCompose replaced by a recorder: the rest of
// the real module stays in place.
const FAKE_COMPOSE = `export * from '/js/compose.js?real';
export async function openCompose(opts) { (window.composeCalls ||= []).push(opts); return { popOut() {}, leave() {}, focus() {} }; }
`;

async function withOutbox({ accounts = [account()], entries = [WAITING, FAILED], items = {}, routes = {}, dark = false }, fn) {
  const stub = await startStub({
    accounts,
    routes: {
      [`GET ${ACC}/outbox`]: () => entries,
      [`GET ${ACC}/outbox/o%201`]: () => items['o 1'] || WAITING_ITEM,
      [`GET ${ACC}/outbox/o%2F2`]: () => items['o/2'] || FAILED_ITEM,
      [`DELETE ${ACC}/outbox/o%201`]: () => ({}),
      [`DELETE ${ACC}/outbox/o%2F2`]: () => ({}),
      [`POST ${ACC}/outbox/send`]: () => ({}),
      ...routes,
    },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE', colorScheme: dark ? 'dark' : 'light' });
  await serveAxe(context);
  await context.route((url) => url.pathname === '/js/compose.js' && url.search === '', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: FAKE_COMPOSE }));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  try {
    await page.goto(stub.url);
    await page.waitForSelector('#tabbar .tab.file');
    await page.evaluate(async () => {
      const host = document.createElement('div');
      host.id = 'ob';
      Object.assign(host.style, { position: 'fixed', inset: '60px 0 0 0', zIndex: '95', display: 'flex', background: 'white' });
      const pane = (id, style) => Object.assign(host.appendChild(document.createElement('div')), { id, style });
      pane('oblist', 'width:380px;display:flex');
      pane('obreader', 'flex:1;display:flex');
      document.body.appendChild(host);
    });
    await fn(page, stub);
    assert.equal(await page.evaluate(() => window.ran), undefined);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
}

const show = (page) => page.evaluate(async () => {
  const m = await import('/js/outbox.js');
  await m.showOutbox('a/1', document.getElementById('oblist'), document.getElementById('obreader'));
});
const rows = (page) => page.locator('#oblist .outbox-row');
const reader = (page) => page.locator('#obreader');
const text = (loc) => loc.evaluate((el) => el.textContent);

test('the list shows each entry with its state, and the banner only for waiting ones', async () => {
  await withOutbox({}, async (page, stub) => {
    await show(page);
    assert.equal(await page.evaluate(async () => (await import('/js/outbox.js')).OUTBOX), '\u0000outbox');
    assert.equal(await page.locator('#oblist .outbox-banner').innerText(), 'Die Nachrichten werden gerade gesendet.');
    assert.equal(await rows(page).count(), 2);
    const waiting = rows(page).nth(0);
    assert.equal(await text(waiting.locator('.outbox-to')), 'Anna <anna@x.de>; b@y.de');
    assert.equal(await text(waiting.locator('.outbox-subject')), 'Angebot');
    assert.equal(await text(waiting.locator('.outbox-status')), 'Wartet – 2 Versuche');
    assert.ok((await text(waiting.locator('.outbox-date'))).includes('14.12.2026'));
    assert.equal(await waiting.locator('[data-tip="Nicht gesendet"]').count(), 0);
    const failed = rows(page).nth(1);
    assert.equal(await text(failed.locator('.outbox-to')), '(kein Empfänger)');
    assert.equal(await text(failed.locator('.outbox-subject')), '(kein Betreff)');
    assert.equal(await failed.locator('[data-tip="Nicht gesendet"]').count(), 1);
    assert.equal(await text(failed.locator('.outbox-status')), 'Nicht gesendet: 550 mailbox unavailable');
    assert.equal(await reader(page).innerText(), 'Wählen Sie eine Nachricht im Postausgang aus.');
    assert.equal(stub.requestsTo('GET', `${ACC}/outbox`).length, 1);
  });
  // Offline: the banner says so; only failed entries: no banner.
  await withOutbox({ accounts: [account({ offline: true })], entries: [{ ...WAITING, attempts: 0 }] }, async (page) => {
    await show(page);
    assert.equal(await page.locator('#oblist .outbox-banner').innerText(),
      'Keine Verbindung. Die Nachrichten werden automatisch gesendet, sobald der Server erreichbar ist.');
    assert.equal(await text(rows(page).nth(0).locator('.outbox-status')), 'Wartet auf Verbindung');
  });
  await withOutbox({ entries: [FAILED] }, async (page) => {
    await show(page);
    assert.equal(await page.locator('#oblist .outbox-banner').count(), 0);
  });
  await withOutbox({ entries: [] }, async (page) => {
    await show(page);
    assert.equal(await page.locator('#oblist').innerText(), 'Der Postausgang ist leer.');
  });
});

test('a selected entry is shown as plain text with its recipients and attachments', async () => {
  await withOutbox({}, async (page) => {
    await show(page);
    await rows(page).nth(0).click();
    await reader(page).locator('.outbox-heading').waitFor();
    assert.ok(await rows(page).nth(0).evaluate((el) => el.classList.contains('selected')));
    assert.equal(await reader(page).locator('.outbox-heading').innerText(), 'Angebot');
    assert.equal(await text(reader(page).locator('.outbox-recipients')), 'An: Anna <anna@x.de>; b@y.de · Cc: Chef <chef@x.de>');
    assert.equal(await text(reader(page).locator('.outbox-attachments')), 'preise.pdf');
    assert.deepEqual(await reader(page).locator('.outbox-action').allInnerTexts(), ['Bearbeiten', 'Jetzt senden', 'Löschen']);
    // Never HTML: no element of the message reaches the page.
    assert.equal(await reader(page).locator('.outbox-body b, .outbox-body img, .outbox-body script').count(), 0);
    assert.equal((await text(reader(page).locator('.outbox-body'))).trim(), 'Hallo Anna,\nZeile\nzwei\n\neins\nzwei');

    await rows(page).nth(1).click();
    await reader(page).locator('.outbox-notice').waitFor();
    assert.equal(await text(reader(page).locator('.outbox-notice')), 'Der Server hat die Nachricht abgelehnt: 550 mailbox unavailable');
    assert.deepEqual(await reader(page).locator('.outbox-action').allInnerTexts(), ['Bearbeiten', 'Erneut versuchen', 'Löschen']);
    assert.equal((await text(reader(page).locator('.outbox-body'))).trim(), 'Nur Text\n\n\n\nEnde');
    assert.equal(await reader(page).locator('.outbox-attachments').count(), 0);
  });
});

test('send now asks the server to retry the entry', async () => {
  await withOutbox({}, async (page, stub) => {
    await show(page);
    await rows(page).nth(1).click();
    await reader(page).getByRole('button', { name: 'Erneut versuchen' }).click();
    await page.locator('.toast', { hasText: 'Senden wird versucht …' }).waitFor();
    assert.deepEqual(stub.requestsTo('POST', `${ACC}/outbox/send`).map((r) => r.body), [{ id: 'o/2' }]);
  });
  await withOutbox({ accounts: [account({ offline: true })] }, async (page, stub) => {
    await show(page);
    await rows(page).nth(0).click();
    await reader(page).getByRole('button', { name: 'Jetzt senden' }).click();
    await page.locator('.toast', { hasText: 'Keine Verbindung – die Nachricht wird gesendet, sobald der Server erreichbar ist.' }).waitFor();
    assert.deepEqual(stub.requestsTo('POST', `${ACC}/outbox/send`).map((r) => r.body), [{ id: 'o 1' }]);
  });
});

test('delete asks first and removes the entry', async () => {
  await withOutbox({}, async (page, stub) => {
    await show(page);
    await rows(page).nth(1).click();
    await reader(page).getByRole('button', { name: 'Löschen' }).click();
    assert.equal(await page.locator('.dialog .prewrap').innerText(),
      'Nachricht „(kein Betreff)“ aus dem Postausgang löschen? Sie wird dann nicht gesendet.');
    await page.locator('.dialog .btn', { hasText: 'Abbrechen' }).click();
    assert.equal(stub.requestsTo('DELETE', `${ACC}/outbox/o%2F2`).length, 0);

    await reader(page).getByRole('button', { name: 'Löschen' }).click();
    await page.locator('.dialog .btn.danger', { hasText: 'Löschen' }).click();
    await page.locator('#obreader', { hasText: 'Wählen Sie eine Nachricht im Postausgang aus.' }).waitFor();
    assert.equal(stub.requestsTo('DELETE', `${ACC}/outbox/o%2F2`).length, 1);
    assert.equal(await rows(page).count(), 1);
  });
});

test('edit opens a compose form that replaces the entry, read afresh', async () => {
  let gone = false;
  await withOutbox({
    routes: {
      [`GET ${ACC}/outbox/o%2F2`]: () => (gone ? { status: 404, body: { error: 'outbox item o/2 not found', code: 'not_found' } } : FAILED_ITEM),
    },
  }, async (page, stub) => {
    await show(page);
    await rows(page).nth(0).click();
    await reader(page).getByRole('button', { name: 'Bearbeiten' }).click();
    await page.waitForFunction(() => window.composeCalls && window.composeCalls.length === 1);
    const [call] = await page.evaluate(() => window.composeCalls);
    const d = WAITING_ITEM.draft;
    assert.deepEqual(call, {
      mode: 'new', acc: 'a/1', to: d.to, cc: d.cc, bcc: d.bcc, subject: 'Angebot',
      attachments: d.attachments, importance: 'high', outboxId: 'o 1', html: d.html,
    });
    // Opening for editing leaves the entry queued.
    assert.equal(stub.requestsTo('DELETE', `${ACC}/outbox/o%201`).length, 0);

    // A text-only entry is opened as plain body.
    await rows(page).nth(1).click();
    await reader(page).getByRole('button', { name: 'Bearbeiten' }).click();
    await page.waitForFunction(() => window.composeCalls.length === 2);
    const second = (await page.evaluate(() => window.composeCalls))[1];
    assert.equal(second.body, 'Nur Text\n\n\n\nEnde');
    assert.equal(second.html, undefined);
    assert.equal(second.outboxId, 'o/2');

    // Sent by a flush in the meantime: no compose form for a message already gone.
    gone = true;
    await reader(page).getByRole('button', { name: 'Bearbeiten' }).click();
    await page.locator('.toast.error', { hasText: 'Die Nachricht ist nicht mehr im Postausgang.' }).waitFor();
    assert.equal(await page.evaluate(() => window.composeCalls.length), 2);
  });
});

for (const dark of [false, true]) {
  test(`the Outbox in the mail view is a named list that axe accepts (${dark ? 'dark' : 'light'} design)`, async () => {
    const routes = {
      [`GET ${ACC}/folders`]: () => [{ id: 'INBOX', name: 'INBOX', role: 'inbox', total: 0, unread: 0, subscribed: true }],
      [`POST ${ACC}/messages/query`]: () => ({ total: 0, offset: 0, messages: [] }),
    };
    await withOutbox({ dark, entries: [WAITING], routes }, async (page) => {
      await page.evaluate(() => document.getElementById('ob').remove());
      await page.locator('#navtree .tfolder', { hasText: 'Postausgang' }).click();
      await page.locator('.mlist .outbox-row').first().waitFor();
      assert.equal(await page.locator('.mlist').getAttribute('aria-label'), 'Postausgang');
      assert.equal(await page.locator('.mlist [role="listbox"]').getAttribute('aria-label'), 'Nachrichten im Postausgang');
      assert.deepEqual(await audit(page, '.mlist'), []);
      // Back in a folder the pane is the message list again.
      await page.locator('#navtree .tfolder', { hasText: 'Posteingang' }).click();
      await page.locator('.mlist .outbox-row').first().waitFor({ state: 'detached' });
      assert.equal(await page.locator('.mlist').getAttribute('role'), 'listbox');
      assert.equal(await page.locator('.mlist').getAttribute('aria-label'), 'Nachrichtenliste');
      assert.deepEqual(await audit(page, '.mlist'), []);
    });
  });
}
