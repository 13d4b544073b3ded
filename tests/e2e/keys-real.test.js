// The real GTK window by keyboard alone, against a real Dovecot and SMTP
// server: Shift+F10 opens the menu of the selected message, whose keys move
// it to another folder; Tab reaches a link in a message and Enter opens it,
// not the message in a window of its own. Shift+Down grows one range that
// Delete takes whole; after a reply is sent the keys go on from the list;
// the backstage's pages take the focus, Escape gives it to File, and a
// focused filled button shows its ring.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, ARTIFACTS } from './support/browser.js';
import { row } from './support/mail-view.js';
import { startWindow, windowMissing, mark, ring, settles, MENU_BAR } from './support/real-window.js';
import { standInOpener } from './support/desktop-opener.js';
import { prepareMailAccount } from './support/window-account.js';
import {
  deliverLmtp, apiCall, mimeMessage, USER, listFolder, eventually, nextSecond,
} from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('in the real window Shift+F10 and the menu\'s keys move a message, and Enter opens a link reached by Tab',
  { skip: windowMissing() || false }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
    const opener = standInOpener();
    const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true }), () => opener.remove()];
    let failed = true;
    try {
      const { mail, acc } = await prepareMailAccount(dir, cleanups, { markReadDelay: -1 });
      // A large link of one colour, the message's only link: the window
      // shows the message once that colour is there.
      const LINK = 'https://www.example.org/angebot';
      const html = `<html><body><a href="${LINK}" style="display:block;height:200px;background:#c0107f;color:#ffffff">Zum Angebot</a>`
        + '<p>Text unter dem Verweis.</p></body></html>';
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Mit Verweis', date: new Date(Date.now() - 3600000), html }));
      // The list sorts by arrival time (in seconds): the two must differ.
      await nextSecond();
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Wird verschoben', text: 'Hallo' }));

      const win = await startWindow(dir, { env: opener.env });
      cleanups.push(() => win.stop());
      cleanups.push(() => {
        if (!failed) return;
        console.log(`window program log:\n${win.log().slice(-4000)}`);
        win.screenshot(path.join(ARTIFACTS, `keys-real-window-failed-${process.pid}.png`));
      });
      await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
      await eventually('both messages in the inbox', async () => (await listFolder(win, acc, 'inbox')).length === 2);
      const subjects = async (role) => (await listFolder(win, acc, role)).map((m) => m.subject);

      // From the same page in Chromium at the web view's size: where the
      // rows and the link lie, how the selected row and the focused items of
      // the menu and its Move submenu show, the last folder of that
      // submenu, and how many Tabs lead from the list to the link.
      const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
      cleanups.push(() => context.close());
      const page = await context.newPage();
      await page.goto(win.url);
      const movedBox = await row(page, 'Wird verschoben').boundingBox();
      const linkedBox = await row(page, 'Mit Verweis').boundingBox();
      await row(page, 'Wird verschoben').click();
      const selected = await mark(page.locator('.mrow.selected', { hasText: 'Wird verschoben' }));
      await page.keyboard.press('Shift+F10');
      const menuOpen = await mark(page.locator('.menu .mi:focus'));
      await page.keyboard.press('v');
      await page.keyboard.press('ArrowRight');
      const submenuOpen = await mark(page.locator('.menu .mi:focus'));
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      await page.locator('.menu').waitFor({ state: 'detached' });
      await row(page, 'Mit Verweis').click();
      const link = page.frameLocator('#content iframe[title="Nachricht"]').first().locator('a');
      await link.waitFor();
      const box = await link.boundingBox();
      const lastFolder = await page.evaluate(async () => (await import('/js/mailactions.js')).moveMenu(false).at(-1).label);
      assert.equal(lastFolder, 'Gelöschte Elemente');
      let tabs = 0;
      let firstStop;
      for (let onLink = false; !onLink; ) {
        assert.ok(++tabs < 30, 'Tab never reached the link');
        await page.keyboard.press('Tab');
        if (tabs === 1) firstStop = await ring(page.locator(':focus'));
        onLink = await page.evaluate(() => document.activeElement?.tagName === 'IFRAME'
          && document.activeElement.contentDocument?.activeElement?.tagName === 'A');
      }
      // Where a message window would show its title bar, and in what colour.
      const id = (await listFolder(win, acc, 'inbox')).find((m) => m.subject === 'Mit Verweis').id;
      const bar = await page.evaluate(async ([a, m]) => {
        const win = await (await import('/js/reader.js')).openReaderWindow(a, m);
        const el = win.el.querySelector('.cwin-bar');
        const r = el.getBoundingClientRect();
        const rgb = getComputedStyle(el).backgroundColor.match(/\d+/g).slice(0, 3);
        win.close();
        return { x: r.left + 8, y: r.top + r.height / 2, colour: rgb.map((v) => Number(v).toString(16).padStart(2, '0')).join('').toUpperCase() };
      }, [acc, id]);
      await context.close();
      const click = (b) => win.xdotool('mousemove', String(Math.round(b.x + b.width / 2)), String(Math.round(b.y + b.height / 2) + MENU_BAR), 'click', '1');

      // The menu: one click selects the message; after that keys alone, each
      // once what the one before did shows. Given again (after Escapes
      // closing what the first try left open) only while the message is
      // still in the inbox.
      await eventually('the window to draw the page', async () => win.drawn(), 240000);
      await win.until('the message moved by the menu', async () => {
        if (!(await subjects('inbox')).includes('Wird verschoben')) return;
        win.xdotool('key', 'Escape', 'Escape');
        click(movedBox);
        if (!await settles(() => win.shows(selected))) return;
        win.xdotool('key', 'shift+F10');
        if (!await settles(() => win.shows(menuOpen))) return;
        win.xdotool('key', 'v', 'Right');
        if (!await settles(() => win.shows(submenuOpen))) return;
        win.xdotool('key', 'End', 'Return');
      }, async () => (await subjects('trash')).includes('Wird verschoben'), { every: 60000 });
      assert.deepEqual(await subjects('inbox'), ['Mit Verweis']);

      // The link: the row gets a click until the link shows, then Tabs and
      // Enter; again only if nothing was opened for a minute.
      const x = Math.round(box.x + box.width / 2);
      const y = Math.round(box.y + box.height / 2) + MENU_BAR;
      await win.until('the link shown', () => click(linkedBox), () => win.colour(x, y) === 'C0107F', { every: 30000 });
      let tries = 0;
      // The row's click lands before the first Tab once that Tab's ring
      // shows where it does in Chromium.
      await win.until('the link opened by Enter', async () => {
        tries += 1;
        click(linkedBox);
        win.xdotool('key', 'Tab');
        if (!await settles(() => win.shows(firstStop))) return;
        win.xdotool('key', '--delay', '150', ...Array(tabs - 1).fill('Tab'), 'Return');
      }, () => opener.opened().length > 0, { every: 60000 });
      const opened = await opener.openedBefore(win);
      assert.ok(opened.length <= tries, `${opened.length} opened after ${tries} tries`);
      assert.deepEqual([...new Set(opened)], [LINK]);
      // The frame still shows the message, and no message window opened.
      assert.equal(win.colour(x, y), 'C0107F');
      assert.notEqual(win.colour(bar.x, bar.y + MENU_BAR), bar.colour);
      failed = false;
    } finally {
      for (const c of cleanups.reverse()) {
        try { await c(); } catch { /* keep cleaning up */ }
      }
    }
  });

// The hex colour of what a ring is drawn with, read in Chromium.
const hex = (rgb) => rgb.match(/\d+/g).slice(0, 3).map((v) => Number(v).toString(16).padStart(2, '0')).join('').toUpperCase();

test('in the real window Shift+Down grows one range that Delete takes, a sent reply leaves the focus on the list, '
  + 'and the backstage\'s pages take the focus with a ring that shows', { skip: windowMissing() || false }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-window-'));
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
  let failed = true;
  try {
    const { mail, smtpd, acc } = await prepareMailAccount(dir, cleanups, { markReadDelay: -1, theme: 'light' });
    for (let i = 1; i <= 5; i++) {
      await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: `Nachricht ${i}`, text: `Text ${i}` }));
    }
    const win = await startWindow(dir);
    cleanups.push(() => win.stop());
    cleanups.push(() => {
      if (!failed) return;
      console.log(`window program log:\n${win.log().slice(-4000)}`);
      win.screenshot(path.join(ARTIFACTS, `keys-real-range-failed-${process.pid}.png`));
    });
    await eventually('the account connected in the window run', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
    await eventually('the messages in the inbox', async () => (await listFolder(win, acc, 'inbox')).length === 5);
    const subjects = async (role) => (await listFolder(win, acc, role)).map((m) => m.subject).sort();
    const theme = async () => (await apiCall(win, 'GET', '/api/prefs')).theme;

    // From the same page in Chromium at the web view's size: where the top
    // row and the list lie, the ring's colour, how many Shift+Tabs lead from
    // the list to File and from Add Account to Options, and where Add
    // Account lies.
    const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    await page.addInitScript(() => {
      // The background an element shows: its own, else its parents'.
      window.hexAt = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = getComputedStyle(e).backgroundColor.match(/[\d.]+/g);
          if (c && (c[3] === undefined || Number(c[3]) === 1)) return c.slice(0, 3).map((v) => Number(v).toString(16).padStart(2, '0')).join('').toUpperCase();
        }
        return 'FFFFFF';
      };
    });
    await page.goto(win.url);
    // The subjects in the list's order (messages that arrived in the same
    // second keep the server's order).
    await row(page, 'Nachricht').nth(4).waitFor();
    const order = await page.locator('.mrow .msubject').allTextContents();
    const topBox = await row(page, order[0]).boundingBox();
    // How the rows of the range show as Shift+Down grows it, and where the
    // pane shows a message's subject (blank while a range is selected).
    const selectedRow = (i) => mark(page.locator('.mrow.selected', { hasText: order[i] }));
    await row(page, order[0]).click();
    const subject = page.locator('#content .rd-subject', { hasText: order[0] });
    const subjectBox = await subject.boundingBox();
    const grown = [await selectedRow(0)];
    for (const i of [1, 2]) {
      await page.keyboard.press('Shift+ArrowDown');
      grown.push(await selectedRow(i));
    }
    await subject.waitFor({ state: 'detached' });
    // A message shown, as in the window when the reply is sent; the left end
    // of an inline reply's bar, what the message shows there otherwise, and
    // the editor's first line, blank until the reply's text is typed.
    await row(page, order[0]).click();
    await subject.waitFor();
    await page.locator('.mlist').focus();
    await page.keyboard.press('Control+R');
    const bar = page.locator('#content .cinline-bar');
    const barBox = await bar.boundingBox();
    const barPoint = [barBox.x + 3, barBox.y + barBox.height / 2];
    const barColour = await page.evaluate(([x, y]) => hexAt(document.elementFromPoint(x, y)), barPoint);
    const lineBox = await page.locator('#content .ceditor > p').first().boundingBox();
    await bar.getByRole('button', { name: 'Verwerfen' }).click();
    await bar.waitFor({ state: 'detached' });
    const paneColour = await page.evaluate(([x, y]) => hexAt(document.elementFromPoint(x, y)), barPoint);
    assert.notEqual(barColour, paneColour);
    await page.locator('.mlist').focus();
    // The ring of each control Shift+Tab reaches on the way.
    const shiftTabsTo = async (sel) => {
      const rings = [];
      for (let n = 1; n < 40; n++) {
        await page.keyboard.press('Shift+Tab');
        rings.push(await ring(page.locator(':focus')));
        if (await page.evaluate((s) => !!document.activeElement?.matches(s), sel)) return rings;
      }
      throw new Error(`Shift+Tab never reached ${sel}`);
    };
    const toFile = await shiftTabsTo('#tabbar .tab.file');
    // A point of the backstage's column that the mail view draws otherwise.
    const mailColour = await page.evaluate(() => hexAt(document.elementFromPoint(30, 700)));
    await page.keyboard.press('Enter');
    const add = page.locator('#backstage .add-account');
    await eventually('Add Account focused', () => add.evaluate((el) => el === document.activeElement));
    const navColour = await page.evaluate(() => hexAt(document.elementFromPoint(30, 700)));
    assert.notEqual(navColour, mailColour);
    const addBox = await add.boundingBox();
    const addFill = await add.evaluate((el) => hexAt(el));
    await page.keyboard.press('Shift+Tab');
    const beforeAdd = await ring(page.locator(':focus'));
    await page.keyboard.press('Tab');
    const addRing = hex(await add.evaluate((el) => getComputedStyle(el).outlineColor));
    const toOptions = await shiftTabsTo('#backstage .bs-item[data-section="options"]');
    // Enter on Options gives the focus to its first box, the design.
    await page.keyboard.press('Enter');
    const design = page.locator('#backstage .bs-page [data-pref="theme"]');
    await eventually('the design box focused', () => design.evaluate((el) => el === document.activeElement));
    const designRing = await ring(design);
    await context.close();
    const at = (x, y) => [Math.round(x), Math.round(y) + MENU_BAR];
    // A ring once it is drawn where it was not before the key.
    const ringShows = (r) => {
      const changed = win.changed(r.x, r.y);
      return () => changed() && win.shows(r);
    };
    // Each key once what the one before did shows; given again only when
    // nothing showed for half a minute (a busy window may drop a key).
    const step = (what, key, effect) => win.until(what, () => win.xdotool('key', key), effect, { every: 30000 });
    const shiftTabs = async (rings, to) => {
      for (const [n, r] of rings.entries()) await step(`Shift+Tab ${n + 1} towards ${to}`, 'shift+Tab', ringShows(r));
    };

    await eventually('the window to draw the page', async () => win.drawn(), 240000);
    // A click selects the top row; then keys alone. Each Shift+Down shows
    // one more row of the range, the pane's subject gone with the first.
    await win.until('the top row selected by a click', () => {
      win.xdotool('key', 'Escape', 'mousemove', String(Math.round(topBox.x + topBox.width / 2)), String(Math.round(topBox.y + topBox.height / 2) + MENU_BAR), 'click', '1');
    }, () => win.shows(grown[0]) && !win.shows(grown[1]), { every: 30000 });
    const subjectAt = { ...subjectBox, y: subjectBox.y + MENU_BAR };
    await eventually('the message shown', () => win.drawn(subjectAt));
    await step('the range grown to the second row', 'shift+Down', () => win.shows(grown[1]) && !win.drawn(subjectAt));
    await step('the range grown to the third row', 'shift+Down', () => win.shows(grown[2]));
    await step('the range deleted', 'Delete', async () => (await subjects('trash')).length === 3);
    assert.deepEqual(await subjects('trash'), order.slice(0, 3).sort());
    assert.deepEqual(await subjects('inbox'), order.slice(3).sort());

    // The next message is selected and shown: a reply to it, typed and sent
    // by keys, leaves the focus on the list, from where Shift+Tab reaches
    // File and Enter opens the backstage.
    await eventually('the next message selected and shown',
      () => win.shows(grown[0]) && !win.shows(grown[2]) && win.drawn(subjectAt));
    const barAt = at(...barPoint);
    await step('the inline reply shown', 'ctrl+r', () => win.colour(...barAt) === barColour);
    win.xdotool('type', '--delay', '80', 'Danke');
    await eventually('the reply\'s text typed', () => win.drawn({ ...lineBox, y: lineBox.y + MENU_BAR }));
    await step('the inline reply sent off', 'ctrl+Return', () => win.colour(...barAt) === paneColour);
    await eventually('the reply sent', () => smtpd.messages().length === 1);
    assert.match(smtpd.messages()[0].raw, new RegExp(`Subject: (AW|Re): ${order[3]}`));
    await shiftTabs(toFile, 'File');
    await step('the backstage opened from the list by keys', 'Return', () => win.colour(...at(30, 700)) === navColour);

    // Once the account page is drawn, Add Account has the focus: Shift+Tab
    // and Tab come back to it, with a ring outside it.
    await eventually('Add Account drawn', () => win.colour(...at(addBox.x + 4, addBox.y + addBox.height / 2)) === addFill);
    await step('the focus before Add Account', 'shift+Tab', ringShows(beforeAdd));
    await step('the ring outside Add Account', 'Tab', () => win.colour(...at(addBox.x - 1, addBox.y + addBox.height / 2)) === addRing);
    // Shift+Tab to Options and Enter: "d" in its first box, the design,
    // picks the dark one.
    await shiftTabs(toOptions, 'Options');
    await step('the design box focused', 'Return', ringShows(designRing));
    await step('the dark design chosen by keys', 'd', async () => (await theme()) === 'dark');
    // Escape leaves the focus on File (in the step that closes the
    // backstage): Enter opens the backstage again.
    let navDark = null;
    await eventually('the backstage drawn dark', () => { const c = win.colour(...at(30, 700)); if (c !== navColour) navDark = c; return navDark; });
    await step('the backstage closed', 'Escape', () => { const c = win.colour(...at(30, 700)); return c !== null && c !== navDark; });
    await step('the backstage opened again by Enter', 'Return', () => win.colour(...at(30, 700)) === navDark);
    failed = false;
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
