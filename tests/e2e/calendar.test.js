// The calendar view and the event editor against the real program and a real
// Radicale: where events are drawn, creating, changing, moving and deleting
// events read back from the server's files, a title edit that keeps a rule
// byte for byte, the day change at 23:30, and the timings of a month with
// 2,000 occurrences (reported only), and the note on a series cut at its
// bound.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, failWithPageState, WAIT_MS } from './support/browser.js';
import { startCorvane, startRadicale } from './support/real-servers.js';
import { apiCall, eventually } from './support/mail-servers.js';

const ZONE = 'Europe/Berlin';

const VTIMEZONE = `BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
END:STANDARD
END:VTIMEZONE`;

const NEW_YORK = `BEGIN:VTIMEZONE
TZID:America/New_York
BEGIN:DAYLIGHT
TZOFFSETFROM:-0500
TZOFFSETTO:-0400
TZNAME:EDT
DTSTART:19700308T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:-0400
TZOFFSETTO:-0500
TZNAME:EST
DTSTART:19701101T020000
RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU
END:STANDARD
END:VTIMEZONE`;

const ics = (...parts) => ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//corvane tests//EN', ...parts, 'END:VCALENDAR', ''].join('\r\n');
const vevent = (fields) => ['BEGIN:VEVENT', 'DTSTAMP:20260101T000000Z', ...fields, 'END:VEVENT'].join('\r\n');

const timed = (uid, title, start, end) => ics(vevent([`UID:${uid}`, `SUMMARY:${title}`, `DTSTART:${start}`, `DTEND:${end}`]));

// The rule and alarms the editor must never rewrite.
const KEPT_RULE = 'RRULE:FREQ=MONTHLY;INTERVAL=2;COUNT=5;BYMONTHDAY=15';

const FIXTURES = {
  // Wednesday 11 March 2026 (CET): 09:00-10:00, 09:30-11:00, 10:30-11:00 and 11:00-12:00.
  'overlap-a.ics': timed('overlap-a', 'Überlappung A', '20260311T080000Z', '20260311T090000Z'),
  'overlap-b.ics': timed('overlap-b', 'Überlappung B', '20260311T083000Z', '20260311T100000Z'),
  'overlap-c.ics': timed('overlap-c', 'Überlappung C', '20260311T093000Z', '20260311T100000Z'),
  'overlap-d.ics': timed('overlap-d', 'Danach', '20260311T100000Z', '20260311T110000Z'),
  // Thursday 22:00 to Friday 02:00.
  'night.ics': timed('night', 'Nachtschicht', '20260312T210000Z', '20260313T010000Z'),
  // Mondays at 14:00 from 2 March, six times; the 9th moved to Tuesday 16:00, the 16th left out.
  'weekly.ics': ics(VTIMEZONE,
    vevent(['UID:weekly', 'SUMMARY:Wochenserie', 'DTSTART;TZID=Europe/Berlin:20260302T140000',
      'DTEND;TZID=Europe/Berlin:20260302T150000', 'RRULE:FREQ=WEEKLY;COUNT=6', 'EXDATE;TZID=Europe/Berlin:20260316T140000']),
    vevent(['UID:weekly', 'SUMMARY:Serie verschoben', 'RECURRENCE-ID;TZID=Europe/Berlin:20260309T140000',
      'DTSTART;TZID=Europe/Berlin:20260310T160000', 'DTEND;TZID=Europe/Berlin:20260310T170000'])),
  // 30 March to 1 April, all day.
  'allday.ics': ics(vevent(['UID:allday', 'SUMMARY:Quartalswechsel', 'DTSTART;VALUE=DATE:20260330', 'DTEND;VALUE=DATE:20260402'])),
  // Thursday 26 to Sunday 29 March, the day summer time begins.
  'easter.ics': ics(vevent(['UID:easter', 'SUMMARY:Osterreise', 'DTSTART;VALUE=DATE:20260326', 'DTEND;VALUE=DATE:20260330'])),
  // Olga invites one of Alice's other addresses.
  'invite.ics': ics(vevent(['UID:invite', 'SUMMARY:Einladung', 'DTSTART:20260313T110000Z', 'DTEND:20260313T120000Z',
    'ORGANIZER;CN=Olga:mailto:olga@example.net', 'ATTENDEE;CN=Olga;PARTSTAT=ACCEPTED:mailto:olga@example.net',
    'ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:boss@example.org', 'ATTENDEE;PARTSTAT=ACCEPTED:mailto:x@example.net'])),
  // Every other month on the 15th, five times, in New York time, with two alarms and a location.
  'kept.ics': ics(NEW_YORK, vevent(['UID:kept', 'SUMMARY:Vorstand', 'DTSTART;TZID=America/New_York:20260415T090000',
    'DTEND;TZID=America/New_York:20260415T100000', KEPT_RULE, 'LOCATION:Saal 3',
    'BEGIN:VALARM', 'ACTION:DISPLAY', 'DESCRIPTION:a', 'TRIGGER:-PT10M', 'END:VALARM',
    'BEGIN:VALARM', 'ACTION:DISPLAY', 'DESCRIPTION:b', 'TRIGGER:-P2D', 'END:VALARM'])),
};

let browser, radicale, app, acc, workDir;

before(async () => {
  browser = await launch();
  radicale = startRadicale();
  workDir = path.join(radicale.collections, 'work');
  for (const [name, text] of Object.entries(FIXTURES)) fs.writeFileSync(path.join(workDir, name), text);
  app = await startCorvane();
  const account = {
    type: 'dav', name: 'Radicale', email: 'alice@example.org', displayName: 'Alice', username: radicale.user, davUrl: radicale.url,
    identities: [{ id: 'boss', name: 'Alice (Chefin)', email: 'boss@example.org' }],
  };
  await apiCall(app, 'POST', '/api/accounts', { account, password: radicale.password });
  const status = await eventually('the dav account to connect', async () => {
    const list = await apiCall(app, 'GET', '/api/accounts');
    return (list || []).find((a) => a.name === 'Radicale' && a.connected);
  });
  acc = status.id;
});

after(async () => {
  await browser?.close();
  await app?.stop();
  radicale?.stop();
});

// A fresh page on the calendar at a fixed wall-clock time in Berlin.
async function openCalendar(time, view, fn) {
  await apiCall(app, 'PUT', '/api/prefs', { module: 'calendar', calendarView: view, calendarScroll: 0 });
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, locale: 'de-DE', timezoneId: ZONE });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.clock.setFixedTime(new Date(time));
  try {
    await page.goto(app.url);
    await page.waitForSelector(`.calview-${view}`);
    await fn(page);
    assert.deepEqual(errors, []);
  } catch (err) {
    await failWithPageState(page, 'calendar', errors, err);
  } finally {
    await context.close();
  }
}

// Chips by title, with their day column (index in the view) and box.
function chips(page, title) {
  return page.evaluate((wanted) => {
    const cols = [...document.querySelectorAll('.calcol')];
    return [...document.querySelectorAll('.calchip')].filter((c) => c.querySelector('.ctitle').textContent === wanted).map((c) => {
      const r = c.getBoundingClientRect();
      const col = c.closest('.calcol');
      const cr = col ? col.getBoundingClientRect() : null;
      return {
        col: cols.indexOf(col), top: parseFloat(c.style.top), height: parseFloat(c.style.height),
        x: cr ? r.left - cr.left : r.left, width: r.width, colWidth: cr ? cr.width : 0, text: c.textContent,
      };
    });
  }, title);
}

// Titles per month cell, keyed by the cell's local date (yyyy-mm-dd).
function monthCells(page) {
  return page.evaluate(() => {
    const out = {};
    for (const cell of document.querySelectorAll('.calmonth-cell')) {
      const d = new Date(cell.dataset.day);
      const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      out[key] = [...cell.querySelectorAll('.ctitle')].map((e) => e.textContent);
    }
    return out;
  });
}

// A file the server deletes between the listing and the read is gone, not an error.
const readIfThere = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
};
const serverFiles = () => fs.readdirSync(workDir).filter((n) => n.endsWith('.ics'))
  .map((n) => ({ name: n, text: readIfThere(path.join(workDir, n)) })).filter((f) => f.text !== null);
const fileWith = (text) => serverFiles().find((f) => f.text.includes(text));

test('the week view draws overlapping events side by side, a night event in both days and the moved occurrence of a series', async () => {
  await openCalendar('2026-03-11T10:00:00+01:00', 'week', async (page) => {
    await page.waitForSelector('.calchip');
    const [a] = await chips(page, 'Überlappung A');
    const [b] = await chips(page, 'Überlappung B');
    const [c] = await chips(page, 'Überlappung C');
    const [d] = await chips(page, 'Danach');
    for (const x of [a, b, c, d]) assert.equal(x.col, 2, 'Wednesday');
    const half = a.colWidth / 2 - 6;
    for (const x of [a, b, c]) assert.ok(Math.abs(x.width - half) < 1.5, `half width: ${x.width} vs ${half}`);
    assert.ok(Math.abs(d.width - (d.colWidth - 6)) < 1.5, 'the event after the cluster takes the full width');
    // Positions count from the column's inner edge, one border pixel in.
    assert.ok(Math.abs(a.x - 3) < 1 && Math.abs(c.x - 3) < 1 && Math.abs(b.x - (a.colWidth / 2 + 2.5)) < 1.5, `columns ${JSON.stringify([a, b, c])}`);
    assert.deepEqual([a.top, b.top, c.top, d.top], [9 * 48, 9.5 * 48, 10.5 * 48, 11 * 48]);
    assert.deepEqual([a.height, b.height], [46, 70]);

    const night = await chips(page, 'Nachtschicht');
    assert.deepEqual(night.map((x) => [x.col, x.top, x.height]), [[3, 22 * 48, 94], [4, 0, 94]]);

    assert.deepEqual(await chips(page, 'Wochenserie'), [], 'the Monday occurrence was moved');
    const moved = await chips(page, 'Serie verschoben');
    assert.deepEqual(moved.map((x) => [x.col, x.top]), [[1, 16 * 48]]);
    assert.match(await page.locator('#statusbar').innerText(), /\d+ Termine/);

    // The next week: the excluded Monday stays empty.
    await page.getByRole('button', { name: 'Weiter' }).click();
    await page.waitForSelector('.caltitle-text:has-text("16.")');
    assert.deepEqual(await chips(page, 'Wochenserie'), []);
    await page.getByRole('button', { name: 'Weiter' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.calchip').length > 0);
    assert.deepEqual((await chips(page, 'Wochenserie')).map((x) => x.col), [0]);
  });
});

test('the month view lists the series and an all-day event across the month boundary', async () => {
  await openCalendar('2026-03-11T10:00:00+01:00', 'month', async (page) => {
    await page.waitForSelector('.calchip');
    const cells = await monthCells(page);
    const daysWith = (title) => Object.keys(cells).filter((k) => cells[k].includes(title)).sort();
    assert.deepEqual(daysWith('Wochenserie'), ['2026-03-02', '2026-03-23', '2026-03-30']);
    assert.deepEqual(daysWith('Serie verschoben'), ['2026-03-10']);
    assert.deepEqual(daysWith('Quartalswechsel'), ['2026-03-30', '2026-03-31', '2026-04-01']);
    assert.deepEqual(cells['2026-03-11'], ['Überlappung A', 'Überlappung B', 'Überlappung C', 'Danach']);
    assert.equal(cells['2026-03-30'][0], 'Quartalswechsel', 'all-day events come first');
  });
});

test('an all-day event over the change to summer time ends with its last day', async () => {
  await openCalendar('2026-03-11T10:00:00+01:00', 'month', async (page) => {
    await page.waitForSelector('.calchip');
    const cells = await monthCells(page);
    const days = Object.keys(cells).filter((k) => cells[k].includes('Osterreise')).sort();
    assert.deepEqual(days, ['2026-03-26', '2026-03-27', '2026-03-28', '2026-03-29']);
  });
});

test('creating, renaming, moving and deleting an event reach the server', async () => {
  await openCalendar('2026-03-18T08:00:00+01:00', 'week', async (page) => {
    await page.waitForSelector('.calcol');
    // Wednesday 18 March, 10:00 (slot 20).
    await page.locator('.calcol').nth(2).locator('.calslot').nth(20).dblclick();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Titel').fill('Rundreise');
    await dlg.getByLabel('Ort').fill('Büro');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    let file = await eventually('the new event on the server', () => fileWith('SUMMARY:Rundreise'));
    assert.match(file.text, /DTSTART(;TZID=Europe\/Berlin:20260318T100000|:20260318T090000Z)/);
    assert.match(file.text, /LOCATION:Büro/);
    await page.waitForSelector('.calchip:has-text("Rundreise")');
    const [chip] = await chips(page, 'Rundreise');
    assert.deepEqual([chip.col, chip.top, chip.height], [2, 10 * 48, 22]);

    await page.locator('.calchip:has-text("Rundreise")').dblclick();
    await dlg.getByLabel('Titel').fill('Rundreise 2');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    file = await eventually('the new title on the server', () => fileWith('SUMMARY:Rundreise 2'));
    assert.match(file.text, /LOCATION:Büro/);
    await page.waitForSelector('.calchip:has-text("Rundreise 2")');

    // Two half-hour slots down and one day right: Thursday 11:00.
    const box = await page.locator('.calchip:has-text("Rundreise 2")').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + chip.colWidth, box.y + 53, { steps: 6 });
    await page.mouse.up();
    file = await eventually('the moved event on the server', () => {
      const f = fileWith('SUMMARY:Rundreise 2');
      return f && /DTSTART(;TZID=Europe\/Berlin:20260319T110000|:20260319T100000Z)/.test(f.text) && f;
    });
    await page.waitForFunction(() => [...document.querySelectorAll('.calcol')][3]?.textContent.includes('Rundreise 2'));

    await page.locator('.calchip:has-text("Rundreise 2")').click({ button: 'right' });
    await page.locator('.menu .mi:has-text("Löschen")').click();
    await page.locator('.dialog .btn.danger:has-text("Löschen")').click();
    await eventually('the event gone from the server', () => !fileWith('SUMMARY:Rundreise'));
    await page.waitForFunction(() => !document.body.textContent.includes('Rundreise'));
  });
});

test('a meeting on a server without a scheduling outbox is saved, and the page says the invitations were not sent', async () => {
  await openCalendar('2026-03-18T08:00:00+01:00', 'week', async (page) => {
    await page.waitForSelector('.calcol');
    // Friday 20 March, 10:00.
    await page.locator('.calcol').nth(4).locator('.calslot').nth(20).dblclick();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Titel').fill('Abstimmung');
    await dlg.getByLabel('Teilnehmer').fill('bob@example.org');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    await page.locator('.toast:has-text("Einladungen wurden nicht versendet")').waitFor();
    const file = await eventually('the meeting on the server', () => fileWith('SUMMARY:Abstimmung'));
    // Long lines are folded on the server: read them whole.
    const unfolded = file.text.replace(/\r\n[ \t]/g, '');
    assert.match(unfolded, /ORGANIZER[^:\r\n]*:mailto:alice@example\.org/);
    assert.match(unfolded, /ATTENDEE[^\r\n]*mailto:bob@example\.org/);
    assert.doesNotMatch(unfolded, /mailto:\r?\n/);
    await page.waitForSelector('.calchip:has-text("Abstimmung")');
  });
});

test('a title edit of a series keeps its rule, alarms, location and zone byte for byte', async () => {
  const before = fs.readFileSync(path.join(workDir, 'kept.ics'), 'utf8');
  // The event's own lines (the backend may order them anew).
  const lines = (text) => text.split(/\r\n/).slice(text.split(/\r\n/).indexOf('BEGIN:VEVENT'))
    .filter((l) => /^(RRULE|DTSTART|DTEND|LOCATION|TRIGGER)/.test(l)).sort();
  await openCalendar('2026-06-10T10:00:00+02:00', 'month', async (page) => {
    await page.waitForSelector('.calchip:has-text("Vorstand")');
    await page.locator('.calchip:has-text("Vorstand")').first().dblclick();
    const dlg = page.locator('.dialog');
    await assert.doesNotReject(dlg.locator('.dtitle:has-text("Serie bearbeiten")').waitFor());
    // 09:00 in New York is 15:00 in Berlin.
    assert.equal(await dlg.getByLabel('Beginn').nth(1).inputValue(), '15:00');
    assert.equal(await dlg.getByLabel('Wiederholung').inputValue(), 'monthly');
    await dlg.getByLabel('Titel').fill('Vorstand (neu)');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    const file = await eventually('the renamed series', () => fileWith('SUMMARY:Vorstand (neu)'));
    assert.deepEqual(lines(file.text), lines(before));
    assert.ok(file.text.includes(`\r\n${KEPT_RULE}\r\n`), file.text);

    // An hour later in Berlin is an hour later in New York, written in New York time.
    await page.waitForSelector('.calchip:has-text("Vorstand (neu)")');
    await page.locator('.calchip:has-text("Vorstand (neu)")').first().dblclick();
    await dlg.getByLabel('Beginn').nth(1).fill('16:00');
    assert.equal(await dlg.getByLabel('Ende', { exact: true }).nth(1).inputValue(), '17:00');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    const moved = await eventually('the series an hour later', () => {
      const f = fileWith('SUMMARY:Vorstand (neu)');
      return f && f.text.includes('DTSTART;TZID=America/New_York:20260415T100000') && f;
    });
    assert.ok(moved.text.includes('DTEND;TZID=America/New_York:20260415T110000') || /DURATION:PT1H/.test(moved.text), moved.text);
    assert.ok(moved.text.includes(`\r\n${KEPT_RULE}\r\n`), moved.text);
    assert.equal(moved.text.match(/BEGIN:VALARM/g).length, 2);
  });
});

test('an invitation to another address of the user is answered as the user\'s, never taken over', async () => {
  await openCalendar('2026-03-11T10:00:00+01:00', 'week', async (page) => {
    await page.locator('.calchip:has-text("Einladung")').dblclick();
    const dlg = page.locator('.dialog');
    await assert.doesNotReject(dlg.locator('.calinvite:has-text("Einladung von Olga – Ihre Antwort: noch keine")').waitFor());
    assert.equal(await dlg.getByLabel('Teilnehmer').isDisabled(), true);
    const event = await apiCall(app, 'GET', `/api/accounts/${acc}/events/${encodeURIComponent(await page.locator('.calchip:has-text("Einladung")').getAttribute('data-event'))}`);
    const mine = Object.keys(event.participants).find((k) => /boss@example\.org/i.test(JSON.stringify(event.participants[k])));
    assert.ok(mine, JSON.stringify(event.participants));

    // Radicale has no scheduling outbox: the answer itself is only recorded here.
    const sent = [];
    await page.route('**/api/accounts/*/events/*', async (route) => {
      if (route.request().method() !== 'PATCH') return route.continue();
      sent.push(route.request().postDataJSON());
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"id":"x"}' });
    });
    await dlg.getByRole('button', { name: 'Zusagen' }).click();
    await page.locator('.toast:has-text("Zugesagt.")').waitFor();
    assert.deepEqual(sent, [{ event: { [`participants/${mine}/participationStatus`]: 'accepted' }, sendScheduling: true }]);
    await page.unroute('**/api/accounts/*/events/*');

    // Saving other fields leaves the organiser and the attendees alone.
    await page.locator('.calchip:has-text("Einladung")').dblclick();
    await dlg.getByLabel('Titel').fill('Einladung (Notiz)');
    await dlg.getByRole('button', { name: 'Speichern & schließen' }).click();
    const file = await eventually('the retitled invitation', () => fileWith('SUMMARY:Einladung (Notiz)'));
    assert.match(file.text, /ORGANIZER[^\r\n]*:mailto:olga@example\.net/);
    assert.doesNotMatch(file.text, /ORGANIZER[^\r\n]*alice@example\.org/);
    assert.equal(file.text.match(/^ATTENDEE/gm).length, 3);
  });
});

test('an event created elsewhere appears without reloading; keys step and switch views', async () => {
  await openCalendar('2026-03-25T10:00:00+01:00', 'week', async (page) => {
    await page.waitForSelector('.calview-week');
    await apiCall(app, 'POST', `/api/accounts/${acc}/events`, {
      event: { title: 'Von außen', start: '2026-03-26T08:00:00', timeZone: ZONE, duration: 'PT1H', showWithoutTime: false },
      sendScheduling: false,
    });
    await page.waitForSelector('.calchip:has-text("Von außen")');
    assert.deepEqual((await chips(page, 'Von außen')).map((x) => [x.col, x.top]), [[3, 8 * 48]]);

    // Deleting one occurrence of the series excludes its date and keeps the rest.
    await page.locator('.calchip:has-text("Wochenserie")').click({ button: 'right' });
    await page.locator('.menu .mi:has-text("Löschen")').click();
    await page.locator('.dialog .btn:has-text("Nur dieses Vorkommen")').click();
    const series = await eventually('the excluded date', () => {
      const f = fileWith('UID:weekly');
      return f && /EXDATE[^\r\n]*20260323/.test(f.text) && f;
    });
    assert.match(series.text, /RRULE:FREQ=WEEKLY;COUNT=6/);
    assert.match(series.text, /EXDATE[^\r\n]*20260316/);
    await page.waitForFunction(() => !document.querySelector('.calview')?.textContent.includes('Wochenserie'));
    await page.locator('.calgrid').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Alt+ArrowRight');
    await page.waitForSelector('.caltitle-text:has-text("30. März")');
    await page.keyboard.press('Control+Alt+4');
    await page.waitForSelector('.calview-month');
    // The shown date moved a week, to 1 April.
    assert.equal(await page.locator('.caltitle-text').innerText(), 'April 2026');
    assert.equal(await page.locator('.rbtn.toggled').getAttribute('aria-label'), 'Monat');
    await page.keyboard.press('Control+t');
    await page.waitForSelector('.caltitle-text:has-text("März 2026")');
    await page.waitForSelector('.calview-month .calmonth-cell.today');
  });
  const f = fileWith('SUMMARY:Von außen');
  fs.rmSync(path.join(workDir, f.name));
});

test('at 23:30 a new event starts at midnight of the next day', async () => {
  await openCalendar('2026-03-11T23:30:00+01:00', 'day', async (page) => {
    await page.waitForSelector('.calview-day');
    await page.locator('.rbtn[aria-label="Neuer Termin"]').click();
    const dlg = page.locator('.dialog');
    await dlg.getByLabel('Titel').waitFor();
    assert.deepEqual(await Promise.all([0, 1].map((i) => dlg.getByLabel('Beginn').nth(i).inputValue())), ['12.03.2026', '00:00']);
    assert.deepEqual(await Promise.all([0, 1].map((i) => dlg.getByLabel('Ende', { exact: true }).nth(i).inputValue())), ['12.03.2026', '01:00']);
    await dlg.getByRole('button', { name: 'Abbrechen' }).click();
  });
});

test('a month of 2,000 occurrences is drawn quickly and stepping through its weeks asks the server nothing', async () => {
  // 48 daily series over the six weeks shown for May 2026.
  for (let i = 0; i < 48; i += 1) {
    const hh = String(Math.floor(i / 2)).padStart(2, '0');
    const mm = i % 2 ? '30' : '00';
    fs.writeFileSync(path.join(workDir, `load-${i}.ics`), ics(vevent([`UID:load-${i}`, `SUMMARY:Last ${i}`,
      `DTSTART:20260427T${hh}${mm}00Z`, 'DURATION:PT25M', 'RRULE:FREQ=DAILY;COUNT=42'])));
  }
  await apiCall(app, 'PUT', '/api/prefs', { module: 'calendar', calendarView: 'month' });
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, locale: 'de-DE', timezoneId: ZONE });
  let page;
  try {
    // The moment the answer's body arrives and the last change of the view.
    await context.addInitScript(() => {
      window.__cal = { arrived: 0, drawn: 0, painted: 0, count: 0, inflight: 0, lastActivity: 0 };
      // The server's events: a change it reports rightly makes the page ask
      // again, at once or after a short delay and a request of its own.
      window.__serverEvents = [];
      const Source = window.EventSource;
      window.EventSource = class extends Source {
        constructor(...args) {
          super(...args);
          this.addEventListener('message', (ev) => {
            window.__cal.lastActivity = performance.now();
            try { window.__serverEvents.push(JSON.parse(ev.data).type); } catch { /* not ours */ }
          });
        }
      };
      const fetch = window.fetch;
      window.fetch = async function counted(...args) {
        window.__cal.inflight += 1;
        window.__cal.lastActivity = performance.now();
        try {
          return await fetch.apply(this, args);
        } finally {
          window.__cal.inflight -= 1;
          window.__cal.lastActivity = performance.now();
        }
      };
      const text = Response.prototype.text;
      Response.prototype.text = async function patched() {
        const body = await text.call(this);
        if (this.url.includes('/occurrences')) { window.__cal.arrived = performance.now(); window.__cal.count += 1; }
        return body;
      };
      new MutationObserver(() => {
        window.__cal.drawn = performance.now();
        // The frame after the change: style, layout and paint done.
        requestAnimationFrame(() => setTimeout(() => { window.__cal.painted = performance.now(); }));
      })
        .observe(document, { childList: true, subtree: true });
    });
    page = await context.newPage();
    await page.clock.setFixedTime(new Date('2026-05-13T10:00:00+02:00'));
    const requests = [];
    page.on('request', (r) => { if (r.url().includes('/occurrences')) requests.push(r.url()); });
    await page.goto(app.url);
    await page.waitForFunction(() => /^[\d.]+ Termine/.test(document.querySelector('#statusbar .stext')?.textContent || '')
      && Number(document.querySelector('#statusbar .stext').textContent.split(' ')[0].replace(/\./g, '')) >= 2000, null, { timeout: WAIT_MS });
    const status = await page.locator('#statusbar .stext').innerText();
    await page.waitForFunction(() => window.__cal.painted > window.__cal.drawn);
    const month = await page.evaluate(() => ({
      ms: window.__cal.drawn - window.__cal.arrived, painted: window.__cal.painted - window.__cal.arrived,
      cells: document.querySelectorAll('.calmonth-cell').length,
    }));
    assert.equal(month.cells, 42);
    console.log(`[calendar] month view, ${status.split(' ')[0]} occurrences: built ${month.ms.toFixed(1)} ms, painted ${month.painted.toFixed(1)} ms after the data arrived (target 100 ms)`);

    // A change the server reports while the weeks are stepped through (its
    // poll sees this test's own files) reloads rightly: the steps are then
    // taken again from the month.
    const reloads = ['calendar.changed', 'account.status', 'accounts.changed'];
    for (let attempt = 1; ; attempt += 1) {
      // What an earlier event set going has run its course before counting.
      await page.waitForFunction(() => window.__cal.inflight === 0 && performance.now() - window.__cal.lastActivity > 1000,
        null, { timeout: WAIT_MS, polling: 200 });
      const heard = await page.evaluate(() => window.__serverEvents.length);
      const asked = requests.length;
      await page.locator('.rbtn[aria-label="Woche"]').click();
      await page.waitForSelector('.calview-week .calchip');
      const t0 = Date.now();
      for (let i = 0; i < 2; i += 1) {
        await page.getByRole('button', { name: 'Weiter' }).click();
        await page.waitForSelector(`.caltitle-text:has-text("${18 + 7 * i}.")`);
      }
      await page.getByRole('button', { name: 'Zurück' }).click();
      await page.waitForSelector('.caltitle-text:has-text("18.")');
      console.log(`[calendar] view change and three week steps in ${Date.now() - t0} ms`);
      const reloaded = await page.evaluate((n) => window.__serverEvents.slice(n), heard);
      if (requests.length !== asked && attempt < 5 && reloaded.some((type) => reloads.includes(type))) {
        await page.locator('.rbtn[aria-label="Monat"]').click();
        await page.getByRole('button', { name: 'Heute' }).click();
        await page.waitForSelector('.caltitle-text:has-text("Mai")');
        await page.waitForFunction(() => document.querySelectorAll('.calmonth-cell .calchip').length > 0);
        continue;
      }
      assert.equal(requests.length, asked, `the weeks of the loaded month come from what was loaded (server events ${reloaded})`);
      break;
    }
    assert.ok((await chips(page, 'Last 20')).length === 7);
  } catch (err) {
    if (!page) throw err;
    await failWithPageState(page, 'calendar-load', [], err);
  } finally {
    await context.close();
    for (let i = 0; i < 48; i += 1) fs.rmSync(path.join(workDir, `load-${i}.ics`), { force: true });
  }
});

test('a series the program cuts at its bound is named on the calendar as shown incompletely', async () => {
  // Every five minutes for three weeks: more occurrences than one event may yield.
  const hours = Array.from({ length: 24 }, (_, i) => i).join(',');
  const minutes = Array.from({ length: 12 }, (_, i) => i * 5).join(',');
  const file = path.join(workDir, 'every-five-minutes.ics');
  fs.writeFileSync(file, ics(vevent(['UID:every-five-minutes', 'SUMMARY:Fünfminutentakt', 'DTSTART:20260907T000000Z',
    'DURATION:PT1M', `RRULE:FREQ=DAILY;COUNT=6000;BYHOUR=${hours};BYMINUTE=${minutes}`])));
  try {
    await openCalendar('2026-09-09T10:00:00+02:00', 'month', async (page) => {
      const line = page.getByRole('status').filter({ hasText: 'Fünfminutentakt' });
      await line.waitFor({ timeout: WAIT_MS });
      assert.equal(await line.innerText(), 'Die Serie „Fünfminutentakt“ wird nicht vollständig angezeigt.');
      assert.ok((await monthCells(page))['2026-09-08'].includes('Fünfminutentakt'));
    });
  } finally {
    fs.rmSync(file, { force: true });
  }
});
