// The scheduling assistant in Chromium against the test stub, which stands in
// for a server with free/busy look-ups (none runs here): rows per person with
// their busy blocks, the next free time, loading in chunks, and applying.

process.env.TZ = 'Europe/Berlin';

const { test, before, after } = await import('node:test');
const assert = (await import('node:assert/strict')).default;
const { launch } = await import('./support/browser.js');
const { withStubPage, eventually } = await import('./support/backstage.js');
const { serveAxe, audit } = await import('./support/axe.js');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ACC = {
  id: 'd 1', type: 'dav', name: 'Kalender', displayName: 'Mia Muster', email: 'me@example.com', connected: true,
  capabilities: { calendars: true, availability: true },
};
const A = '/api/accounts/d%201';
const DAY = 24 * 3600 * 1000;
const at = (text) => new Date(text).getTime(); // Berlin time, as in the page
const utc = (text) => new Date(text).toISOString();

// What the server knows, answered for the range asked like a real server.
const BUSY = {
  'me@example.com': { known: true, busy: [['2027-01-11T12:00', '2027-01-11T13:00', 'busy', '']] },
  'ann@example.org': {
    known: true, name: 'Ann Arbor',
    busy: [['2027-01-11T10:00', '2027-01-11T11:30', 'busy', 'Jour fixe'], ['2027-01-11T14:00', '2027-01-11T15:00', 'tentative', '']],
  },
  'bob@example.org': { known: false, busy: [['2027-01-11T13:00', '2027-01-11T14:00', 'busy', '']] },
  'carl@example.org': { known: true, noAccess: true, busy: [['2027-01-11T13:00', '2027-01-11T14:00', 'busy', '']] },
  'dora@example.org': { known: true, busy: [['2027-01-11T15:00', '2027-01-11T16:00', 'unavailable', '']] },
};
const OWN = [
  { eventId: 'e1', calendarId: 'c1', title: 'Daily', start: '2027-01-11T08:00', end: '2027-01-11T09:00', allDay: false, recurring: true },
  { eventId: 'e2', calendarId: 'c1', title: 'Urlaub', start: '2027-01-11T00:00', end: '2027-01-12T00:00', allDay: true, recurring: false },
  { eventId: 'e3', calendarId: 'c1', title: 'Frei', start: '2027-01-11T16:00', end: '2027-01-11T17:00', allDay: false, freeBusyStatus: 'free' },
];

function availability(body) {
  const from = at(body.from), to = at(body.to);
  if (!(to > from) || to - from > 62 * DAY || body.emails.length > 30) return { status: 400, body: { error: 'bad request: invalid time range' } };
  return body.emails.map((email) => {
    const k = BUSY[email] || { known: true, busy: [] };
    const busy = k.busy.filter(([s, e]) => at(s) < to && at(e) > from)
      .map(([s, e, status, title]) => ({ start: utc(s), end: utc(e), status, ...(title ? { title } : {}) }));
    return { email, ...(k.name ? { name: k.name } : {}), known: k.known, ...(k.noAccess ? { noAccess: true } : {}), busy };
  });
}

function occurrences(_body, req) {
  const q = new URL(req.url, 'http://x').searchParams;
  const from = at(q.get('from')), to = at(q.get('to'));
  return OWN.filter((o) => at(o.start) < to && at(o.end) > from)
    .map((o) => ({ ...o, start: utc(o.start), end: utc(o.end) }));
}

const routes = {
  [`POST ${A}/availability`]: availability,
  [`GET ${A}/occurrences`]: occurrences,
};

async function withAssistant(event, fn, extra = {}, { prefs = {}, colorScheme = 'light' } = {}) {
  const stubOpts = { accounts: [ACC], routes: { ...routes, ...extra }, prefs };
  await withStubPage(browser, stubOpts, async (page, stub, errors) => {
    await page.clock.setFixedTime(new Date('2026-12-14T07:00:00+01:00'));
    await page.evaluate(async (ev) => {
      const m = await import('/js/scheduling.js');
      window.applied = null;
      m.openSchedulingAssistant({
        acc: 'd 1',
        event: ev,
        ignore: ev.ignore || null,
        onApply: (start, end) => { window.applied = { start: start.toISOString(), end: end.toISOString() }; },
      });
    }, event);
    await page.locator('.fb-dialog').waitFor();
    await fn(page, stub, errors);
  }, { timezoneId: 'Europe/Berlin', colorScheme });
}

const rowOf = (page, email) => page.locator(`.fb-row[data-email="${email}"]`);

// Left edge and width of each block as minutes of the 07:00 to 20:00 timeline.
async function blockMinutes(page, email) {
  return rowOf(page, email).locator('.fb-line').evaluate((line) => {
    const r = line.getBoundingClientRect();
    return [...line.querySelectorAll('.fb-block')].map((b) => {
      const x = b.getBoundingClientRect();
      return { from: Math.round(((x.left - r.left) / r.width) * 780), len: Math.round((x.width / r.width) * 780), title: b.dataset.tip, cls: b.className };
    });
  });
}

const availabilityRequests = (stub) => stub.requestsTo('POST', `${A}/availability`);

test('one row per person with busy blocks in place, own events added, and marks for unknown and closed calendars', async () => {
  const event = {
    start: '2027-01-11T09:00:00+01:00', end: '2027-01-11T10:00:00+01:00', timeZone: 'Europe/Berlin',
    attendees: 'ann@example.org; Bob <bob@example.org>; carl@example.org; me@example.com; kaputt',
    organizer: { name: 'Mia Muster', email: 'me@example.com' },
    ignore: { start: '2027-01-11T12:00:00+01:00', end: '2027-01-11T13:00:00+01:00' },
  };
  await withAssistant(event, async (page, stub, errors) => {
    await eventually('the rows', async () => (await blockMinutes(page, 'ann@example.org')).length === 2);
    const rows = page.locator('.fb-row:not(.fb-head)');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => [e.dataset.email, e.querySelector('.fb-name').textContent, e.classList.contains('dim')])), [
      ['me@example.com', 'Ich', false], ['ann@example.org', 'Ann Arbor', false], ['bob@example.org', 'Bob', true], ['carl@example.org', 'carl@example.org', true],
    ]);
    assert.deepEqual((await blockMinutes(page, 'ann@example.org')).map((b) => [b.from, b.len, b.title]), [
      [180, 90, '10:00–11:30 · Gebucht · Jour fixe'], [420, 60, '14:00–15:00 · Mit Vorbehalt'],
    ]);
    // The server's 12:00 block is the event itself (ignored); the daily series comes from the calendar.
    assert.deepEqual((await blockMinutes(page, 'me@example.com')).map((b) => [b.from, b.len, b.title]), [[60, 60, '08:00–09:00 · Gebucht · Daily']]);
    assert.equal(await rowOf(page, 'bob@example.org').locator('.fb-info').getAttribute('data-tip'),
      'Nicht im Verzeichnis des Servers – keine Frei/Gebucht-Informationen.');
    assert.equal(await rowOf(page, 'carl@example.org').locator('.fb-info').getAttribute('data-tip'),
      'Die Person hat ihren Kalender nicht für Sie freigegeben – keine Frei/Gebucht-Informationen.');
    // The planned hour as a band from 09:00 to 10:00.
    const band = await rowOf(page, 'ann@example.org').locator('.fb-line').evaluate((line) => {
      const r = line.getBoundingClientRect(), b = line.querySelector('.fb-band').getBoundingClientRect();
      return [Math.round(((b.left - r.left) / r.width) * 780), Math.round((b.width / r.width) * 780)];
    });
    assert.deepEqual(band, [120, 60]);
    const req = availabilityRequests(stub)[0].body;
    assert.deepEqual(req.emails, ['me@example.com', 'ann@example.org', 'bob@example.org', 'carl@example.org']);
    assert.deepEqual(errors, []);
  });
});

test('next free time skips busy people, ignores unknown and closed calendars and leaves working hours for the next day', async () => {
  const event = {
    start: '2027-01-11T10:00:00+01:00', end: '2027-01-11T11:00:00+01:00',
    attendees: [{ name: '', email: 'ann@example.org' }, { name: 'Bob', email: 'bob@example.org' }, { name: '', email: 'carl@example.org' }],
  };
  await withAssistant(event, async (page) => {
    const bandAt = () => rowOf(page, 'ann@example.org').locator('.fb-line').evaluate((line) => {
      const b = line.querySelector('.fb-band');
      if (!b) return null;
      const r = line.getBoundingClientRect();
      return Math.round(((b.getBoundingClientRect().left - r.left) / r.width) * 780);
    });
    await eventually('the rows', async () => (await blockMinutes(page, 'ann@example.org')).length === 2);
    await page.locator('.fb-find').click();
    // 10:30 and 11:30 collide with Ann and the user's 12:00; Bob and Carl do not count.
    await eventually('the band at 13:00', async () => (await bandAt()) === 360);
    assert.match(await page.locator('.fb-status').textContent(), /^Geplant: .*13:00 – 14:00$/);

    // Clicked to 17:00: one hour no longer fits before 18:00, so Tuesday 08:00.
    const line = rowOf(page, 'ann@example.org').locator('.fb-line');
    const box = await line.boundingBox();
    await line.click({ position: { x: box.width * (605 / 780), y: box.height / 2 } });
    assert.equal(await bandAt(), 600);
    const monday = await page.locator('.fb-day').textContent();
    await page.locator('.fb-find').click();
    await eventually('the next day', async () => (await page.locator('.fb-day').textContent()) !== monday);
    assert.match(await page.locator('.fb-day').textContent(), /^Dienstag, 12\. Januar 2027$/);
    assert.equal(await bandAt(), 60);
  });
});

test('an event planned years ago loads its day and then today on, in pieces the route accepts', async () => {
  const many = Array.from({ length: 33 }, (_, i) => ({ name: '', email: `p${i}@example.org` }));
  const event = { start: '2019-05-06T10:00:00+02:00', end: '2019-05-06T11:00:00+02:00', attendees: many };
  await withAssistant(event, async (page, stub) => {
    await eventually('the first load', () => availabilityRequests(stub).length === 2);
    let reqs = availabilityRequests(stub).map((r) => r.body);
    // 34 people: 30 and 4 addresses for the same 14 days from the shown day.
    assert.deepEqual(reqs.map((b) => b.emails.length), [30, 4]);
    for (const b of reqs) assert.deepEqual([b.from, b.to], [utc('2019-05-06T00:00'), utc('2019-05-20T00:00')]);
    assert.deepEqual(reqs.flatMap((b) => b.emails), ['me@example.com', ...many.map((m) => m.email)]);

    // Within the loaded fortnight nothing is asked again.
    await page.locator('.fb-next').click();
    await page.locator('.fb-next').click();
    assert.match(await page.locator('.fb-day').textContent(), /8\. Mai 2019/);

    await page.locator('.fb-find').click();
    await eventually('the search day', async () => /Dezember 2026/.test(await page.locator('.fb-day').textContent()));
    reqs = availabilityRequests(stub).map((r) => r.body);
    assert.equal(reqs.length, 4);
    // The search starts today (Monday 14 December, 07:00) and ends 28 days after today's start.
    for (const b of reqs.slice(2)) assert.deepEqual([b.from, b.to], [utc('2026-12-14T00:00'), utc('2027-01-12T00:00')]);
    for (const b of reqs) assert.ok(at(b.to) - at(b.from) <= 62 * DAY, JSON.stringify(b));
    assert.match(await page.locator('.fb-status').textContent(), /08:00 – 09:00$/);
    const occ = stub.requestsTo('GET', `${A}/occurrences`).map((r) => new URLSearchParams(r.query));
    assert.deepEqual(occ.map((q) => [q.get('from'), q.get('tz')]), [[utc('2019-05-06T00:00'), 'Europe/Berlin'], [utc('2026-12-14T00:00'), 'Europe/Berlin']]);
  });
});

test('clicking the timeline moves the planned time, and applying hands it back', async () => {
  const event = {
    start: '2027-01-11T09:00:00+01:00', end: '2027-01-11T09:30:00+01:00',
    attendees: [{ name: 'Ann', email: 'ann@example.org' }, { name: '', email: 'carl@example.org' }],
  };
  await withAssistant(event, async (page) => {
    await eventually('the rows', async () => (await blockMinutes(page, 'ann@example.org')).length === 2);
    const line = rowOf(page, 'ann@example.org').locator('.fb-line');
    const box = await line.boundingBox();
    await line.click({ position: { x: box.width * (215 / 780), y: 5 } }); // 10:35 → 10:30
    await page.locator('.dfoot .btn.primary').click();
    await page.locator('.fb-dialog').waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.applied), {
      start: utc('2027-01-11T10:30'), end: utc('2027-01-11T11:00'),
    });
  });
});

test('a failing free/busy look-up is shown and the dialog stays usable', async () => {
  let fail = true;
  const extra = {
    [`POST ${A}/availability`]: (body) => (fail ? { status: 502, body: { error: 'dav: free/busy request failed' } } : availability(body)),
    [`GET ${A}/occurrences`]: () => ({ status: 502, body: { error: 'kaputt' } }),
  };
  const event = { start: '2027-01-11T09:00:00+01:00', end: '2027-01-11T10:00:00+01:00', attendees: 'ann@example.org' };
  await withAssistant(event, async (page) => {
    await page.locator('.toast.error', { hasText: 'dav: free/busy request failed' }).waitFor();
    assert.equal((await blockMinutes(page, 'ann@example.org')).length, 0);
    fail = false;
    await page.locator('.fb-next').click();
    await page.locator('.fb-prev').click();
    // Nothing was loaded the first time: the day is asked for again and shown.
    await eventually('Ann\'s blocks', async () => (await blockMinutes(page, 'ann@example.org')).length === 2);
  }, extra);
});

test('axe finds nothing serious in the assistant, light and dark', async () => {
  const event = { start: '2027-01-11T09:00:00+01:00', end: '2027-01-11T10:00:00+01:00', attendees: 'ann@example.org; bob@example.org; carl@example.org' };
  const problems = [];
  for (const dark of [false, true]) {
    await withAssistant(event, async (page) => {
      await eventually('the rows', async () => (await blockMinutes(page, 'ann@example.org')).length === 2);
      await serveAxe(page.context());
      for (const p of await audit(page, '.fb-dialog')) problems.push(`${dark ? 'dark' : 'light'}: ${p}`);
    }, {}, dark ? { prefs: { theme: 'dark' }, colorScheme: 'dark' } : {});
  }
  assert.deepEqual(problems, []);
});
