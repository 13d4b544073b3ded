// The backstage's options, signatures and about pages and the new-mail
// notifications, in Chromium against the test stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, nextFrames } from './support/browser.js';
import { eventually, withStubPage, openSection } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const acc = (over = {}) => ({
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', connected: true, capabilities: { mail: true }, ...over,
});

const withPage = (stubOpts, fn, pageOpts) => withStubPage(browser, stubOpts, fn, pageOpts);

// The page also remembers its module; only the options' writes count here.
const prefWrites = (stub) => stub.requestsTo('PUT', '/api/prefs').map((r) => r.body).filter((b) => !('module' in b));

test('options store each choice with its type and run their follow-ups', async () => {
  const routes = {
    'GET /api/default-mail': () => ({ supported: true, isDefault: false }),
    'POST /api/default-mail': () => ({ supported: true, isDefault: true }),
    'GET /api/cache': () => ({ enabled: false, size: 0 }),
    'GET /api/fonts': () => ({ fonts: ['Arial', 'Georgia'] }),
  };
  await withPage({ accounts: [acc()], prefs: { composeFont: 'Gone Sans', trustedSenders: ['a@example.org', 'b@example.org'] }, routes }, async (page, stub, errors) => {
    await openSection(page, 'options');
    const sel = (key) => page.locator(`select[data-pref="${key}"]`);
    await sel('markReadDelay').selectOption('-1');
    await sel('defaultReminder').selectOption('');
    await sel('theme').selectOption('dark');
    await sel('fontSize').selectOption('16');
    await page.locator('input[data-pref="notifications"]').uncheck();
    await page.locator('.swatch[data-accent="red"]').click();
    await eventually('the writes', () => prefWrites(stub).length >= 6);
    assert.deepEqual(prefWrites(stub), [{ markReadDelay: -1 }, { defaultReminder: '' }, { theme: 'dark' }, { fontSize: 16 }, { notifications: false }, { accent: 'red' }]);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--font-size')), '16px');
    assert.equal(await page.locator('.swatch.active').getAttribute('data-accent'), 'red');

    // An uninstalled compose font stays chosen and says so.
    await eventually('the fonts', async () => (await sel('composeFont').locator('option').count()) === 4);
    assert.deepEqual(await sel('composeFont').locator('option').allInnerTexts(), ['Standard (Calibri)', 'Gone Sans (nicht installiert)', 'Arial', 'Georgia']);
    assert.equal(await sel('composeFont').inputValue(), 'Gone Sans');

    // Disabled cache: no size, no clear link.
    await page.locator('.cache-used', { hasText: 'Deaktiviert' }).waitFor();
    assert.equal(await page.locator('.clear-cache').count(), 0);

    // Default mail app: the button, then the answer's state.
    await page.locator('.default-mail button', { hasText: 'Als Standard festlegen' }).click();
    await page.locator('.default-mail', { hasText: 'Corvane öffnet E-Mail-Links (mailto:).' }).waitFor();

    // Trusted senders can only be emptied.
    await page.locator('.frow', { hasText: '2 Absender' }).waitFor();
    await page.locator('.clear-trusted').click();
    await page.locator('.frow', { hasText: '0 Absender' }).waitFor();
    assert.deepEqual(prefWrites(stub).at(-1), { trustedSenders: [] });

    // The language switches the page at once.
    await sel('language').selectOption('en');
    await page.locator('#backstage h1', { hasText: 'Options' }).waitFor();
    assert.deepEqual(errors, []);
  });
});

test('the cache size shows with its clear link when the cache is on', async () => {
  let cleared = 0;
  const routes = {
    'GET /api/cache': () => ({ enabled: true, size: cleared ? 0 : 3 * 1024 * 1024 }),
    'DELETE /api/cache': () => { cleared += 1; return {}; },
    'GET /api/default-mail': () => ({ supported: false }),
  };
  await withPage({ accounts: [acc()], routes }, async (page) => {
    await openSection(page, 'options');
    await page.locator('.clear-cache').click();
    await page.locator('.toast', { hasText: 'Offline-Cache geleert.' }).waitFor();
    assert.equal(cleared, 1);
    assert.equal(await page.locator('.default-mail.hidden').count(), 1);
  });
});

test('signatures: reply-to keeps valid addresses, an empty area saves empty signatures, removed identities are left out', async () => {
  const identities = [
    { id: 'i1', name: 'Ich', email: 'me@example.com', replyTo: [], textSignature: 'Gruß\nIch', htmlSignature: '', mayDelete: true },
    { id: 'i2', name: 'Zwei', email: 'two@example.com', replyTo: [], textSignature: '', htmlSignature: '<b>fett</b> <a id="sig-link" href="javascript:window.pwned=1">Web</a>', mayDelete: true },
  ];
  const routes = {
    'GET /api/accounts/a1/identities': () => identities,
    'PUT /api/accounts/a1/identities': () => ({}),
  };
  await withPage({ accounts: [acc()], routes }, async (page, stub, errors) => {
    await openSection(page, 'signatures');
    const cards = page.locator('.identity');
    await eventually('two editors', async () => (await cards.count()) === 2);
    assert.equal(await page.locator('.signatures .hint').innerText(), 'Absender-Identitäten werden lokal gespeichert.');
    // The text signature shows with its line break; stored HTML is sanitised.
    assert.equal(await cards.nth(0).locator('.signature-area').innerText(), 'Gruß\nIch');
    assert.equal(await cards.nth(1).locator('.signature-area b').innerText(), 'fett');
    assert.equal(await cards.nth(1).locator('.signature-area a[href^="javascript:"]').count(), 0);

    await cards.nth(0).locator('input[type="text"]').nth(1).fill('a@example.org; kein Name, b@example.org');
    await cards.nth(0).locator('.signature-area').fill('');
    await cards.nth(1).locator('.remove-identity').click();
    await page.locator('.add-identity').click();
    await page.locator('.save-identities').click();
    await page.locator('.toast', { hasText: 'Signaturen gespeichert.' }).waitFor();
    const put = stub.requestsTo('PUT', '/api/accounts/a1/identities')[0].body;
    assert.equal(put.length, 2);
    assert.deepEqual(put[0].replyTo, [{ email: 'a@example.org' }, { email: 'b@example.org' }]);
    assert.equal(put[0].htmlSignature, '');
    assert.equal(put[0].textSignature, '');
    assert.equal(put[0].id, 'i1');
    assert.deepEqual({ id: put[1].id, name: put[1].name, email: put[1].email }, { id: '', name: '', email: '' });
    assert.deepEqual(errors, []);
  });
});

test('signatures of a JMAP account: stored addresses are locked and only deletable identities can go', async () => {
  const routes = {
    'GET /api/accounts/j1/identities': () => [
      { id: 's1', name: 'Server', email: 'me@example.com', mayDelete: false },
      { id: 's2', name: 'Alias', email: 'alias@example.com', mayDelete: true },
    ],
  };
  await withPage({ accounts: [acc({ id: 'j1', type: 'jmap' })], routes }, async (page) => {
    await openSection(page, 'signatures');
    await eventually('two editors', async () => (await page.locator('.identity').count()) === 2);
    assert.equal(await page.locator('.signatures .hint').innerText(), 'Absender-Identitäten und Signaturen werden auf dem JMAP-Server gespeichert.');
    assert.equal(await page.locator('.identity input[type="email"]:disabled').count(), 2);
    assert.equal(await page.locator('.identity').nth(0).locator('.remove-identity').count(), 0);
    assert.equal(await page.locator('.identity').nth(1).locator('.remove-identity').count(), 1);
    assert.equal(await page.locator('.add-identity').count(), 0);
  });
});

test('about shows version, revision and system facts', async () => {
  const routes = { 'GET /api/info': () => ({ name: 'Corvane', version: '1.2.3', commit: 'abc1234', os: 'linux', arch: 'amd64', keyring: 'Secret Service' }) };
  await withPage({ accounts: [acc()], routes }, async (page) => {
    await openSection(page, 'about');
    await page.locator('.about-version', { hasText: 'Version 1.2.3 (abc1234)' }).waitFor();
    assert.equal(await page.locator('.about-system').innerText(), 'System: linux/amd64 · Kennwortspeicher: Secret Service');
  });
});

// ---- new-mail notifications -------------------------------------------------

function mailbox() {
  const box = { unread: [], queries: 0, answered: 0, delays: [], held: [] };
  box.routes = {
    'GET /api/accounts/a1/folders': () => [{ id: 'f-in', name: 'INBOX', role: 'inbox' }],
    'POST /api/accounts/a1/messages/query': async (body) => {
      // The mail view queries too; count only the new-mail checks.
      const check = body && body.unreadOnly && body.limit === 20;
      if (check) box.queries += 1;
      const snapshot = box.unread.slice();
      const hold = check ? box.held.shift() : null;
      if (hold) await hold;
      if (check) box.answered += 1;
      return { total: snapshot.length, offset: 0, messages: snapshot };
    },
    'POST /api/notify': () => ({}),
  };
  return box;
}

// Resolves once every check asked so far has been answered and its answer
// handled by the page.
async function checksHandled(page, box) {
  await eventually('the checks answered', () => box.answered === box.queries);
  await nextFrames(page);
}

const now = () => new Date().toISOString();
const msg = (id, subject, from = [{ name: 'Anna', email: 'anna@example.org' }], date = now()) => ({ id, subject, from, date, flags: {} });
const yesterday = (i) => new Date(Date.now() - 86400e3 - i * 60e3).toISOString();

test('switching through the seven languages redraws the frame, the backstage and the module behind it, mixing none', async () => {
  const tables = {};
  for (const lang of ['en', 'fr', 'it', 'es', 'pt', 'pl']) tables[lang] = (await import(`../../ui/web/js/locales/${lang}.js`)).default;
  const tr = (lang, text) => (lang === 'de' ? text : tables[lang][text]);
  const files = acc({ capabilities: { mail: true, files: true } });
  const routes = { 'GET /api/accounts/a1/files': () => [{ name: 'plan.txt', path: '/plan.txt', isDir: false, size: 10, modified: '2026-12-01T10:00:00Z' }] };
  await withPage({ accounts: [files], prefs: { module: 'files' }, routes }, async (page, stub, errors) => {
    await page.locator('.flist .frow').first().waitFor();
    await openSection(page, 'options');
    const seen = async () => page.evaluate(() => ({
      nav: Array.from(document.querySelectorAll('#backstage .bs-item')).map((e) => e.textContent),
      h1: document.querySelector('#backstage .bs-page h1').textContent,
      heads: Array.from(document.querySelectorAll('#content .fhead .fcell')).map((e) => e.textContent),
      module: document.querySelector('#modswitch .modbtn[data-module="files"]').dataset.tip,
      tab: document.querySelector('#tabbar .tab.file').textContent,
      ribbon: document.querySelector('#ribbon .rbtn').getAttribute('aria-label'),
      lang: document.documentElement.lang,
    }));
    for (const lang of ['en', 'fr', 'it', 'es', 'pt', 'pl', 'de']) {
      await page.locator('select[data-pref="language"]').focus();
      await page.locator('select[data-pref="language"]').selectOption(lang);
      const want = {
        nav: ['Kontoinformationen', 'Automatische Antworten', 'Regeln und Benachrichtigungen', 'Signaturen', 'Optionen', 'Erweiterungen', 'Info'].map((x) => tr(lang, x)),
        h1: tr(lang, 'Optionen'),
        heads: ['Name', 'Geändert', 'Größe'].map((x) => tr(lang, x)),
        module: tr(lang, 'Dateien'),
        tab: tr(lang, 'Datei'),
        ribbon: tr(lang, 'Hochladen'),
      };
      const got = await seen();
      assert.ok(got.lang.startsWith(lang), got.lang);
      delete got.lang;
      assert.deepEqual(got, want, lang);
      assert.ok(await page.locator('select[data-pref="language"]').evaluate((el) => el === document.activeElement), `${lang}: the choice lost the focus`);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#content .fhead .fcell').nth(1).innerText(), 'Geändert');
    assert.deepEqual(errors, []);
  });
});

test('new mail: nothing for mail unread at start, one toast for two messages, desktop notification only in the background', async () => {
  const box = mailbox();
  box.unread = [msg('old', 'Alt')];
  await withPage({ accounts: [acc()], routes: box.routes }, async (page, stub) => {
    await eventually('the account primed', () => box.queries >= 1);
    // The page is in front: a toast only.
    await page.evaluate(() => { Document.prototype.hasFocus = () => true; });
    // The page's clock is moved on past its pause before a check.
    await page.clock.install();
    box.unread = [msg('m2', 'Zweite'), msg('m1', ''), msg('old', 'Alt')];
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await page.clock.runFor(300);
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await page.clock.runFor(1000);
    const toast = page.locator('.toast', { hasText: '2 neue E-Mails' });
    await toast.waitFor();
    assert.equal(await toast.innerText(), '2 neue E-Mails: Zweite · (Kein Betreff)');
    await page.clock.runFor(1000);
    await checksHandled(page, box);
    assert.equal(await page.locator('.toast', { hasText: 'neue E-Mail' }).count(), 1);
    assert.equal(stub.requestsTo('POST', '/api/notify').length, 0);

    // In the background: a desktop notification too.
    await page.evaluate(() => { Document.prototype.hasFocus = () => false; });
    box.unread = [msg('m3', ''), msg('m2', 'Zweite')];
    stub.publish({ type: 'mail.changed', account: 'a1' });
    const notify = await eventually('the desktop notification', () => stub.requestsTo('POST', '/api/notify')[0]);
    assert.deepEqual(notify.body, { title: 'Neue E-Mail von Anna', body: '(Kein Betreff)' });
  });
});

test('new mail: the title names the first sender by name, else by address, else "Unbekannt"', async () => {
  const box = mailbox();
  await withPage({ accounts: [acc()], routes: box.routes }, async (page, stub) => {
    await eventually('the account primed', () => box.queries >= 1);
    await page.evaluate(() => { Document.prototype.hasFocus = () => false; });
    const cases = [
      [[{ name: 'Bea Berg', email: 'bea@example.org' }, { name: 'Carl', email: 'carl@example.org' }], 'Neue E-Mail von Bea Berg'],
      [[{ name: '', email: 'dora@example.org' }], 'Neue E-Mail von dora@example.org'],
      [[], 'Neue E-Mail von Unbekannt'],
    ];
    for (const [i, [from, title]] of cases.entries()) {
      box.unread = [msg(`f${i}`, `S${i}`, from)];
      stub.publish({ type: 'mail.changed', account: 'a1' });
      const sent = await eventually(`notification ${i}`, () => stub.requestsTo('POST', '/api/notify')[i]);
      assert.deepEqual(sent.body, { title, body: `S${i}` });
    }
  });
});

test('new mail: old unread mail that reaches the watched list after start-up or after a delete is not announced', async () => {
  const box = mailbox();
  // At start the account has not synced its inbox yet.
  box.unread = [];
  await withPage({ accounts: [acc()], routes: box.routes }, async (page, stub) => {
    await eventually('the account primed', () => box.queries >= 1);
    await page.evaluate(() => { Document.prototype.hasFocus = () => false; });
    const old = Array.from({ length: 21 }, (_, i) => msg(`old${i}`, `Alt ${i}`, undefined, yesterday(i)));
    // The first sync brings 20 old unread messages into the list.
    box.unread = old.slice(0, 20);
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await eventually('the check after the sync', () => box.queries >= 2);
    // A delete pulls the 21st into the window.
    box.unread = old.slice(1, 21);
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await eventually('the check after the delete', () => box.queries >= 3);
    box.unread = [msg('new1', 'Neu'), ...old.slice(1, 20)];
    stub.publish({ type: 'mail.changed', account: 'a1' });
    const sent = await eventually('the announcement', () => stub.requestsTo('POST', '/api/notify')[0]);
    assert.deepEqual(sent.body, { title: 'Neue E-Mail von Anna', body: 'Neu' });
    assert.equal(stub.requestsTo('POST', '/api/notify').length, 1);
  });
});

test('new mail: only mail that arrived after the account was first seen, each message once', async () => {
  const box = mailbox();
  await withPage({ accounts: [acc()], routes: box.routes }, async (page, stub) => {
    await eventually('the account primed', () => box.queries >= 1);
    await page.evaluate(() => { Document.prototype.hasFocus = () => false; });
    const checked = async (unread) => {
      const n = box.queries;
      box.unread = unread;
      stub.publish({ type: 'mail.changed', account: 'a1' });
      await eventually('the check', () => box.queries > n);
      await checksHandled(page, box);
    };
    // The first sync brings mail that arrived a minute before the account was seen.
    const early = msg('early', 'Kurz vorher', undefined, new Date(Date.now() - 60e3).toISOString());
    await checked([early]);
    const fresh = msg('fresh', 'Frisch');
    await checked([fresh, early]);
    await eventually('the announcement', () => stub.requestsTo('POST', '/api/notify').length === 1);
    // Read, then marked unread again; pushed out of the 20 by newer mail, then back.
    await checked([early]);
    await checked([fresh, early]);
    const newer = Array.from({ length: 20 }, (_, i) => msg(`n${i}`, `Neuer ${i}`));
    await checked(newer);
    await checked(newer.slice(1).concat([fresh]));
    const subjects = stub.requestsTo('POST', '/api/notify').map((r) => r.body.title === 'Neue E-Mail von Anna' ? r.body.body : r.body.title);
    assert.deepEqual(subjects, ['Frisch', '20 neue E-Mails']);
  });
});

test('new mail: a slow older check never brings back a stale set that announces mail twice', async () => {
  const box = mailbox();
  await withPage({ accounts: [acc()], routes: box.routes }, async (page, stub) => {
    await eventually('the account primed', () => box.queries >= 1);
    await page.evaluate(() => { Document.prototype.hasFocus = () => false; });
    // The first check sees the empty inbox but answers late; the mail arrives
    // before the second check asks.
    // Its answer is held until the page's clock has run past the pause
    // after the mail arrived.
    await page.clock.install();
    let answer;
    box.held = [new Promise((r) => { answer = r; })];
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await page.clock.runFor(1000);
    await eventually('the slow check started', () => box.queries >= 2);
    box.unread = [msg('n1', 'Neu')];
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await nextFrames(page);
    await page.clock.runFor(1000);
    answer();
    await eventually('the announcement', () => stub.requestsTo('POST', '/api/notify').length === 1);
    stub.publish({ type: 'mail.changed', account: 'a1' });
    await nextFrames(page);
    await page.clock.runFor(1000);
    await eventually('the last check', () => box.queries >= 4);
    await checksHandled(page, box);
    assert.equal(stub.requestsTo('POST', '/api/notify').length, 1);
  });
});

test('handed-over mail links open compose windows; other events open links too', async () => {
  let pending = ['mailto:zoe@example.org?subject=Hallo'];
  const routes = { 'GET /api/pending': () => { const out = pending; pending = []; return out; } };
  await withPage({ accounts: [acc()], routes }, async (page, stub) => {
    await page.locator('.csubject').first().waitFor();
    assert.equal(await page.locator('.csubject').first().inputValue(), 'Hallo');
    pending = ['mailto:max@example.org?subject=Zweiter'];
    stub.publish({ type: 'ui.activate', account: '', data: { pending: 1 } });
    await eventually('the second compose window', async () => (await page.locator('.csubject').evaluateAll((els) => els.map((e) => e.value))).includes('Zweiter'));
  });
});

test('a link handed over while the event stream was down opens when the stream is back', async () => {
  let pending = [];
  const routes = { 'GET /api/pending': () => { const out = pending; pending = []; return out; } };
  await withPage({ accounts: [acc()], routes }, async (page, stub) => {
    await eventually('the event stream', () => stub.state.streams.size === 1);
    await eventually('the first look for links', () => stub.requestsTo('GET', '/api/pending').length >= 1);
    stub.dropStreams();
    // Its announcement reaches no stream: only the queue keeps the link.
    pending = ['mailto:max@example.org?subject=Verpasst'];
    stub.publish({ type: 'ui.activate', account: '', data: { pending: 1 } });
    await page.locator('.csubject').first().waitFor();
    assert.equal(await page.locator('.csubject').first().inputValue(), 'Verpasst');
    assert.equal(stub.state.streams.size, 1);
  });
});

test('the working hours\' start and end boxes are equally wide, side by side', async () => {
  await withPage({ accounts: [acc()] }, async (page) => {
    await openSection(page, 'options');
    const boxes = page.locator('select[data-pref="workStart"], select[data-pref="workEnd"]');
    await boxes.first().waitFor();
    const [start, end] = await boxes.evaluateAll((els) => els.map((el) => el.getBoundingClientRect()));
    assert.ok(Math.abs(start.width - end.width) <= 2, `start ${start.width} px, end ${end.width} px`);
    assert.ok(Math.abs(start.top - end.top) <= 2 && end.left > start.right, 'the boxes are not side by side');
  });
});
