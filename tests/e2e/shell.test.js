// The page shell in Chromium: start sequence, tab bar, ribbon, module
// switcher, status bar, language, colour design and schemes, shortcuts.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch, openPage, screenshot } from './support/browser.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const imapAccount = (over = {}) => ({
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', imapHost: 'imap.example.com', smtpHost: 'smtp.example.com',
  connected: true, capabilities: { mail: true, calendars: true }, ...over,
});

async function withPage(stubOpts, pageOpts, fn) {
  const stub = await startStub(stubOpts);
  const { page, context, errors } = await openPage(browser, stub, pageOpts);
  try {
    await fn(page, stub, errors);
  } finally {
    await context.close();
    await stub.close();
  }
}

const rootVar = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

test('the shell renders tab bar, switcher and status bar from the server state', async () => {
  await withPage({ accounts: [imapAccount()] }, {}, async (page, stub, errors) => {
    // A ribbon contribution as plug-ins make them, for a module whose own ribbon is empty: the group is added to its tab.
    await page.evaluate(async () => {
      const app = await import('/js/shell.js');
      // A module with an empty ribbon of its own, kept out of the switcher.
      app.registerModule({
        id: 'bare', icon: 'people', label: () => 'Leer', available: () => false,
        mount: (nav, content) => { nav.replaceChildren(); content.replaceChildren(); },
        ribbon: () => [{ id: 'start', label: 'Start', groups: [] }], status: () => '',
      });
      const item = (label, icon, large) => ({ label, icon, large, onClick: () => { window.clicked = label; } });
      app.setRibbonExtensions('test', [
        { module: 'bare', tab: 'start', group: 'Neu', item: item('Neue E-Mail', 'mailNew', true) },
        { module: 'bare', tab: 'start', group: 'Neu', item: item('Antworten', 'reply') },
        { module: 'bare', tab: 'start', group: 'Neu', item: item('Allen antworten', 'replyAll') },
        { module: 'bare', tab: 'start', group: 'Neu', item: item('Weiterleiten', 'forward') },
        { module: 'bare', tab: 'start', group: 'Neu', item: item('Löschen', 'delete') },
        { module: 'calendar', tab: 'start', group: 'Nur Kalender', item: item('Heute', 'today', true) },
      ]);
    });
    assert.deepEqual(await page.locator('#tabbar .tab').allInnerTexts(), ['Datei', 'Start', 'Senden/Empfangen', 'Ordner', 'Ansicht']);
    assert.equal(await page.locator('#tabbar .tab.active').innerText(), 'Start');
    // Files needs a connected account with file storage; the others are always offered.
    assert.deepEqual(await page.locator('#modswitch .modbtn').evaluateAll((b) => b.map((x) => x.dataset.module)), ['mail', 'calendar', 'people']);
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'E-Mail');
    await page.evaluate(async () => (await import('/js/shell.js')).switchModule('bare'));
    // One large button alone, then four small ones stacked in columns of three.
    assert.equal(await page.locator('#ribbon .rgroup').count(), 1);
    assert.equal(await page.locator('#ribbon .rgroup .rglabel').innerText(), 'Neu');
    assert.deepEqual(await page.locator('#ribbon .rcol').evaluateAll((cols) => cols.map((c) => c.childElementCount)), [3, 1]);
    await page.locator('#ribbon .rbtn', { hasText: 'Weiterleiten' }).click();
    assert.equal(await page.evaluate(() => window.clicked), 'Weiterleiten');
    assert.equal(await page.locator('#statusbar').innerText(), 'Verbunden');
    await screenshot(page, 'main-window.png');

    // Switching modules remounts and redraws the ribbon for the new module.
    await page.locator('#modswitch .modbtn[data-module="calendar"]').click();
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'Kalender');
    assert.deepEqual(await page.locator('#ribbon .rglabel').allInnerTexts(), ['Neu', 'Gehe zu', 'Anordnen', 'Termin', 'Nur Kalender']);
    assert.deepEqual(errors, []);
  });
});

test('the status bar sums errors, pending changes, outbox and offline accounts', async () => {
  const accounts = [
    imapAccount({ id: 'a1', name: 'Arbeit', error: 'login failed', needsPassword: 'rejected', outbox: 2, pendingChanges: 1 }),
    imapAccount({ id: 'a2', name: 'Privat', offline: true, outbox: 1, pendingChanges: 3 }),
  ];
  await withPage({ accounts }, {}, async (page) => {
    // The password prompt opens for the rejected account; dismiss it first.
    await page.locator('.dialog').waitFor();
    await page.locator('.dialog .btn', { hasText: 'Später' }).click();
    const items = await page.locator('#statusbar .sitem').allInnerTexts();
    assert.deepEqual(items.map((s) => s.trim()), ['1 Konto mit Fehler', 'Vorgemerkt: 4', 'Postausgang: 3', 'Offline']);
    assert.equal(await page.locator('#statusbar .serror').getAttribute('data-tip'), 'Arbeit: login failed');
    assert.equal(await page.locator('#statusbar .sitem').nth(3).getAttribute('data-tip'), 'Privat: keine Verbindung, zwischengespeicherte Daten');
    // A dismissed account is not asked again on its own; the status bar asks on click.
    await page.locator('#statusbar .serror').click();
    assert.equal(await page.locator('.dialog .dtitle').innerText(), 'Kennwort eingeben');
  });
});

test('with no accounts the status bar says nothing about connections', async () => {
  await withPage({ accounts: [] }, {}, async (page) => {
    // The start opens the backstage on the accounts page with the add dialog.
    await page.locator('#backstage .dialog, .dialog').first().waitFor();
    assert.equal(await page.locator('.dialog .dtitle').innerText(), 'Konto hinzufügen');
    assert.equal((await page.locator('#statusbar').innerText()).trim(), '');
  });
});

test('account events from the server reload the account list', async () => {
  await withPage({ accounts: [imapAccount()] }, {}, async (page, stub) => {
    assert.equal(await page.locator('#statusbar').innerText(), 'Verbunden');
    await page.evaluate(async () => {
      const app = await import('/js/store.js');
      window.seen = [];
      app.onServerEvent((ev) => window.seen.push([ev.type, app.state.accounts.length]));
    });
    stub.state.accounts = [imapAccount(), imapAccount({ id: 'a2', name: 'Privat', offline: true })];
    stub.publish({ type: 'accounts.changed' });
    await page.locator('#statusbar .sitem', { hasText: 'Offline' }).waitFor();
    // Listeners run after the reload has finished.
    assert.deepEqual(await page.evaluate(() => window.seen), [['accounts.changed', 2]]);
    stub.publish({ type: 'ui.backstage', data: { section: 'about' } });
    await page.locator('#backstage .bs-item.active').waitFor();
    assert.equal(await page.locator('#backstage .bs-item.active').innerText(), 'Info');
  });
});

test('the language preference renders the shell in English', async () => {
  await withPage({ accounts: [imapAccount()], prefs: { language: 'en' }, routes: { 'GET /api/accounts/a1/quota': () => [] } }, {}, async (page, stub, errors) => {
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-GB');
    assert.deepEqual(await page.locator('#tabbar .tab').allInnerTexts(), ['File', 'Home', 'Send / Receive', 'Folder', 'View']);
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'Mail');
    assert.equal(await page.locator('#statusbar').innerText(), 'Connected');
    await page.locator('#tabbar .tab.file').click();
    assert.deepEqual(await page.locator('#backstage .bs-item').allInnerTexts(),
      ['Account Information', 'Automatic Replies', 'Rules and Alerts', 'Signatures', 'Options', 'Plug-ins', 'About']);
    // Switching at run time: the texts drawn afterwards follow.
    await page.keyboard.press('Escape');
    await page.evaluate(async () => {
      (await import('/js/i18n.js')).setLanguage('pl');
      (await import('/js/shell.js')).renderRibbon();
    });
    assert.deepEqual(await page.locator('#tabbar .tab').allInnerTexts(), ['Plik', 'Narzędzia główne', 'Wyślij/Odbierz', 'Folder', 'Widok']);
    assert.deepEqual(errors, []);
  });
});

test('an unknown language falls back to German', async () => {
  await withPage({ accounts: [imapAccount()], prefs: { language: 'xx' } }, {}, async (page) => {
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de-DE');
    assert.equal(await page.locator('#tabbar .tab.file').innerText(), 'Datei');
  });
});

test('the dark design with a colour scheme redefines the tokens', async () => {
  await withPage({ accounts: [imapAccount()], prefs: { theme: 'dark', accent: 'blue', fontSize: 15 } }, {}, async (page) => {
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await rootVar(page, '--accent'), '#4ca0e8');
    assert.equal(await rootVar(page, '--selected'), '#163752');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(31, 31, 31)');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('statusbar')).backgroundColor), 'rgb(76, 160, 232)');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '15px');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
    await screenshot(page, 'main-window-dark-blue.png');
  });
});

test('schemes with their own bar colours, and green leaves the style sheet alone', async () => {
  await withPage({ accounts: [imapAccount()], prefs: { theme: 'light', accent: 'yellow' } }, {}, async (page) => {
    assert.equal(await rootVar(page, '--accent'), '#8a6a00');
    assert.equal(await rootVar(page, '--bar'), '#f2c811');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('statusbar')).color), 'rgb(38, 38, 38)');
    const tokens = await page.evaluate(async () => {
      const { applyAccent } = await import('/js/accents.js');
      const read = () => ['--accent', '--bar', '--on-bar', '--hover', '--selected'].map((n) => document.documentElement.style.getPropertyValue(n));
      applyAccent('yellow', true);
      const yellowDark = read();
      applyAccent('red', false);
      const red = read();
      applyAccent('nonsense', false);
      const unknown = read();
      applyAccent('green', false);
      return { yellowDark, red, unknown, green: read() };
    });
    assert.deepEqual(tokens.yellowDark, ['#f2c811', '#d9b30f', '#1f1f1f', '#3a3318', '#4a3f14']);
    // Without its own bar colour a scheme gives bars the text colour of the accent.
    assert.deepEqual(tokens.red, ['#c42b1c', '', '#ffffff', '#fcecea', '#f8d7d4']);
    assert.deepEqual(tokens.unknown, ['', '', '', '', '']);
    assert.deepEqual(tokens.green, ['', '', '', '', '']);
    assert.equal(await rootVar(page, '--accent'), '#0e7c7b');
  });
});

test('the system design switch re-applies the scheme without a reload', async () => {
  await withPage({ accounts: [imapAccount()], prefs: { theme: 'system', accent: 'blue' } }, { colorScheme: 'light' }, async (page) => {
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
    assert.equal(await rootVar(page, '--accent'), '#0f6cbd');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() === '#4ca0e8');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(31, 31, 31)');
  });
});

test('a stored module preference opens that module only when it is available', async () => {
  const cases = [
    [{ module: 'calendar' }, [imapAccount()], 'calendar'],
    [{ module: 'people' }, [imapAccount({ capabilities: { mail: true } })], 'people'],
    [{ module: 'files' }, [imapAccount()], 'mail'],
    [{ module: 'files' }, [imapAccount({ capabilities: { mail: true, files: true } })], 'files'],
    [{ module: 'plugin/x' }, [imapAccount()], 'mail'],
  ];
  for (const [prefs, accounts, want] of cases) {
    await withPage({ accounts, prefs }, {}, async (page) => {
      assert.equal(await page.evaluate(async () => (await import('/js/store.js')).state.module.id), want, JSON.stringify(prefs));
    });
  }
});

test('global shortcuts switch modules, toggle the ribbon and show the overview', async () => {
  await withPage({ accounts: [imapAccount()] }, {}, async (page) => {
    await page.keyboard.press('Control+2');
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'Kalender');
    await page.keyboard.press('Control+Shift+B');
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'Personen');
    // No fourth module is visible (no file storage): nothing happens.
    await page.keyboard.press('Control+4');
    assert.equal(await page.locator('#modswitch .modbtn.active').getAttribute('data-tip'), 'Personen');
    await page.keyboard.press('Control+F1');
    assert.equal(await page.evaluate(() => document.getElementById('ribbon').getBoundingClientRect().height), 0);
    await page.keyboard.press('Control+F1');
    assert.equal(await page.evaluate(() => document.getElementById('ribbon').getBoundingClientRect().height), 94);
    await page.keyboard.press('F1');
    assert.equal(await page.locator('.dialog .dtitle').innerText(), 'Tastenkombinationen');
    const rows = await page.locator('.shortcut-table tr').allInnerTexts();
    assert.ok(rows.includes('E-Mail, Kalender, Personen, Dateien, Module von Erweiterungen\tStrg+1 … Strg+9'), rows.join('\n'));
    assert.ok(rows.includes('Suchen\tStrg+E / F3'), rows.join('\n'));
    assert.ok(rows.includes('Neue E-Mail\tStrg+Umschalt+M'), rows.join('\n'));
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.overlay').count(), 0);
  });
});

test('browser keys are cancelled off macOS even without a shortcut', async () => {
  await withPage({ accounts: [imapAccount()] }, {}, async (page) => {
    const result = await page.evaluate(async () => {
      const fire = (init) => {
        const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      };
      return {
        ctrlR: fire({ key: 'r', ctrlKey: true }),
        f5: fire({ key: 'F5' }),
        altLeft: fire({ key: 'ArrowLeft', altKey: true }),
        ctrlAltR: fire({ key: 'r', ctrlKey: true, altKey: true }),
        plainR: fire({ key: 'r' }),
      };
    });
    assert.deepEqual(result, { ctrlR: true, f5: true, altLeft: true, ctrlAltR: false, plainR: false });
  });
});
