// The real GTK window under a virtual display, against a real Radicale:
// Tab and Shift+Tab never take the keyboard out of the page. Shift+Tab from
// the first control of the page and Tab from its last one go round within
// it, so that what is typed next still reaches the page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS } from './support/browser.js';
import { startWindow, windowMissing } from './support/real-window.js';
import { startCorvane, startRadicale } from './support/real-servers.js';
import { apiCall, eventually } from './support/mail-servers.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('in the real window Shift+Tab from the first control keeps the keys in the page: a title typed after it is saved', { skip: windowMissing() || false }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-focus-'));
  const radicale = startRadicale();
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true }), () => radicale.stop()];
  let failed = true;
  try {
    // The calendar account, stored by a headless run before the window starts.
    const setup = await startCorvane({ dir });
    let acc;
    try {
      const account = { type: 'dav', name: 'Radicale', email: 'alice@example.org', displayName: 'Alice', username: radicale.user, davUrl: radicale.url };
      acc = (await apiCall(setup, 'POST', '/api/accounts', { account, password: radicale.password })).id;
      await apiCall(setup, 'PUT', '/api/prefs', { module: 'mail', calendarView: 'day' });
    } finally { await setup.stop(); }

    const win = await startWindow(dir);
    cleanups.push(() => win.stop());
    cleanups.push(() => {
      if (!failed) return;
      console.log(`window program log:\n${win.log().slice(-4000)}`);
      win.screenshot(path.join(ARTIFACTS, `focus-real-failed-${process.pid}.png`));
    });
    await eventually('the account connected', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
    await eventually('the window to draw the page', async () => win.drawn(), 240000);
    const module = async () => (await apiCall(win, 'GET', '/api/prefs')).module;
    const titles = async () => {
      const from = new Date(Date.now() - 2 * 86400e3).toISOString(), to = new Date(Date.now() + 2 * 86400e3).toISOString();
      const cals = await apiCall(win, 'GET', `/api/accounts/${acc}/calendars`);
      const q = new URLSearchParams({ from, to, tz: 'UTC', calendars: cals.map((c) => c.id).join(',') });
      return (await apiCall(win, 'GET', `/api/accounts/${acc}/occurrences?${q}`)).map((o) => o.title);
    };

    // The page has the keyboard after one click; then keys alone. Ctrl+2
    // shows the calendar (remembered in the preferences).
    const MENU_BAR = 24;
    await win.until('the calendar shown by its key', () => {
      win.xdotool('mousemove', '900', String(600 + MENU_BAR), 'click', '1', 'sleep', '0.5', 'key', 'ctrl+2');
    }, async () => (await module()) === 'calendar');
    await sleep(2000);
    // A new event opened and closed, Tab to the first control and
    // Shift+Tab past it, then a new event again and its title typed: the
    // title reaches the page and Enter saves it.
    win.xdotool('key', '--delay', '300', 'ctrl+n', 'sleep', '1.5', 'key', 'Escape', 'sleep', '1', 'key', '--delay', '300', 'Tab', 'shift+Tab',
      'sleep', '1', 'key', 'ctrl+n', 'sleep', '1.5', 'type', '--delay', '80', 'Zahnarzt');
    await sleep(1000);
    win.xdotool('key', 'Return');
    await eventually('the event saved with its title', async () => (await titles()).includes('Zahnarzt'), 60000);
    failed = false;
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
