// The calendar, people and files of "jmap" and "exchange" accounts through
// the real program, against the JMAP and Graph stand-ins: what the server
// holds shows up, and what the user changes reaches the server.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { startCorvane, startJmapFake, startMsFake } from './support/real-servers.js';
import { apiCall } from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const DAY = 86400000;
// Midnight UTC of this week's Monday and the date text of a day after it.
const monday = (() => { const d = new Date(); d.setUTCHours(0, 0, 0, 0); return new Date(d.getTime() - ((d.getUTCDay() + 6) % 7) * DAY); })();
const dayOfWeek = (n) => new Date(monday.getTime() + n * DAY).toISOString().slice(0, 10);

async function waitConnected(app, id) {
  for (let i = 0; i < 300; i += 1) {
    const s = (await apiCall(app, 'GET', '/api/accounts')).find((a) => a.id === id);
    if (s?.connected) return s;
    if (i === 299) throw new Error(`account not connected: ${JSON.stringify(s)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
}

async function eventually(check, what) {
  let last;
  for (let i = 0; i < 100; i += 1) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`never happened: ${what}`);
}

const weekWindow = () => `from=${monday.toISOString()}&to=${new Date(monday.getTime() + 7 * DAY).toISOString()}&tz=UTC`;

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

test('a "jmap" account shows and changes its calendar, contacts and files', () => withCleanups(async (cleanups) => {
  const jmap = await startJmapFake();
  cleanups.push(() => jmap.stop());
  await jmap.seed({
    calendars: [{ id: 'work', name: 'Work', isDefault: true, color: '#3366cc' }],
    events: [
      { id: 'ev-plan', '@type': 'Event', calendarIds: { work: true }, title: 'Planning', start: `${dayOfWeek(2)}T10:00:00`, timeZone: 'UTC', duration: 'PT1H' },
      { id: 'ev-standup', '@type': 'Event', calendarIds: { work: true }, title: 'Standup', start: `${dayOfWeek(-14)}T08:30:00`, timeZone: 'UTC', duration: 'PT15M', recurrenceRules: [{ '@type': 'RecurrenceRule', frequency: 'weekly' }] },
    ],
    books: [{ id: 'home', name: 'Home', isDefault: true }],
    cards: [
      { id: 'c-ann', '@type': 'Card', version: '1.0', addressBookIds: { home: true }, name: { full: 'Ann Lee' }, emails: { e1: { '@type': 'EmailAddress', address: 'ann@example.com' } } },
      { id: 'c-bo', '@type': 'Card', version: '1.0', addressBookIds: { home: true }, name: { full: 'Bo Chen' } },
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
  await waitConnected(app, acc);
  const base = `/api/accounts/${acc}`;

  // Calendar: the week shows the single event and the series' occurrence; a new event reaches the server.
  const cals = await apiCall(app, 'GET', `${base}/calendars`);
  assert.deepEqual(cals.map((c) => c.name), ['Work']);
  const week = await apiCall(app, 'GET', `${base}/occurrences?${weekWindow()}`);
  assert.deepEqual(week.map((o) => [o.title, o.start, o.recurring]).sort(),
    [['Planning', `${dayOfWeek(2)}T10:00:00Z`, false], ['Standup', `${dayOfWeek(0)}T08:30:00Z`, true]]);
  const created = await apiCall(app, 'POST', `${base}/events`, { event: { calendarIds: { work: true }, title: 'Review', start: `${dayOfWeek(3)}T14:00:00`, timeZone: 'UTC', duration: 'PT30M' } });
  const events = (await jmap.state()).events;
  assert.equal(events[created.id].title, 'Review');
  assert.equal(events[created.id].start, `${dayOfWeek(3)}T14:00:00`);

  // People: the cards are listed; an edit reaches the server.
  const cards = await apiCall(app, 'GET', `${base}/contacts`);
  assert.deepEqual(cards.map((c) => c.name?.full).sort(), ['Ann Lee', 'Bo Chen']);
  await apiCall(app, 'PATCH', `${base}/contacts/c-bo`, { 'name/full': 'Bo Chen-Wu' });
  assert.equal((await jmap.state()).cards['c-bo'].name.full, 'Bo Chen-Wu');

  // Files: the nodes are listed by path; an upload reaches the server.
  const top = await apiCall(app, 'GET', `${base}/files?path=/`);
  assert.deepEqual(top.map((e) => e.name).sort(), ['Docs', 'plan.txt']);
  const docs = await apiCall(app, 'GET', `${base}/files?path=/Docs`);
  assert.deepEqual(docs.map((e) => e.name), ['notes.txt']);
  const res = await fetch(`${app.origin}${base}/files/upload?dir=${encodeURIComponent('/Docs')}&name=report.txt`, {
    method: 'POST', headers: { 'X-Corvane-Token': app.token, 'Content-Type': 'application/octet-stream' }, body: 'quarterly numbers',
  });
  assert.equal(res.status, 200, await res.text());
  const nodes = Object.values((await jmap.state()).nodes);
  const report = nodes.find((n) => n.name === 'report.txt');
  assert.equal(report?.parentId, 'docs');
  assert.equal(report.content, 'quarterly numbers');
}));

const field = (page, label) => page.locator('.account-form .frow:not(.hidden)').filter({ has: page.locator(`label:text-is("${label}")`) }).first().locator('.fctl > :is(input, select, textarea)').first();

// Adds the "exchange" account by the sign-in flow; resolves with its id.
async function addExchangeAccount(context, page, app) {
  await page.goto(app.url);
  await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
  await page.locator('.account-form select').first().selectOption('exchange');
  await field(page, 'Kontoname').fill('Arbeit');
  await field(page, 'E-Mail-Adresse').fill('alice@example.com');
  const started = page.waitForResponse((r) => r.url().endsWith('/api/signin/microsoft') && r.request().method() === 'POST');
  await page.locator('.dialog .btn', { hasText: 'Mit Microsoft anmelden…' }).click();
  const { url } = await (await started).json();
  const signInPage = await context.newPage();
  await signInPage.goto(url);
  await signInPage.getByText('The sign-in was successful').waitFor();
  await signInPage.close();
  await page.locator('.ms-status', { hasText: 'Angemeldet als alice@example.com.' }).waitFor({ timeout: 30000 });
  await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
  await page.locator('.acc-card .acc-state', { hasText: 'Verbunden' }).waitFor({ timeout: 30000 });
  await page.keyboard.press('Escape');
  await page.locator('#backstage').waitFor({ state: 'detached' });
  const accounts = await apiCall(app, 'GET', '/api/accounts');
  return accounts.find((a) => a.type === 'exchange' && !a.parentId)?.id ?? accounts[0].id;
}

test('an "exchange" account shows and changes its calendar and shows its contacts', () => withCleanups(async (cleanups) => {
  const ms = await startMsFake();
  cleanups.push(() => ms.stop());
  const at = (day, time) => ({ dateTime: `${dayOfWeek(day)}T${time}`, timeZone: 'UTC' });
  const seeded = await ms.seed({
    events: [
      { subject: 'Budget', start: at(1, '13:00:00.0000000'), end: at(1, '14:00:00.0000000'), type: 'singleInstance' },
      {
        subject: 'Jour fixe', start: at(-7, '09:00:00.0000000'), end: at(-7, '09:30:00.0000000'), type: 'seriesMaster',
        recurrence: { pattern: { type: 'weekly', interval: 1, daysOfWeek: ['monday'] }, range: { type: 'noEnd', startDate: dayOfWeek(-7) } },
      },
    ],
    contacts: [
      { displayName: 'Carla Diaz', givenName: 'Carla', surname: 'Diaz', emailAddresses: [{ address: 'carla@example.com', name: 'Carla Diaz' }] },
      { displayName: 'Dan Ek', givenName: 'Dan', surname: 'Ek' },
    ],
  });
  const app = await startCorvane({ env: { CORVANE_MS_AUTHORITY: ms.authority, CORVANE_MS_GRAPH_URL: ms.graph, BROWSER: 'true' } });
  cleanups.push(() => app.stop());
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE' });
  cleanups.push(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  const acc = await addExchangeAccount(context, page, app);
  const base = `/api/accounts/${acc}`;

  // Calendar: the single event and this week's occurrence of the series; an edit of the single event reaches Graph.
  const week = await apiCall(app, 'GET', `${base}/occurrences?${weekWindow()}`);
  assert.deepEqual(week.map((o) => [o.title, o.start, o.recurring]).sort(),
    [['Budget', `${dayOfWeek(1)}T13:00:00Z`, false], ['Jour fixe', `${dayOfWeek(0)}T09:00:00Z`, true]].sort());
  const budget = week.find((o) => o.title === 'Budget');
  assert.equal(budget.eventId, seeded.events[0]);
  await apiCall(app, 'PATCH', `${base}/events/${encodeURIComponent(budget.eventId)}`, { event: { title: 'Budget (moved)' } });
  const stored = Object.values((await ms.state()).calendars).flat().find((e) => e.id === seeded.events[0]);
  assert.equal(stored.subject, 'Budget (moved)');

  // People: the contacts are listed.
  const cards = await apiCall(app, 'GET', `${base}/contacts`);
  assert.deepEqual(cards.map((c) => c.name?.full).sort(), ['Carla Diaz', 'Dan Ek']);
  assert.deepEqual(errors, []);
}));
