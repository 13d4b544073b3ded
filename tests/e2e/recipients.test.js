// Recipient fields in Chromium: suggestions from contacts, recent addresses
// and the directory, its cache, chips from typed and pasted text, the keys,
// remembering recipients and the name picker.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch, nextFrames } from './support/browser.js';
import { eventually } from './support/backstage.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ACCOUNT = {
  id: 'a 1', type: 'jmap', name: 'Arbeit', email: 'me@firma.de', connected: true,
  capabilities: { mail: true, contacts: true, directory: true },
};
const ACC_PATH = '/api/accounts/a%201';

const CARDS = [
  { id: 'c1', name: { full: 'Anna Berg' }, emails: { e1: { address: 'anna@firma.de' }, e2: { address: 'a.berg@privat.de' } } },
  { id: 'c2', name: { components: [{ kind: 'given', value: 'Bernd' }, { kind: 'surname', value: 'Kurz' }] }, emails: { e: { address: 'bernd@firma.de' } } },
  { id: 'c3', name: { full: '' }, emails: {} },
];
const DIRECTORY = [
  { name: 'Anneliese Dorn', email: 'anneliese@corp.de', kind: 'user', jobTitle: 'Leiterin', department: 'Einkauf' },
  { name: 'Alle Mitarbeiter', email: 'alle@corp.de', kind: 'group' },
  { name: 'Kaputt', email: 'kein-at-zeichen' },
];
const RECENT = [
  { name: 'Anni', email: 'ANNA@firma.de' },
  { name: 'Annette', email: 'annette@web.de' },
];

// Opens the page with a faked clock and a recipient field mounted in it.
async function withField(fn, { recent = RECENT, routes = {} } = {}) {
  const stub = await startStub({
    accounts: [ACCOUNT],
    prefs: { recentAddresses: recent },
    routes: {
      ...routes,
      [`GET ${ACC_PATH}/contacts`]: () => CARDS,
      [`GET ${ACC_PATH}/directory`]: () => DIRECTORY,
    },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.clock.install();
  try {
    await page.goto(stub.url);
    await page.waitForSelector('#tabbar .tab.file');
    await page.evaluate(async () => {
      const m = await import('/js/recipients.js');
      const host = document.createElement('div');
      host.id = 'host';
      Object.assign(host.style, { position: 'fixed', top: '120px', left: '300px', width: '420px', zIndex: '95', background: 'white' });
      document.body.appendChild(host);
      window.changes = 0;
      window.field = m.recipientField({ onChange: () => { window.changes++; } });
      host.appendChild(window.field.el);
      window.field.focus();
    });
    await fn(page, stub, context);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
}

const suggestions = (page) => page.locator('.rcpt-suggest .rcpt-sitem').allTextContents();
const chips = (page) => page.locator('#host .rcpt-chip').evaluateAll((els) => els.map((e) => ({
  text: e.querySelector('.rcpt-chip-label').textContent, title: e.dataset.tip, invalid: e.classList.contains('invalid'),
})));
const fieldValue = (page) => page.evaluate(() => window.field.value());

async function type(page, text) {
  await page.keyboard.type(text);
  await page.clock.runFor(250);
}

test('suggestions start at two letters and ask the directory from three', async () => {
  await withField(async (page, stub) => {
    await type(page, 'a');
    assert.equal(await page.locator('.rcpt-suggest').count(), 0);
    assert.equal(stub.requestsTo('GET', `${ACC_PATH}/contacts`).length, 0);

    await type(page, 'n');
    await page.locator('.rcpt-suggest .rcpt-sitem').first().waitFor();
    // The contact and the recent address are one entry, with the contact's name.
    assert.deepEqual(await suggestions(page), ['Anna Berg <anna@firma.de>', 'Anna Berg <a.berg@privat.de>', 'Annette <annette@web.de>']);
    assert.equal(stub.requestsTo('GET', `${ACC_PATH}/directory`).length, 0);

    await type(page, 'n');
    await page.locator('.rcpt-suggest .rcpt-sitem', { hasText: 'Alle Mitarbeiter' }).waitFor();
    // Directory entries follow the known ones; invalid addresses are dropped.
    assert.deepEqual(await suggestions(page), [
      'Anna Berg <anna@firma.de>', 'Anna Berg <a.berg@privat.de>', 'Annette <annette@web.de>',
      'Anneliese Dorn <anneliese@corp.de>Leiterin · Einkauf', 'Alle Mitarbeiter <alle@corp.de>Verteiler',
    ]);
    const asked = stub.requestsTo('GET', `${ACC_PATH}/directory`);
    assert.equal(asked.length, 1);
    assert.equal(new URLSearchParams(asked[0].query).get('q'), 'ann');
    assert.equal(new URLSearchParams(asked[0].query).get('limit'), '15');
    // The contacts were fetched once for both searches.
    assert.equal(stub.requestsTo('GET', `${ACC_PATH}/contacts`).length, 1);
  });
});

test('a directory answer counts for 60 seconds per term and limit', async () => {
  await withField(async (page, stub) => {
    const search = (term, limit) => page.evaluate(async ([t, l]) => {
      const m = await import('/js/recipients.js');
      return (await m.directoryAddresses(t, l)).map((e) => `${e.email}|${e.info}`);
    }, [term, limit]);
    const asked = () => stub.requestsTo('GET', `${ACC_PATH}/directory`).length;

    assert.deepEqual(await search('an', undefined), []);
    assert.equal(asked(), 0);
    assert.deepEqual(await search(' Ann ', undefined), ['anneliese@corp.de|Leiterin · Einkauf', 'alle@corp.de|Verteiler']);
    assert.equal(asked(), 1);
    await page.clock.runFor(30_000);
    assert.equal((await search('ANN', undefined)).length, 2);
    assert.equal(asked(), 1);
    await search('ann', 50);
    assert.equal(asked(), 2);
    await page.clock.runFor(31_000);
    await search('ann', undefined);
    assert.equal(asked(), 3);
  });
});

test('pasted and typed text becomes chips; invalid addresses are marked', async () => {
  await withField(async (page, stub, context) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.evaluate(() => navigator.clipboard.writeText('a@x.de; Bob <b@y.de>; nope'));
    await page.keyboard.press('Control+V');
    await page.clock.runFor(10);
    assert.deepEqual(await chips(page), [
      { text: 'a@x.de', title: 'a@x.de', invalid: false },
      { text: 'Bob', title: 'b@y.de', invalid: false },
      { text: 'nope', title: 'nope', invalid: true },
    ]);
    assert.equal(await page.locator('#host .rcpt-input').inputValue(), '');

    // ";" and "," commit and are not typed; reading the value commits the rest.
    await page.keyboard.type('"Doe Jane" <j@d.de>');
    await page.keyboard.press(',');
    await page.keyboard.type('pending@z.de');
    assert.deepEqual(await fieldValue(page), [
      { name: '', email: 'a@x.de' }, { name: 'Bob', email: 'b@y.de' }, { name: '', email: 'nope' },
      { name: 'Doe Jane', email: 'j@d.de' }, { name: '', email: 'pending@z.de' },
    ]);
    assert.ok(await page.evaluate(() => window.changes) >= 3);

    // Backspace in the empty input removes the last chip; × removes its own.
    await page.keyboard.press('Backspace');
    await page.locator('#host .rcpt-chip', { hasText: 'Bob' }).locator('.rcpt-chip-x').click();
    assert.deepEqual((await chips(page)).map((c) => c.text), ['a@x.de', 'nope', 'Doe Jane']);
    assert.equal(await page.evaluate(() => document.activeElement === window.field.input), true);

    // setValue replaces the list.
    await page.evaluate(() => window.field.setValue([{ name: 'Neu', email: 'neu@x.de' }]));
    assert.deepEqual(await fieldValue(page), [{ name: 'Neu', email: 'neu@x.de' }]);
  });
});

test('keys move through the suggestions, take one and close the list', async () => {
  await withField(async (page) => {
    await page.evaluate(() => {
      window.escapes = 0;
      window.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.escapes++; });
    });
    const active = () => page.locator('.rcpt-suggest .rcpt-sitem.active').textContent();
    await type(page, 'ann');
    await page.locator('.rcpt-suggest .rcpt-sitem', { hasText: 'Alle Mitarbeiter' }).waitFor();
    assert.equal(await active(), 'Anna Berg <anna@firma.de>');
    await page.keyboard.press('ArrowUp');
    assert.equal(await active(), 'Alle Mitarbeiter <alle@corp.de>Verteiler');
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), 'Anna Berg <anna@firma.de>');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(), 'Annette <annette@web.de>');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.rcpt-suggest').count(), 0);
    assert.deepEqual(await fieldValue(page), [{ name: 'Annette', email: 'annette@web.de' }]);

    await type(page, 'ann');
    await page.locator('.rcpt-suggest .rcpt-sitem', { hasText: 'Alle Mitarbeiter' }).waitFor();
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement === window.field.input), true);

    await type(page, 'be');
    await page.locator('.rcpt-suggest .rcpt-sitem').first().waitFor();
    assert.deepEqual(await suggestions(page), ['Anna Berg <anna@firma.de>', 'Anna Berg <a.berg@privat.de>', 'Bernd Kurz <bernd@firma.de>']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.rcpt-suggest').count(), 0);
    assert.equal(await page.evaluate(() => window.escapes), 0);
    assert.equal(await page.locator('#host .rcpt-input').inputValue(), 'be');

    // A press on a suggestion takes it.
    await type(page, 'r');
    await page.locator('.rcpt-suggest .rcpt-sitem', { hasText: 'Bernd Kurz' }).click();
    assert.deepEqual((await fieldValue(page)).map((a) => a.email), ['annette@web.de', 'anneliese@corp.de', 'bernd@firma.de']);
  });
});

test('remembering keeps the last 500 new addresses and never moves a known one', async () => {
  // The first save is held until the page has had its turn to send the
  // others: a later one must not overtake it.
  let releaseFirst;
  const firstHeld = new Promise((r) => { releaseFirst = r; });
  await withField(async (page, stub) => {
    await page.evaluate(async () => {
      const m = await import('/js/recipients.js');
      const batch = (from, to) => Array.from({ length: to - from }, (_, i) => ({ name: `P${from + i}`, email: `p${from + i}@x.de` }));
      m.rememberRecipients(batch(0, 300));
      m.rememberRecipients(batch(300, 600));
      // Known addresses keep their place; a missing name keeps the stored one.
      m.rememberRecipients([{ name: '', email: 'P300@X.DE' }, { name: 'Neu', email: 'p450@x.de' }]);
    });
    await page.clock.runFor(10);
    const remembered = () => stub.requestsTo('PUT', '/api/prefs').filter((r) => 'recentAddresses' in r.body);
    await eventually('the first save asked', () => remembered().length >= 1);
    await nextFrames(page);
    releaseFirst();
    // The third save stored ends it.
    await eventually('the third save of the addresses', async () => stub.state.addressesStored >= 3);
    const stored = stub.state.prefs.recentAddresses;
    assert.equal(stored.length, 500);
    assert.deepEqual(stored[0], { name: 'P100', email: 'p100@x.de' });
    assert.deepEqual(stored[200], { name: 'P300', email: 'P300@X.DE' });
    assert.deepEqual(stored[350], { name: 'Neu', email: 'p450@x.de' });
    assert.deepEqual(stored[499], { name: 'P599', email: 'p599@x.de' });
    // One PUT per remembering, each holding only this preference.
    const puts = remembered();
    assert.equal(puts.length, 3);
    assert.deepEqual(Object.keys(puts[2].body), ['recentAddresses']);
  }, {
    recent: [],
    routes: {
      'PUT /api/prefs': async (body, req, state) => {
        if ('recentAddresses' in body && body.recentAddresses.length === 300) await firstHeld;
        Object.assign(state.prefs, body);
        if ('recentAddresses' in body) state.addressesStored = (state.addressesStored || 0) + 1;
        return {};
      },
    },
  });
});

test('known addresses list each address once, contacts first', async () => {
  await withField(async (page) => {
    const known = await page.evaluate(async () => (await import('/js/recipients.js')).knownAddresses());
    assert.deepEqual(known, [
      { name: 'Anna Berg', email: 'anna@firma.de' },
      { name: 'Anna Berg', email: 'a.berg@privat.de' },
      { name: 'Bernd Kurz', email: 'bernd@firma.de' },
      { name: 'Annette', email: 'annette@web.de' },
    ]);
  });
});

test('the name picker adds to the field it was opened for', async () => {
  await withField(async (page, stub) => {
    await page.evaluate(async () => {
      const m = await import('/js/recipients.js');
      window.other = m.recipientField({});
      m.openNamePicker(window.field);
    });
    assert.equal(await page.locator('.dialog .dtitle').innerText(), 'Namen auswählen');
    const names = () => page.locator('.np-row .np-name').allInnerTexts();
    await page.locator('.np-row').first().waitFor();
    assert.deepEqual(await names(), ['Anna Berg', 'Anna Berg', 'Bernd Kurz', 'Annette']);

    await page.locator('.np-filter').fill('ann');
    assert.deepEqual(await names(), ['Anna Berg', 'Anna Berg', 'Annette']);
    await page.clock.runFor(300);
    await page.locator('.np-row', { hasText: 'Alle Mitarbeiter' }).waitFor();
    assert.deepEqual(await names(), ['Anna Berg', 'Anna Berg', 'Annette', 'Anneliese Dorn', 'Alle Mitarbeiter']);
    assert.equal(await page.locator('.np-row', { hasText: 'Anneliese' }).locator('.np-addr').innerText(), 'anneliese@corp.de · Leiterin · Einkauf');
    const asked = stub.requestsTo('GET', `${ACC_PATH}/directory`);
    assert.equal(new URLSearchParams(asked[asked.length - 1].query).get('limit'), '50');

    await page.locator('.np-row', { hasText: 'Anneliese' }).getByRole('button', { name: 'Hinzufügen' }).click();
    await page.locator('.np-row', { hasText: 'Annette' }).getByRole('button', { name: 'Hinzufügen' }).click();
    await page.locator('.dialog .btn', { hasText: 'OK' }).click();
    assert.equal(await page.locator('.dialog').count(), 0);
    assert.deepEqual(await fieldValue(page), [
      { name: 'Anneliese Dorn', email: 'anneliese@corp.de' }, { name: 'Annette', email: 'annette@web.de' },
    ]);
    assert.deepEqual(await page.evaluate(() => window.other.value()), []);
    assert.equal(await page.evaluate(() => window.changes), 2);
  });
});
