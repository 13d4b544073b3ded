// The backstage with its account page and account dialog, and the password
// and Microsoft sign-in dialogs, in Chromium against the test stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/eventually.js';
import { launch, openPage, screenshot } from './support/browser.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const acc = (over = {}) => ({
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', imapHost: 'imap.example.com', smtpHost: 'smtp.example.com',
  connected: true, capabilities: { mail: true }, ...over,
});

async function withPage(stubOpts, fn) {
  const stub = await startStub(stubOpts);
  const { page, context, errors } = await openPage(browser, stub);
  try {
    await fn(page, stub, errors);
  } finally {
    await context.close();
    await stub.close();
  }
}

async function openAccounts(page) {
  await page.locator('#tabbar .tab.file').click();
  await page.locator('#backstage h1').waitFor();
}

async function openAddDialog(page) {
  await openAccounts(page);
  await page.locator('.add-account').click();
  await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
}

// The dialog's field in the row with this label (the first one unless nth).
const field = (page, label, nth = 0) => page.locator('.account-form .frow:not(.hidden)').filter({ has: page.locator(`label:text-is("${label}")`) }).nth(nth).locator('.fctl > :is(input, select, textarea)').first();

test('the backstage opens with its sections and closes with Escape or the back button', async () => {
  await withPage({ accounts: [acc()], routes: { 'GET /api/accounts/a1/quota': () => [] } }, async (page, stub, errors) => {
    await openAccounts(page);
    assert.deepEqual(await page.locator('#backstage .bs-item').allInnerTexts(),
      ['Kontoinformationen', 'Automatische Antworten', 'Regeln und Benachrichtigungen', 'Signaturen', 'Optionen', 'Erweiterungen', 'Info']);
    assert.equal(await page.locator('#backstage .bs-item.active').innerText(), 'Kontoinformationen');
    assert.equal(await page.locator('#backstage .bs-back').getAttribute('data-tip'), 'Zurück');
    await page.locator('#backstage .bs-item', { hasText: 'Optionen' }).click();
    assert.equal(await page.locator('#backstage .bs-item.active').innerText(), 'Optionen');
    // Shell shortcuts stay off while the backstage is open.
    await page.keyboard.press('Control+2');
    assert.equal(await page.evaluate(async () => (await import('/js/store.js')).state.module.id), 'mail');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#backstage').count(), 0);
    await openAccounts(page);
    await page.locator('#backstage .bs-back').click();
    assert.equal(await page.locator('#backstage').count(), 0);
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'E-Mail');
    assert.deepEqual(errors, []);
  });
});

test('by keys, each page of the backstage takes the focus on its first control or heading, and Escape gives it back to File', async () => {
  await withPage({ accounts: [acc()], routes: { 'GET /api/accounts/a1/quota': () => [], 'GET /api/plugins': () => [] } }, async (page) => {
    // What has the focus: the page's first Tab stop, its heading, or else.
    const focus = () => page.evaluate(() => {
      const el = document.activeElement;
      const pg = document.querySelector('#backstage .bs-page');
      if (!pg || !pg.contains(el)) return el === document.body ? 'body' : el?.className || el?.tagName;
      if (el.tagName === 'H1') return `heading ${el.textContent}`;
      const first = Array.from(pg.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
        .find((x) => x.tabIndex >= 0 && !x.disabled && x.getClientRects().length);
      return el === first ? `first ${el.getAttribute('aria-label') || el.textContent.trim()}` : `not first: ${el.outerHTML.slice(0, 80)}`;
    });
    await page.locator('#tabbar .tab.file').focus();
    await page.keyboard.press('Enter');
    await eventually('the account page focused', async () => await focus() === 'first + Konto hinzufügen');
    for (const [section, want] of [
      ['options', 'first Design'],
      ['vacation', 'heading Automatische Antworten'],
      ['about', 'first Tastenkombinationen (F1)'],
      ['info', 'first + Konto hinzufügen'],
    ]) {
      await page.locator(`#backstage .bs-item[data-section="${section}"]`).focus();
      await page.keyboard.press('Enter');
      await eventually(`${section} focused`, async () => await focus() === want).catch(async (err) => {
        err.message += ` (focus: ${await focus()})`;
        throw err;
      });
    }
    await page.keyboard.press('Escape');
    await page.locator('#backstage').waitFor({ state: 'detached' });
    assert.equal(await focus(), 'tab file');
  });
});

test('account cards show summary, state and storage; child accounts and markup are not shown', async () => {
  const accounts = [
    acc({ id: 'j 1', type: 'jmap', name: '<img src=x onerror="window.pwned=1">', email: 'j@example.com', jmapUrl: 'https://mail.example.com/jmap', imapHost: '', smtpHost: '', webdavUrl: 'https://files.example.com/dav/', webdavUsername: 'jo' }),
    acc({ id: 'j 1~shared', type: 'jmap', name: 'Geteilt', parentId: 'j 1', shared: true }),
    acc({ id: 'x1', type: 'exchange', name: 'Firma', email: 'x@corp.example', exchangeProtocol: 'ews', needsPassword: 'rejected', connected: false, capabilities: {} }),
    acc({ id: 'd1', type: 'dav', name: 'Cloud', email: '', davUrl: 'https://cloud.example.com/dav', connected: false, error: 'connection refused', capabilities: {} }),
    acc({ id: 'i1', needsPassword: 'missing', connected: false, capabilities: {} }),
    acc({ id: 'i2', name: 'Privat', email: 'p@example.com' }),
  ];
  const routes = {
    'GET /api/accounts/j%201/quota': () => [{ type: 'count', used: 5, limit: 100 }, { type: 'octets', used: 512 * 1024 * 1024, limit: 2 * 1024 * 1024 * 1024 }],
    'GET /api/accounts/i2/quota': () => [],
  };
  await withPage({ accounts, routes }, async (page) => {
    // Both password prompts at start come one after the other; dismiss them.
    for (let i = 0; i < 2; i++) {
      await page.locator('.dialog .btn', { hasText: 'Später' }).click();
    }
    await openAccounts(page);
    await page.locator('.acc-card[data-account="j 1"] .acc-quota', { hasText: 'Speicher' }).waitFor();
    await page.locator('.acc-card[data-account="i2"] .acc-quota', { hasText: 'Kein' }).waitFor();
    const cards = await page.locator('.acc-card').evaluateAll((els) => els.map((el) => ({
      id: el.dataset.account,
      name: el.querySelector('.acc-name').textContent,
      summary: el.querySelector('.acc-summary').textContent,
      state: el.querySelector('.acc-state').textContent,
      error: el.querySelector('.acc-state').classList.contains('error-text'),
      quota: el.querySelector('.acc-quota').textContent,
      buttons: Array.from(el.querySelectorAll('.acc-buttons .btn'), (b) => b.textContent),
      icon: el.querySelector('.acc-icon .icon').dataset.icon,
      imgs: el.querySelectorAll('img').length,
    })));
    assert.deepEqual(cards, [
      { id: 'j 1', name: '<img src=x onerror="window.pwned=1">', summary: 'j@example.com · JMAP (https://mail.example.com/jmap) · WebDAV https://files.example.com/dav/ (jo)', state: 'Verbunden', error: false, quota: 'Speicher: 512 MB von 2.0 GB belegt (25 %)', buttons: ['Neu verbinden', 'Einstellungen…', 'Entfernen'], icon: 'globe', imgs: 0 },
      { id: 'x1', name: 'Firma', summary: 'x@corp.example · Microsoft 365 (EWS)', state: 'Bitte erneut mit Microsoft anmelden.', error: false, quota: '', buttons: ['Mit Microsoft anmelden…', 'Neu verbinden', 'Einstellungen…', 'Entfernen'], icon: 'mail', imgs: 0 },
      { id: 'd1', name: 'Cloud', summary: 'CalDAV/CardDAV https://cloud.example.com/dav', state: 'Fehler: connection refused', error: true, quota: '', buttons: ['Neu verbinden', 'Einstellungen…', 'Entfernen'], icon: 'calendar', imgs: 0 },
      { id: 'i1', name: 'Arbeit', summary: 'me@example.com · IMAP imap.example.com / SMTP smtp.example.com', state: 'Kein Kennwort gespeichert.', error: false, quota: '', buttons: ['Kennwort eingeben…', 'Neu verbinden', 'Einstellungen…', 'Entfernen'], icon: 'mail', imgs: 0 },
      { id: 'i2', name: 'Privat', summary: 'p@example.com · IMAP imap.example.com / SMTP smtp.example.com', state: 'Verbunden', error: false, quota: 'Kein Speicherlimit gemeldet.', buttons: ['Neu verbinden', 'Einstellungen…', 'Entfernen'], icon: 'mail', imgs: 0 },
    ]);
    assert.equal(await page.evaluate(() => !!window.pwned), false);
    await screenshot(page, 'backstage.png');
  });
});

test('an account card says which services the server refused, to the account or its shared mailboxes, and why', async () => {
  const accounts = [
    acc({ id: 'x1', type: 'exchange', name: 'Firma', email: 'x@corp.example', capabilities: { mail: true } }),
    acc({ id: 'x1~mbx1', type: 'exchange', name: 'Team', email: 'team@corp.example', parentId: 'x1', shared: true,
      capabilities: { mail: true, calendars: false, contacts: true }, unavailable: { calendars: 'graph: Access is denied. (403 ErrorAccessDenied)' } }),
    acc({ id: 'i2', name: 'Privat', email: 'p@example.com', unavailable: { calendars: 'caldav: 403 Forbidden' } }),
  ];
  const routes = { 'GET /api/accounts/x1/quota': () => [], 'GET /api/accounts/i2/quota': () => [] };
  await withPage({ accounts, routes }, async (page) => {
    await openAccounts(page);
    await page.locator('.acc-card[data-account="i2"] .acc-quota', { hasText: 'Kein' }).waitFor();
    const lines = (id) => page.locator(`.acc-card[data-account="${id}"] .acc-state`).allInnerTexts();
    assert.deepEqual(await lines('x1'), ['Verbunden', 'Team: Kalender nicht verfügbar: graph: Access is denied. (403 ErrorAccessDenied)']);
    assert.deepEqual(await lines('i2'), ['Verbunden', 'Kalender nicht verfügbar: caldav: 403 Forbidden']);
    assert.equal(await page.locator('.acc-card[data-account="x1"] .acc-refused.error-text').count(), 1);
  });
});

test('removing and reconnecting an account use its encoded id', async () => {
  const id = 'a/b?c';
  const routes = {
    'GET /api/accounts/a%2Fb%3Fc/quota': () => [],
    'POST /api/accounts/a%2Fb%3Fc/reconnect': () => ({}),
    'DELETE /api/accounts/a%2Fb%3Fc': () => ({}),
  };
  await withPage({ accounts: [acc({ id })], routes }, async (page, stub) => {
    await openAccounts(page);
    await page.locator('.acc-card .btn', { hasText: 'Neu verbinden' }).click();
    await page.locator('.toast', { hasText: 'Verbunden.' }).waitFor();
    await page.locator('.acc-card .btn.danger').click();
    assert.match(await page.locator('.dialog .dbody').innerText(), /^Konto „Arbeit“ entfernen\?/);
    stub.state.accounts = [];
    await page.locator('.dialog .btn.danger', { hasText: 'Entfernen' }).click();
    await page.locator('#backstage p.muted', { hasText: 'Noch kein Konto eingerichtet.' }).waitFor();
    assert.equal(stub.requestsTo('POST', '/api/accounts/a%2Fb%3Fc/reconnect').length, 1);
    assert.equal(stub.requestsTo('DELETE', '/api/accounts/a%2Fb%3Fc').length, 1);
  });
});

test('the account dialog shows the rows of each account type', async () => {
  await withPage({ accounts: [acc()], routes: { 'GET /api/accounts/a1/quota': () => [] } }, async (page) => {
    await openAddDialog(page);
    const visible = () => page.locator('.account-form .frow:not(.hidden) > :is(label, h3)').allInnerTexts();
    const type = page.locator('.account-form select').first();
    assert.deepEqual(await visible(), ['Kontotyp', 'E-Mail-Adresse', 'Ihr Name', 'Kontoname', 'Benutzername', 'Kennwort', 'Server (JMAP)', 'Anmeldung', 'Dateien (WebDAV)', 'Ordner', 'Sicherheit', 'Eigene CA', 'Zertifikat']);
    await type.selectOption('exchange');
    assert.deepEqual(await visible(), ['Kontotyp', 'E-Mail-Adresse', 'Ihr Name', 'Kontoname', 'Microsoft 365', 'Anmeldung', 'Protokoll', 'Mandant', 'App-Registrierung', 'Freigegebene Postfächer', 'Kalender anderer Personen']);
    await type.selectOption('dav');
    assert.deepEqual(await visible(), ['Kontotyp', 'E-Mail-Adresse (optional)', 'Ihr Name', 'Kontoname', 'Benutzername', 'Kennwort', 'Kalender und Kontakte (CalDAV/CardDAV)', 'Server', 'Dateien (WebDAV)', 'Ordner', 'Sicherheit', 'Eigene CA', 'Zertifikat']);
    await type.selectOption('imap');
    // The WebDAV sign-in rows appear once a folder is given.
    await field(page, 'Ordner').fill('https://cloud.example.com/remote.php/dav/files/me/');
    assert.deepEqual(await visible(), ['Kontotyp', 'E-Mail-Adresse', 'Ihr Name', 'Kontoname', 'Benutzername', 'Kennwort', 'Posteingangsserver (IMAP)', 'Server', 'Postausgangsserver (SMTP)', 'Server', 'Benutzername', 'Kennwort', 'Kalender und Kontakte (CalDAV/CardDAV)', 'Server', 'Dateien (WebDAV)', 'Ordner', 'Benutzername', 'Kennwort', 'Sicherheit', 'Eigene CA', 'Zertifikat']);
    await screenshot(page, 'account-dialog.png');
  });
});

test('the account dialog refuses incomplete input with a toast and stays open', async () => {
  const cases = [
    { type: 'imap', fill: { 'E-Mail-Adresse': 'kein-at' }, want: 'Bitte eine gültige E-Mail-Adresse angeben.' },
    { type: 'imap', fill: { 'E-Mail-Adresse': 'me@example.com' }, want: 'Bitte das Kennwort eingeben.' },
    { type: 'dav', fill: {}, want: 'Bitte einen CalDAV/CardDAV-Server oder einen WebDAV-Ordner angeben.' },
    { type: 'dav', fill: { Ordner: 'https://dav.example.com/files/' }, want: 'Bitte den Benutzernamen angeben.' },
    { type: 'dav', fill: { Ordner: 'https://dav.example.com/files/', 'E-Mail-Adresse (optional)': 'x@y' }, want: 'Bitte eine gültige E-Mail-Adresse angeben.' },
    { type: 'jmap', fill: { 'E-Mail-Adresse': 'me@example.com', Kennwort: 'pw', Ordner: 'https://dav.example.com/f/', 'Kennwort#2': 'webdav-pw' }, want: 'Bitte zum WebDAV-Kennwort auch den Benutzernamen angeben.' },
    { type: 'exchange', fill: { 'E-Mail-Adresse': 'me@corp.example', 'Freigegebene Postfächer': 'Team <team@corp.example>\nVertrieb <kein adresse>' }, want: 'Ungültige Adresse eines freigegebenen Postfachs: kein adresse' },
    { type: 'exchange', fill: { 'E-Mail-Adresse': 'me@corp.example', 'Kalender anderer Personen': 'chef' }, want: 'Ungültige Adresse eines freigegebenen Kalenders: chef' },
    { type: 'exchange', fill: { 'E-Mail-Adresse': 'me@corp.example', 'Freigegebene Postfächer': '"Team" <team@corp.example>' }, want: 'Bitte zuerst mit Microsoft anmelden.' },
  ];
  await withPage({ accounts: [acc()], routes: { 'GET /api/accounts/a1/quota': () => [] } }, async (page, stub) => {
    await openAddDialog(page);
    for (const c of cases) {
      await page.locator('.account-form select').first().selectOption(c.type);
      await page.evaluate(() => {
        for (const el of document.querySelectorAll('.account-form :is(input, textarea)')) {
          el.value = '';
          el.dispatchEvent(new Event('input', { bubbles: true }));
        }
      });
      for (const [label, value] of Object.entries(c.fill)) {
        const [name, nth] = label.split('#');
        await field(page, name, nth ? Number(nth) - 1 : 0).fill(value);
      }
      await page.evaluate(() => document.getElementById('toasts')?.replaceChildren());
      await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
      assert.equal(await page.locator('.toast.error').innerText(), c.want, JSON.stringify(c));
      assert.equal(await page.locator('.dialog').count(), 1);
    }
    assert.equal(stub.requestsTo('POST', '/api/accounts').length, 0);
  });
});

test('a new IMAP account is tested by the server and added', async () => {
  let attempts = 0;
  const routes = {
    'GET /api/accounts/a1/quota': () => [],
    'POST /api/accounts': () => (++attempts === 1 ? { status: 502, body: { error: 'connection test failed: imap: login failed' } } : {}),
  };
  await withPage({ accounts: [acc()], routes }, async (page, stub) => {
    await openAddDialog(page);
    await page.locator('.account-form select').first().selectOption('imap');
    await field(page, 'Kontoname').fill('  Neu  ');
    await field(page, 'Benutzername').fill('me');
    await field(page, 'Kennwort').fill('secret');
    await page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).first().locator('input').nth(0).fill('imap.example.org');
    await page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).first().locator('input').nth(1).fill('143');
    await page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).first().locator('select').selectOption('starttls');
    await page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).nth(1).locator('input').nth(0).fill('smtp.example.org');
    // Typing the address last: the discovery must not overwrite the server fields.
    await field(page, 'E-Mail-Adresse').fill('me@example.org');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog-status.error-text', { hasText: 'connection test failed: imap: login failed' }).waitFor();
    assert.equal(await page.locator('.dialog').count(), 1);
    stub.state.accounts = [acc(), acc({ id: 'n1', name: 'Neu' })];
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.toast', { hasText: 'Konto hinzugefügt.' }).waitFor();
    assert.equal(await page.locator('.overlay').count(), 0);
    await page.locator('.acc-card[data-account="n1"]').waitFor();
    const sent = stub.requestsTo('POST', '/api/accounts')[1].body;
    assert.deepEqual(Object.keys(sent).sort(), ['account', 'password', 'smtpPassword']);
    assert.equal(sent.password, 'secret');
    assert.equal(sent.smtpPassword, '');
    const a = sent.account;
    assert.deepEqual(
      [a.type, a.name, a.email, a.username, a.imapHost, a.imapPort, a.imapSecurity, a.smtpHost, a.smtpPort, a.smtpSecurity, a.davUrl, a.webdavUrl, a.webdavUsername],
      ['imap', 'Neu', 'me@example.org', 'me', 'imap.example.org', 143, 'starttls', 'smtp.example.org', 0, 'tls', '', '', '']);
    assert.deepEqual([a.tls, a.identities, a.sharedMailboxes, a.sharedCalendars], [{ caFile: '', pinnedSha256: '' }, [], [], []]);
  });
});

// The page knows the refusal by its code, whatever words the transport used.
test('a refused server certificate is said in plain words, in sight below the form', async () => {
  const raw = 'connection test failed: imap: connect imap.example.org:993: tls: the peer was not accepted';
  const routes = {
    'GET /api/accounts/a1/quota': () => [],
    'POST /api/accounts': () => ({ status: 502, body: { error: raw, code: 'certificate_refused' } }),
  };
  await withPage({ accounts: [acc()], routes }, async (page) => {
    await page.setViewportSize({ width: 1280, height: 600 });
    await openAddDialog(page);
    await page.locator('.account-form select').first().selectOption('imap');
    await field(page, 'Kontoname').fill('Neu');
    await field(page, 'Benutzername').fill('me');
    await field(page, 'Kennwort').fill('secret');
    const servers = page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') });
    await servers.first().locator('input').nth(0).fill('imap.example.org');
    await servers.nth(1).locator('input').nth(0).fill('smtp.example.org');
    await field(page, 'E-Mail-Adresse').fill('me@example.org');
    await page.locator('.dialog .btn.primary').click();
    const status = page.locator('.dialog-status.error-text');
    await status.filter({ hasText: 'Dem Zertifikat des Servers wird nicht vertraut' }).waitFor();
    assert.doesNotMatch(await status.innerText(), /tls:|connection test failed/);
    // The whole line lies inside the dialog's visible body.
    const [line, body] = [await status.boundingBox(), await page.locator('.dialog .dbody').boundingBox()];
    assert.ok(line.y >= body.y && line.y + line.height <= body.y + body.height + 1, JSON.stringify({ line, body }));
  });
});

test('the server settings are discovered from the address', async () => {
  const routes = {
    'GET /api/accounts/a1/quota': () => [],
    'POST /api/autodiscover': (body) => (body.email.endsWith('@jmap.example')
      ? { domain: 'jmap.example', jmapUrl: 'https://jmap.example/.well-known/jmap', davUrl: 'https://dav.jmap.example/', imapHost: 'imap.jmap.example', imapPort: 993, imapSecurity: 'tls', smtpHost: 'smtp.jmap.example', smtpPort: 465, smtpSecurity: 'tls' }
      : { domain: 'plain.example', imapHost: 'mail.plain.example', imapPort: 143, imapSecurity: 'starttls', smtpHost: 'mail.plain.example', smtpPort: 587, smtpSecurity: 'starttls' }),
  };
  await withPage({ accounts: [acc()], routes }, async (page, stub) => {
    await openAddDialog(page);
    const type = page.locator('.account-form select').first();
    await type.selectOption('imap');
    await field(page, 'E-Mail-Adresse').fill('me@plain.example');
    await field(page, 'Ihr Name').focus(); // leaving the field starts the discovery
    await page.locator('.dialog-status', { hasText: 'Kein JMAP-Server gefunden – IMAP/SMTP-Vorschläge eingetragen.' }).waitFor();
    const server = page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).first();
    assert.deepEqual([await server.locator('input').nth(0).inputValue(), await server.locator('input').nth(1).inputValue(), await server.locator('select').inputValue()],
      ['mail.plain.example', '143', 'starttls']);
    assert.equal(await type.inputValue(), 'imap');

    // A fresh dialog: a JMAP server found switches the type.
    await page.locator('.dialog .btn', { hasText: 'Abbrechen' }).click();
    await page.locator('.add-account').click();
    await page.locator('.account-form select').first().selectOption('imap');
    await field(page, 'E-Mail-Adresse').fill('me@jmap.example');
    await field(page, 'Ihr Name').focus();
    await page.locator('.dialog-status', { hasText: 'JMAP-Server gefunden: https://jmap.example/.well-known/jmap CalDAV/CardDAV gefunden: https://dav.jmap.example/' }).waitFor();
    assert.equal(await page.locator('.account-form select').first().inputValue(), 'jmap');
    assert.equal(await field(page, 'Server (JMAP)').inputValue(), 'https://jmap.example/.well-known/jmap');
    // "Suchen" without a valid address.
    await field(page, 'E-Mail-Adresse').fill('nichts');
    await page.locator('.dialog .btn', { hasText: 'Suchen' }).click();
    await page.locator('.dialog-status.error-text', { hasText: 'Bitte zuerst eine gültige E-Mail-Adresse eingeben.' }).waitFor();
    assert.deepEqual(stub.requestsTo('POST', '/api/autodiscover').map((r) => r.body), [{ email: 'me@plain.example' }, { email: 'me@jmap.example' }]);
    // Correcting the address takes the note away at once, before the field is left.
    await field(page, 'E-Mail-Adresse').pressSequentially('@jmap.example');
    assert.equal(await page.locator('.dialog-status').innerText(), '');
    assert.equal(await page.locator('.dialog-status.error-text').count(), 0);
  });
});

test('the certificate check reads implicit TLS servers and pins the fingerprint', async () => {
  const cert = { subject: 'CN=imap.example.org', issuer: 'CN=Test CA', dnsNames: ['imap.example.org', 'mail.example.org'], notBefore: '2026-01-01T00:00:00Z', notAfter: '2027-01-01T00:00:00Z', sha256: 'ab'.repeat(32) };
  await withPage({ accounts: [acc()], routes: { 'GET /api/accounts/a1/quota': () => [], 'POST /api/certificate': () => cert } }, async (page, stub) => {
    await openAddDialog(page);
    await page.locator('.account-form select').first().selectOption('imap');
    const server = page.locator('.account-form .frow:not(.hidden)', { has: page.locator('label:text-is("Server")') }).first();
    await server.locator('input').nth(0).fill('imap.example.org');
    await server.locator('select').selectOption('starttls');
    await page.locator('.dialog .btn', { hasText: 'Prüfen…' }).click();
    assert.equal(await page.locator('.toast.error').innerText(), 'Zertifikatsprüfung ist nur für implizites TLS möglich.');
    await server.locator('select').selectOption('tls');
    await page.locator('.dialog .btn', { hasText: 'Prüfen…' }).click();
    await page.locator('.dialog .dtitle', { hasText: 'Serverzertifikat' }).waitFor();
    const text = await page.locator('.dialog', { hasText: 'Serverzertifikat' }).innerText();
    assert.match(text, /Ausgestellt für\s+CN=imap\.example\.org/);
    assert.match(text, /Namen\s+imap\.example\.org, mail\.example\.org/);
    await page.locator('.dialog .btn', { hasText: 'Diesem Zertifikat vertrauen' }).click();
    assert.equal(await field(page, 'Zertifikat').inputValue(), 'ab'.repeat(32));
    // JMAP: host and port from the URL.
    await page.locator('.account-form select').first().selectOption('jmap');
    await field(page, 'Server (JMAP)').fill('jmap.example.net:8443/.well-known/jmap');
    await page.locator('.dialog .btn', { hasText: 'Prüfen…' }).click();
    await page.locator('.dialog .dtitle', { hasText: 'Serverzertifikat' }).waitFor();
    await page.locator('.dialog .btn', { hasText: 'Schließen' }).click();
    assert.deepEqual(stub.requestsTo('POST', '/api/certificate').map((r) => r.body), [{ host: 'imap.example.org', port: '993' }, { host: 'jmap.example.net', port: '8443' }]);
  });
});

test('an existing account is saved with PUT, its type locked and the password kept', async () => {
  const existing = acc({ id: 'e 1', identities: [{ id: 'i1', name: 'Me', email: 'me@example.com' }], imapPort: 993, smtpPort: 465, webdavUrl: 'https://dav.example.com/', webdavUsername: 'dav-user' });
  const routes = { 'GET /api/accounts/e%201/quota': () => [], 'PUT /api/accounts/e%201': () => ({}) };
  await withPage({ accounts: [existing], routes }, async (page, stub) => {
    await openAccounts(page);
    await page.locator('.acc-card .btn', { hasText: 'Einstellungen…' }).click();
    await page.locator('.dialog .dtitle', { hasText: 'Kontoeinstellungen' }).waitFor();
    assert.equal(await page.locator('.account-form select').first().isDisabled(), true);
    assert.equal(await field(page, 'Kennwort').getAttribute('placeholder'), 'unverändert');
    assert.equal(await field(page, 'Kennwort', 2).getAttribute('placeholder'), 'unverändert');
    await page.locator('.dialog .btn.primary', { hasText: 'Speichern' }).click();
    await page.locator('.toast', { hasText: 'Konto gespeichert.' }).waitFor();
    const sent = stub.requestsTo('PUT', '/api/accounts/e%201')[0].body;
    assert.equal(sent.password, '');
    assert.equal(sent.webdavPassword, '');
    assert.deepEqual(sent.account.identities, existing.identities);
    assert.deepEqual([sent.account.imapPort, sent.account.webdavUsername], [993, 'dav-user']);
  });
});

test('Microsoft 365: the sign-in fills the account and is dropped when the tenant changes', async () => {
  let polls = 0;
  const routes = {
    'GET /api/accounts/a1/quota': () => [],
    'POST /api/signin/microsoft': () => ({ id: 's/1', url: 'https://login.example/authorize?x=1', opened: false }),
    'GET /api/signin/microsoft/s%2F1': () => (++polls < 2 ? { done: false } : { done: true, username: 'other@corp.example', name: 'Max Muster' }),
    'POST /api/accounts': () => ({}),
  };
  await withPage({ accounts: [acc()], routes }, async (page, stub) => {
    await openAddDialog(page);
    await page.locator('.account-form select').first().selectOption('exchange');
    await page.locator('.dialog .btn', { hasText: 'Mit Microsoft anmelden…' }).click();
    assert.equal(await page.locator('.toast.error').innerText(), 'Bitte zuerst eine gültige E-Mail-Adresse eingeben.');
    await field(page, 'E-Mail-Adresse').fill('me@corp.example');
    await field(page, 'Mandant').fill('corp.example');
    await page.locator('.dialog .btn', { hasText: 'Mit Microsoft anmelden…' }).click();
    await page.locator('.ms-status.error-text', { hasText: 'Angemeldet als other@corp.example – das ist nicht die eingetragene E-Mail-Adresse.' }).waitFor();
    assert.equal(await field(page, 'Ihr Name').inputValue(), 'Max Muster');
    assert.deepEqual(stub.requestsTo('POST', '/api/signin/microsoft')[0].body, { email: 'me@corp.example', tenant: 'corp.example', clientId: '', protocol: 'graph' });
    // A changed tenant needs a new sign-in.
    await field(page, 'Mandant').fill('other.example');
    await field(page, 'App-Registrierung').focus();
    await page.locator('.ms-status', { hasText: 'Bitte erneut anmelden.' }).waitFor();
    await page.locator('.dialog .btn.primary').click();
    assert.equal(await page.locator('.toast.error').last().innerText(), 'Bitte zuerst mit Microsoft anmelden.');
    await page.locator('.dialog .btn', { hasText: 'Mit Microsoft anmelden…' }).click();
    await page.locator('.ms-status', { hasText: 'Angemeldet als' }).waitFor();
    await field(page, 'Freigegebene Postfächer').fill('"Team" <team@corp.example>\nshared@corp.example');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.toast', { hasText: 'Konto hinzugefügt.' }).waitFor();
    const sent = stub.requestsTo('POST', '/api/accounts')[0].body;
    assert.deepEqual(Object.keys(sent).sort(), ['account', 'signIn']);
    assert.equal(sent.signIn, 's/1');
    assert.deepEqual(sent.account.sharedMailboxes, [{ email: 'team@corp.example', name: 'Team' }, { email: 'shared@corp.example', name: '' }]);
    assert.deepEqual([sent.account.msTenant, sent.account.exchangeProtocol, sent.account.webdavUrl, sent.account.tls], ['other.example', 'graph', '', {}]);
  });
});

test('password prompts: one at a time, a rejected password keeps the dialog open', async () => {
  const accounts = [
    acc({ id: 'p1', name: 'Erstes', needsPassword: 'rejected', connected: false, username: 'user1' }),
    acc({ id: 'p2', name: 'Zweites', needsPassword: 'missing', connected: false }),
    acc({ id: 'p3', name: 'Kind', needsPassword: 'missing', parentId: 'p2', shared: true }),
  ];
  const routes = {
    'POST /api/accounts/p1/password': (body) => (body.password === 'right' ? {} : { status: 400, body: { error: 'authentication failed', code: 'invalid_argument' } }),
  };
  await withPage({ accounts, routes }, async (page, stub) => {
    await page.locator('.dialog .dtitle', { hasText: 'Kennwort eingeben' }).waitFor();
    assert.equal(await page.locator('.overlay').count(), 1);
    const body = await page.locator('.dialog .dbody').innerText();
    assert.match(body, /Der Server hat das Kennwort für das Konto „Erstes“ abgelehnt\./);
    assert.match(body, /Benutzername: user1/);
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog [role="alert"]', { hasText: 'Bitte geben Sie das Kennwort ein.' }).waitFor();
    await page.locator('.dialog input[type="password"]').fill('wrong');
    await page.keyboard.press('Enter');
    await page.locator('.dialog [role="alert"]', { hasText: 'Die Anmeldung ist fehlgeschlagen. Bitte prüfen Sie das Kennwort.' }).waitFor();
    assert.equal(await page.evaluate(() => { const i = document.querySelector('.dialog input[type="password"]'); return [i.selectionStart, i.selectionEnd]; }).then((r) => r.join()), '0,5');
    await page.locator('.dialog input[type="password"]').fill('right');
    await page.keyboard.press('Enter');
    await page.locator('.toast', { hasText: 'Konto „Erstes“ ist verbunden.' }).waitFor();
    // Then the second account; the child account is never asked.
    await page.locator('.dialog .dbody', { hasText: 'Für das Konto „Zweites“ ist auf diesem Computer kein Kennwort gespeichert.' }).waitFor();
    await page.locator('.dialog .btn', { hasText: 'Später' }).click();
    assert.equal(await page.locator('.overlay').count(), 0);
    // Later account changes do not ask again for dismissed accounts; a prompt
    // would be open by the time the event's listeners run.
    await page.evaluate(async () => {
      const app = await import('/js/store.js');
      window.statusSeen = false;
      app.onServerEvent((ev) => { if (ev.type === 'account.status') window.statusSeen = true; });
    });
    stub.publish({ type: 'account.status', account: 'p2' });
    await page.waitForFunction(() => window.statusSeen);
    assert.equal(await page.locator('.overlay').count(), 0);
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/p1/password').map((r) => r.body.password), ['wrong', 'right']);
  });
});

test('the Microsoft sign-in dialog reconnects an Exchange account with a new grant', async () => {
  const accounts = [acc({ id: 'x1', type: 'exchange', name: 'Firma', email: 'me@corp.example', needsPassword: 'missing', msTenant: 't', msClientId: 'c', exchangeProtocol: 'ews', connected: false })];
  const routes = {
    'POST /api/signin/microsoft': () => ({ id: 'g1', url: 'https://login.example/a', opened: true }),
    'GET /api/signin/microsoft/g1': () => ({ done: true, username: 'me@corp.example' }),
    'POST /api/accounts/x1/signin': () => ({}),
  };
  await withPage({ accounts, routes }, async (page, stub) => {
    await page.locator('.dialog .dtitle', { hasText: 'Mit Microsoft anmelden' }).waitFor();
    assert.match(await page.locator('.dialog .dbody').innerText(), /Für das Konto „Firma“ ist auf diesem Computer keine Microsoft-Anmeldung gespeichert\.\s+Konto: me@corp\.example/);
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.toast', { hasText: 'Konto „Firma“ ist verbunden.' }).waitFor();
    assert.deepEqual(stub.requestsTo('POST', '/api/signin/microsoft')[0].body, { email: 'me@corp.example', tenant: 't', clientId: 'c', protocol: 'ews' });
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/x1/signin')[0].body, { signIn: 'g1' });
  });
});

test('closing the sign-in dialog cancels the sign-in on the server at the next poll', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let polled;
  const firstPoll = new Promise((r) => { polled = r; });
  const accounts = [acc({ id: 'x1', type: 'exchange', name: 'Firma', email: 'me@corp.example', needsPassword: 'rejected', connected: false })];
  const routes = {
    'POST /api/signin/microsoft': () => ({ id: 'g2', url: 'https://login.example/a', opened: false }),
    'GET /api/signin/microsoft/g2': async () => { polled(); await held; return { done: false }; },
    'DELETE /api/signin/microsoft/g2': () => ({}),
  };
  await withPage({ accounts, routes }, async (page, stub) => {
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog .signin-url', { hasText: 'https://login.example/a' }).waitFor();
    await firstPoll;
    await page.locator('.dialog .btn', { hasText: 'Später' }).click();
    release();
    await eventually('the sign-in ended', () => stub.requestsTo('DELETE', '/api/signin/microsoft/g2').length > 0);
    assert.equal(stub.requestsTo('DELETE', '/api/signin/microsoft/g2').length, 1);
    assert.equal(stub.requestsTo('GET', '/api/signin/microsoft/g2').length, 1);
    assert.equal(stub.requestsTo('POST', '/api/accounts/x1/signin').length, 0);
  });
});

test('a DAV account can be added with a user name and no address', async () => {
  const routes = { 'GET /api/accounts/a1/quota': () => [], 'POST /api/accounts': () => ({}) };
  await withPage({ accounts: [acc()], routes }, async (page, stub) => {
    await openAddDialog(page);
    await page.locator('.account-form select').first().selectOption('dav');
    await field(page, 'Benutzername').fill('jo');
    await field(page, 'Kennwort').fill('pw');
    await field(page, 'Server').fill('https://cloud.example.com/remote.php/dav');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.toast', { hasText: 'Konto hinzugefügt.' }).waitFor();
    const sent = stub.requestsTo('POST', '/api/accounts')[0].body;
    assert.deepEqual([sent.account.type, sent.account.email, sent.account.username, sent.account.davUrl, sent.password], ['dav', '', 'jo', 'https://cloud.example.com/remote.php/dav', 'pw']);
  });
});

test('the first account, added in the dialog the page opens at start, leads on to the mail view; a further one to its card', async () => {
  const routes = {
    'GET /api/accounts/a1/quota': () => [], 'GET /api/accounts/n1/quota': () => [],
    'POST /api/accounts': (body, req, state) => { state.accounts.push(acc({ id: state.accounts.length ? 'n1' : 'a1', name: body.account.name })); return {}; },
  };
  await withPage({ accounts: [], routes }, async (page) => {
    const add = async (name) => {
      await page.locator('.account-form select').first().selectOption('dav');
      await field(page, 'Kontoname').fill(name);
      await field(page, 'Benutzername').fill('jo');
      await field(page, 'Kennwort').fill('pw');
      await field(page, 'Server').fill('https://cloud.example.com/remote.php/dav');
      await page.locator('.dialog .btn.primary').click();
      await page.locator('.toast', { hasText: 'Konto hinzugefügt.' }).last().waitFor();
    };
    await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
    await add('Erstes');
    await page.locator('#backstage').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.dialog').count(), 0);
    await page.locator('.mlist').waitFor();
    assert.ok(await page.evaluate(() => document.activeElement?.matches('.mlist')), 'the focus is not on the message list');

    await openAddDialog(page);
    await add('Zweites');
    await page.locator('.acc-card[data-account="n1"]').waitFor();
    assert.equal(await page.locator('#backstage').count(), 1);
  });
});
