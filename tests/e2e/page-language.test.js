// Dates and counts in the language chosen for the page, not the browser's:
// the event editor in a browser set to American English, and counts with
// the chosen language's plural forms, in Chromium against the test stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { eventually, withStubPage, openSection } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ACC = {
  id: 'a1', type: 'jmap', name: 'Arbeit', email: 'me@example.com', connected: true, capabilities: { calendars: true, contacts: true },
};
const AMERICAN = { locale: 'en-US', timezoneId: 'Europe/Berlin' };

function calendarRoutes(saved) {
  return {
    'GET /api/accounts/a1/calendars': () => [{ id: 'c1', name: 'Kalender', isDefault: true, myRights: { mayWriteAll: true, mayDelete: true } }],
    'GET /api/accounts/a1/occurrences': () => [],
    'POST /api/accounts/a1/events': (body) => { saved.push(body.event); return { id: 'new1' }; },
  };
}

const minutes = (hhmm) => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3));
const hhmm = (m) => `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;

for (const [lang, datePattern, moved, newLabel, saveLabel] of [
  ['de', /^\d{2}\.\d{2}\.\d{4}$/, '17.12.2026', 'Neuer Termin', 'Speichern & schließen'],
  ['fr', /^\d{2}\/\d{2}\/\d{4}$/, '17/12/2026', 'Nouveau rendez-vous', 'Enregistrer et fermer'],
]) {
  test(`the event editor shows and reads dates and 24-hour times in the page language (${lang}), not the browser's`, async () => {
    const saved = [];
    const prefs = { language: lang, module: 'calendar', calendarView: 'week' };
    await withStubPage(browser, { accounts: [ACC], prefs, routes: calendarRoutes(saved) }, async (page) => {
      // A new event starts at the next hour: at midday today, so that it never
      // runs into the next day, whenever the test runs.
      const today = new Intl.DateTimeFormat('en-CA', { timeZone: AMERICAN.timezoneId }).format(new Date());
      await page.clock.setFixedTime(new Date(`${today}T10:05:00+01:00`));
      await page.locator(`.rbtn[aria-label="${newLabel}"]`).click();
      const fields = page.locator('.dialog .calform .datefield');
      await fields.first().waitFor();
      const [startDate, startTime, endDate, endTime, until] = await fields.evaluateAll((els) => els.map((e) => e.value));
      assert.match(startDate, datePattern);
      assert.equal(endDate, startDate);
      for (const time of [startTime, endTime]) assert.match(time, /^([01]\d|2[0-3]):[0-5]\d$/);
      assert.equal(until, '');
      const length = minutes(endTime) - minutes(startTime);

      // The end follows the start as it is typed; a short date is read in the language's order.
      await fields.nth(0).fill(moved.replace('2026', '26'));
      await fields.nth(1).fill('9');
      assert.deepEqual(await fields.evaluateAll((els) => els.slice(2, 4).map((e) => e.value)), [moved, hhmm(9 * 60 + length)]);
      await page.locator('.dialog .calform input[type="text"]').first().fill('Planung');
      await page.locator('.dialog').getByRole('button', { name: saveLabel }).click();
      await eventually('the saved event', () => saved.length === 1);
      assert.equal(saved[0].start, '2026-12-17T09:00:00');
    }, AMERICAN);
  });
}

test('a date the language cannot read marks its field and saves nothing', async () => {
  const saved = [];
  await withStubPage(browser, { accounts: [ACC], prefs: { language: 'de', module: 'calendar' }, routes: calendarRoutes(saved) }, async (page) => {
    await page.locator('.rbtn[aria-label="Neuer Termin"]').click();
    const start = page.locator('.dialog .calform .datefield').first();
    await start.fill('31.4.2026');
    await start.blur();
    assert.equal(await start.getAttribute('aria-invalid'), 'true');
    await page.locator('.dialog').getByRole('button', { name: 'Speichern & schließen' }).click();
    await page.locator('.toast.error').first().waitFor();
    assert.equal(saved.length, 0);
  }, AMERICAN);
});

test('automatic replies show and read their period in the page language, not the browser\'s', async () => {
  const replies = { ...ACC, id: 'j1', capabilities: { mail: true, vacation: true } };
  let saved = null;
  const routes = {
    'GET /api/accounts/j1/vacation': () => ({ isEnabled: true, fromDate: '2026-12-20T08:00:00Z', toDate: '2026-12-27T17:30:00Z', subject: 'Absent', textBody: 'x', htmlBody: null }),
    'PUT /api/accounts/j1/vacation': (body) => { saved = body; return {}; },
  };
  await withStubPage(browser, { accounts: [replies], prefs: { language: 'fr' }, routes }, async (page) => {
    await openSection(page, 'vacation');
    await page.locator('#vac-from').waitFor();
    assert.equal(await page.locator('#vac-from').inputValue(), '20/12/2026');
    assert.equal(await page.locator('#vac-from-time').inputValue(), '09:00');
    assert.equal(await page.locator('#vac-to-time').inputValue(), '18:30');
    await page.locator('#vac-to').fill('28/12/26');
    await page.locator('#vac-to-time').fill('7');
    await page.locator('.save-vacation').click();
    await eventually('the saved replies', () => saved);
    assert.equal(saved.fromDate, '2026-12-20T08:00:00Z');
    assert.equal(saved.toDate, '2026-12-28T06:00:00Z');
  }, AMERICAN);
});

test('counts take the plural form and the number format of the page language', async () => {
  const one = [{ id: 'k1', name: { full: 'Eva Ost' }, addressBookIds: { b1: true } }];
  const routes = {
    'GET /api/accounts/a1/addressbooks': () => [{ id: 'b1', name: 'Kontakte', isDefault: true, myRights: { mayWrite: true } }],
    'GET /api/accounts/a1/contacts': () => one,
  };
  for (const [lang, want] of [['fr', '1 contact'], ['en', '1 contact'], ['pl', '1 kontakt'], ['de', '1 Kontakt']]) {
    await withStubPage(browser, { accounts: [ACC], prefs: { language: lang, module: 'people' }, routes }, async (page) => {
      await page.locator('.plist .prow').first().waitFor();
      assert.equal(await page.locator('#statusbar .stext').innerText(), want);
    }, AMERICAN);
  }
});

test('the contact card and editor show and read a birthday in the page language, not the browser\'s', async () => {
  const patches = [];
  const card = {
    id: 'k1', name: { full: 'Ada Lind' }, addressBookIds: { b1: true },
    anniversaries: { b1: { kind: 'birth', date: { '@type': 'PartialDate', year: 1990, month: 3, day: 15 } } },
  };
  const routes = {
    'GET /api/accounts/a1/addressbooks': () => [{ id: 'b1', name: 'Contacts', isDefault: true, myRights: { mayWrite: true } }],
    'GET /api/accounts/a1/contacts': () => [card],
    'PATCH /api/accounts/a1/contacts/k1': (body) => { patches.push(body); return { id: 'k1' }; },
  };
  await withStubPage(browser, { accounts: [ACC], prefs: { language: 'fr', module: 'people' }, routes }, async (page) => {
    await page.locator('.plist .prow', { hasText: 'Ada Lind' }).click();
    await page.locator('.pcard', { hasText: '15/03/1990' }).waitFor();
    await page.locator('.pcard').getByRole('button', { name: 'Modifier' }).click();
    const field = page.locator('.dialog #pedit-birthday');
    assert.deepEqual([await field.getAttribute('type'), await field.inputValue()], ['text', '15/03/1990']);
    await field.fill('16/03/1990');
    await page.locator('.dialog').getByRole('button', { name: 'Enregistrer et fermer' }).click();
    await eventually('the saved birthday', () => patches.length === 1);
    assert.match(JSON.stringify(patches[0]), /"year":1990,"month":3,"day":16/);
  }, AMERICAN);
});
