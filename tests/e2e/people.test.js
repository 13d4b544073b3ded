// The people view in Chromium: against the real program and a real Radicale
// (CardDAV) for editing, creating, deleting and searching contacts, and
// against the stub server for the organisation's address book and the speed
// of searching 10,000 contacts (reported, not asserted).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, nextFrames, openPage, screenshot, failWithPageState, WAIT_MS } from './support/browser.js';
import { startCorvane, startRadicale } from './support/real-servers.js';
import { apiCall, eventually } from './support/mail-servers.js';
import { startStub } from './support/stub-server.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const vcard = (...lines) => ['BEGIN:VCARD', 'VERSION:3.0', 'PRODID:-//Fixture//EN', ...lines, 'END:VCARD', ''].join('\r\n');

// What a phone's address book writes: a grouped e-mail with its label, three
// e-mails, a phone without type, two addresses and a birthday without a year.
const ANNA = vcard('UID:anna-berg', 'FN:Anna Berg', 'N:Berg;Anna;;;', 'ORG:Berg AG;Labor',
  'item1.EMAIL;TYPE=INTERNET:anna@home.example', 'item1.X-ABLabel:Zuhause alt',
  'EMAIL;TYPE=INTERNET,WORK:anna@work.example', 'EMAIL;TYPE=INTERNET:anna@third.example',
  'TEL:+49 30 111', 'TEL;TYPE=CELL:+49 170 222',
  'ADR;TYPE=WORK:;;Hauptstr. 5;Berlin;;10115;Deutschland', 'ADR;TYPE=HOME:;;Seeweg 1;Potsdam;;14467;',
  'BDAY:--0412', 'NOTE:Erste Notiz');
const OTTO = vcard('UID:otto', 'FN:Otto Zimmer', 'N:Zimmer;Otto;;;', 'EMAIL:otto@example.org');
const EMILE = vcard('UID:emile', 'FN:Émile Ader', 'N:Ader;Émile;;;', 'TEL;TYPE=WORK:+33 1 555');

// The unfolded lines of a vCard.
const lines = (text) => text.replace(/\r\n[ \t]/g, '').split(/\r\n/).filter(Boolean);
const hasLine = (text, re) => lines(text).some((l) => re.test(l));

const ribbonButton = (page, label) => page.locator('#ribbon .rbtn', { hasText: label }).first();
const listNames = (page) => page.locator('.plist .prow .prow-name').allInnerTexts();
// The own contacts only, without the directory's matches drawn below them.
const ownNames = (page) => page.locator('.plist .prow:not([data-id^="dir:"]) .prow-name').allInnerTexts();
const letters = (page) => page.locator('.plist .pletter').allInnerTexts();
const editorField = (page, label) => page.locator('.dialog .pedit').getByLabel(label, { exact: true });

// extra: more vCards for the book, by file name.
async function withDav(fn, extra = {}) {
  const cleanups = [];
  try {
    const dav = startRadicale();
    cleanups.push(() => dav.stop());
    const book = path.join(dav.collections, 'people');
    fs.writeFileSync(path.join(book, 'anna.vcf'), ANNA);
    fs.writeFileSync(path.join(book, 'otto.vcf'), OTTO);
    fs.writeFileSync(path.join(book, 'emile.vcf'), EMILE);
    for (const [name, text] of Object.entries(extra)) fs.writeFileSync(path.join(book, name), text);
    const app = await startCorvane();
    cleanups.push(() => app.stop());
    const account = { type: 'dav', name: 'Cloud', email: 'alice@example.org', username: dav.user, davUrl: dav.url };
    const { id: acc } = await apiCall(app, 'POST', '/api/accounts', { account, password: dav.password });
    await eventually('the account connects', async () => {
      const list = await apiCall(app, 'GET', '/api/accounts');
      const st = list.find((a) => a.id === acc);
      return st && st.connected && st.capabilities && st.capabilities.contacts;
    });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');
    await page.locator('#modswitch .modbtn[data-module="people"]').click();
    try {
      await fn({ page, app, acc, book, errors });
    } catch (err) {
      await failWithPageState(page, 'people', errors, err);
    }
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
}

test('CardDAV contacts: letters, search, editing keeps what the form does not show, create and delete', async () => {
  await withDav(async ({ page, book, errors }) => {
    await page.locator('.plist .prow').nth(2).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(await letters(page), ['A', 'B', 'Z']);
    assert.deepEqual(await listNames(page), ['Émile Ader', 'Anna Berg', 'Otto Zimmer']);
    assert.equal(await page.locator('#statusbar .stext').innerText(), '3 Kontakte');
    assert.deepEqual(await page.locator('#navtree .tfolder .tname').allInnerTexts(), ['Alle Kontakte', 'Directory', 'People']);

    // Search: name, a third e-mail address, a phone number; nothing found.
    const search = page.locator('.psearch');
    for (const [q, want] of [['ann', ['Anna Berg']], ['third.example', ['Anna Berg']], ['+33', ['Émile Ader']], ['ZIM', ['Otto Zimmer']]]) {
      await search.fill(q);
      assert.deepEqual(await listNames(page), want, q);
    }
    await search.fill('niemand');
    await page.locator('.plist-empty', { hasText: 'Keine Treffer.' }).waitFor();
    assert.equal(await page.locator('#statusbar .stext').innerText(), '0 Kontakte');
    await search.fill('');

    // The card pane shows every e-mail, the phone without type and the year-less birthday.
    await page.locator('.plist .prow', { hasText: 'Anna Berg' }).click();
    const pane = page.locator('.pcardpane');
    const labels = await pane.locator('.plabel').allInnerTexts();
    const values = await pane.locator('.pvalue').allInnerTexts();
    const shown = labels.map((l, i) => `${l}: ${values[i]}`);
    for (const want of ['E-Mail: anna@home.example', 'E-Mail (geschäftlich): anna@work.example', 'E-Mail: anna@third.example',
      'Telefon: +49 30 111', 'Mobil: +49 170 222', 'Geburtstag: 12.04.', 'Adresse (privat): Seeweg 1\n14467 Potsdam', 'Notizen: Erste Notiz']) {
      assert.ok(shown.includes(want), `${want} not in ${JSON.stringify(shown)}`);
    }

    // First edit: a job title and the mobile number; nothing else may change.
    const before = fs.readFileSync(path.join(book, 'anna.vcf'), 'utf8');
    await pane.getByRole('button', { name: 'Bearbeiten' }).click();
    assert.equal(await editorField(page, 'E-Mail 2').inputValue(), 'anna@work.example');
    assert.equal(await editorField(page, 'Geburtstag').inputValue(), '');
    await editorField(page, 'Position').fill('Leiterin');
    await editorField(page, 'Mobil').fill('+49 170 999');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    let stored = '';
    await eventually('the title is stored', () => {
      stored = fs.readFileSync(path.join(book, 'anna.vcf'), 'utf8');
      return hasLine(stored, /^TITLE:Leiterin$/i);
    });
    const kept = [/^item1\.EMAIL;TYPE=INTERNET:anna@home\.example$/i, /^item1\.X-ABLabel:Zuhause alt$/i,
      /^EMAIL;TYPE=INTERNET,WORK:anna@work\.example$/i, /^EMAIL;TYPE=INTERNET:anna@third\.example$/i, /^TEL:\+49 30 111$/i,
      /^BDAY:--0412$/i, /^ADR;TYPE=WORK:;;Hauptstr\. 5;Berlin;;10115;Deutschland$/i, /^ADR;TYPE=HOME:;;Seeweg 1;Potsdam;;14467;$/i,
      /^NOTE:Erste Notiz$/i, /^ORG:Berg AG;Labor$/i, /^FN:Anna Berg$/i, /^N:Berg;Anna;;;$/i];
    for (const re of kept) assert.ok(hasLine(stored, re), `${re} lost:\n${stored}\n(before:\n${before})`);
    assert.ok(hasLine(stored, /^TEL;TYPE=CELL:\+49 170 999$/i), stored);
    assert.ok(!stored.includes('+49 170 222'), stored);
    await pane.locator('.pvalue', { hasText: '+49 170 999' }).waitFor();

    // Second edit: the second e-mail. The grouped first one keeps its group
    // and label, the third stays, nothing is cleared.
    await pane.getByRole('button', { name: 'Bearbeiten' }).click();
    await editorField(page, 'E-Mail 2').fill('anna@neu.example');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    await eventually('the second address is stored', () => {
      stored = fs.readFileSync(path.join(book, 'anna.vcf'), 'utf8');
      return stored.includes('anna@neu.example');
    });
    for (const re of [/^item1\.EMAIL;TYPE=INTERNET:anna@home\.example$/i, /^item1\.X-ABLabel:Zuhause alt$/i,
      /^EMAIL;TYPE=INTERNET:anna@third\.example$/i, /^BDAY:--0412$/i, /^TEL:\+49 30 111$/i, /^TITLE:Leiterin$/i]) {
      assert.ok(hasLine(stored, re), `${re} lost:\n${stored}`);
    }
    assert.ok(!stored.includes('anna@work.example'), stored);
    await pane.locator('.pvalue', { hasText: 'anna@neu.example' }).waitFor();

    // Create with the ribbon, then delete it again. (A click whose press and
    // release meet two drawings of the ribbon, as when the server's change
    // event redraws it, is no click: then again, once no form has opened.)
    await eventually('the new contact form', async () => {
      if (await page.locator('.dialog .pedit').count() === 0) {
        await ribbonButton(page, 'Neuer Kontakt').click();
        await page.locator('.dialog .pedit').waitFor({ timeout: 5000 }).catch(() => {});
      }
      return await page.locator('.dialog .pedit').count() === 1;
    });
    await editorField(page, 'Vorname').fill('Carla');
    await editorField(page, 'Nachname').fill('Yilmaz');
    await editorField(page, 'E-Mail').fill('kein-at');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.toast', { hasText: 'Ungültige E-Mail-Adresse: kein-at' }).waitFor();
    await editorField(page, 'E-Mail').fill('carla@example.org');
    await editorField(page, 'Webseite').fill('carla.example');
    await editorField(page, 'Geburtstag').fill('1990-02-03');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    await page.locator('.plist .prow.selected', { hasText: 'Carla Yilmaz' }).waitFor();
    assert.deepEqual(await letters(page), ['A', 'B', 'Y', 'Z']);
    const created = fs.readdirSync(book).filter((f) => f.endsWith('.vcf') && !['anna.vcf', 'otto.vcf', 'emile.vcf'].includes(f));
    assert.equal(created.length, 1, JSON.stringify(created));
    const card = fs.readFileSync(path.join(book, created[0]), 'utf8');
    for (const re of [/^FN:Carla Yilmaz$/i, /^N:Yilmaz;Carla;;;$/i, /^EMAIL;.*:carla@example\.org$/i, /^URL:https:\/\/carla\.example$/i, /^BDAY.*:1990-02-03$/i]) {
      assert.ok(hasLine(card, re), `${re} missing:\n${card}`);
    }

    await ribbonButton(page, 'Löschen').click();
    await page.locator('.dialog', { hasText: 'Kontakt „Carla Yilmaz“ löschen?' }).waitFor();
    await page.locator('.dialog .btn.danger').click();
    await eventually('the card is deleted', () => !fs.existsSync(path.join(book, created[0])));
    await page.locator('.plist .prow', { hasText: 'Carla Yilmaz' }).waitFor({ state: 'detached' });
    assert.deepEqual(await listNames(page), ['Émile Ader', 'Anna Berg', 'Otto Zimmer']);
    await screenshot(page, 'people-real.png');
    assert.deepEqual(errors, []);
  });
});

// A card just past the list's bound and well within what a change reads
// whole: the list keeps its name and 4,000 of its 4,200 nicknames, so its
// e-mail, phone, firm and note come after the cut and are not in the list.
const NICKNAMES = Array.from({ length: 4200 }, (_, i) => `Spitz ${i}`);
const VERA = vcard('UID:vera-viel', 'FN:Vera Viel', 'N:Viel;Vera;;;', ...NICKNAMES.map((n) => `NICKNAME:${n}`),
  'EMAIL;TYPE=INTERNET:vera@alt.example', 'TEL;TYPE=HOME:+49 40 123', 'ORG:Viel GmbH', 'NOTE:Alte Notiz');

test('a card the list cut is edited from the whole card: nothing the list left out is overwritten or dropped', async () => {
  await withDav(async ({ page, book, errors }) => {
    await page.locator('.plist .prow', { hasText: 'Vera Viel' }).click();
    const pane = page.locator('.pcardpane');
    await pane.locator('.pnotice', { hasText: 'Dieser Kontakt wird nicht vollständig angezeigt.' }).waitFor();
    assert.equal(await pane.locator('.pvalue', { hasText: 'vera@alt.example' }).count(), 0);

    // The form shows what the list left out; a second e-mail and a mobile
    // number are added beside them.
    await pane.getByRole('button', { name: 'Bearbeiten' }).click();
    assert.equal(await editorField(page, 'E-Mail').inputValue(), 'vera@alt.example');
    assert.equal(await editorField(page, 'Firma').inputValue(), 'Viel GmbH');
    assert.equal(await editorField(page, 'Notizen').inputValue(), 'Alte Notiz');
    await editorField(page, 'E-Mail 2').fill('vera@neu.example');
    await editorField(page, 'Mobil').fill('+49 170 5');
    await page.locator('.dialog .btn.primary').click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
    let stored = '';
    await eventually('the new e-mail is stored', () => {
      stored = fs.readFileSync(path.join(book, 'vera.vcf'), 'utf8');
      return stored.includes('vera@neu.example');
    });
    for (const re of [/^EMAIL;TYPE=INTERNET:vera@alt\.example$/i, /^EMAIL.*:vera@neu\.example$/i, /^TEL;TYPE=HOME:\+49 40 123$/i,
      /^TEL;TYPE=CELL:\+49 170 5$/i, /^ORG:Viel GmbH$/i, /^NOTE:Alte Notiz$/i, /^FN:Vera Viel$/i, /^N:Viel;Vera;;;$/i]) {
      assert.ok(hasLine(stored, re), `${re} lost:\n${stored.slice(0, 400)} … ${stored.slice(-600)}`);
    }
    const nicknames = lines(stored).filter((l) => /^NICKNAME:/i.test(l)).map((l) => l.slice('NICKNAME:'.length));
    assert.deepEqual(nicknames, NICKNAMES);
    assert.deepEqual(errors, []);
  }, { 'vera.vcf': VERA });
});

// ---- stub server: directory and speed --------------------------------------

const ACCOUNT = { id: 'a1', type: 'jmap', name: 'Firma', email: 'me@corp.example', connected: true, capabilities: { contacts: true, directory: true } };
const BOOKS = [{ id: 'b1', name: 'Persönlich', isDefault: true, myRights: { mayWrite: true, mayDelete: true } }];

const GIVEN = ['Anna', 'Bernd', 'Clara', 'David', 'Eva', 'Felix', 'Greta', 'Hans', 'Ida', 'Jonas', 'Karla', 'Lukas', 'Mia', 'Nils', 'Olga', 'Paul'];
const SURNAMES = ['Müller', 'Schmidt', 'Schneider', 'Fischer', 'Weber', 'Meyer', 'Wagner', 'Becker', 'Schulz', 'Hoffmann', 'Koch', 'Richter',
  'Klein', 'Wolf', 'Neumann', 'Zimmermann', 'Braun', 'Krüger', 'Hartmann', 'Lange'];

function manyCards(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const given = GIVEN[i % GIVEN.length];
    const surname = `${SURNAMES[(i * 7) % SURNAMES.length]}${i % 3 ? '' : '-' + i}`;
    out.push({
      id: `c${i}`, addressBookIds: { b1: true },
      name: { components: [{ kind: 'given', value: given }, { kind: 'surname', value: surname }] },
      emails: { e1: { address: `${given}.${i}@example.org`.toLowerCase() } },
      phones: { p1: { number: `+49 30 ${String(100000 + i)}`, contexts: { work: true } } },
      organizations: i % 5 ? undefined : { o1: { name: `Firma ${i % 40}` } },
    });
  }
  return out;
}

test('10,000 contacts: each key press filters the list (timings printed), directory matches below', async () => {
  const cards = manyCards(10000);
  cards.push({ id: 'own-ann', name: { full: 'Annika Own' }, emails: { e1: { address: 'annika@corp.example' } } });
  const directory = [];
  const stub = await startStub({
    accounts: [ACCOUNT],
    prefs: { module: 'people' },
    routes: {
      'GET /api/accounts/a1/addressbooks': () => BOOKS,
      'GET /api/accounts/a1/contacts': () => cards,
      'GET /api/accounts/a1/directory': (body, req) => {
        directory.push(new URL(req.url, 'http://x').searchParams.get('q'));
        return [
          { name: 'Annika Own', email: 'ANNIKA@corp.example', kind: 'person' },
          { name: 'Anne Marie Vogt', email: 'anne.vogt@corp.example', kind: 'person', jobTitle: 'Einkauf', department: 'Beschaffung' },
          { name: 'Team Anna', email: 'team-anna@corp.example', kind: 'group' },
        ];
      },
    },
  });
  const { page, context, errors } = await openPage(browser, stub, { viewport: { width: 1400, height: 900 } });
  try {
    await page.locator('.plist .prow').first().waitFor({ timeout: WAIT_MS });
    // Time since the page started loading: the shell, the module and the list.
    const loadMs = Math.round(await page.evaluate(() => performance.now()));
    assert.equal(await page.locator('#statusbar .stext').innerText(), '10.001 Kontakte');
    // Only the rows in sight are in the document.
    assert.ok(await page.locator('.plist .prow').count() < 100);

    const timings = await page.evaluate(async () => {
      const input = document.querySelector('.psearch');
      const out = [];
      for (const q of ['m', 'mü', 'mül', 'müll', 'mülle', 'müller', 'müller-', 'müller-1', 'müller-12', '', '+49 30 1099', 'firma 3']) {
        const t0 = performance.now();
        input.value = q;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('.plist').getBoundingClientRect();
        const handled = performance.now() - t0;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        out.push({ q, handled: Math.round(handled * 10) / 10, painted: Math.round((performance.now() - t0) * 10) / 10, rows: document.querySelectorAll('.plist .prow').length });
      }
      return out;
    });
    const handled = timings.map((x) => x.handled).sort((a, b) => a - b);
    console.log(`people: 10,001 contacts listed ${loadMs} ms after the page began loading; per key press (input handler + layout, ms): `
      + `median ${handled[Math.floor(handled.length / 2)]}, max ${handled[handled.length - 1]}; target 50 ms`);
    console.log(`people: per key press detail ${JSON.stringify(timings)}`);
    assert.ok(timings.every((x) => x.rows > 0 || x.q === 'müller-12'));

    // The filter is right at the end of the run: every shown row matches.
    await page.locator('.psearch').fill('müller-12');
    const names = await eventually('the list filtered by the last term', async () => {
      const shown = await ownNames(page);
      return shown.length > 0 && shown.every((n) => n.toLowerCase().includes('müller-12')) && shown;
    });
    // The directory's count follows once its pause ran out.
    assert.equal((await page.locator('#statusbar .stext').innerText()).split(' · ')[0], `${names.length} Kontakte`);

    // Two letters ask the directory nothing; three do, once, after the pause.
    // (A loaded machine may let the pause after an earlier term run out
    // first: only the questions from here on count, and the last term's may
    // still arrive.)
    // The page's clock is moved past the pause.
    const earlier = directory.length;
    const asked = () => directory.slice(earlier).filter((q) => q !== 'müller-12');
    const askedByPage = [];
    page.on('request', (r) => { if (r.url().includes('/directory?')) askedByPage.push(new URL(r.url()).searchParams.get('q')); });
    await page.clock.install();
    await page.locator('.psearch').fill('an');
    await page.clock.runFor(1000);
    await nextFrames(page);
    assert.deepEqual(askedByPage.filter((q) => q !== 'müller-12'), []);
    assert.deepEqual(asked(), []);
    await page.locator('.psearch').fill('annik');
    await page.locator('.plist .pdirhead').waitFor();
    // The directory's rows are drawn once its answer is in.
    await page.locator('.plist .prow[data-id^="dir:"]').first().waitFor();
    // Which terms are asked, not how often: with the page's clock moved by
    // hand a pause may run out twice before the first answer is in.
    assert.deepEqual([...new Set(asked())], ['annik']);
    assert.deepEqual(await listNames(page), ['Annika Own', 'Anne Marie Vogt', 'Team AnnaVerteiler']);
    // The own address is left out; a group carries its badge.
    const dirRows = page.locator('.plist .prow[data-id^="dir:"]');
    assert.deepEqual(await dirRows.locator('.prow-name').allInnerTexts(), ['Anne Marie Vogt', 'Team AnnaVerteiler']);
    assert.match(await page.locator('#statusbar .stext').innerText(), / · 2 im Adressbuch der Organisation$/);
    await dirRows.first().click();
    const pane = page.locator('.pcardpane');
    assert.equal(await pane.locator('.pcard-name').innerText(), 'Anne Marie Vogt');
    assert.equal(await pane.locator('.muted').first().innerText(), 'Einkauf, Beschaffung');
    assert.ok(await pane.getByRole('button', { name: 'Zu Kontakten hinzufügen' }).isVisible());
    // "Add to contacts" prefills a new contact from the directory card.
    await pane.getByRole('button', { name: 'Zu Kontakten hinzufügen' }).click();
    assert.equal(await editorField(page, 'Vorname').inputValue(), 'Anne Marie');
    assert.equal(await editorField(page, 'Nachname').inputValue(), 'Vogt');
    assert.equal(await editorField(page, 'Position').inputValue(), 'Einkauf');
    assert.equal(await editorField(page, 'E-Mail').inputValue(), 'anne.vogt@corp.example');
    await page.keyboard.press('Escape');
    await screenshot(page, 'people-directory.png');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
});

test('address books in the navigation pane: choosing, renaming, deleting; keys move the selection', async () => {
  const books = [
    { id: 'b1', name: 'Persönlich', isDefault: true, myRights: { mayWrite: true, mayDelete: true } },
    { id: 'b2', name: 'Team', shareWith: { u1: { mayRead: true }, u2: { mayRead: true } }, myRights: { mayWrite: true, mayDelete: true } },
    { id: 'b3', name: 'Nur lesen', myRights: { mayWrite: false, mayDelete: false } },
  ];
  const cards = [
    { id: 'c1', name: { full: 'Eva Ost' }, addressBookIds: { b1: true } },
    { id: 'c2', name: { full: 'Jan Berg' }, addressBookIds: { b2: true }, emails: { e1: { address: 'jan@example.org' } } },
    { id: 'g1', kind: 'group', name: { full: 'Gruppe' }, addressBookIds: { b1: true } },
  ];
  const stub = await startStub({
    accounts: [{ ...ACCOUNT, capabilities: { contacts: true } }],
    prefs: { module: 'people' },
    routes: {
      'GET /api/accounts/a1/addressbooks': () => books,
      'GET /api/accounts/a1/contacts': (body, req) => {
        const book = new URL(req.url, 'http://x').searchParams.get('addressbook');
        return book ? cards.filter((c) => c.addressBookIds[book]) : cards;
      },
      'PATCH /api/accounts/a1/addressbooks/b2': (body) => { books[1].name = body.name; return { id: 'b2' }; },
      'DELETE /api/accounts/a1/addressbooks/b2': () => { books.splice(1, 1); return { status: 204 }; },
    },
  });
  const { page, context, errors } = await openPage(browser, stub);
  try {
    const nav = page.locator('#navtree');
    await nav.locator('.tfolder', { hasText: 'Team' }).waitFor();
    assert.deepEqual(await nav.locator('.tfolder .tname').allInnerTexts(), ['Alle Kontakte', 'Persönlich', 'Team', 'Nur lesen']);
    assert.equal(await nav.locator('.tfolder', { hasText: 'Team' }).locator('.pshared').getAttribute('data-tip'), 'Freigegeben für 2 Personen');
    // Groups are not listed.
    assert.deepEqual(await listNames(page), ['Eva Ost', 'Jan Berg']);

    await nav.locator('.tfolder', { hasText: 'Team' }).click();
    await page.locator('.plist .prow').first().waitFor();
    await eventually('only the book is listed', async () => JSON.stringify(await listNames(page)) === '["Jan Berg"]');
    assert.equal(stub.requestsTo('GET', '/api/accounts/a1/contacts').at(-1).query, '?addressbook=b2');

    // Arrow keys select; Mod+Shift+M mails the selected card.
    await page.locator('.pcardpane').click();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('.plist .prow.selected .prow-name').innerText(), 'Jan Berg');
    assert.equal(await page.locator('.pcard-name').innerText(), 'Jan Berg');

    // The default book cannot be deleted; a read-only book cannot be renamed.
    await nav.locator('.tfolder', { hasText: 'Persönlich' }).click({ button: 'right' });
    await page.locator('.menu').waitFor();
    assert.equal(await page.locator('.menu .mi.disabled', { hasText: 'Adressbuch löschen' }).count(), 1);
    await page.keyboard.press('Escape');
    await nav.locator('.tfolder', { hasText: 'Nur lesen' }).click({ button: 'right' });
    await page.locator('.menu').waitFor();
    assert.equal(await page.locator('.menu .mi.disabled', { hasText: 'Umbenennen…' }).count(), 1);
    // Without a way to name people the book offers no sharing.
    assert.equal(await page.locator('.menu .mi', { hasText: 'Freigeben…' }).count(), 0);
    await page.keyboard.press('Escape');

    await nav.locator('.tfolder', { hasText: 'Team' }).click({ button: 'right' });
    await page.locator('.menu .mi', { hasText: 'Umbenennen…' }).click();
    await page.locator('.dialog input').fill('Projekt');
    await page.locator('.dialog .btn.primary').click();
    await nav.locator('.tfolder', { hasText: 'Projekt' }).waitFor();
    assert.deepEqual(stub.requestsTo('PATCH', '/api/accounts/a1/addressbooks/b2').map((r) => r.body), [{ name: 'Projekt' }]);

    await nav.locator('.tfolder', { hasText: 'Projekt' }).click({ button: 'right' });
    await page.locator('.menu .mi', { hasText: 'Adressbuch löschen' }).click();
    await page.locator('.dialog', { hasText: 'Adressbuch „Projekt“ mit allen Kontakten löschen?' }).waitFor();
    await page.locator('.dialog .btn.danger').click();
    await nav.locator('.tfolder', { hasText: 'Projekt' }).waitFor({ state: 'detached' });
    // The choice falls back to all books.
    assert.equal(await nav.locator('.tfolder.active .tname').innerText(), 'Alle Kontakte');
    // A build without the sharing dialog answers its one request with 404.
    const sharingMissing = !fs.existsSync(new URL('../../ui/web/js/sharing.js', import.meta.url));
    assert.deepEqual(errors.filter((e) => !(sharingMissing && /status of 404/.test(e))), []);
    if (sharingMissing) assert.ok(errors.length <= 1, JSON.stringify(errors));
  } finally {
    await context.close();
    await stub.close();
  }
});

test('a list the server cut says so above it, and a card cut at its bound says so in its pane', async () => {
  const books = [
    { id: 'b1', name: 'Persönlich', isDefault: true, myRights: { mayWrite: true, mayDelete: true } },
    { id: 'b2', name: 'Team', myRights: { mayWrite: true, mayDelete: true } },
  ];
  const cut = [
    { id: 'c1', name: { full: 'Eva Ost' }, addressBookIds: { b1: true }, answerCut: true },
    { id: 'c2', name: { full: 'Viele Adressen' }, addressBookIds: { b1: true }, addresses: { a1: { components: [{ kind: 'locality', value: 'Berlin' }] } }, cardCut: true, answerCut: true },
  ];
  const whole = [{ id: 'c3', name: { full: 'Jan Berg' }, addressBookIds: { b2: true } }];
  const stub = await startStub({
    accounts: [{ ...ACCOUNT, capabilities: { contacts: true } }],
    prefs: { module: 'people' },
    routes: {
      'GET /api/accounts/a1/addressbooks': () => books,
      'GET /api/accounts/a1/contacts': (body, req) => (new URL(req.url, 'http://x').searchParams.get('addressbook') === 'b2' ? whole : cut),
    },
  });
  const { page, context, errors } = await openPage(browser, stub);
  try {
    const listNotice = page.locator('.plistpane .pnotice');
    const cardNotice = page.locator('.pcard .pnotice');
    await page.locator('.plist .prow').first().waitFor();
    assert.ok(await listNotice.isVisible());
    assert.equal(await listNotice.innerText(), 'Nicht alle Kontakte konnten angezeigt werden.');
    assert.equal(await listNotice.getAttribute('role'), 'status');

    await page.locator('.plist .prow', { hasText: 'Viele Adressen' }).click();
    assert.equal(await cardNotice.innerText(), 'Dieser Kontakt wird nicht vollständig angezeigt.');
    await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
    await page.locator('.pcard-name', { hasText: 'Eva Ost' }).waitFor();
    assert.equal(await cardNotice.count(), 0);

    // A whole list says nothing.
    await page.locator('#navtree .tfolder', { hasText: 'Team' }).click();
    await eventually('the whole book is listed', async () => JSON.stringify(await listNames(page)) === '["Jan Berg"]');
    assert.ok(!(await listNotice.isVisible()));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
});
