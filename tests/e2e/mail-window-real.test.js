// The real GTK window of the program under a virtual display, against a real
// Dovecot and SMTP server: a key pressed inside a message frame, a click on
// a link in a message frame, the quit key keeping an open message as a
// draft, and a dialog taking the keyboard.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, ARTIFACTS, WAIT_MS } from './support/browser.js';
import { row, messageFrame } from './support/mail-view.js';
import { startCorvane } from './support/real-servers.js';
import { startWindow, windowMissing, mark, settles } from './support/real-window.js';
import { prepareMailAccount } from './support/window-account.js';
import { standInOpener } from './support/desktop-opener.js';
import {
  deliverLmtp, apiCall, mimeMessage, mimeParts, USER, listFolder, eventually, nextSecond,
} from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The real GTK window: a key pressed while a message frame has the focus
// reaches the page's shortcuts (the frame runs no script of the page, so the
// shell forwards it to window.corvaneFrameKey) and acts exactly once.
test('a Delete pressed inside a message frame of the real window deletes that message once',
  { skip: windowMissing() || false }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
    let failed = true;
    try {
      // The account is stored by a headless run in the same folder first.
      const { mail, acc } = await prepareMailAccount(dir, cleanups);
      const long = Array.from({ length: 80 }, (_, i) => `<p>Absatz ${i + 1} eines langen Textes.</p>`).join('');
      const now = Date.now();
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Bleibt im Posteingang', date: new Date(now - 3600000), html: `<html><body>${long}</body></html>` }));
      // The list sorts by arrival time (in seconds): the two must differ.
      await nextSecond();
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Wird im Fenster gelöscht', date: new Date(now), html: `<html><body>${long}</body></html>` }));

      const win = await startWindow(dir);
      cleanups.push(() => win.stop());
      cleanups.push(() => {
        if (!failed) return;
        console.log(`window program log:\n${win.log().slice(-4000)}`);
        win.screenshot(path.join(ARTIFACTS, `mail-real-window-failed-${process.pid}.png`));
      });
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
      const selected = await mark(page.locator('.mrow.selected', { hasText: 'Wird im Fenster gelöscht' }));
      const box = await messageFrame(page).boundingBox();
      await context.close();
      assert.ok(box && box.width > 300 && box.height > 300, `frame box ${JSON.stringify(box)}`);
      const MENU_BAR = 24;
      const x = Math.round(box.x + box.width / 2);
      const y = Math.round(box.y + box.height / 2) + MENU_BAR;

      // In the window, once it has drawn the page: open the message with a
      // click on its row, then click into its frame and press Delete there.
      await eventually('the window to draw the page', async () => win.drawn(), 240000);
      await win.until('the message shown by a click on its row', () => {
        win.xdotool('mousemove', String(Math.round(rowBox.x + rowBox.width / 2)), String(Math.round(rowBox.y + rowBox.height / 2) + MENU_BAR), 'click', '1');
      }, () => win.shows(selected), { every: 30000 });
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-opened.png'));
      // A window still busy may drop the click or the key: both are given
      // again once the effect is overdue, and only while the message is still
      // in the inbox, so that a second Delete never meets a first that acted
      // (a loaded machine may take long to move it).
      await win.until('the message in the trash', async () => {
        if (!(await subjects('inbox')).includes('Wird im Fenster gelöscht')) return;
        win.xdotool('mousemove', String(x), String(y), 'click', '1');
        win.xdotool('key', 'Delete');
      }, async () => (await subjects('trash')).includes('Wird im Fenster gelöscht'), { every: 60000 });
      // A new message saved as a draft: the page has handled every key given
      // before it, so a second delete would have been asked for by now.
      win.xdotool('key', 'ctrl+n');
      await win.until('a draft saved after the delete', () => win.xdotool('key', 'ctrl+s'),
        async () => (await listFolder(win, acc, 'drafts')).length > 0);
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
      // Showing a message leaves it unread: only the key marks it.
      const { mail, acc } = await prepareMailAccount(dir, cleanups, { markReadDelay: -1 });
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Noch ungelesen', text: 'Hallo' }));

      win = await startWindow(dir);
      cleanups.push(() => win.stop());
      cleanups.push(() => {
        if (!failed) return;
        console.log(`window program log:\n${win.log().slice(-4000)}`);
        win.screenshot(path.join(ARTIFACTS, `mail-real-window-failed-${process.pid}.png`));
      });
      await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      const inbox = async () => listFolder(win, acc, 'inbox');
      await eventually('the message in the inbox', async () => (await inbox()).length === 1);

      // Where the row lies, from the same page in Chromium at the web view's
      // size.
      const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
      cleanups.push(() => context.close());
      const page = await context.newPage();
      await page.goto(win.url);
      const box = await row(page, 'Noch ungelesen').boundingBox();
      await row(page, 'Noch ungelesen').click();
      const selected = await mark(page.locator('.mrow.selected', { hasText: 'Noch ungelesen' }));
      await context.close();
      const MENU_BAR = 24;
      const rowOnScreen = { ...box, y: box.y + MENU_BAR };

      // A busy web view takes clicks and keys in two queues: a key given
      // after a click can reach the page before the click's release (which
      // then puts the caret back where the press put it), and a click given
      // before a key can come after it. So the row gets one click, once the
      // window shows it, and everything after that is keys, which keep
      // their order: the new message's To field has the focus when it opens.
      await eventually('the window to draw the row', async () => win.drawn(rowOnScreen), 240000);
      const clickRow = () => win.xdotool('mousemove', String(Math.round(box.x + box.width / 2)),
        String(Math.round(rowOnScreen.y + box.height / 2)), 'click', '1');
      clickRow();
      await settles(() => win.shows(selected));
      assert.equal((await inbox())[0].flags?.seen ?? false, false);
      // Marking read twice is the same as once. Only a list still loading
      // could have taken the click: the row gets another one after two
      // minutes without effect.
      let tries = 0;
      await win.until('the message marked as read', () => {
        tries += 1;
        if (tries % 12 === 0) clickRow();
        win.xdotool('key', 'ctrl+q');
      }, async () => (await inbox())[0].flags?.seen === true, { timeout: 5 * WAIT_MS });
      assert.equal(await win.exited(2000), false, 'Control+Q ended the program');

      // A new message with a recipient. Saving is harmless twice, so only
      // the save is given again until a draft shows that the form is there;
      // what is typed after that reaches its To field.
      let seenDrafts = [];
      const recipients = async (app) => {
        const list = await listFolder(app, acc, 'drafts');
        seenDrafts = list.map((m) => ({ id: m.id, to: (m.to || []).map((a) => a.email) }));
        if (list.length !== 1) return null;
        const draft = await apiCall(app, 'GET', `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(list[0].id)}`);
        return (draft.to || []).map((a) => a.email);
      };
      win.xdotool('key', 'ctrl+n');
      await win.until('the new message open', () => win.xdotool('key', 'ctrl+s'),
        async () => (await listFolder(win, acc, 'drafts')).length > 0);
      win.xdotool('type', '--delay', '30', 'zoe@example.org;');
      try {
        await win.until('the recipient saved', () => win.xdotool('key', 'ctrl+s'),
          async () => (await recipients(win))?.includes('zoe@example.org'));
      } catch (err) {
        err.message += ` (drafts: ${JSON.stringify(seenDrafts)})`;
        throw err;
      }

      // A change after the save, then the quit key of the menu: the program
      // ends and the open message stays one draft. (Whether the change is in
      // it depends on the page having read the typed keys before the quit
      // asked it: the window's quit key does not wait for keys still queued
      // for the page.)
      win.xdotool('type', '--delay', '30', 'max@example.org;');
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-before-quit.png'));
      await win.until('the quit key to end the program', () => win.xdotool('key', 'ctrl+shift+q'), () => !win.running());

      // The draft is on the server.
      const later = await startCorvane({ dir });
      cleanups.push(() => later.stop());
      await eventually('the account connected again', async () => (await apiCall(later, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      const saved = await eventually('the one draft', async () => recipients(later));
      assert.ok(saved.includes('zoe@example.org'), `${JSON.stringify(saved)} (drafts: ${JSON.stringify(seenDrafts)})`);
      failed = false;
    } finally {
      for (const c of cleanups.reverse()) {
        try { await c(); } catch { /* keep cleaning up */ }
      }
    }
  });

// The real GTK window: the question a send asks takes the keyboard (Enter
// answers it, nothing goes into the message behind it), and an address
// still being typed neither stops a save nor the quit.
test('in the real window Enter answers the attachment question of a reply; a half-typed address never stops the quit',
  { skip: windowMissing() || false }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
    let failed = true;
    let win;
    try {
      // The account is stored by a headless run in the same folder first.
      const { mail, smtpd, acc } = await prepareMailAccount(dir, cleanups);
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ from: 'Clara <clara@example.net>', subject: 'Bitte um die Liste', text: 'Hallo' }));

      win = await startWindow(dir);
      cleanups.push(() => win.stop());
      cleanups.push(() => {
        if (!failed) return;
        console.log(`window program log:\n${win.log().slice(-4000)}`);
        win.screenshot(path.join(ARTIFACTS, `mail-real-window-failed-${process.pid}.png`));
      });
      await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      await eventually('the message in the inbox', async () => (await listFolder(win, acc, 'inbox')).length === 1);

      const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
      cleanups.push(() => context.close());
      const page = await context.newPage();
      await page.goto(win.url);
      const box = await row(page, 'Bitte um die Liste').boundingBox();
      // How the reply shows its send button, and the attachment question
      // its answer (cancelled here).
      await row(page, 'Bitte um die Liste').click();
      await page.keyboard.press('Control+r');
      const replyOpen = await mark(page.locator('.compose .csend').first());
      await page.keyboard.type('Siehe Anhang.');
      await page.keyboard.press('Control+Enter');
      const asked = await mark(page.locator('.dialog .btn.primary'));
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached' });
      await context.close();
      const MENU_BAR = 24;
      const rowOnScreen = { ...box, y: box.y + MENU_BAR };

      // One click on the row once the window shows it; keys after that.
      await eventually('the window to draw the row', async () => win.drawn(rowOnScreen), 240000);
      const clickRow = () => win.xdotool('mousemove', String(Math.round(box.x + box.width / 2)),
        String(Math.round(rowOnScreen.y + box.height / 2)), 'click', '1');
      clickRow();
      // The reply opens with the focus in its text; a save shows it is there.
      // Only a list still loading could have taken the click: the row gets
      // another one after two minutes without a reply.
      const drafts = async () => listFolder(win, acc, 'drafts');
      let tries = 0;
      await win.until('the reply open', async () => {
        tries += 1;
        if (tries % 4 === 0) clickRow();
        win.xdotool('key', 'ctrl+r');
        if (await settles(() => win.shows(replyOpen))) win.xdotool('key', 'ctrl+s');
      }, async () => (await drafts()).length > 0, { every: 30000, timeout: 5 * WAIT_MS });
      win.xdotool('type', '--delay', '30', 'Siehe Anhang.');
      await win.until('the own text saved', () => win.xdotool('key', 'ctrl+s'), async () => {
        const list = await drafts();
        if (list.length !== 1) return false;
        const d = await apiCall(win, 'GET', `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(list[0].id)}`);
        return `${d.text || ''}${d.html || ''}`.includes('Siehe Anhang.');
      });
      // The send key asks about the attachment; Enter answers with Send.
      await win.until('the reply sent', async () => {
        win.xdotool('key', 'ctrl+Return');
        if (await settles(() => win.shows(asked))) win.xdotool('key', 'Return');
      }, () => smtpd.messages().length > 0, { every: 30000 });
      const [sent] = smtpd.messages();
      assert.deepEqual(sent.meta.rcpt_tos, ['clara@example.net']);
      assert.ok(mimeParts(sent.raw).some((p) => p.type === 'text/html' && p.text.includes('Siehe Anhang.')));
      win.screenshot(path.join(ARTIFACTS, 'mail-real-window-reply-sent.png'));

      // A new message with an address half typed: saved as typed, and the
      // quit key ends the program.
      await eventually('no draft left', async () => (await drafts()).length === 0);
      // A busy window can drop the first Control+N: it is given again after
      // two minutes without a new message (a second form does no harm).
      win.xdotool('key', 'ctrl+n');
      let newTries = 0;
      await win.until('the new message open', () => {
        newTries += 1;
        if (newTries % 4 === 0) win.xdotool('key', 'ctrl+n');
        win.xdotool('key', 'ctrl+s');
      }, async () => (await drafts()).length > 0, { every: 30000, timeout: 5 * WAIT_MS });
      win.xdotool('type', '--delay', '30', 'max');
      await win.until('the half-typed address saved', () => win.xdotool('key', 'ctrl+s'), async () => {
        for (const item of await drafts()) {
          const d = await apiCall(win, 'GET', `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(item.id)}`);
          if (((d.emptyGroups || {}).to || []).includes('max')) return true;
        }
        return false;
      });
      win.xdotool('type', '--delay', '30', ' mu');
      await win.until('the quit key to end the program', () => win.xdotool('key', 'ctrl+shift+q'), () => !win.running());
      failed = false;
    } finally {
      for (const c of cleanups.reverse()) {
        try { await c(); } catch { /* keep cleaning up */ }
      }
    }
  });

// The real GTK window: a click on a link in a message frame (which runs no
// script of the page there) opens exactly that link with the desktop, and a
// link that asks for a new window is no exception.
test('a click on a link in a message of the real window opens that link',
  { skip: windowMissing() || false }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const opener = standInOpener();
    const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true }), () => opener.remove()];
    let failed = true;
    try {
      // The account is stored by a headless run in the same folder first.
      const { mail, acc } = await prepareMailAccount(dir, cleanups);
      // A large link of one colour at the top of the body, with its text at
      // its foot: the window shows the message once that colour is there.
      const LINK = 'https://www.example.org/angebot?a=1&b=2';
      const html = '<html><body><a href="https://www.example.org/angebot?a=1&amp;b=2" target="_blank" '
        + 'style="display:block;height:260px;padding-top:200px;box-sizing:border-box;background:#c0107f;color:#ffffff;font-size:24px">'
        + 'Zum Angebot</a><p>Text unter dem Verweis.</p></body></html>';
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Mit Verweis', html }));

      const win = await startWindow(dir, { env: opener.env });
      cleanups.push(() => win.stop());
      cleanups.push(() => {
        if (!failed) return;
        console.log(`window program log:\n${win.log().slice(-4000)}`);
        win.screenshot(path.join(ARTIFACTS, `mail-real-window-link-failed-${process.pid}.png`));
      });
      await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      await eventually('the message in the inbox', async () => (await listFolder(win, acc, 'inbox')).length === 1);

      // Where the row and the link lie, from the same page in Chromium at
      // the web view's size.
      const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
      cleanups.push(() => context.close());
      const page = await context.newPage();
      await page.goto(win.url);
      const rowBox = await row(page, 'Mit Verweis').boundingBox();
      await row(page, 'Mit Verweis').click();
      const link = page.frameLocator('#content iframe[title="Nachricht"]').first().locator('a');
      await link.waitFor();
      const box = await link.boundingBox();
      await context.close();
      assert.ok(box && box.width > 200 && box.height > 200, `link box ${JSON.stringify(box)}`);
      const MENU_BAR = 24;
      const x = Math.round(box.x + box.width / 2);
      const y = Math.round(box.y + 60) + MENU_BAR;

      // In the window: the row gets a click until the link shows, then the
      // link gets one; another only if nothing was opened for a minute.
      await eventually('the window to draw the page', async () => win.drawn(), 240000);
      await win.until('the link shown', () => win.xdotool('mousemove', String(Math.round(rowBox.x + rowBox.width / 2)),
        String(Math.round(rowBox.y + rowBox.height / 2) + MENU_BAR), 'click', '1'),
      () => win.colour(x, y) === 'C0107F', { every: 30000 });
      let clicks = 0;
      await win.until('the link opened', () => {
        clicks += 1;
        win.xdotool('mousemove', String(x), String(y), 'click', '1');
      }, () => opener.opened().length > 0, { every: 60000 });
      const opened = await opener.openedBefore(win);
      assert.ok(opened.length <= clicks, `${opened.length} opened after ${clicks} clicks`);
      assert.deepEqual([...new Set(opened)], [LINK]);
      // The frame still shows the message.
      assert.equal(win.colour(x, y), 'C0107F');
      failed = false;
    } finally {
      for (const c of cleanups.reverse()) {
        try { await c(); } catch { /* keep cleaning up */ }
      }
    }
  });
