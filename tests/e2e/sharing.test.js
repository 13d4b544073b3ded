// The sharing dialog in Chromium against the test stub, which stands in for
// servers with principals and an organisation's address book (none runs
// here): the current shares, adding people found in the directory, changing
// levels, removing, saving and the failures on the way.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, nextFrames } from './support/browser.js';
import { withStubPage, eventually } from './support/backstage.js';
import { serveAxe, audit } from './support/axe.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const JMAP = {
  id: 'j1', type: 'jmap', name: 'Privat', email: 'me@example.com', connected: true,
  capabilities: { calendars: true, contacts: true, principals: true },
};
const MS = {
  id: 'x1', type: 'exchange', name: 'Firma', email: 'me@corp.example', connected: true,
  capabilities: { calendars: true, directory: true },
};

const PRINCIPALS = [
  { id: 'p-ann', type: 'individual', name: 'ann@example.com', email: 'ann@example.com', description: 'Ann Arbor', mayShareWith: true },
  { id: 'p-bob', type: 'individual', name: 'Bob Baker', email: 'bob@example.com', mayShareWith: true },
  { id: 'p-carl', type: 'individual', name: 'Carl Cole', email: 'carl@example.com', mayShareWith: true },
  { id: 'p-cara', type: 'individual', name: 'Cara Closed', email: 'cara@example.com', mayShareWith: false },
  { id: 'p-caro', type: 'individual', name: 'Caro Chen', email: 'caro@example.com', mayShareWith: true },
];

const CAL_RIGHTS = ['mayReadFreeBusy', 'mayReadItems', 'mayWriteAll', 'mayWriteOwn', 'mayUpdatePrivate', 'mayRSVP', 'mayShare', 'mayAdmin', 'mayDelete'];
const CALENDAR = {
  id: 'c/1', name: 'Team', isDefault: false, myRights: { mayShare: true },
  shareWith: { 'p-ann': { mayReadFreeBusy: true, mayReadItems: true }, 'p-bob': { mayReadItems: true, mayWriteAll: true } },
  rightNames: CAL_RIGHTS,
};

const query = (req) => new URL(req.url, 'http://x').searchParams;

// Principals by ids or by a search text; the answer for "ca" is held back
// until the one for "car" has been given.
let carGiven;
function principals(_body, req) {
  const q = query(req);
  if (q.has('ids')) return PRINCIPALS.filter((p) => q.get('ids').split(',').includes(p.id));
  const text = q.get('q').toLowerCase();
  const found = PRINCIPALS.filter((p) => p.name.toLowerCase().includes(text) || p.email.includes(text));
  const late = { id: 'p-late', type: 'individual', name: 'Late Larry', email: 'late@example.com', mayShareWith: true };
  if (text === 'car' && carGiven) setImmediate(carGiven.resolve);
  return text === 'ca' && carGiven ? carGiven.promise.then(() => [...found, late]) : found;
}

async function open(page, opts) {
  await page.evaluate(async (o) => {
    const m = await import('/js/sharing.js');
    window.shareResult = undefined;
    window.shareDone = 0;
    m.openSharingDialog({ ...o, done: () => { window.shareDone++; } }).then((r) => { window.shareResult = r; });
  }, opts);
  await page.locator('.share-dialog').waitFor();
}

const rows = (page) => page.locator('.share-row').evaluateAll((els) => els.map((e) => [e.dataset.id, e.querySelector('.share-who').textContent, e.querySelector('select').value]));

test('calendar: shares listed by name, levels changed, people removed and added from the directory, saved as rights', async () => {
  const routes = {
    'GET /api/accounts/j1/calendars': () => [CALENDAR],
    'GET /api/accounts/j1/principals': principals,
    'PATCH /api/accounts/j1/calendars/c%2F1': () => ({ id: 'c/1' }),
  };
  await withStubPage(browser, { accounts: [JMAP], routes }, async (page, stub, errors) => {
    await open(page, { acc: 'j1', kind: 'calendar', id: 'c/1', name: 'Team' });
    assert.equal(await page.locator('.share-dialog .dtitle').textContent(), 'Kalender „Team“ freigeben');
    assert.deepEqual(await rows(page), [['p-ann', 'Ann Arbor <ann@example.com>', 'read'], ['p-bob', 'Bob Baker <bob@example.com>', 'write']]);
    assert.equal(new URLSearchParams(stub.requestsTo('GET', '/api/accounts/j1/principals')[0].query).get('ids'), 'p-ann,p-bob');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'input share-search');
    assert.deepEqual(await page.locator('.share-row[data-id="p-ann"] option').evaluateAll((o) => o.map((x) => x.textContent)),
      ['Nur Frei/Gebucht', 'Termine lesen', 'Lesen und bearbeiten', 'Bearbeiten und freigeben']);

    await page.locator('.share-row[data-id="p-bob"] select').selectOption('freebusy');
    await page.locator('.share-row[data-id="p-ann"] .share-remove').click();

    // One letter shows nothing; the slow answer for "ca" arrives after the one for "car" and is dropped.
    // The page's clock is moved past the pause before each search.
    await page.clock.install();
    carGiven = {};
    carGiven.promise = new Promise((r) => { carGiven.resolve = r; });
    const searches = (text) => stub.requestsTo('GET', '/api/accounts/j1/principals').filter((r) => new URLSearchParams(r.query).get('q') === text);
    const answers = [];
    page.on('requestfinished', (r) => { if (new URL(r.url()).searchParams.get('q') === 'ca') answers.push(r); });
    const search = page.locator('.share-search');
    await search.pressSequentially('c');
    await page.clock.runFor(1000);
    await nextFrames(page);
    assert.equal(await page.locator('.share-results').textContent(), '');
    await search.pressSequentially('a');
    await page.clock.runFor(1000);
    await eventually('the search for "ca" asked', () => searches('ca').length === 1);
    await search.pressSequentially('r');
    await page.clock.runFor(1000);
    await page.locator('.share-hit').first().waitFor();
    await eventually('the late answer for "ca" received', () => answers.length === 1);
    await nextFrames(page);
    assert.deepEqual(searches('c'), []);
    // Cara may not be shared with; Larry came only in the stale answer.
    assert.deepEqual(await page.locator('.share-hit').allTextContents(), ['Carl Cole <carl@example.com>', 'Caro Chen <caro@example.com>']);
    await page.locator('.share-hit', { hasText: 'Caro' }).click();
    assert.equal(await search.inputValue(), '');
    assert.equal(await page.locator('.share-hit').count(), 0);
    await search.fill('carl');
    await page.locator('.share-hit').first().waitFor();
    await search.press('Enter');
    assert.equal(await page.locator('.share-dialog').count(), 1);
    assert.deepEqual(await rows(page), [['p-bob', 'Bob Baker <bob@example.com>', 'freebusy'], ['p-caro', 'Caro Chen <caro@example.com>', 'read'], ['p-carl', 'Carl Cole <carl@example.com>', 'read']]);
    await search.fill('zz');
    await page.locator('.share-results', { hasText: 'Keine passende Person gefunden.' }).waitFor();

    await page.locator('.dfoot .btn.primary').click();
    await page.locator('.toast', { hasText: 'Freigabe gespeichert.' }).waitFor();
    const read = { mayReadFreeBusy: true, mayReadItems: true, mayWriteAll: false, mayWriteOwn: false, mayUpdatePrivate: false, mayRSVP: false, mayShare: false, mayAdmin: false, mayDelete: false };
    assert.deepEqual(stub.requestsTo('PATCH', '/api/accounts/j1/calendars/c%2F1').map((r) => r.body), [{
      shareWith: { 'p-bob': { ...read, mayReadItems: false }, 'p-caro': read, 'p-carl': read },
    }]);
    await eventually('the closed dialog', async () => (await page.evaluate(() => window.shareResult)) === true);
    assert.equal(await page.evaluate(() => window.shareDone), 1);
    assert.deepEqual(errors, []);
  });
});

test('address book: unknown principals show their ids, a refused search explains itself, a failed save keeps the dialog', async () => {
  let saveFails = true;
  const book = { id: 'b1', name: 'Kunden', myRights: { mayShare: true }, shareWith: { 'p-gone': { mayRead: true, mayWrite: true } } };
  const routes = {
    'GET /api/accounts/j1/addressbooks': () => [book],
    'GET /api/accounts/j1/principals': (_b, req) => (query(req).has('ids')
      ? { status: 502, body: { error: 'jmap: server unavailable' } }
      : { status: 403, body: { error: 'jmap: forbidden', code: 'permission_denied' } }),
    'PUT /api/accounts/j1/addressbooks/b1/sharing': () => (saveFails
      ? { status: 400, body: { error: 'bad request: too many shares', code: 'invalid_argument' } } : {}),
  };
  await withStubPage(browser, { accounts: [JMAP], routes }, async (page, stub) => {
    await open(page, { acc: 'j1', kind: 'addressbook', id: 'b1' });
    await page.locator('.toast.error', { hasText: 'jmap: server unavailable' }).waitFor();
    assert.equal(await page.locator('.share-dialog .dtitle').textContent(), 'Adressbuch „Kunden“ freigeben');
    assert.deepEqual(await rows(page), [['p-gone', 'p-gone', 'write']]);
    await page.locator('.share-search').fill('mu');
    await page.locator('.share-results', { hasText: 'Der Server erlaubt keine Suche im Verzeichnis.' }).waitFor();

    await page.locator('.share-row .share-remove').click();
    await page.locator('.share-list', { hasText: 'Das Adressbuch ist für niemanden freigegeben.' }).waitFor();
    await page.locator('.dfoot .btn.primary').click();
    // The refusal in the page's own words, not the server's English.
    await page.locator('.toast.error', { hasText: 'Der Server hat die Angaben nicht angenommen.' }).waitFor();
    assert.equal(await page.locator('.share-dialog').count(), 1);
    saveFails = false;
    await page.locator('.dfoot .btn.primary').click();
    await eventually('the closed dialog', async () => (await page.evaluate(() => window.shareResult)) === true);
    // Nobody keeps access: the whole sharing is an empty object.
    assert.deepEqual(stub.requestsTo('PUT', '/api/accounts/j1/addressbooks/b1/sharing').map((r) => r.body), [{ shareWith: {} }, { shareWith: {} }]);
  });
});

test('Microsoft 365: people by address, a custom role kept for its holder, typed addresses offered, the own one never', async () => {
  const cal = {
    id: 'x-cal', name: 'Kalender', isDefault: true, myRights: { mayShare: true },
    shareWith: { 'boss@corp.example': { custom: true }, 'eva@corp.example': { freeBusyRead: true, limitedRead: true } },
    shareNames: { 'boss@corp.example': 'Die Chefin' },
    rightNames: ['freeBusyRead', 'limitedRead', 'read', 'write', 'delegateWithoutPrivateEventAccess', 'delegateWithPrivateEventAccess', 'custom'],
  };
  const DIRECTORY = [
    { name: 'Team Alle', email: 'alle@corp.example', kind: 'group' },
    { name: 'Nina Neu', email: 'Nina@corp.example', kind: 'person' },
    { name: 'Ich', email: 'me@corp.example', kind: 'person' },
  ];
  const routes = {
    'GET /api/accounts/x1/calendars': () => [cal],
    'GET /api/accounts/x1/directory': (_b, req) => {
      const q = query(req).get('q').toLowerCase();
      return DIRECTORY.filter((e) => e.name.toLowerCase().includes(q) || e.email.toLowerCase().includes(q));
    },
    'PATCH /api/accounts/x1/calendars/x-cal': () => ({ id: 'x-cal' }),
  };
  await withStubPage(browser, { accounts: [MS], routes }, async (page, stub) => {
    await open(page, { acc: 'x1', kind: 'calendar', id: 'x-cal', name: 'Kalender' });
    assert.deepEqual(await rows(page), [['boss@corp.example', 'Die Chefin <boss@corp.example>', 'custom'], ['eva@corp.example', 'eva@corp.example', 'limited']]);
    assert.equal(stub.requestsTo('GET', '/api/accounts/x1/principals').length, 0);
    const options = (id) => page.locator(`.share-row[data-id="${id}"] option`).evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(await options('boss@corp.example'), ['custom', 'freebusy', 'limited', 'read', 'write', 'delegate', 'delegatePrivate']);
    assert.deepEqual(await options('eva@corp.example'), ['freebusy', 'limited', 'read', 'write', 'delegate', 'delegatePrivate']);

    const search = page.locator('.share-search');
    await search.fill('ni');
    await page.locator('.share-hit').first().waitFor();
    assert.deepEqual(await page.locator('.share-hit').allTextContents(), ['Nina Neu <Nina@corp.example>']);
    assert.equal(new URLSearchParams(stub.requestsTo('GET', '/api/accounts/x1/directory').at(-1).query).get('limit'), '20');
    await search.fill('me@corp.example');
    await page.locator('.share-results', { hasText: 'Keine passende Person gefunden.' }).waitFor();
    await search.fill('Neu.Kollege@corp.example');
    await page.locator('.share-hit', { hasText: 'Neu.Kollege@corp.example' }).waitFor();
    assert.equal(await page.locator('.share-hit').count(), 1);
    await search.press('Enter');
    await page.locator('.share-row[data-id="neu.kollege@corp.example"] select').selectOption('delegate');

    await page.locator('.dfoot .btn.primary').click();
    await eventually('the save', () => stub.requestsTo('PATCH', '/api/accounts/x1/calendars/x-cal').length === 1);
    const names = cal.rightNames;
    const upTo = (...on) => Object.fromEntries(names.map((n) => [n, on.includes(n)]));
    assert.deepEqual(stub.requestsTo('PATCH', '/api/accounts/x1/calendars/x-cal')[0].body, {
      shareWith: {
        'boss@corp.example': upTo('custom'),
        'eva@corp.example': upTo('custom', 'freeBusyRead', 'limitedRead'),
        'neu.kollege@corp.example': upTo('custom', 'freeBusyRead', 'limitedRead', 'read', 'write', 'delegateWithoutPrivateEventAccess'),
      },
    });
  });
});

test('axe finds nothing serious in the dialog, light and dark', async () => {
  const routes = {
    'GET /api/accounts/j1/calendars': () => [CALENDAR],
    'GET /api/accounts/j1/principals': principals,
  };
  const problems = [];
  for (const dark of [false, true]) {
    await withStubPage(browser, { accounts: [JMAP], routes, prefs: dark ? { theme: 'dark' } : {} }, async (page) => {
      await open(page, { acc: 'j1', kind: 'calendar', id: 'c/1', name: 'Team' });
      await page.locator('.share-search').fill('carl');
      await page.locator('.share-hit').first().waitFor();
      await serveAxe(page.context());
      for (const p of await audit(page, '.share-dialog')) problems.push(`${dark ? 'dark' : 'light'}: ${p}`);
    }, { colorScheme: dark ? 'dark' : 'light' });
  }
  assert.deepEqual(problems, []);
});
