// The calendar list and loading against the test stub, for what no server
// here offers: calendars shared for free/busy only, other people's
// calendars, and answers that arrive out of order.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, nextFrames } from './support/browser.js';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ACCOUNTS = [
  { id: 'c1', type: 'jmap', name: 'Kalender-Konto', email: 'me@example.com', connected: true, capabilities: { calendars: true } },
  { id: 'c2', type: 'dav', name: 'Zweitkonto', email: 'me@example.net', connected: true, capabilities: { calendars: true } },
];
const CALENDARS = [
  { id: 'def', name: 'Standard', isDefault: true, myRights: { mayWriteAll: true, mayDelete: true }, shareWith: { p1: {}, p2: {} } },
  { id: 'other', name: 'Projekte', myRights: { mayWriteAll: true, mayDelete: true } },
  { id: 'fb', name: 'Chef', freeBusyOnly: true, myRights: {}, owner: { name: 'Chef', email: 'Boss@Example.com' } },
];

const occ = (id, title, start, hours = 1) => ({
  eventId: id, calendarId: 'def', title, start: new Date(start).toISOString(),
  end: new Date(new Date(start).getTime() + hours * 3600000).toISOString(), allDay: false, recurring: false,
});

async function withCalendar(routes, fn, prefs = {}) {
  const stub = await startStub({
    prefs: { module: 'calendar', calendarView: 'month', hiddenCalendars: ['c2:only'], ...prefs },
    accounts: ACCOUNTS,
    routes: {
      'GET /api/accounts/c1/calendars': () => CALENDARS,
      'GET /api/accounts/c2/calendars': () => [{ id: 'only', name: 'Einziger', myRights: { mayWriteAll: true } }],
      ...routes,
    },
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE', timezoneId: 'Europe/Berlin' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.clock.setFixedTime(new Date('2026-03-11T10:00:00+01:00'));
  try {
    await page.goto(stub.url);
    await page.waitForSelector('.calview-month');
    await fn(page, stub);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
}

const occurrenceQueries = (stub, acc) => stub.state.requests
  .filter((r) => r.method === 'GET' && r.path === `/api/accounts/${acc}/occurrences`)
  .map((r) => new URLSearchParams(r.query));

test('the list shows free/busy-only and other people\'s calendars; hidden and free/busy-only ones are never asked for', async () => {
  const six = Array.from({ length: 6 }, (_, i) => occ(`e${i}`, `Termin ${i}`, `2026-03-12T${String(8 + i).padStart(2, '0')}:00:00+01:00`));
  await withCalendar({ 'GET /api/accounts/c1/occurrences': () => six }, async (page, stub) => {
    await page.waitForSelector('.calchip');
    const q = occurrenceQueries(stub, 'c1');
    assert.equal(q.length, 1);
    assert.equal(q[0].get('calendars'), 'def,other');
    assert.equal(q[0].get('tz'), 'Europe/Berlin');
    assert.equal(q[0].get('from'), '2026-02-22T23:00:00.000Z');
    assert.deepEqual(occurrenceQueries(stub, 'c2'), [], 'every calendar of the second account is hidden');

    const fb = page.locator('.calrow[data-calendar="fb"]');
    assert.equal(await fb.locator('.calnote').innerText(), 'Frei/Gebucht');
    assert.equal(await page.locator('.calowner').innerText(), 'Freigegeben: Chef');
    assert.equal(await page.locator('.calrow[data-calendar="def"] .calshared').getAttribute('data-tip'), 'Freigegeben für 2 Personen');

    // A day with six events shows four and the rest as a count.
    const cell = page.locator('.calmonth-cell', { has: page.locator('.ctitle:has-text("Termin 0")') });
    assert.equal(await cell.locator('.calchip').count(), 4);
    assert.equal(await cell.locator('.calmore').innerText(), '+2 weitere');

    // The default calendar cannot be deleted, another one can.
    await page.locator('.calrow[data-calendar="def"]').click({ button: 'right' });
    assert.match(await page.locator('.menu .mi:has-text("Kalender löschen")').getAttribute('class'), /disabled/);
    await page.keyboard.press('Escape');
    await page.locator('.calrow[data-calendar="other"]').click({ button: 'right' });
    assert.doesNotMatch(await page.locator('.menu .mi:has-text("Kalender löschen")').getAttribute('class'), /disabled/);
    await page.keyboard.press('Escape');

    // Hiding a calendar asks for the others only; hiding all asks nothing.
    await page.locator('.calrow[data-calendar="other"] input').uncheck();
    await eventually('a query without the hidden calendar', () => occurrenceQueries(stub, 'c1').length === 2);
    assert.equal(occurrenceQueries(stub, 'c1')[1].get('calendars'), 'def');
    assert.deepEqual(stub.state.prefs.hiddenCalendars, ['c2:only', 'c1:other']);
    await page.locator('.calrow[data-calendar="def"] input').uncheck();
    await page.waitForFunction(() => document.querySelectorAll('.calchip').length === 0);
    assert.equal(occurrenceQueries(stub, 'c1').length, 2);
  });
});

test('quick steps show only the last period, whatever order the answers come in', async () => {
  // The second and third answers are held back until the fourth is shown,
  // then given in reverse order.
  let n = 0;
  let release;
  const released = new Promise((r) => { release = r; });
  let thirdOut;
  const thirdGiven = new Promise((r) => { thirdOut = r; });
  await withCalendar({
    'GET /api/accounts/c1/occurrences': async (body, req) => {
      const i = n++;
      if (i === 1) await thirdGiven;
      if (i === 2) { await released; setImmediate(thirdOut); }
      const from = new URL(req.url, 'http://x').searchParams.get('from');
      // One event in the middle of the month the grid shows.
      const mid = new Date(new Date(from).getTime() + 20 * 86400000);
      return [occ(`m${i}`, `Antwort ${i}`, mid)];
    },
  }, async (page) => {
    await page.waitForSelector('.ctitle:has-text("Antwort 0")');
    const late = [];
    page.on('requestfinished', (r) => { if (r.url().includes('/occurrences')) late.push(r); });
    for (let i = 0; i < 3; i += 1) await page.getByRole('button', { name: 'Weiter' }).click();
    await page.waitForSelector('.ctitle:has-text("Antwort 3")');
    release();
    await eventually('the late answers received', () => late.length === 3);
    await nextFrames(page);
    assert.deepEqual(await page.locator('.ctitle').allInnerTexts(), ['Antwort 3']);
    assert.equal(await page.locator('.caltitle-text').innerText(), 'Juni 2026');
  });
});

test('the editor offers joining only https meetings and sends invitations when attendees are added', async () => {
  const event = {
    title: 'Runde', start: '2026-03-12T09:00:00', timeZone: 'Europe/Berlin', duration: 'PT1H',
    virtualLocations: {
      v1: { uri: 'HTTPS://meet.example.com/r/1', name: '' },
      v2: { uri: 'http://plain.example.com/r/2', name: 'Unsicher' },
      v3: { uri: 'https://video.example.org/x', name: 'Video' },
    },
    participants: {
      o: { name: 'Me', calendarAddress: 'mailto:me@example.com', roles: { owner: true, attendee: true } },
      a: { name: 'Ann', calendarAddress: 'mailto:ann@example.org', roles: { attendee: true }, participationStatus: 'accepted' },
    },
  };
  const patches = [];
  await withCalendar({
    'GET /api/accounts/c1/occurrences': () => [occ('ev1', 'Runde', '2026-03-12T09:00:00+01:00')],
    'GET /api/accounts/c1/events/ev1': () => event,
    'PATCH /api/accounts/c1/events/ev1': (body) => { patches.push(body); return { id: 'ev1' }; },
  }, async (page) => {
    await page.locator('.calchip:has-text("Runde")').dblclick();
    const dlg = page.locator('.dialog');
    const buttons = async () => (await dlg.locator('.frow button.btn').allInnerTexts()).map((x) => x.trim());
    await eventually('the editor with its buttons', async () => (await buttons()).length === 3);
    assert.deepEqual(await buttons(), ['Teilnehmen (meet.example.com)', 'Teilnehmen (Video)', 'Terminplanung…']);
    // The account offers no free/busy times.
    assert.equal(await dlg.getByRole('button', { name: 'Terminplanung…' }).isHidden(), true);
    assert.equal(await dlg.getByLabel('Teilnehmer').inputValue(), 'Ann <ann@example.org>');
    await dlg.getByLabel('Teilnehmer').fill('Ann <ann@example.org>; bob@example.org');
    await dlg.getByLabel('Beginn').nth(1).fill('10:30');
    await dlg.getByRole('button', { name: 'Speichern & senden' }).click();
    await page.locator('.toast:has-text("Termin gespeichert, Einladungen werden versendet.")').waitFor();
    assert.equal(patches.length, 1);
    const { event: p, sendScheduling } = patches[0];
    assert.equal(sendScheduling, true);
    assert.deepEqual(Object.keys(p).sort(), ['organizerCalendarAddress', 'participants', 'start']);
    assert.equal(p.start, '2026-03-12T10:30:00');
    assert.deepEqual(Object.fromEntries(Object.entries(p.participants).map(([k, v]) => [k, v.participationStatus])),
      { owner: 'accepted', p0: 'accepted', p1: 'needs-action' });
  });
});

test('a meeting the server scheduled for no one names the attendees it was not sent to', async () => {
  const event = {
    title: 'Runde', start: '2026-03-12T09:00:00', timeZone: 'Europe/Berlin', duration: 'PT1H',
    participants: {
      o: { name: 'Me', calendarAddress: 'mailto:me@example.com', roles: { owner: true, attendee: true } },
      a: { name: 'Ann', calendarAddress: 'mailto:ann@example.org', roles: { attendee: true } },
    },
  };
  await withCalendar({
    'GET /api/accounts/c1/occurrences': () => [occ('ev1', 'Runde', '2026-03-12T09:00:00+01:00')],
    'GET /api/accounts/c1/events/ev1': () => event,
    'PATCH /api/accounts/c1/events/ev1': () => ({
      id: 'ev1', invitations: 'not-sent', undelivered: { 'mailto:ann@example.org': '5.1', 'mailto:bob@example.org': '' },
    }),
  }, async (page) => {
    await page.locator('.calchip:has-text("Runde")').dblclick();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Teilnehmer').fill('Ann <ann@example.org>; bob@example.org');
    await dlg.getByRole('button', { name: 'Speichern & senden' }).click();
    await page.locator('.toast.error', { hasText: 'Termin gespeichert, aber diese Teilnehmer wurden nicht eingeladen: ann@example.org, bob@example.org' }).waitFor();
  });
});

test('a meeting the server says nothing of reads only that the invitations were asked for', async () => {
  const event = {
    title: 'Runde', start: '2026-03-12T09:00:00', timeZone: 'Europe/Berlin', duration: 'PT1H',
    participants: {
      o: { name: 'Me', calendarAddress: 'mailto:me@example.com', roles: { owner: true, attendee: true } },
      a: { name: 'Ann', calendarAddress: 'mailto:ann@example.org', roles: { attendee: true } },
    },
  };
  await withCalendar({
    'GET /api/accounts/c1/occurrences': () => [occ('ev1', 'Runde', '2026-03-12T09:00:00+01:00')],
    'GET /api/accounts/c1/events/ev1': () => event,
    'PATCH /api/accounts/c1/events/ev1': () => ({ id: 'ev1', invitations: 'requested' }),
  }, async (page) => {
    await page.locator('.calchip:has-text("Runde")').dblclick();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Titel').fill('Runde 2');
    await dlg.getByRole('button', { name: 'Speichern & senden' }).click();
    const told = page.locator('.toast', { hasText: 'Der Server wurde gebeten, die Einladungen zu versenden; ob er sie versendet hat, hat er nicht gemeldet.' });
    await told.waitFor();
    assert.equal(await page.locator('.toast', { hasText: 'werden versendet' }).count(), 0);
  });
});

test('dragging an occurrence of a series is refused with a reason, and the chip stays where it was', async () => {
  const series = { ...occ('s1', 'Serie', '2026-03-11T09:00:00+01:00'), recurring: true, recurrenceId: '20260311T080000Z' };
  await withCalendar({ 'GET /api/accounts/c1/occurrences': () => [series] }, async (page, stub) => {
    await page.locator('.rbtn[aria-label="Woche"]').click();
    const chip = page.locator('.calview-week .calchip', { hasText: 'Serie' });
    await chip.waitFor();
    const before = await chip.boundingBox();
    await page.mouse.move(before.x + before.width / 2, before.y + 5);
    await page.mouse.down();
    await page.mouse.move(before.x + before.width / 2, before.y + 101, { steps: 6 });
    await page.mouse.up();
    await page.locator('.toast', { hasText: 'Serientermine lassen sich nicht durch Ziehen verschieben.' }).waitFor();
    const after = await page.locator('.calview-week .calchip', { hasText: 'Serie' }).boundingBox();
    assert.deepEqual([after.x, after.y], [before.x, before.y]);
    assert.equal(stub.state.requests.filter((r) => r.method !== 'GET' && r.path.includes('/events/')).length, 0);
  });
});

test('week-view chips are named with their day, and a quarter-hour event shows its title beside its time', async () => {
  const short = occ('q', 'Kurze Abstimmung zum Quartalsbericht', '2026-03-12T09:00:00+01:00', 0.25);
  const late = { ...occ('n', 'Nachtschicht', '2026-03-12T22:00:00+01:00', 4), location: 'Halle 2' };
  const allDay = { ...occ('a', 'Messe', '2026-03-10T00:00:00+01:00', 48), allDay: true, end: new Date('2026-03-12T00:00:00+01:00').toISOString() };
  await withCalendar({ 'GET /api/accounts/c1/occurrences': () => [short, late, allDay] }, async (page) => {
    await page.locator('.rbtn[aria-label="Woche"]').click();
    await page.waitForSelector('.calview-week .calchip');
    // What the chip shows, then its day and time.
    const names = [
      '09:00 Kurze Abstimmung zum Quartalsbericht, Donnerstag, 12. März 2026, 09:00 – 09:15',
      '22:00 Nachtschicht Halle 2, Donnerstag, 12. März 2026, 22:00 – Freitag, 13. März 2026, 02:00',
      'Messe, Dienstag, 10. März 2026 – Mittwoch, 11. März 2026',
    ];
    for (const name of names) assert.ok(await page.getByRole('button', { name, exact: true }).first().isVisible(), name);

    const chip = page.locator('.calchip[data-event="q"]');
    const [box, title] = await Promise.all([chip.boundingBox(), chip.locator('.ctitle').boundingBox()]);
    assert.ok(title.width >= 30, `title ${title.width} px wide`);
    assert.ok(title.y >= box.y && title.y + title.height <= box.y + box.height + 1, `title at ${title.y}, chip ${box.y}-${box.y + box.height}`);
  });
});

// A server that cuts keeps the earliest occurrences: the week of 9 to 15
// March lacks some only when the cut answer or series ends before Monday 16.
test('a line says when the server cut the answer or a series short in the shown week, and only then', async () => {
  const cut = (o, flags) => ({ ...o, ...flags });
  // From 2 March to the day given; one on Tuesday 10 when that is not after it.
  const answerEnding = (day) => ['02', '10', day].filter((d) => d <= day).map((d) => (
    cut(occ(`a${d}`, `Termin ${d}`, `2026-03-${d}T09:00:00+01:00`), { answerCut: true })));
  const plain = occ('p', 'Ohne Kürzung', '2026-03-10T14:00:00+01:00');
  const seriesEnding = (id, title, day) => [
    cut({ ...occ(id, title, '2026-03-02T08:00:00+01:00'), recurring: true }, { seriesCut: true }),
    cut({ ...occ(id, title, `2026-03-${day}T08:00:00+01:00`), recurring: true }, { seriesCut: true }),
  ];
  const ALL = 'Nicht alle Termine dieses Zeitraums konnten angezeigt werden.';
  const cases = [
    { name: 'answer cut within the week', list: answerEnding('12'), notice: ALL },
    { name: 'answer cut before the week, none of it shown', list: answerEnding('04'), notice: ALL },
    { name: 'answer cut after the week', list: answerEnding('20'), notice: null },
    { name: 'one series cut within the week', list: seriesEnding('s1', 'Stand-up', '13'), notice: 'Die Serie „Stand-up“ wird nicht vollständig angezeigt.' },
    {
      name: 'two series cut, one before the week',
      list: [...seriesEnding('s1', 'Stand-up', '13'), ...seriesEnding('s2', 'Jour fixe', '05')],
      notice: 'Die Serie „Stand-up“ und 1 weitere werden nicht vollständig angezeigt.',
    },
    { name: 'series cut after the week', list: [...seriesEnding('s1', 'Stand-up', '20'), plain], notice: null },
    {
      name: 'answer and series cut',
      list: [...answerEnding('12'), ...seriesEnding('s1', 'Stand-up', '11').map((o) => ({ ...o, answerCut: true }))],
      notice: ALL,
    },
    // The mark beside the list: what is missing may fall into any range.
    { name: 'answer cut before it held anything', list: [], cutAnywhere: true, notice: ALL },
    { name: 'answer cut anywhere, its list ending after the week', list: answerEnding('20'), cutAnywhere: true, notice: ALL },
    // The calendars the server could not read are named beside the mark, by
    // their names; an id the list lacks stands for itself.
    {
      name: 'a calendar not read',
      list: answerEnding('20'),
      cutAnywhere: true,
      unread: 'other',
      notice: `${ALL} Der Kalender „Projekte“ konnte nicht gelesen werden.`,
    },
    {
      name: 'two calendars not read, one id holding a comma',
      list: answerEnding('20'),
      cutAnywhere: true,
      unread: 'other,x%2Cy',
      notice: `${ALL} Der Kalender „Projekte“ und 1 weiterer konnten nicht gelesen werden.`,
    },
    {
      name: 'a calendar not read, in English',
      list: answerEnding('20'),
      cutAnywhere: true,
      unread: 'other',
      prefs: { language: 'en' },
      week: 'Week',
      notice: 'Not all appointments of this period could be shown. The calendar “Projekte” could not be read.',
    },
  ];
  const answerOf = (c) => {
    if (!c.cutAnywhere) return c.list;
    const headers = { 'Content-Type': 'application/json', 'X-Corvane-Answer-Cut': '1' };
    if (c.unread) headers['X-Corvane-Unread-Calendars'] = c.unread;
    return { status: 200, raw: JSON.stringify(c.list), headers };
  };
  for (const c of cases) {
    await withCalendar({ 'GET /api/accounts/c1/occurrences': () => answerOf(c) }, async (page) => {
      await page.locator(`.rbtn[aria-label="${c.week || 'Woche'}"]`).click();
      await page.waitForSelector('.calview-week');
      const line = page.locator('.calview-week .calnotice');
      if (c.notice === null) {
        await page.waitForSelector('.calview-week .calchip');
        assert.equal(await line.count(), 0, c.name);
        return;
      }
      assert.equal(await page.getByRole('status').filter({ hasText: c.notice }).innerText(), c.notice, c.name);
      // Selecting a chip redraws the view: the live region stays the same element.
      await line.evaluate((el) => { el.dataset.kept = '1'; });
      const chip = page.locator('.calview-week .calchip').first();
      if (await chip.count()) {
        await chip.click();
        await page.waitForSelector('.calview-week .calchip.selected');
        assert.equal(await line.getAttribute('data-kept'), '1', c.name);
      }
    }, c.prefs);
  }
});
