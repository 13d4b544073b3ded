// The calendar, people and files of "jmap" and "exchange" accounts through
// the real program, against the JMAP and Graph stand-ins: what the server
// holds shows up, and what the user changes reaches the server.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, failWithPageState, WAIT_MS } from './support/browser.js';
import { startCorvane, startJmapFake, startMsFake } from './support/real-servers.js';
import { apiCall, eventually } from './support/mail-servers.js';
import { addExchangeAccount } from './support/exchange-signin.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Everything happens in the week of Monday 9 March 2026, seen in UTC.
const WEEK = ['2026-03-09', '2026-03-10', '2026-03-11', '2026-03-12', '2026-03-13', '2026-03-14', '2026-03-15'];
const NOW = '2026-03-11T10:00:00Z';
const weekWindow = 'from=2026-03-09T00:00:00Z&to=2026-03-16T00:00:00Z&tz=UTC';

async function waitConnected(app, id) {
  return eventually('the account connects', async () => {
    const s = (await apiCall(app, 'GET', '/api/accounts')).find((a) => a.id === id);
    return s && s.connected && s;
  });
}

async function withCleanups(body) {
  const cleanups = [];
  try {
    await body(cleanups);
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
}

// A page at NOW in UTC; fn(page) runs with a screenshot and the toasts on failure.
async function onPage(app, cleanups, fn) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE', timezoneId: 'UTC' });
  cleanups.push(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.clock.setFixedTime(new Date(NOW));
  try {
    await fn(page, context);
    assert.deepEqual(errors, []);
  } catch (err) {
    await failWithPageState(page, 'pim-backends', errors, err);
  }
}

async function showModule(page, id) {
  await page.locator(`#modswitch [data-module="${id}"]`).click();
}

// The week view's chips of that title as their day column (0: Monday).
function chipDays(page, title) {
  return page.evaluate((wanted) => {
    const cols = [...document.querySelectorAll('.calcol')];
    return [...document.querySelectorAll('.calchip')].filter((c) => c.querySelector('.ctitle')?.textContent === wanted)
      .map((c) => cols.indexOf(c.closest('.calcol')));
  }, title);
}

async function showWeek(page) {
  await showModule(page, 'calendar');
  const week = page.locator('#ribbon .rbtn[aria-label="Woche"]');
  if (await page.locator('.calview-week').count() === 0) await week.click();
  await page.waitForSelector('.calview-week');
}

// Deletes this week's occurrence of the series through the chip's menu.
async function deleteOccurrence(page, title) {
  await page.locator(`.calchip:has-text("${title}")`).click({ button: 'right' });
  await page.locator('.menu .mi:has-text("Löschen")').click();
  await page.locator('.dialog .btn:has-text("Nur dieses Vorkommen")').click();
}

const listNames = (page) => page.locator('.plist .prow .prow-name').allInnerTexts();
const editorField = (page, label) => page.locator('.dialog .pedit').getByLabel(label, { exact: true });
const ribbonButton = (page, label) => page.locator('#ribbon .rbtn', { hasText: label }).first();
const fileRow = (page, name) => page.locator('.fbody .frow').filter({ has: page.locator('.ftext', { hasText: new RegExp(`^${name.replace(/[.]/g, '\\.')}$`) }) });

test('a "jmap" account shows and changes its calendar, contacts and files', () => withCleanups(async (cleanups) => {
  const jmap = await startJmapFake();
  cleanups.push(() => jmap.stop());
  await jmap.seed({
    calendars: [{ id: 'work', name: 'Work', isDefault: true, color: '#3366cc' }],
    events: [
      { id: 'ev-plan', '@type': 'Event', calendarIds: { work: true }, title: 'Planning', start: `${WEEK[2]}T10:00:00`, timeZone: 'UTC', duration: 'PT1H' },
      { id: 'ev-standup', '@type': 'Event', calendarIds: { work: true }, title: 'Standup', start: '2026-02-23T08:30:00', timeZone: 'UTC', duration: 'PT15M', recurrenceRules: [{ '@type': 'RecurrenceRule', frequency: 'weekly' }] },
    ],
    books: [{ id: 'home', name: 'Home', isDefault: true }],
    cards: [
      { id: 'c-ann', '@type': 'Card', version: '1.0', addressBookIds: { home: true }, name: { components: [{ kind: 'given', value: 'Ann' }, { kind: 'surname', value: 'Lee' }], isOrdered: true, full: 'Ann Lee' }, emails: { e1: { '@type': 'EmailAddress', address: 'ann@example.com' } } },
      { id: 'c-bo', '@type': 'Card', version: '1.0', addressBookIds: { home: true }, name: { components: [{ kind: 'given', value: 'Bo' }, { kind: 'surname', value: 'Chen' }], isOrdered: true, full: 'Bo Chen' } },
    ],
    nodes: [
      { id: 'docs', '@type': 'Directory', name: 'Docs', parentId: null },
      { id: 'n-notes', '@type': 'File', name: 'notes.txt', parentId: 'docs', mediaType: 'text/plain', content: 'hello' },
      { id: 'n-plan', '@type': 'File', name: 'plan.txt', parentId: null, mediaType: 'text/plain', content: 'the plan' },
    ],
  });
  const app = await startCorvane();
  cleanups.push(() => app.stop());
  const account = { type: 'jmap', name: 'Fastmail', email: 'me@example.com', username: 'me', jmapUrl: jmap.session, authType: 'basic' };
  const { id: acc } = await apiCall(app, 'POST', '/api/accounts', { account, password: 'secret' });
  const status = await waitConnected(app, acc);
  assert.deepEqual([status.capabilities.calendars, status.capabilities.contacts, status.capabilities.files], [true, true, true]);
  const base = `/api/accounts/${acc}`;
  // What the pages ask for, checked first where a wrong answer is easiest to read.
  const week = await apiCall(app, 'GET', `${base}/occurrences?${weekWindow}`);
  assert.deepEqual(week.map((o) => [o.title, o.start, o.recurring]).sort(),
    [['Planning', `${WEEK[2]}T10:00:00Z`, false], ['Standup', `${WEEK[0]}T08:30:00Z`, true]]);

  await onPage(app, cleanups, async (page) => {
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');

    // Calendar: the single event and the series' occurrence in the week; a new event reaches the server.
    await showWeek(page);
    await page.waitForSelector('.calchip:has-text("Planning")');
    assert.deepEqual([await chipDays(page, 'Planning'), await chipDays(page, 'Standup')], [[2], [0]]);
    // Thursday 14:00 (half-hour slots).
    await page.locator('.calcol').nth(3).locator('.calslot').nth(28).dblclick();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Titel').fill('Review');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    const review = await eventually('the new event on the server', async () =>
      Object.values((await jmap.state()).events).find((e) => e.title === 'Review'));
    assert.deepEqual(review.calendarIds, { work: true });
    assert.match(`${review.start} ${review.timeZone}`, /^2026-03-12T14:00:00 (UTC|Etc\/UTC)$/);
    await page.waitForSelector('.calchip:has-text("Review")');
    assert.deepEqual(await chipDays(page, 'Review'), [3]);
    // One occurrence of the series goes; the series stays.
    await deleteOccurrence(page, 'Standup');
    const standup = await eventually('the excluded occurrence on the server', async () => {
      const e = (await jmap.state()).events['ev-standup'];
      return e && e.recurrenceOverrides && e;
    });
    assert.deepEqual(standup.recurrenceOverrides, { [`${WEEK[0]}T08:30:00`]: { excluded: true } });
    assert.deepEqual(standup.recurrenceRules, [{ '@type': 'RecurrenceRule', frequency: 'weekly' }]);
    await page.locator('.calchip:has-text("Standup")').waitFor({ state: 'detached' });

    // People: the cards are listed; an edit reaches the server.
    await showModule(page, 'people');
    await page.locator('.plist .prow', { hasText: 'Bo Chen' }).waitFor({ timeout: WAIT_MS });
    // Sorted by surname.
    assert.deepEqual(await listNames(page), ['Bo Chen', 'Ann Lee']);
    await page.locator('.plist .prow', { hasText: 'Bo Chen' }).click();
    await page.locator('.pcardpane').getByRole('button', { name: 'Bearbeiten' }).click();
    await editorField(page, 'Position').fill('Einkauf');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    const bo = await eventually('the edited card on the server', async () => {
      const card = (await jmap.state()).cards['c-bo'];
      return JSON.stringify(card).includes('Einkauf') && card;
    });
    assert.equal(bo.name.full, 'Bo Chen');
    assert.deepEqual(bo.addressBookIds, { home: true });

    // Files: the nodes are listed by folder; an upload reaches the server.
    await showModule(page, 'files');
    await fileRow(page, 'Docs').waitFor({ timeout: WAIT_MS });
    assert.deepEqual((await page.locator('.fbody .frow .ftext').allTextContents()).sort(), ['Docs', 'plan.txt']);
    await fileRow(page, 'Docs').dblclick();
    await page.locator('.fcrumbs', { hasText: 'Docs' }).waitFor();
    await fileRow(page, 'notes.txt').waitFor();
    const chooser = page.waitForEvent('filechooser');
    await ribbonButton(page, 'Hochladen').click();
    await (await chooser).setFiles([{ name: 'bericht.txt', mimeType: 'text/plain', buffer: Buffer.from('Zahlen') }]);
    await fileRow(page, 'bericht.txt').waitFor();
    const nodes = Object.values((await jmap.state()).nodes);
    const report = nodes.find((n) => n.name === 'bericht.txt');
    assert.deepEqual([report?.parentId, report?.content], ['docs', 'Zahlen']);
  });
}));
test('an "exchange" account shows and changes its calendar and contacts', () => withCleanups(async (cleanups) => {
  const ms = await startMsFake();
  cleanups.push(() => ms.stop());
  const at = (day, time) => ({ dateTime: `${day}T${time}.0000000`, timeZone: 'UTC' });
  const seeded = await ms.seed({
    calendars: [{ name: 'Team' }],
    events: [
      { subject: 'Budget', start: at(WEEK[1], '13:00:00'), end: at(WEEK[1], '14:00:00'), type: 'singleInstance' },
      {
        subject: 'Jour fixe', start: at('2026-03-02', '09:00:00'), end: at('2026-03-02', '09:30:00'), type: 'seriesMaster',
        recurrence: { pattern: { type: 'weekly', interval: 1, daysOfWeek: ['monday'] }, range: { type: 'noEnd', startDate: '2026-03-02' } },
      },
      { calendar: 'Team', subject: 'Teamrunde', start: at(WEEK[3], '15:00:00'), end: at(WEEK[3], '16:00:00'), type: 'singleInstance' },
    ],
    contacts: [
      { displayName: 'Carla Diaz', givenName: 'Carla', surname: 'Diaz', emailAddresses: [{ address: 'carla@example.com', name: 'Carla Diaz' }] },
      { displayName: 'Dan Ek', givenName: 'Dan', surname: 'Ek' },
    ],
  });
  const app = await startCorvane({ env: { CORVANE_MS_AUTHORITY: ms.authority, CORVANE_MS_GRAPH_URL: ms.graph, BROWSER: 'true' } });
  cleanups.push(() => app.stop());
  await onPage(app, cleanups, async (page, context) => {
    await addExchangeAccount(context, page, app);
    const accounts = await apiCall(app, 'GET', '/api/accounts');
    const acc = accounts.find((a) => a.type === 'exchange' && !a.parentId)?.id ?? accounts[0].id;
    const week = await apiCall(app, 'GET', `/api/accounts/${acc}/occurrences?${weekWindow}`);
    assert.deepEqual(week.map((o) => [o.title, o.start, o.recurring]).sort(),
      [['Budget', `${WEEK[1]}T13:00:00Z`, false], ['Jour fixe', `${WEEK[0]}T09:00:00Z`, true], ['Teamrunde', `${WEEK[3]}T15:00:00Z`, false]]);

    // Calendar: the single event and this week's occurrence of the series; an edit reaches Graph.
    await showWeek(page);
    await page.waitForSelector('.calchip:has-text("Budget")');
    await page.waitForSelector('.calchip:has-text("Jour fixe")');
    await page.waitForSelector('.calchip:has-text("Teamrunde")');
    assert.deepEqual([await chipDays(page, 'Budget'), await chipDays(page, 'Jour fixe'), await chipDays(page, 'Teamrunde')], [[1], [0], [3]]);
    await page.locator('.calchip:has-text("Budget")').dblclick();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Titel').fill('Budget (neu)');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    const stored = await eventually('the new title in Graph', async () => {
      const e = Object.values((await ms.state()).calendars).flat().find((x) => x.id === seeded.events[0]);
      return e && e.subject === 'Budget (neu)' && e;
    });
    assert.deepEqual([stored.start.dateTime.slice(0, 19), stored.end.dateTime.slice(0, 19)], [`${WEEK[1]}T13:00:00`, `${WEEK[1]}T14:00:00`]);
    await page.waitForSelector('.calchip:has-text("Budget (neu)")');
    // This week's occurrence of the series is cancelled in Graph; the series stays.
    await deleteOccurrence(page, 'Jour fixe');
    const changes = await eventually('the cancelled occurrence in Graph', async () => {
      const c = (await ms.state()).series[seeded.events[1]];
      return c && Object.keys(c).length && c;
    });
    assert.deepEqual(Object.keys(changes), [`${WEEK[0]}T09:00:00Z`]);
    assert.equal(changes[`${WEEK[0]}T09:00:00Z`], 'null');
    await page.locator('.calchip:has-text("Jour fixe")').waitFor({ state: 'detached' });
    assert.ok(Object.values((await ms.state()).calendars).flat().some((e) => e.id === seeded.events[1]), 'the series is kept');

    // People: the contacts are listed; an edit reaches Graph and keeps the rest.
    await showModule(page, 'people');
    await page.locator('.plist .prow', { hasText: 'Dan Ek' }).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(await listNames(page), ['Carla Diaz', 'Dan Ek']);
    await page.locator('.plist .prow', { hasText: 'Carla Diaz' }).click();
    await page.locator('.pcardpane').getByRole('button', { name: 'Bearbeiten' }).click();
    await editorField(page, 'Position').fill('Einkauf');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    const carla = await eventually('the edited contact in Graph', async () => {
      const c = (await ms.state()).contacts[seeded.contacts[0]];
      return c && c.jobTitle === 'Einkauf' && c;
    });
    assert.deepEqual([carla.givenName, carla.surname, carla.emailAddresses.map((e) => e.address)], ['Carla', 'Diaz', ['carla@example.com']]);
  });
}));
