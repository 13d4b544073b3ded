// The real GTK window under a virtual display, against a real Radicale,
// driven by keys: Tab and Shift+Tab never take the keyboard out of the page
// (Shift+Tab from the first control of the page and Tab from its last one
// go round within it, so that what is typed next still reaches the page),
// and the calendar's keys act on the focused event, not on one selected
// before.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, ARTIFACTS } from './support/browser.js';
import { startWindow, windowMissing } from './support/real-window.js';
import { startCorvane, startRadicale } from './support/real-servers.js';
import { apiCall, eventually } from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A configuration folder with the Radicale account (stored by a headless
// run before the window starts) and these preferences; resolves with the
// account's id.
async function prepareCalendar(dir, radicale, prefs) {
  const setup = await startCorvane({ dir });
  try {
    const account = { type: 'dav', name: 'Radicale', email: 'alice@example.org', displayName: 'Alice', username: radicale.user, davUrl: radicale.url };
    const acc = (await apiCall(setup, 'POST', '/api/accounts', { account, password: radicale.password })).id;
    await apiCall(setup, 'PUT', '/api/prefs', prefs);
    return acc;
  } finally { await setup.stop(); }
}

// The titles of the events around today.
async function titles(win, acc) {
  const from = new Date(Date.now() - 2 * 86400e3).toISOString(), to = new Date(Date.now() + 2 * 86400e3).toISOString();
  const cals = await apiCall(win, 'GET', `/api/accounts/${acc}/calendars`);
  const q = new URLSearchParams({ from, to, tz: 'UTC', calendars: cals.map((c) => c.id).join(',') });
  return (await apiCall(win, 'GET', `/api/accounts/${acc}/occurrences?${q}`)).map((o) => o.title).sort();
}

const MENU_BAR = 24;

test('in the real window Shift+Tab from the first control keeps the keys in the page: a title typed after it is saved', { skip: windowMissing() || false }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-focus-'));
  const radicale = startRadicale();
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true }), () => radicale.stop()];
  let failed = true;
  try {
    const acc = await prepareCalendar(dir, radicale, { module: 'mail', calendarView: 'day' });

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

    // The page has the keyboard after one click; then keys alone. Ctrl+2
    // shows the calendar (remembered in the preferences).
    await win.until('the calendar shown by its key', () => {
      win.xdotool('mousemove', '900', String(600 + MENU_BAR), 'click', '1', 'key', 'ctrl+2');
    }, async () => (await module()) === 'calendar');

    // From the same page in Chromium at the web view's size: where the new
    // event's dialog shows its title and field, and which control Tab and
    // Shift+Tab reach after it is closed.
    const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    await page.goto(win.url);
    await page.locator('.calview').waitFor();
    const focused = () => page.evaluate(() => {
      const r = document.activeElement.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, label: document.activeElement.getAttribute('aria-label') || document.activeElement.textContent.trim().slice(0, 40) };
    });
    await page.keyboard.press('Control+n');
    const heading = page.locator('.dialog .dtitle', { hasText: 'Neuer Termin' });
    const headingBox = await heading.boundingBox();
    const titleBox = await focused();
    await page.keyboard.press('Escape');
    await heading.waitFor({ state: 'detached' });
    await page.keyboard.press('Tab');
    const first = await focused();
    await page.keyboard.press('Shift+Tab');
    const last = await focused();
    await context.close();
    assert.notEqual(first.label, last.label);
    const dialogShown = () => win.drawn({ ...headingBox, y: headingBox.y + MENU_BAR });
    // The field's inside, without its border and ring: only text has many shades there.
    const titleTyped = () => win.drawn({ x: titleBox.x + 4, width: titleBox.width - 8, y: titleBox.y + MENU_BAR + 4, height: titleBox.height - 8 });
    const ringOn = (b) => win.changed(b.x + 1, b.y + b.height / 2 + MENU_BAR);

    // A new event opened and closed, Tab to the first control and
    // Shift+Tab past it: the ring goes round to the page's last control.
    // Each step waits for what the one before showed.
    await win.until('the new event\'s dialog', () => win.xdotool('key', 'ctrl+n'), dialogShown, { every: 30000 });
    await win.until('the dialog closed', () => win.xdotool('key', 'Escape'), () => !dialogShown());
    const ringOnLast = ringOn(last);
    win.xdotool('key', 'Tab', 'shift+Tab');
    await eventually(`the focus on the last control (${last.label}) after Shift+Tab`, ringOnLast);
    // Then a new event again and its title typed: the title reaches the
    // page and Enter saves it.
    await win.until('the new event\'s dialog again', () => win.xdotool('key', 'ctrl+n'), dialogShown, { every: 30000 });
    win.xdotool('type', '--delay', '80', 'Zahnarzt');
    await eventually('the title in its field', titleTyped);
    await win.until('the event saved with its title', () => win.xdotool('key', 'Return'),
      async () => (await titles(win, acc)).includes('Zahnarzt'), { every: 60000 });
    failed = false;
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});

const stamp = (d, h) => `${d.toISOString().slice(0, 10).replaceAll('-', '')}T${String(h).padStart(2, '0')}0000Z`;
const event = (uid, title, day, from, to) => ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//corvane tests//EN', 'BEGIN:VEVENT',
  'DTSTAMP:20260101T000000Z', `UID:${uid}`, `SUMMARY:${title}`, `DTSTART:${stamp(day, from)}`, `DTEND:${stamp(day, to)}`, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');

test('in the real window Delete acts on the event the arrow keys focused, not on the one clicked before', { skip: windowMissing() || false }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-focus-'));
  const radicale = startRadicale();
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true }), () => radicale.stop()];
  let failed = true;
  try {
    const today = new Date();
    fs.writeFileSync(path.join(radicale.collections, 'work', 'dentist.ics'), event('dentist', 'Zahnarzt', today, 9, 10));
    fs.writeFileSync(path.join(radicale.collections, 'work', 'lunch.ics'), event('lunch', 'Mittagessen mit Bob', today, 12, 13));
    const acc = await prepareCalendar(dir, radicale, { module: 'calendar', calendarView: 'day', calendarScroll: 8 * 48 });
    const win = await startWindow(dir, { env: { TZ: 'UTC' } });
    cleanups.push(() => win.stop());
    cleanups.push(() => {
      if (!failed) return;
      console.log(`window program log:\n${win.log().slice(-4000)}`);
      win.screenshot(path.join(ARTIFACTS, `focus-real-delete-failed-${process.pid}.png`));
    });
    await eventually('the account connected', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
    await eventually('both events listed', async () => (await titles(win, acc)).length === 2);

    // Where the chips lie and where Delete's question shows its title,
    // from the same page in Chromium at the web view's size.
    const context = await browser.newContext({ viewport: { width: 1360, height: 876 }, locale: 'de-DE', timezoneId: 'UTC' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    await page.goto(win.url);
    const box = await page.locator('.calview .calchip', { hasText: 'Zahnarzt' }).boundingBox();
    const lunchBox = await page.locator('.calview .calchip', { hasText: 'Mittagessen mit Bob' }).boundingBox();
    await page.locator('.calview .calchip', { hasText: 'Mittagessen mit Bob' }).click();
    await page.keyboard.press('Delete');
    const question = await page.locator('.dialog .dtitle').boundingBox();
    await page.keyboard.press('Escape');
    await page.locator('.dialog').waitFor({ state: 'detached' });
    await context.close();
    assert.deepEqual((await titles(win, acc)).length, 2);
    const asked = () => win.drawn({ ...question, y: question.y + MENU_BAR });

    // A click selects the dentist; Down moves the focus to lunch, and
    // Delete with Enter deletes what has the focus. On a loaded machine the
    // web view may take a key before a click sent ahead of it, so each step
    // waits until its ring shows just above the chip it marks.
    await eventually('the window to draw the page', async () => win.drawn(), 240000);
    const x = String(Math.round(box.x + box.width / 2)), y = String(Math.round(box.y + box.height / 2) + MENU_BAR);
    const ringAbove = (b) => [b.x + b.width / 2, b.y - 1 + MENU_BAR];
    const ringChanged = (b) => {
      const before = win.colour(...ringAbove(b));
      return () => { const now = win.colour(...ringAbove(b)); return now !== null && now !== before; };
    };
    const dentistRing = ringChanged(box);
    await win.until('the dentist selected by a click', () => {
      win.xdotool('key', 'Escape', 'mousemove', x, y, 'click', '1');
    }, async () => dentistRing(), { every: 30000 });
    const lunchRing = ringChanged(lunchBox);
    await win.until('the focus moved to lunch', () => win.xdotool('key', 'Down'), async () => lunchRing(), { every: 30000 });
    await win.until('the question before deleting', () => win.xdotool('key', 'Delete'), asked, { every: 30000 });
    await win.until('an event deleted', () => win.xdotool('key', 'Return'), async () => (await titles(win, acc)).length < 2, { every: 30000 });
    assert.deepEqual(await titles(win, acc), ['Zahnarzt']);
    failed = false;
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
