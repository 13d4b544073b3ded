// The real GTK window under a virtual display, against a real Dovecot and
// SMTP server: once a menu of the menu bar is closed with Escape, the keys
// go to the page again without a click.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS } from './support/browser.js';
import { startWindow, windowMissing, settles, MENU_BAR } from './support/real-window.js';
import { apiCall, eventually } from './support/mail-servers.js';
import { prepareMailAccount } from './support/window-account.js';

test('after a menu of the menu bar is closed with Escape, a key reaches the page', { skip: windowMissing() || false }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-menubar-'));
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
  let failed = true;
  try {
    const { acc } = await prepareMailAccount(dir, cleanups);

    const win = await startWindow(dir);
    cleanups.push(() => win.stop());
    cleanups.push(() => {
      if (!failed) return;
      console.log(`window program log:\n${win.log().slice(-4000)}`);
      win.screenshot(path.join(ARTIFACTS, `menubar-real-failed-${process.pid}.png`));
    });
    await eventually('the account connected', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
    const module = async () => (await apiCall(win, 'GET', '/api/prefs')).module;
    assert.notEqual(await module(), 'calendar');

    // The page has the keyboard: a click into it, then the first menu of the
    // bar opened with the mouse and closed with Escape; Ctrl+2 then shows the
    // calendar, which the page remembers in its preferences. The menu is
    // open while the page below it looks different.
    await eventually('the window to draw the page', async () => win.drawn(), 240000);
    await win.until('the calendar shown by its key after the menu closed', async () => {
      win.xdotool('mousemove', '900', String(600 + MENU_BAR), 'click', '1');
      const below = [[20, 40], [60, 60], [40, 80]].map(([x, y]) => win.changed(x, y));
      const menuOpen = () => below.some((changed) => changed());
      win.xdotool('mousemove', '30', '12', 'click', '1');
      if (!await settles(menuOpen)) return;
      win.xdotool('key', 'Escape');
      if (!await settles(() => !menuOpen())) return;
      win.xdotool('key', 'ctrl+2');
    }, async () => (await module()) === 'calendar');
    failed = false;
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
