// Writing mail against the real program, a real Dovecot (IMAP and LMTP) and a
// real SMTP submission server on loopback: sending, replying and forwarding,
// inline replies, drafts and the outbox.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, screenshot, WAIT_MS } from './support/browser.js';
import { withMail, treeFolder, row, ribbonButton, toast, readerButton, composeWindow, openInbox, fillCompose } from './support/mail-view.js';
import {
  deliverLmtp, apiCall, mimeMessage, mimeParts, PNG_1PX, USER, ADDRESS, listFolder, eventually, headerValue,
} from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const header = headerValue;

test('a new message with an attachment is sent over SMTP and kept in Sent', async () => {
  await withMail(browser, {}, async ({ app, page, smtpd, acc, errors }) => {
    await openInbox(page);
    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    await form.locator('.rcpt-field input').first().waitFor();
    await fillCompose(form, { to: ['bob@example.com'], subject: 'Angebot mit Anlage', text: 'Hallo Bob, das Angebot liegt bei.' });
    const chooser = page.waitForEvent('filechooser');
    await form.getByText('Datei anfügen', { exact: true }).click();
    await (await chooser).setFiles({ name: 'angebot.csv', mimeType: 'text/csv', buffer: Buffer.from('Artikel;Preis\nStift;2\n') });
    // Sending while the file still uploads is refused with a hint to wait.
    await form.locator('.catt:not(.uploading)', { hasText: 'angebot.csv' }).waitFor();
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: WAIT_MS });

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
  await withMail(browser, {}, async ({ app, page, mail, smtpd, acc, errors }) => {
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
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: WAIT_MS });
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
  await withMail(browser, {}, async ({ page, mail, smtpd, errors }) => {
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
  await withMail(browser, {}, async ({ page, mail, errors }) => {
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Kurze Frage', text: 'Passt das?' }));
    await openInbox(page);
    await row(page, 'Kurze Frage').click();
    await readerButton(page, 'Antworten').click();
    await page.locator('#content').getByLabel('Betreff').waitFor();
    // The page never grows wider than the window: the reply's toolbar
    // wraps or is cut inside the reading pane, the status bar stays whole.
    const widths = await page.evaluate(() => ({ page: document.body.scrollWidth, window: window.innerWidth }));
    assert.ok(widths.page <= widths.window, `page ${widths.page} px wide in a ${widths.window} px window`);
    const connected = page.locator('#statusbar .sitem', { hasText: 'Verbunden' });
    // The status bar may be drawn anew between finding the item and measuring it.
    const status = await eventually('the status item laid out', () => connected.boundingBox());
    assert.ok(status && status.x + status.width <= widths.window);
    assert.deepEqual(errors, []);
  });
});

test('a draft is autosaved after a minute, saved with Mod+S, opened again and sent without leftovers', async () => {
  await withMail(browser, { clock: true }, async ({ app, page, smtpd, acc, errors }) => {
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
    await toast(page, 'Entwurf gespeichert.').waitFor();
    const drafts = await eventually('one saved draft', async () => {
      const d = (await listFolder(app, acc, 'drafts')).filter((m) => m.subject === 'Entwurf zum Wiederöffnen');
      return d.length === 1 && d[0].id !== autosaved[0].id && d;
    });
    assert.equal(drafts.length, 1);
    // Nothing changed since: closing does not ask.
    await form.locator('[data-tip="Schließen"]').first().click();
    await form.waitFor({ state: 'detached' });

    await treeFolder(page, 'Entwürfe').click();
    const draftRow = row(page, 'Entwurf zum Wiederöffnen');
    await draftRow.waitFor();
    // The list may draw the row again (empty until its data is in) between
    // two reads: the text checked is the one that was seen drawn.
    const drawn = await eventually('the draft row drawn', async () => (await draftRow.innerText()) || null);
    assert.match(drawn, /\[Entwurf\]/);
    await draftRow.dblclick();
    const again = composeWindow(page);
    await again.getByLabel('Betreff').waitFor();
    assert.equal(await again.getByLabel('Betreff').inputValue(), 'Entwurf zum Wiederöffnen');
    await again.getByText('Erste Zeile des Entwurfs.').waitFor();
    await again.getByText('erik@example.com').first().waitFor();
    // Sent from the draft, the message leaves no draft behind.
    await again.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: WAIT_MS });
    const [sent] = await eventually('the sent draft', () => smtpd.messages().length && smtpd.messages());
    assert.equal(header(sent.raw, 'Subject'), 'Entwurf zum Wiederöffnen');
    assert.ok(mimeParts(sent.raw).some((p) => p.text.includes('Erste Zeile des Entwurfs.')));
    await eventually('no draft left', async () => (await listFolder(app, acc, 'drafts')).length === 0);
    assert.deepEqual(errors, []);
  });
});

test('an identity without an address shows, saves and sends as the address of its account', async () => {
  await withMail(browser, {}, async ({ app, page, smtpd, acc, errors }) => {
    await apiCall(app, 'PUT', `/api/accounts/${encodeURIComponent(acc)}/identities`, [{ name: 'Test Tester', email: '' }]);
    await eventually('the account connected again', async () => (await apiCall(app, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
    await openInbox(page);
    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    await form.locator('.rcpt-field input').first().waitFor();
    assert.equal(await form.locator('.cfrom-text').innerText(), `Test Tester <${ADDRESS}>`);
    await fillCompose(form, { to: ['bob@example.com'], subject: 'Ohne Absenderadresse', text: 'Hallo Bob.' });
    await form.locator('[contenteditable="true"]').first().press('Control+s');
    await toast(page, 'Entwurf gespeichert.').waitFor();
    const [draft] = await eventually('the draft', async () => {
      const d = await listFolder(app, acc, 'drafts');
      return d.length && d;
    });
    assert.equal(draft.from[0].email, ADDRESS);
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Nachricht gesendet.').waitFor({ timeout: WAIT_MS });
    const [sent] = await eventually('the message at the SMTP server', () => smtpd.messages().length && smtpd.messages());
    assert.equal(sent.meta.mail_from, ADDRESS);
    assert.match(header(sent.raw, 'From'), new RegExp(`<${ADDRESS}>`));
    // Signatures shows the address the identity sends with.
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item[data-section="signatures"]').click();
    const email = page.locator('#backstage .identity input[aria-label="E-Mail"]').first();
    await email.waitFor();
    assert.equal(await email.inputValue(), ADDRESS);
    assert.equal(await page.locator('.toast.error').count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('a draft keeps an address still being typed, as typed', async () => {
  await withMail(browser, {}, async ({ app, page, acc, errors }) => {
    await openInbox(page);
    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    const [to, cc] = [form.locator('.rcpt-field input').nth(0), form.locator('.rcpt-field input').nth(1)];
    await to.waitFor();
    await to.pressSequentially('bob@example.com;');
    await form.getByLabel('Betreff').fill('Halb getippt');
    await cc.pressSequentially('Quit test from the window');
    await cc.press('Control+s');
    await toast(page, 'Entwurf gespeichert.').waitFor();
    const [draft] = await eventually('the draft', async () => {
      const d = await listFolder(app, acc, 'drafts');
      return d.length && d;
    });
    const full = await apiCall(app, 'GET', `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(draft.id)}`);
    // Dovecot keeps an address list: the address, and the text as a group without members.
    assert.match(full.headers.To, /^<bob@example\.com>$/);
    assert.equal(full.headers.Cc, '"Quit test from the window":;');
    assert.deepEqual(full.cc || [], []);
    assert.deepEqual(full.emptyGroups, { cc: ['Quit test from the window'] });
    // The save took the typed text into its field; closing may ask about that.
    await form.locator('[data-tip="Schließen"]').first().click();
    const ask = page.locator('.dialog', { hasText: 'Möchten Sie die Änderungen speichern?' });
    await Promise.race([form.waitFor({ state: 'detached' }), ask.waitFor().then(() => ask.getByRole('button', { name: 'Nein' }).click())]);
    await form.waitFor({ state: 'detached' });

    // Opened again, the field holds what was typed.
    await treeFolder(page, 'Entwürfe').click();
    await row(page, 'Halb getippt').dblclick();
    const again = composeWindow(page);
    await again.getByLabel('Betreff').waitFor();
    const chips = (n) => again.locator('.rcpt-field').nth(n).locator('.rcpt-chip-label').allInnerTexts();
    await eventually('the recipients back', async () => (await chips(1)).length === 1);
    assert.deepEqual(await chips(0), ['bob@example.com']);
    assert.deepEqual(await chips(1), ['Quit test from the window']);
    assert.equal(await page.locator('.toast.error').count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('while Dovecot is down a message waits in the outbox and is sent once it is back', async () => {
  await withMail(browser, {}, async ({ app, page, mail, smtpd, acc, errors }) => {
    await openInbox(page);
    mail.pause();
    // The program notices on its next server contact.
    await apiCall(app, 'POST', `/api/accounts/${encodeURIComponent(acc)}/reconnect`).catch(() => {});
    await page.locator('#statusbar .sitem', { hasText: 'Offline' }).waitFor({ timeout: WAIT_MS });

    await ribbonButton(page, 'Neue E-Mail').click();
    const form = composeWindow(page);
    await form.locator('.rcpt-field input').first().waitFor();
    await fillCompose(form, { to: ['frida@example.com'], subject: 'Aus dem Postausgang', text: 'Geschrieben ohne Verbindung.' });
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    await toast(page, 'Keine Verbindung – die Nachricht liegt im Postausgang').waitFor({ timeout: WAIT_MS });
    assert.equal(smtpd.messages().length, 0);

    await treeFolder(page, 'Postausgang').click();
    const entry = page.locator('#content', { hasText: 'Aus dem Postausgang' });
    await entry.waitFor();
    await page.getByText(/^(Wartet auf Verbindung|Wartet – \d+ Versuche?)$/).first().waitFor();
    await page.getByText('Keine Verbindung. Die Nachrichten werden automatisch gesendet, sobald der Server erreichbar ist.').waitFor();
    await screenshot(page, 'mail-real-outbox.png');

    await mail.resume();
    const [sent] = await eventually('the queued message at the SMTP server', () => smtpd.messages().length && smtpd.messages());
    assert.equal(header(sent.raw, 'Subject'), 'Aus dem Postausgang');
    assert.deepEqual(sent.meta.rcpt_tos, ['frida@example.com']);
    // The outbox empties, the view goes back to the inbox, and nothing is sent twice.
    await treeFolder(page, 'Postausgang').waitFor({ state: 'detached', timeout: WAIT_MS });
    await eventually('the copy in Sent', async () => (await listFolder(app, acc, 'sent')).some((m) => m.subject === 'Aus dem Postausgang'));
    // Another flush finds nothing left to send.
    // (A flush answers once it is done, or at once while another runs: the
    // message leaves the outbox only once it is sent.)
    await apiCall(app, 'POST', `/api/accounts/${encodeURIComponent(acc)}/outbox/send`, {});
    await eventually('the outbox empty', async () => ((await apiCall(app, 'GET', `/api/accounts/${encodeURIComponent(acc)}/outbox`)) ?? []).length === 0);
    assert.equal(smtpd.messages().length, 1);
    assert.deepEqual(errors, []);
  });
});
