// The mail view against the real program, a real Dovecot (IMAP and LMTP) and
// a real SMTP submission server on loopback: new mail arriving, reading HTML
// safely, message actions, search, writing, replying, drafts and the outbox;
// the timings of a 20,000-message folder (reported only); and a key pressed
// inside a message frame of the real GTK window under a virtual display.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launch, screenshot, ARTIFACTS, failWithPageState } from './support/browser.js';
import { startCorvane, startDovecot } from './support/real-servers.js';
import { startWindow, windowMissing } from './support/real-window.js';
import {
  startSmtpd, deliverLmtp, addImapAccount, apiCall, mimeMessage, writeMaildirFolder, doveadm, headerValue, mimeParts,
  PNG_1PX, USER, ADDRESS, folderId, listFolder, eventually,
} from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A web server that stands for the outside world: every request is recorded,
// so a test can tell whether a remote image loaded or a script phoned home.
async function startRemote() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*' });
    res.end(Buffer.from(PNG_1PX, 'base64'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    hits,
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// Runs fn with a fresh program, Dovecot, SMTP server and the IMAP account
// "Test"; the page shows the mail view. Everything is stopped afterwards.
async function withMail({ before: prepare, clock = false } = {}, fn) {
  const cleanups = [];
  try {
    const mail = startDovecot();
    cleanups.push(() => mail.stop());
    const smtpd = await startSmtpd();
    cleanups.push(() => smtpd.stop());
    const app = await startCorvane();
    cleanups.push(() => app.stop());
    if (prepare) await prepare({ mail, smtpd, app });
    const status = await addImapAccount(app, mail, smtpd);
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE', acceptDownloads: true });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    if (clock) await page.clock.install();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');
    const acc = status.id;
    try {
      await fn({ app, mail, smtpd, page, context, errors, acc });
    } catch (err) {
      await failWithPageState(page, 'mail-real', errors, err);
    }
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
}

// ---- what the servers hold -------------------------------------------------

const header = headerValue;

// ---- page helpers ----------------------------------------------------------

const treeFolder = (page, name) => page.locator('#navtree').getByText(name, { exact: true }).first();
const row = (page, subject) => page.locator('.mrow', { hasText: subject });
const ribbonButton = (page, label) => page.locator('#ribbon .rbtn', { hasText: label }).first();
const toast = (page, text) => page.locator('.toast', { hasText: text }).first();
const messageFrame = (page) => page.locator('#content iframe[title="Nachricht"]').first();
const readerButton = (page, label) => page.locator('#content').getByRole('button', { name: label, exact: true }).first();
const composeWindow = (page) => page.locator('#cwins > *').last();
const menuItem = (page, label) => page.locator('.menu .mi', { hasText: label }).first();

async function openInbox(page) {
  await treeFolder(page, 'Posteingang').waitFor({ timeout: 30000 });
  await treeFolder(page, 'Posteingang').click();
}

// Fills a compose form: recipients (committed with Enter), subject, text.
async function fillCompose(form, { to = [], subject, text }) {
  for (const addr of to) {
    const input = form.locator('.rcpt-field input').first();
    await input.fill(addr);
    await input.press('Enter');
  }
  if (subject !== undefined) await form.getByLabel('Betreff').fill(subject);
  if (text !== undefined) {
    const editor = form.locator('[contenteditable="true"]').first();
    await editor.click();
    await editor.pressSequentially(text);
  }
}

// ---- tests -----------------------------------------------------------------

test('messages delivered over LMTP appear in the list without a reload', async () => {
  await withMail({}, async ({ page, mail, errors }) => {
    await openInbox(page);
    await page.locator('.mempty, .mrow').first().waitFor();
    // A marker on the window shows that the page was never reloaded.
    await page.evaluate(() => { window.__noReload = true; });
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Erste Zustellung', text: 'Hallo 1' }));
    await row(page, 'Erste Zustellung').waitFor({ timeout: 60000 });
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Zweite Zustellung', text: 'Hallo 2' }));
    await row(page, 'Zweite Zustellung').waitFor({ timeout: 60000 });
    // Both listed once and unread, and the inbox counts them.
    const subjects = await page.locator('.mrow .msubject').allInnerTexts();
    assert.deepEqual(subjects.sort(), ['Erste Zustellung', 'Zweite Zustellung']);
    assert.equal(await page.locator('.mrow.unread').count(), 2);
    await page.locator('#navtree', { hasText: /Posteingang\s*2/ }).waitFor();
    assert.equal(await page.evaluate(() => window.__noReload), true);
    await screenshot(page, 'mail-real-delivered.png');
    assert.deepEqual(errors, []);
  });
});

test('an HTML message: inline image shown, remote images blocked until allowed, no script runs, attachment saved', async () => {
  const remote = await startRemote();
  try {
    await withMail({}, async ({ page, mail, errors }) => {
      const html = `<html><head><title>Mail</title>
        <script>top.document.title = 'pwned'; fetch('${remote.base}/script-ran');</script></head>
        <body><p id="greet">Guten Tag, hier ist der <b>Bericht</b>.</p>
        <img id="logo" src="cid:logo@example.net" alt="Logo">
        <img id="tracker" src="${remote.base}/remote.png" alt="Pixel">
        <img id="broken" src="nothing.png" onerror="new Image().src='${remote.base}/onerror-ran'">
        <a id="jslink" href="javascript:fetch('${remote.base}/link-ran')">Klick</a>
        </body></html>`;
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({
        subject: 'Quartalsbericht',
        text: 'Guten Tag, hier ist der Bericht.',
        html,
        related: [{ type: 'image/png', name: 'logo.png', cid: 'logo@example.net', base64: PNG_1PX }],
        attachments: [{ type: 'text/plain', name: 'bericht.txt', base64: Buffer.from('Umsatz: 42\n').toString('base64') }],
      }));
      await openInbox(page);
      await row(page, 'Quartalsbericht').click();
      const frameEl = messageFrame(page);
      await frameEl.waitFor({ timeout: 30000 });
      const frame = page.frameLocator('#content iframe[title="Nachricht"]').first();
      await frame.locator('#greet').waitFor();
      assert.match(await frame.locator('#greet').innerText(), /Guten Tag, hier ist der Bericht\./);

      // The frame may run nothing, and the remote image waits for consent.
      assert.equal(await frameEl.getAttribute('sandbox'), 'allow-same-origin');
      const banner = page.getByText('Um Ihre Privatsphäre zu schützen, wurden externe Bilder blockiert.');
      await banner.waitFor();
      // The inline image comes through the program's part route and loads.
      await page.waitForFunction(() => {
        const f = document.querySelector('#content iframe[title="Nachricht"]');
        const img = f && f.contentDocument && f.contentDocument.getElementById('logo');
        return img && img.complete && img.naturalWidth === 1;
      });
      const logoSrc = await frame.locator('#logo').getAttribute('src');
      assert.match(logoSrc, /^(http:\/\/127\.0\.0\.1:\d+)?\/api\/accounts\/[^/]+\/messages\/[^/]+\/parts\//);
      assert.equal(await frame.locator('#tracker').getAttribute('src'), null);
      assert.equal(await frame.locator('#tracker').getAttribute('data-blocked-src'), `${remote.base}/remote.png`);
      assert.equal(await frame.locator('#jslink').getAttribute('href'), null);
      assert.equal(await frame.locator('#broken').getAttribute('onerror'), null);
      assert.equal(await frame.locator('script').count(), 0);

      // Allowed, the remote image loads; scripts still never run.
      await page.getByText('Externe Bilder laden', { exact: true }).click();
      await page.frameLocator('#content iframe[title="Nachricht"]').first().locator('#tracker[src]').waitFor();
      await eventually('the remote image request', () => remote.hits.includes('/remote.png'), 15000);
      await banner.waitFor({ state: 'hidden' });
      // Clicking the former script link does nothing either.
      await page.frameLocator('#content iframe[title="Nachricht"]').first().locator('#jslink').click();
      await page.waitForTimeout(500);
      assert.deepEqual(remote.hits.filter((h) => h !== '/remote.png'), []);
      assert.equal(await page.title(), 'Corvane');

      // The attachment: listed once (the inline logo is not), saved to Downloads.
      const tile = page.locator('#content').getByTitle(/^bericht\.txt \(/);
      await tile.waitFor();
      assert.equal(await page.locator('#content').getByTitle(/^logo\.png/).count(), 0);
      await tile.click();
      await menuItem(page, 'Speichern unter').click();
      const saved = toast(page, 'Gespeichert: ');
      await saved.waitFor({ timeout: 15000 });
      const savedPath = (await saved.innerText()).replace(/^Gespeichert: /, '').trim();
      assert.match(savedPath, /bericht.*\.txt$/);
      assert.equal(fs.readFileSync(savedPath, 'utf8'), 'Umsatz: 42\n');
      // The part route that the page uses for previews serves the same bytes.
      const url = await page.evaluate(async () => {
        const f = document.querySelector('#content iframe[title="Nachricht"]');
        return f.contentDocument.getElementById('logo').getAttribute('src');
      });
      const logo = await page.evaluate(async (u) => (await fetch(u)).status, url);
      assert.equal(logo, 200);
      await screenshot(page, 'mail-real-html.png');
      assert.deepEqual(errors, []);
    });
  } finally { await remote.close(); }
});

test('flag, move to a folder and delete to the trash reach the server', async () => {
  await withMail({
    before: ({ mail }) => { doveadm(mail, 'mailbox', 'create', '-u', USER, '-s', 'Projekte'); },
  }, async ({ app, page, mail, acc, errors }) => {
    for (const subject of ['Zum Kennzeichnen', 'Zum Verschieben', 'Zum Löschen']) {
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject, text: subject }));
    }
    await openInbox(page);
    await row(page, 'Zum Löschen').waitFor({ timeout: 30000 });

    // Flag through the row's flag button.
    const flagRow = row(page, 'Zum Kennzeichnen');
    await flagRow.hover();
    await flagRow.getByTitle('Kennzeichnung setzen').click();
    await flagRow.getByTitle('Kennzeichnung löschen').waitFor();
    await eventually('the flag on the server', async () => (await listFolder(app, acc, 'inbox'))
      .some((m) => m.subject === 'Zum Kennzeichnen' && m.flags.flagged));

    // Move through the context menu into "Projekte".
    await row(page, 'Zum Verschieben').click({ button: 'right' });
    await menuItem(page, 'Verschieben').click();
    await page.locator('.menu .mi', { hasText: /^\s*Projekte\s*$/ }).last().click();
    await row(page, 'Zum Verschieben').waitFor({ state: 'detached' });
    await eventually('the moved message', async () => (await listFolder(app, acc, 'Projekte'))
      .some((m) => m.subject === 'Zum Verschieben'));

    // Delete with the Delete key: into the trash.
    await row(page, 'Zum Löschen').click();
    await page.keyboard.press('Delete');
    await row(page, 'Zum Löschen').waitFor({ state: 'detached' });
    await eventually('the message in the trash', async () => (await listFolder(app, acc, 'trash'))
      .some((m) => m.subject === 'Zum Löschen'));
    const inboxSubjects = (await listFolder(app, acc, 'inbox')).map((m) => m.subject);
    assert.deepEqual(inboxSubjects, ['Zum Kennzeichnen']);

    // The trash shows it; deleting there asks and deletes for good.
    await treeFolder(page, 'Gelöschte Elemente').click();
    await row(page, 'Zum Löschen').click();
    await page.keyboard.press('Delete');
    const confirm = page.locator('.dialog', { hasText: '1 Element(e) endgültig löschen?' });
    await confirm.waitFor();
    await confirm.locator('.btn', { hasText: 'Löschen' }).click();
    await row(page, 'Zum Löschen').waitFor({ state: 'detached' });
    await eventually('the empty trash', async () => (await listFolder(app, acc, 'trash')).length === 0);
    assert.deepEqual(errors, []);
  });
});

// Folder names as the server lists them.
const serverFolders = (mail) => doveadm(mail, 'mailbox', 'list', '-u', USER).split('\n').map((l) => l.trim()).filter(Boolean).sort();

// Answers the page's prompt dialog.
async function answerPrompt(page, title, value) {
  const dlg = page.locator('.dialog', { hasText: title });
  await dlg.locator('input').fill(value);
  await dlg.locator('.btn', { hasText: 'OK' }).click();
  await dlg.waitFor({ state: 'detached' });
}

async function newFolderFromMenu(page, parentLine, name) {
  await parentLine.click({ button: 'right' });
  await menuItem(page, 'Neuer Ordner').click();
  await answerPrompt(page, 'Neuer Ordner', name);
  await treeFolder(page, name).waitFor();
}

async function renameFolderFromMenu(page, name, to) {
  await treeFolder(page, name).click({ button: 'right' });
  await menuItem(page, 'Ordner umbenennen').click();
  await answerPrompt(page, 'Ordner umbenennen', to);
  await treeFolder(page, to).waitFor();
}

test('folders created, renamed and deleted in the tree change the server', async () => {
  await withMail({}, async ({ page, mail, errors }) => {
    await openInbox(page);
    await newFolderFromMenu(page, page.locator('#navtree').getByText('Test', { exact: true }), 'Kunden');
    await eventually('the new folder on the server', () => serverFolders(mail).includes('Kunden'));
    await renameFolderFromMenu(page, 'Kunden', 'Kunden 2026');
    await eventually('the renamed folder on the server', () => serverFolders(mail).includes('Kunden 2026') && !serverFolders(mail).includes('Kunden'));
    assert.equal(await treeFolder(page, 'Kunden').count(), 0);

    await treeFolder(page, 'Kunden 2026').click({ button: 'right' });
    await menuItem(page, 'Ordner löschen').click();
    const confirm = page.locator('.dialog', { hasText: 'Ordner „Kunden 2026“ und alle darin enthaltenen Elemente löschen?' });
    await confirm.locator('.btn', { hasText: 'Löschen' }).click();
    await treeFolder(page, 'Kunden 2026').waitFor({ state: 'detached' });
    await eventually('the folder gone from the server', () => !serverFolders(mail).some((n) => n.startsWith('Kunden')));
    assert.deepEqual(serverFolders(mail), ['Drafts', 'INBOX', 'Sent', 'Trash']);
    assert.deepEqual(errors, []);
  });
});

test('mark all as read marks at most 500 messages of a folder on the server', async () => {
  await withMail({
    before: ({ mail }) => { writeMaildirFolder(mail, 'Rundbriefe', 700, { unreadEvery: 1 }); },
  }, async ({ page, mail, errors }) => {
    const unseen = () => Number(/unseen=(\d+)/.exec(doveadm(mail, 'mailbox', 'status', '-u', USER, 'unseen', 'Rundbriefe'))[1]);
    assert.equal(unseen(), 700);
    await treeFolder(page, 'Rundbriefe').waitFor({ timeout: 30000 });
    await page.locator('#navtree', { hasText: /Rundbriefe\s*700/ }).waitFor();
    await treeFolder(page, 'Rundbriefe').click({ button: 'right' });
    await menuItem(page, 'Alle als gelesen markieren').click();
    await eventually('500 marked read on the server', () => unseen() === 200);
    await page.locator('#navtree', { hasText: /Rundbriefe\s*200/ }).waitFor();
    assert.deepEqual(errors, []);
  });
});

test('a subfolder stays in the tree when its parent is renamed', async () => {
  await withMail({}, async ({ page, mail }) => {
    await openInbox(page);
    await newFolderFromMenu(page, page.locator('#navtree').getByText('Test', { exact: true }), 'Projekte');
    await newFolderFromMenu(page, treeFolder(page, 'Projekte'), 'Nord');
    await renameFolderFromMenu(page, 'Projekte', 'Projekte alt');
    await eventually('the renamed folders on the server', () => serverFolders(mail).includes('Projekte alt/Nord'));
    await treeFolder(page, 'Nord').waitFor({ timeout: 10000 });
  });
});

test('searching the current folder lists only the matching messages', async () => {
  await withMail({}, async ({ page, mail, errors }) => {
    const subjects = ['Rechnung Januar', 'Einladung zum Sommerfest', 'Rechnung Februar', 'Protokoll der Sitzung'];
    for (const subject of subjects) await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject, text: `Text zu ${subject}` }));
    await openInbox(page);
    await row(page, 'Protokoll der Sitzung').waitFor({ timeout: 30000 });
    const search = page.getByPlaceholder('Aktuelles Postfach durchsuchen');
    await search.fill('Rechnung');
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 2);
    assert.deepEqual((await page.locator('.mrow .msubject').allInnerTexts()).sort(), ['Rechnung Februar', 'Rechnung Januar']);
    await search.fill('Gibtesnicht');
    await page.getByText('Keine Treffer.', { exact: true }).waitFor();
    await search.press('Escape');
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 4);
    assert.deepEqual(errors, []);
  });
});

test('a new message with an attachment is sent over SMTP and kept in Sent', async () => {
  await withMail({}, async ({ app, page, smtpd, acc, errors }) => {
    await openInbox(page);
    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    await form.locator('.rcpt-field input').first().waitFor();
    await fillCompose(form, { to: ['bob@example.com'], subject: 'Angebot mit Anlage', text: 'Hallo Bob, das Angebot liegt bei.' });
    const chooser = page.waitForEvent('filechooser');
    await form.getByText('Datei anfügen', { exact: true }).click();
    await (await chooser).setFiles({ name: 'angebot.csv', mimeType: 'text/csv', buffer: Buffer.from('Artikel;Preis\nStift;2\n') });
    await form.getByText('angebot.csv').waitFor();
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: 30000 });

    const [sent] = await eventually('the message at the SMTP server', () => smtpd.messages().length && smtpd.messages());
    assert.deepEqual(sent.meta.rcpt_tos, ['bob@example.com']);
    assert.equal(sent.meta.mail_from, ADDRESS);
    assert.equal(header(sent.raw, 'Subject'), 'Angebot mit Anlage');
    const parts = mimeParts(sent.raw);
    const file = parts.find((p) => p.filename === 'angebot.csv');
    assert.ok(file, JSON.stringify(parts.map((p) => [p.type, p.filename])));
    assert.equal(file.text, 'Artikel;Preis\nStift;2\n');
    assert.ok(parts.some((p) => p.type === 'text/html' && p.text.includes('Hallo Bob, das Angebot liegt bei.')));
    await eventually('the copy in Sent', async () => (await listFolder(app, acc, 'sent')).some((m) => m.subject === 'Angebot mit Anlage'));
    assert.equal(await page.locator('#cwins > *:visible').count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('reply and forward carry the thread headers and the attachment', async () => {
  await withMail({}, async ({ app, page, mail, smtpd, acc, errors }) => {
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({
      from: 'Clara Kunde <clara@example.net>', subject: 'Re: AW: Frage zum Plan', messageId: '<plan-1@example.net>',
      text: 'Wann ist der Termin?',
      attachments: [{ type: 'application/pdf', name: 'plan.pdf', base64: Buffer.from('%PDF-1.4 plan').toString('base64') }],
    }));
    await openInbox(page);
    await row(page, 'Frage zum Plan').click();
    await readerButton(page, 'Antworten').click();
    // The reply opens inline in the reading pane, with the cleaned subject.
    const subject = page.locator('#content').getByLabel('Betreff');
    await subject.waitFor();
    assert.equal(await subject.inputValue(), 'AW: Frage zum Plan');
    const editor = page.locator('#content [contenteditable="true"]').first();
    await editor.focus();
    await page.keyboard.type('Am Montag um zehn.');
    await page.locator('#content').getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: 30000 });
    const [reply] = await eventually('the reply', () => smtpd.messages().length === 1 && smtpd.messages());
    assert.deepEqual(reply.meta.rcpt_tos, ['clara@example.net']);
    assert.equal(header(reply.raw, 'Subject'), 'AW: Frage zum Plan');
    assert.equal(header(reply.raw, 'In-Reply-To'), '<plan-1@example.net>');
    assert.match(header(reply.raw, 'References'), /<plan-1@example\.net>/);
    // The own text above the quoted original, and no attachment taken along.
    const replyParts = mimeParts(reply.raw);
    const html = replyParts.find((p) => p.type === 'text/html').text;
    assert.ok(html.indexOf('Am Montag um zehn.') >= 0 && html.indexOf('Am Montag um zehn.') < html.indexOf('Wann ist der Termin?'));
    assert.equal(replyParts.some((p) => p.filename === 'plan.pdf'), false);
    await eventually('the answered mark', async () => (await listFolder(app, acc, 'inbox'))
      .some((m) => m.subject.includes('Frage zum Plan') && m.flags.answered));

    // Forward in a window: the attachment goes along.
    await row(page, 'Frage zum Plan').click();
    await readerButton(page, 'Weiterleiten').click();
    // Shown in the reading pane, the forward is written inline there too.
    const form = page.locator('#content');
    await page.waitForFunction(() => [...document.querySelectorAll('#content input')].some((i) => i.value === 'WG: Frage zum Plan'));
    await form.getByText('plan.pdf').first().waitFor();
    await fillCompose(form, { to: ['dora@example.com'] });
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    const [, fwd] = await eventually('the forward', () => smtpd.messages().length === 2 && smtpd.messages());
    assert.deepEqual(fwd.meta.rcpt_tos, ['dora@example.com']);
    assert.equal(header(fwd.raw, 'Subject'), 'WG: Frage zum Plan');
    const pdf = mimeParts(fwd.raw).find((p) => p.filename === 'plan.pdf');
    assert.ok(pdf);
    assert.equal(pdf.text, '%PDF-1.4 plan');
    await eventually('the forwarded mark', async () => (await listFolder(app, acc, 'inbox'))
      .some((m) => m.subject.includes('Frage zum Plan') && m.flags.forwarded));
    assert.deepEqual(errors, []);
  });
});

test('a forwarded picture that came as an attachment goes out as a part of the new message, never as a local address', async () => {
  await withMail({}, async ({ page, mail, smtpd, errors }) => {
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({
      subject: 'Diagramm anbei', html: '<html><body><p>Siehe Bild:</p><img src="cid:chart@example.net" alt="Diagramm"></body></html>',
      attachments: [{ type: 'image/png', name: 'chart.png', cid: 'chart@example.net', base64: PNG_1PX }],
    }));
    await openInbox(page);
    await row(page, 'Diagramm anbei').click();
    await readerButton(page, 'Weiterleiten').click();
    const form = page.locator('#content');
    await page.waitForFunction(() => [...document.querySelectorAll('#content input')].some((i) => i.value === 'WG: Diagramm anbei'));
    await fillCompose(form, { to: ['dora@example.com'] });
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    const [fwd] = await eventually('the forward', () => smtpd.messages().length === 1 && smtpd.messages());
    assert.ok(!/\/api\/|127\.0\.0\.1/.test(fwd.raw), 'the forward holds a local address');
    const parts = mimeParts(fwd.raw);
    const html = parts.find((p) => p.type === 'text/html').text;
    assert.match(html, /<img[^>]*src="cid:chart@example\.net"/);
    // The picture travels as a part with that Content-ID.
    const ids = [...fwd.raw.matchAll(/^Content-ID:\s*<([^>]+)>/gmi)].map((m) => m[1]);
    assert.deepEqual(ids, ['chart@example.net']);
    const png = parts.find((p) => p.filename === 'chart.png');
    assert.ok(png && png.bytes.equals(Buffer.from(PNG_1PX, 'base64')));
    assert.deepEqual(errors, []);
  });
});

test('an inline reply stays within the window', async () => {
  await withMail({}, async ({ page, mail, errors }) => {
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Kurze Frage', text: 'Passt das?' }));
    await openInbox(page);
    await row(page, 'Kurze Frage').click();
    await readerButton(page, 'Antworten').click();
    await page.locator('#content').getByLabel('Betreff').waitFor();
    // The page never grows wider than the window: the reply's toolbar
    // wraps or is cut inside the reading pane, the status bar stays whole.
    const widths = await page.evaluate(() => ({ page: document.body.scrollWidth, window: window.innerWidth }));
    assert.ok(widths.page <= widths.window, `page ${widths.page} px wide in a ${widths.window} px window`);
    const status = await page.locator('#statusbar .sitem', { hasText: 'Verbunden' }).boundingBox();
    assert.ok(status && status.x + status.width <= widths.window);
    assert.deepEqual(errors, []);
  });
});

test('a draft is autosaved after a minute, saved with Mod+S, opened again and sent without leftovers', async () => {
  await withMail({ clock: true }, async ({ app, page, smtpd, acc, errors }) => {
    await openInbox(page);
    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    await form.locator('.rcpt-field input').first().waitFor();
    await fillCompose(form, { to: ['erik@example.com'], subject: 'Entwurf zum Wiederöffnen', text: 'Erste Zeile des Entwurfs.' });
    // The autosave minute passes on the page's clock.
    await page.clock.fastForward('01:05');
    const autosaved = await eventually('the autosaved draft', async () => {
      const d = (await listFolder(app, acc, 'drafts')).filter((m) => m.subject === 'Entwurf zum Wiederöffnen');
      return d.length && d;
    });
    assert.equal(autosaved.length, 1);
    // The explicit save replaces the autosave copy: still one draft.
    await form.locator('[contenteditable="true"]').first().press('Control+s');
    await toast(page, 'Entwurf gespeichert.').waitFor({ timeout: 15000 });
    const drafts = await eventually('one saved draft', async () => {
      const d = (await listFolder(app, acc, 'drafts')).filter((m) => m.subject === 'Entwurf zum Wiederöffnen');
      return d.length === 1 && d[0].id !== autosaved[0].id && d;
    });
    assert.equal(drafts.length, 1);
    // Nothing changed since: closing does not ask.
    await form.getByTitle('Schließen').first().click();
    await form.waitFor({ state: 'detached' });

    await treeFolder(page, 'Entwürfe').click();
    const draftRow = row(page, 'Entwurf zum Wiederöffnen');
    await draftRow.waitFor();
    await eventually('the draft row drawn', async () => (await draftRow.innerText()) !== '');
    assert.match(await draftRow.innerText(), /\[Entwurf\]/);
    await draftRow.dblclick();
    const again = composeWindow(page);
    await again.getByLabel('Betreff').waitFor();
    assert.equal(await again.getByLabel('Betreff').inputValue(), 'Entwurf zum Wiederöffnen');
    await again.getByText('Erste Zeile des Entwurfs.').waitFor();
    await again.getByText('erik@example.com').first().waitFor();
    // Sent from the draft, the message leaves no draft behind.
    await again.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: 30000 });
    const [sent] = await eventually('the sent draft', () => smtpd.messages().length && smtpd.messages());
    assert.equal(header(sent.raw, 'Subject'), 'Entwurf zum Wiederöffnen');
    assert.ok(mimeParts(sent.raw).some((p) => p.text.includes('Erste Zeile des Entwurfs.')));
    await eventually('no draft left', async () => (await listFolder(app, acc, 'drafts')).length === 0);
    assert.deepEqual(errors, []);
  });
});

test('while Dovecot is down a message waits in the outbox and is sent once it is back', async () => {
  await withMail({}, async ({ app, page, mail, smtpd, acc, errors }) => {
    await openInbox(page);
    mail.pause();
    // The program notices on its next server contact.
    await apiCall(app, 'POST', `/api/accounts/${encodeURIComponent(acc)}/reconnect`).catch(() => {});
    await page.locator('#statusbar .sitem', { hasText: 'Offline' }).waitFor({ timeout: 60000 });

    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    await form.locator('.rcpt-field input').first().waitFor();
    await fillCompose(form, { to: ['frida@example.com'], subject: 'Aus dem Postausgang', text: 'Geschrieben ohne Verbindung.' });
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Keine Verbindung – die Nachricht liegt im Postausgang').waitFor({ timeout: 30000 });
    assert.equal(smtpd.messages().length, 0);

    await treeFolder(page, 'Postausgang').click();
    const entry = page.locator('#content', { hasText: 'Aus dem Postausgang' });
    await entry.waitFor();
    await page.getByText(/^(Wartet auf Verbindung|Wartet – \d+ Versuch\(e\))$/).first().waitFor();
    await page.getByText('Keine Verbindung. Die Nachrichten werden automatisch gesendet, sobald der Server erreichbar ist.').waitFor();
    await screenshot(page, 'mail-real-outbox.png');

    await mail.resume();
    const [sent] = await eventually('the queued message at the SMTP server', () => smtpd.messages().length && smtpd.messages(), 90000);
    assert.equal(header(sent.raw, 'Subject'), 'Aus dem Postausgang');
    assert.deepEqual(sent.meta.rcpt_tos, ['frida@example.com']);
    // The outbox empties, the view goes back to the inbox, and nothing is sent twice.
    await treeFolder(page, 'Postausgang').waitFor({ state: 'detached', timeout: 60000 });
    await eventually('the copy in Sent', async () => (await listFolder(app, acc, 'sent')).some((m) => m.subject === 'Aus dem Postausgang'), 60000);
    // Another flush finds nothing left to send.
    await apiCall(app, 'POST', `/api/accounts/${encodeURIComponent(acc)}/outbox/send`, {});
    await page.waitForTimeout(3000);
    assert.equal(smtpd.messages().length, 1);
    assert.deepEqual(await apiCall(app, 'GET', `/api/accounts/${encodeURIComponent(acc)}/outbox`) ?? [], []);
    assert.deepEqual(errors, []);
  });
});

test('performance with a folder of 20,000 messages (reported, not asserted)', async (t) => {
  const COUNT = Number(process.env.CORVANE_BIG_FOLDER || 20000);
  await withMail({
    before: ({ mail }) => {
      const started = Date.now();
      writeMaildirFolder(mail, 'Archiv2019', COUNT);
      t.diagnostic(`fixture: ${COUNT} messages written and indexed in ${Date.now() - started} ms`);
    },
  }, async ({ page, errors }) => {
    const folder = treeFolder(page, 'Archiv2019');
    await folder.waitFor({ timeout: 30000 });
    const clicked = Date.now();
    await folder.click();
    await page.locator('.mrow').first().waitFor({ timeout: 120000 });
    const firstRows = Date.now() - clicked;
    const shown = await page.locator('.mrow').count();
    // Scrolling to the end of the loaded rows asks for the next page.
    const scrolled = Date.now();
    await page.locator('.mlist').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForFunction((n) => document.querySelectorAll('.mrow').length > n, shown, { timeout: 120000 });
    const nextPage = Date.now() - scrolled;
    // A few more pages in a row, as a user scrolling on would.
    const frames = [];
    const more = Date.now();
    for (let i = 0; i < 5; i += 1) {
      const before = await page.locator('.mrow').count();
      const gap = await page.locator('.mlist').evaluate(async (el) => {
        let worst = 0;
        let last = performance.now();
        let running = true;
        const tick = () => { const now = performance.now(); worst = Math.max(worst, now - last); last = now; if (running) requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
        el.scrollTop = el.scrollHeight;
        await new Promise((r) => setTimeout(r, 400));
        running = false;
        return worst;
      });
      frames.push(gap);
      await page.waitForFunction((n) => document.querySelectorAll('.mrow').length > n, before, { timeout: 120000 });
    }
    const fivePages = Date.now() - more;
    const report = `big folder (${COUNT}): first rows after ${firstRows} ms (${shown} rows), next page after ${nextPage} ms, `
      + `5 more pages in ${fivePages} ms, longest frame gap while scrolling ${Math.round(Math.max(...frames))} ms, `
      + `${await page.locator('.mrow').count()} rows in the DOM`;
    t.diagnostic(report);
    console.log(report);
    await screenshot(page, 'mail-real-big-folder.png');
    assert.deepEqual(errors, []);
  });
});


// The real GTK window: a key pressed while a message frame has the focus
// reaches the page's shortcuts (the frame runs no script of the page, so the
// shell forwards it to window.corvaneFrameKey) and acts exactly once.
test('a Delete pressed inside a message frame of the real window deletes that message once',
  { skip: windowMissing() || false }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
    let failed = true;
    try {
      const mail = startDovecot();
      cleanups.push(() => mail.stop());
      const smtpd = await startSmtpd();
      cleanups.push(() => smtpd.stop());
      // The account is stored by a headless run in the same folder first.
      const setup = await startCorvane({ dir });
      let acc;
      try { acc = (await addImapAccount(setup, mail, smtpd)).id; } finally { await setup.stop(); }
      const long = Array.from({ length: 80 }, (_, i) => `<p>Absatz ${i + 1} eines langen Textes.</p>`).join('');
      const now = Date.now();
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Bleibt im Posteingang', date: new Date(now - 3600000), html: `<html><body>${long}</body></html>` }));
      // The list sorts by arrival time (in seconds): the two must differ.
      await new Promise((r) => setTimeout(r, 1100));
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Wird im Fenster gelöscht', date: new Date(now), html: `<html><body>${long}</body></html>` }));

      const win = await startWindow(dir);
      cleanups.push(() => win.stop());
      cleanups.push(() => { if (failed) console.log(`window program log:\n${win.log().slice(-4000)}`); });
      await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      const subjects = async (role) => (await listFolder(win, acc, role)).map((m) => m.subject);

      // Where the newest message's frame lies, from the same page in Chromium
      // at the web view's size (the window has a menu bar of about 24 px).
      const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
      cleanups.push(() => context.close());
      const page = await context.newPage();
      await page.goto(win.url);
      const target = row(page, 'Wird im Fenster gelöscht');
      const rowBox = await target.boundingBox();
      await target.click();
      const box = await messageFrame(page).boundingBox();
      await context.close();
      assert.ok(box && box.width > 300 && box.height > 300, `frame box ${JSON.stringify(box)}`);
      const MENU_BAR = 24;
      const x = Math.round(box.x + box.width / 2);
      const y = Math.round(box.y + box.height / 2) + MENU_BAR;

      // In the window: open the message with a click on its row, then click
      // into its frame and press Delete there.
      win.xdotool('mousemove', String(Math.round(rowBox.x + rowBox.width / 2)), String(Math.round(rowBox.y + rowBox.height / 2) + MENU_BAR), 'click', '1');
      await new Promise((r) => setTimeout(r, 2000));
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-opened.png'));
      win.xdotool('mousemove', String(x), String(y), 'click', '1');
      await new Promise((r) => setTimeout(r, 500));
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-before-delete.png'));
      win.xdotool('key', 'Delete');
      await eventually('the message in the trash', async () => (await subjects('trash')).includes('Wird im Fenster gelöscht'));
      await new Promise((r) => setTimeout(r, 3000));
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-after-delete.png'));
      assert.deepEqual(await subjects('trash'), ['Wird im Fenster gelöscht']);
      assert.deepEqual(await subjects('inbox'), ['Bleibt im Posteingang']);
      failed = false;
    } finally {
      for (const c of cleanups.reverse()) {
        try { await c(); } catch { /* keep cleaning up */ }
      }
    }
  });

// The real GTK window: Control+Q belongs to the page (mark as read) and never
// quits; the menu's quit key saves an open, changed message as a draft
// before the program ends.
test('Control+Q in the real window marks as read; quitting keeps the open message as a draft',
  { skip: windowMissing() || false }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
    let failed = true;
    let win;
    try {
      const mail = startDovecot();
      cleanups.push(() => mail.stop());
      const smtpd = await startSmtpd();
      cleanups.push(() => smtpd.stop());
      const setup = await startCorvane({ dir });
      let acc;
      try {
        acc = (await addImapAccount(setup, mail, smtpd)).id;
        // Showing a message leaves it unread: only the key marks it.
        await apiCall(setup, 'PUT', '/api/prefs', { markReadDelay: -1 });
      } finally { await setup.stop(); }
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Noch ungelesen', text: 'Hallo' }));

      win = await startWindow(dir);
      cleanups.push(() => win.stop());
      cleanups.push(() => { if (failed) console.log(`window program log:\n${win.log().slice(-4000)}`); });
      await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      const inbox = async () => listFolder(win, acc, 'inbox');
      await eventually('the message in the inbox', async () => (await inbox()).length === 1);

      // Where the row lies, from the same page in Chromium at the web view's size.
      const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
      cleanups.push(() => context.close());
      const page = await context.newPage();
      await page.goto(win.url);
      const rowBox = await row(page, 'Noch ungelesen').boundingBox();
      await context.close();
      const MENU_BAR = 24;
      const clickRow = async () => {
        win.xdotool('mousemove', String(Math.round(rowBox.x + rowBox.width / 2)), String(Math.round(rowBox.y + rowBox.height / 2) + MENU_BAR), 'click', '1');
        await new Promise((r) => setTimeout(r, 1500));
      };
      await clickRow();
      assert.equal((await inbox())[0].flags?.seen ?? false, false);

      // On a loaded machine the window may draw the list after the click:
      // then the click and the key are given again (marking read twice is
      // the same as once).
      const seen = async () => (await inbox())[0].flags?.seen === true;
      await eventually('the message marked as read', async () => {
        win.xdotool('key', 'ctrl+q');
        try {
          return await eventually('the mark', seen, 10000);
        } catch {
          await clickRow();
          return false;
        }
      }, 120000);
      assert.equal(await win.exited(2000), false, 'Control+Q ended the program');

      // A new message with a recipient, then the quit key of the menu.
      win.xdotool('key', 'ctrl+n');
      await new Promise((r) => setTimeout(r, 1500));
      win.xdotool('type', '--delay', '30', 'zoe@example.org;');
      await new Promise((r) => setTimeout(r, 500));
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-before-quit.png'));
      win.xdotool('key', 'ctrl+shift+q');
      assert.equal(await win.exited(60000), true, 'the quit key did not end the program');

      // The draft is on the server.
      const later = await startCorvane({ dir });
      cleanups.push(() => later.stop());
      await eventually('the account connected again', async () => (await apiCall(later, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      const drafts = await eventually('the draft', async () => {
        const list = await listFolder(later, acc, 'drafts');
        return list.length ? list : null;
      });
      assert.equal(drafts.length, 1);
      const draft = await apiCall(later, 'GET', `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(drafts[0].id)}`);
      assert.deepEqual((draft.to || []).map((a) => a.email), ['zoe@example.org']);
      failed = false;
    } finally {
      for (const c of cleanups.reverse()) {
        try { await c(); } catch { /* keep cleaning up */ }
      }
    }
  });
