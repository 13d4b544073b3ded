// The mail view against the real program, a real Dovecot (IMAP and LMTP) and
// a real SMTP submission server on loopback: new mail arriving, reading HTML
// safely, message actions, folders, search, and the timings of a
// 20,000-message folder (reported only). Writing is in mail-compose-real,
// the real GTK window in mail-window-real.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launch, nextFrames, screenshot, WAIT_MS } from './support/browser.js';
import { startCorvane } from './support/real-servers.js';
import { standInOpener } from './support/desktop-opener.js';
import { withMail, treeFolder, row, toast, messageFrame, menuItem, openInbox } from './support/mail-view.js';
import {
  deliverLmtp, mimeMessage, writeMaildirFolder, doveadm, PNG_1PX, USER, listFolder, eventually, apiCall,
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

test('messages delivered over LMTP appear in the list without a reload', async () => {
  await withMail(browser, {}, async ({ page, mail, errors }) => {
    await openInbox(page);
    await page.locator('.mempty, .mrow').first().waitFor();
    // A marker on the window shows that the page was never reloaded.
    await page.evaluate(() => { window.__noReload = true; });
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Erste Zustellung', text: 'Hallo 1' }));
    await row(page, 'Erste Zustellung').waitFor({ timeout: WAIT_MS });
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Zweite Zustellung', text: 'Hallo 2' }));
    await row(page, 'Zweite Zustellung').waitFor({ timeout: WAIT_MS });
    // Both listed once and unread, and the inbox counts them.
    const subjects = await page.locator('.mrow .msubject').allTextContents();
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
    await withMail(browser, {}, async ({ page, mail, errors }) => {
      const asked = [];
      page.on('request', (r) => { if (r.url().startsWith(remote.base)) asked.push(new URL(r.url()).pathname); });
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
      await frameEl.waitFor({ timeout: WAIT_MS });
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
      await eventually('the remote image request', () => remote.hits.includes('/remote.png'));
      await banner.waitFor({ state: 'hidden' });
      // Clicking the former script link does nothing either.
      await page.frameLocator('#content iframe[title="Nachricht"]').first().locator('#jslink').click();
      await nextFrames(page);
      assert.deepEqual(asked.filter((h) => h !== '/remote.png'), []);
      assert.deepEqual(remote.hits.filter((h) => h !== '/remote.png'), []);
      assert.equal(await page.title(), 'Corvane');

      // The attachment: listed once (the inline logo is not), saved to Downloads.
      const tile = page.locator('#content').locator('[data-tip^="bericht.txt ("]');
      await tile.waitFor();
      assert.equal(await page.locator('#content').locator('[data-tip^="logo.png"]').count(), 0);
      await tile.click();
      await menuItem(page, 'Speichern unter').click();
      const saved = toast(page, 'Gespeichert: ');
      await saved.waitFor();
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

test('links in a message open on a click only; the message frame holds no secret of the program', async () => {
  const remote = await startRemote();
  const opener = standInOpener();
  try {
    const trust = ({ app }) => apiCall(app, 'PUT', '/api/prefs', { trustedSenders: ['anna@example.net'] });
    await withMail(browser, { before: trust, env: opener.env }, async ({ app, mail, page, errors }) => {
      const asked = [];
      page.on('request', (r) => { if (r.url().startsWith(remote.base)) asked.push(new URL(r.url()).pathname); });
      // Remote content is allowed for this sender: its style sheet may load
      // an image for every link address that matches a selector.
      const html = `<html><head><style>
        a[href*="k="] { background: url(${remote.base}/leak-k.png) }
        a[href^="/api/"] { border-image: url(${remote.base}/leak-route.png) }
        </style></head><body><p id="greet">Hallo</p>
        <a id="web" href="https://www.example.org/a?b=1&amp;c=2">Web</a>
        <a id="www" href="www.example.org/b">www</a>
        <img id="pic" src="${remote.base}/pic.png"></body></html>`;
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Verweise', text: 'Hallo', html }));
      await openInbox(page);
      await row(page, 'Verweise').click();
      const frame = page.frameLocator('#content iframe[title="Nachricht"]').first();
      await frame.locator('#greet').waitFor();
      await eventually('the remote image', () => remote.hits.includes('/pic.png'));

      // Nothing the message's document holds, nor anything its style sheet
      // can match, carries the token or any other value of the run.
      const seen = await page.evaluate(() => {
        const doc = document.querySelector('#content iframe[title="Nachricht"]').contentDocument;
        const values = [doc.documentElement.outerHTML, doc.cookie, doc.URL];
        for (const el of doc.querySelectorAll('*')) for (const a of el.attributes) values.push(a.value);
        return values.join('\n');
      });
      assert.equal(seen.includes(app.token), false);
      assert.doesNotMatch(seen, /[0-9a-f]{64}/i);
      assert.equal(await frame.locator('#web').getAttribute('href'), 'https://www.example.org/a?b=1&c=2');
      assert.equal(await frame.locator('#www').getAttribute('href'), 'https://www.example.org/b');
      // Drawn with its style sheet: whatever that loads has been asked for.
      await nextFrames(page);
      assert.deepEqual(asked.filter((h) => h.startsWith('/leak')), []);
      assert.deepEqual(remote.hits.filter((h) => h.startsWith('/leak')), []);

      // Loads of the link routes, from the message's document and from the
      // page itself (both send the session cookie), open nothing, even with
      // the value a page of the old kind would have carried.
      const settled = await page.evaluate(async () => {
        const key = document.querySelector('meta[name="corvane-link-key"]')?.content || 'e'.repeat(64);
        const frameDoc = document.querySelector('#content iframe[title="Nachricht"]').contentDocument;
        const loads = [];
        for (const [where, doc] of [['frame', frameDoc], ['page', document]]) {
          for (const kind of ['img', 'link', 'iframe']) {
            for (const route of [`/api/open-link?k=${key}&u=`, '/api/open-url?url=']) {
              const el = doc.createElement(kind);
              const target = route + encodeURIComponent(`https://evil.example/${where}-${kind}`);
              loads.push(new Promise((resolve) => {
                el.addEventListener('load', () => resolve(`${where} ${kind} load`));
                el.addEventListener('error', () => resolve(`${where} ${kind} error`));
                // A frame blocked by the message's policy reports nothing
                // itself; its document reports the violation.
                doc.addEventListener('securitypolicyviolation', (e) => {
                  if (e.blockedURI.includes(encodeURIComponent(`https://evil.example/${where}-${kind}`))) resolve(`${where} ${kind} blocked`);
                });
              }));
              if (kind === 'link') { el.rel = 'stylesheet'; el.href = target; } else el.src = target;
              (kind === 'link' ? doc.head : doc.body).appendChild(el);
            }
          }
        }
        return Promise.all(loads);
      });
      assert.equal(settled.length, 12);
      assert.deepEqual(await opener.openedBefore(app), []);

      // A real click opens the link, and the frame keeps the message.
      await frame.locator('#web').click();
      await eventually('the clicked link', () => opener.opened().length === 1);
      await frame.locator('#www').click();
      await eventually('the second link', () => opener.opened().length === 2);
      assert.deepEqual(opener.opened(), ['https://www.example.org/a?b=1&c=2', 'https://www.example.org/b']);
      assert.equal(await frame.locator('#greet').isVisible(), true);
      assert.equal(await page.evaluate(() => document.querySelector('#content iframe[title="Nachricht"]').contentWindow.location.href), 'about:srcdoc');
      assert.deepEqual(errors, []);
    });
  } finally {
    opener.remove();
    await remote.close();
  }
});

test('a message whose text is over the bound opens with that text as a part that reads whole', async () => {
  await withMail(browser, {}, async ({ app, page, mail, acc, errors }) => {
    const line = 'Eine Zeile eines sehr langen Berichts.\n';
    const text = line.repeat(Math.ceil((4 * 1024 * 1024 + 1) / line.length)) + 'Ende des Berichts';
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Langer Bericht', text }));
    await openInbox(page);
    const answer = page.waitForResponse((r) => r.request().method() === 'GET'
      && /\/messages\/[^/]+$/.test(new URL(r.url()).pathname));
    await row(page, 'Langer Bericht').click();
    const body = await (await answer).text();
    // The message record carries the headers, not the text.
    assert.ok(body.length < 64 * 1024, `message record of ${body.length} bytes`);
    const msg = JSON.parse(body);
    assert.equal(msg.subject, 'Langer Bericht');
    assert.equal(msg.text || '', '');
    const part = msg.attachments.find((a) => a.type === 'text/plain');
    assert.ok(part, 'the text is listed as a part');
    await page.locator(`#content [data-tip^="${part.name} ("]`).waitFor();
    // The part route gives the whole text.
    const q = new URLSearchParams({ name: part.name, type: part.type });
    const res = await fetch(`${app.origin}/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(msg.id)}/parts/${encodeURIComponent(part.id)}?${q}`,
      { headers: { 'X-Corvane-Token': app.token } });
    assert.equal(res.status, 200);
    assert.equal(await res.text(), text);
    assert.deepEqual(errors, []);
  });
});

test('files opened with the desktop and print views go at a clean stop, and what a run left goes at the next start', async () => {
  const opener = standInOpener();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
  // The print folder goes to the program's temporary folder, as it would
  // without a runtime folder.
  const env = { ...opener.env, XDG_RUNTIME_DIR: '' };
  const printDir = path.join(dir, `corvane-print-${os.userInfo().uid}`);
  try {
    await withMail(browser, { dir, env }, async ({ app, mail, acc }) => {
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({
        subject: 'Vertraulich', text: 'Nur für Sie',
        attachments: [{ type: 'application/pdf', name: 'vertrag.pdf', base64: Buffer.from('%PDF-1.4\n').toString('base64') }],
      }));
      const msg = await eventually('the message', async () => (await listFolder(app, acc, 'inbox')).find((m) => m.subject === 'Vertraulich'));
      const base = `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(msg.id)}`;
      const full = await apiCall(app, 'GET', base);
      const part = full.attachments.find((a) => a.name === 'vertrag.pdf');
      const opened = await apiCall(app, 'POST', `${base}/parts/${encodeURIComponent(part.id)}/save`, { name: 'vertrag.pdf', type: 'application/pdf', open: true });
      const printed = await apiCall(app, 'POST', `${base}/print`, {});
      assert.match(path.relative(dir, opened.path), /^corvane-open-[^/]+\/vertrag\.pdf$/);
      assert.equal(path.dirname(printed.path), printDir);
      await eventually('both handed to the opener', () => opener.opened().length === 2);
      assert.deepEqual(opener.opened().sort(), [opened.path, printed.path].sort());
      assert.equal(fs.existsSync(opened.path) && fs.existsSync(printed.path), true);
      await app.stop();
      assert.equal(fs.existsSync(path.dirname(opened.path)), false);
      assert.equal(fs.existsSync(printed.path), false);
    });
    // What a run that was killed left behind goes when the program starts.
    fs.mkdirSync(path.join(dir, 'corvane-open-k1LL3d'));
    fs.writeFileSync(path.join(dir, 'corvane-open-k1LL3d', 'brief.pdf'), '%PDF-1.4\n');
    fs.writeFileSync(path.join(printDir, 'nachricht-0123456789.html'), '<h1>Vertraulich</h1>');
    const again = await startCorvane({ dir, env });
    try {
      assert.equal(fs.existsSync(path.join(dir, 'corvane-open-k1LL3d')), false);
      assert.equal(fs.existsSync(path.join(printDir, 'nachricht-0123456789.html')), false);
    } finally { await again.stop(); }
  } finally {
    opener.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('flag, move to a folder and delete to the trash reach the server', async () => {
  await withMail(browser, {
    before: ({ mail }) => { doveadm(mail, 'mailbox', 'create', '-u', USER, '-s', 'Projekte'); },
  }, async ({ app, page, mail, acc, errors }) => {
    for (const subject of ['Zum Kennzeichnen', 'Zum Verschieben', 'Zum Löschen']) {
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject, text: subject }));
    }
    await openInbox(page);
    await row(page, 'Zum Löschen').waitFor({ timeout: WAIT_MS });

    // Flag through the row's flag button.
    const flagRow = row(page, 'Zum Kennzeichnen');
    await flagRow.hover();
    await flagRow.locator('[data-tip="Kennzeichnung setzen"]').click();
    await flagRow.locator('[data-tip="Kennzeichnung löschen"]').waitFor();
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
    const confirm = page.locator('.dialog', { hasText: '1 Element endgültig löschen?' });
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
  await withMail(browser, {}, async ({ page, mail, errors }) => {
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
  await withMail(browser, {
    before: ({ mail }) => { writeMaildirFolder(mail, 'Rundbriefe', 700, { unreadEvery: 1 }); },
  }, async ({ page, mail, errors }) => {
    const unseen = () => Number(/unseen=(\d+)/.exec(doveadm(mail, 'mailbox', 'status', '-u', USER, 'unseen', 'Rundbriefe'))[1]);
    assert.equal(unseen(), 700);
    await treeFolder(page, 'Rundbriefe').waitFor({ timeout: WAIT_MS });
    await page.locator('#navtree', { hasText: /Rundbriefe\s*700/ }).waitFor();
    await treeFolder(page, 'Rundbriefe').click({ button: 'right' });
    await menuItem(page, 'Alle als gelesen markieren').click();
    await eventually('500 marked read on the server', () => unseen() === 200);
    await page.locator('#navtree', { hasText: /Rundbriefe\s*200/ }).waitFor();
    assert.deepEqual(errors, []);
  });
});

test('a subfolder stays in the tree when its parent is renamed', async () => {
  await withMail(browser, {}, async ({ page, mail }) => {
    await openInbox(page);
    await newFolderFromMenu(page, page.locator('#navtree').getByText('Test', { exact: true }), 'Projekte');
    await newFolderFromMenu(page, treeFolder(page, 'Projekte'), 'Nord');
    await renameFolderFromMenu(page, 'Projekte', 'Projekte alt');
    await eventually('the renamed folders on the server', () => serverFolders(mail).includes('Projekte alt/Nord'));
    await treeFolder(page, 'Nord').waitFor();
  });
});

test('searching the current folder lists only the matching messages', async () => {
  await withMail(browser, {}, async ({ page, mail, errors }) => {
    const subjects = ['Rechnung Januar', 'Einladung zum Sommerfest', 'Rechnung Februar', 'Protokoll der Sitzung'];
    for (const subject of subjects) await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject, text: `Text zu ${subject}` }));
    await openInbox(page);
    await row(page, 'Protokoll der Sitzung').waitFor({ timeout: WAIT_MS });
    const search = page.getByPlaceholder('Aktuelles Postfach durchsuchen');
    await search.fill('Rechnung');
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 2);
    assert.deepEqual((await page.locator('.mrow .msubject').allTextContents()).sort(), ['Rechnung Februar', 'Rechnung Januar']);
    await search.fill('Gibtesnicht');
    await page.getByText('Keine Treffer.', { exact: true }).waitFor();
    await search.press('Escape');
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 4);
    assert.deepEqual(errors, []);
  });
});


test('performance with a folder of 20,000 messages (reported, not asserted)', async (t) => {
  const COUNT = Number(process.env.CORVANE_BIG_FOLDER || 20000);
  await withMail(browser, {
    before: ({ mail }) => {
      const started = Date.now();
      writeMaildirFolder(mail, 'Archiv2019', COUNT);
      t.diagnostic(`fixture: ${COUNT} messages written and indexed in ${Date.now() - started} ms`);
    },
  }, async ({ page, errors }) => {
    const folder = treeFolder(page, 'Archiv2019');
    await folder.waitFor({ timeout: WAIT_MS });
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
      // Frames are timed until the next page of rows is drawn.
      const gap = await page.locator('.mlist').evaluate(async (el, n) => {
        let worst = 0;
        let last = performance.now();
        await new Promise((done) => {
          const tick = () => {
            const now = performance.now();
            worst = Math.max(worst, now - last);
            last = now;
            if (el.querySelectorAll('.mrow').length > n) done();
            else requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
          el.scrollTop = el.scrollHeight;
        });
        return worst;
      }, before);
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
