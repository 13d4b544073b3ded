// The page's common modules in Chromium: the API client, translation, element
// builder and formatting, dialogs and menus, shortcuts, fonts.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/eventually.js';
import { launch, openPage } from './support/browser.js';

let browser;
let stub;
let page;
let context;
let errors;

const routes = {
  'GET /api/t/nocontent': () => ({ status: 204, raw: '' }),
  'GET /api/t/plain': () => ({ status: 500, raw: 'boom', headers: { 'Content-Type': 'text/plain' } }),
  'GET /api/t/json-error': () => ({ status: 400, body: { error: 'bad request: name missing' } }),
  'GET /api/t/offline': () => ({ status: 503, body: { error: 'no connection to the server – the action is not possible offline', code: 'offline' } }),
  'GET /api/t/not-connected': () => ({ status: 503, body: { error: 'account is not connected', code: 'unavailable' } }),
  // The text alone does not make an error the offline one.
  'GET /api/t/offline-words': () => ({ status: 503, body: { error: 'no connection to the server', code: 'unavailable' } }),
  'GET /api/t/text': () => ({ status: 200, raw: 'plain words', headers: { 'Content-Type': 'text/plain' } }),
  'POST /api/t/echo': (body, req) => ({ contentType: req.headers['content-type'] || '', body }),
  'GET /api/t/blob-error': () => ({ status: 404, body: { error: 'part "3" not found' } }),
  // A refusal with a code: the server's English text and its code.
  'GET /api/t/refusal': (body, req) => {
    const code = new URL(req.url, 'http://x').searchParams.get('code');
    return { status: code === 'too_large' ? 413 : 400, body: { error: 'the contact has more than 10000 values and is too large to change', ...(code ? { code } : {}) } };
  },
  'GET /api/fonts': () => ({ fonts: [] }),
};

before(async () => {
  browser = await launch();
  stub = await startStub({ accounts: [{ id: 'a1', type: 'imap', name: 'A', email: 'a@example.com', connected: true, capabilities: { mail: true } }], routes });
  ({ page, context, errors } = await openPage(browser, stub));
});
after(async () => {
  await context.close();
  await browser.close();
  await stub.close();
});

const run = (fn, arg) => page.evaluate(fn, arg);

test('requests carry the token and answer with data, null or an APIError', async () => {
  const r = await run(async () => {
    const { api } = await import('/js/api.js');
    const fail = (p) => p.then(() => 'resolved', (e) => ({ name: e.name, message: e.message, status: e.status, code: e.code }));
    return {
      nocontent: await api.get('/api/t/nocontent'),
      text: await api.get('/api/t/text'),
      plain: await fail(api.get('/api/t/plain')),
      jsonError: await fail(api.get('/api/t/json-error')),
      offline: await fail(api.get('/api/t/offline')),
      notConnected: await fail(api.get('/api/t/not-connected')),
      offlineWords: await fail(api.get('/api/t/offline-words')),
      echo: await api.post('/api/t/echo', { a: 1 }),
      echoDefault: await api.post('/api/t/echo'),
      aborted: await fail(api.get('/api/t/nocontent', { signal: AbortSignal.abort() })),
      blobError: await fail(api.getBlob('/api/t/blob-error')),
    };
  });
  assert.equal(r.nocontent, null);
  assert.equal(r.text, 'plain words');
  // A body that is not JSON is not shown: the status text is.
  assert.deepEqual(r.plain, { name: 'APIError', message: 'Internal Server Error', status: 500, code: '' });
  assert.deepEqual(r.jsonError, { name: 'APIError', message: 'bad request: name missing', status: 400, code: '' });
  assert.deepEqual(r.offline, {
    name: 'APIError', status: 503, code: 'offline',
    message: 'Keine Verbindung zum Server – das ist offline nicht möglich. Angezeigt werden zwischengespeicherte Daten.',
  });
  assert.deepEqual(r.notConnected, { name: 'APIError', message: 'account is not connected', status: 503, code: 'unavailable' });
  assert.deepEqual(r.offlineWords, { name: 'APIError', message: 'no connection to the server', status: 503, code: 'unavailable' });
  assert.deepEqual(r.echo, { contentType: 'application/json', body: { a: 1 } });
  assert.deepEqual(r.echoDefault, { contentType: 'application/json', body: {} });
  assert.equal(r.aborted.name, 'AbortError');
  assert.deepEqual(r.blobError, { name: 'APIError', message: 'part "3" not found', status: 404, code: '' });
  assert.ok(stub.requestsTo('GET', '/api/t/nocontent').every((q) => q.token === 'f'.repeat(64)));
});

// What a toast says for a refusal with each code, in German and French; an
// internal error or none shows the server's text, which stays the error's
// message for plug-ins either way.
const REFUSALS = [
  ['too_large', 'Das Element ist zu groß, um es hier zu ändern oder zu übertragen.', "L'élément est trop volumineux pour être modifié ou transféré ici."],
  ['not_found', 'Das Element wurde nicht gefunden. Vielleicht wurde es inzwischen gelöscht oder verschoben.', "L'élément est introuvable. Il a peut-être été supprimé ou déplacé entre-temps."],
  ['conflict', 'Das Element wurde inzwischen auf dem Server geändert oder ist dort bereits vorhanden.', "L'élément a été modifié entre-temps sur le serveur ou y existe déjà."],
  ['invalid_argument', 'Der Server hat die Angaben nicht angenommen.', "Le serveur n'a pas accepté les données."],
  ['unavailable', 'Der Server ist zurzeit nicht erreichbar. Bitte versuchen Sie es später erneut.', 'Le serveur est actuellement inaccessible. Veuillez réessayer plus tard.'],
  ['unauthenticated', 'Der Server hat die Anmeldung abgelehnt. Bitte prüfen Sie Benutzername und Kennwort.', "Le serveur a refusé la connexion. Veuillez vérifier le nom d'utilisateur et le mot de passe."],
  ['deadline_exceeded', 'Der Server hat nicht rechtzeitig geantwortet. Bitte versuchen Sie es erneut.', "Le serveur n'a pas répondu à temps. Veuillez réessayer."],
  ['cancelled', 'Der Vorgang wurde abgebrochen.', "L'opération a été annulée."],
  ['certificate_refused', 'Dem Zertifikat des Servers wird nicht vertraut.', "Le certificat du serveur n'est pas approuvé."],
  ['connection_closed', 'Der Server hat die Verbindung geschlossen, ohne zu antworten.', 'Le serveur a fermé la connexion sans répondre.'],
  ['internal', null, null],
  ['', null, null],
];

test('a refusal with a code is shown in the page\'s own sentence in the page\'s language', async () => {
  const SERVER = 'the contact has more than 10000 values and is too large to change';
  const r = await run(async (codes) => {
    const { api } = await import('/js/api.js');
    const { errorText } = await import('/js/ui.js');
    const { setLanguage } = await import('/js/i18n.js');
    const out = [];
    for (const code of codes) {
      const err = await api.get(`/api/t/refusal?code=${code}`).then(() => null, (e) => e);
      const de = errorText(err);
      setLanguage('fr');
      const fr = errorText(err);
      setLanguage('de');
      out.push({ code, de, fr, message: err.message });
    }
    return out;
  }, REFUSALS.map(([code]) => code));
  for (const [i, [code, de, fr]] of REFUSALS.entries()) {
    assert.deepEqual(r[i], { code, de: de ?? SERVER, fr: fr ?? SERVER, message: SERVER });
  }
});

test('an unreachable service gives status 0 and the German service text', async () => {
  await page.route('**/api/t/gone', (route) => route.abort());
  const r = await run(async () => {
    const { api } = await import('/js/api.js');
    return api.get('/api/t/gone').catch((e) => ({ message: e.message, status: e.status }));
  });
  await page.unroute('**/api/t/gone');
  assert.equal(r.status, 0);
  assert.match(r.message, /^Keine Verbindung zum Corvane-Dienst: ./);
});

test('binary uploads are sent unchanged, not as JSON', async () => {
  const r = await run(async () => {
    const { api } = await import('/js/api.js');
    return api.upload('/api/t/echo', new Blob(['raw bytes'], { type: 'application/octet-stream' }));
  });
  assert.equal(r.body, 'raw bytes');
  assert.notEqual(r.contentType, 'application/json');
});

test('ids in API paths and part URLs are URL-encoded', async () => {
  const r = await run(async () => {
    const { api, partURL } = await import('/js/api.js');
    return {
      acc: api.acc('a/b?c#d e'),
      part: partURL('acc 1', 'm/1', { id: '2.1', name: 'Bericht & Plan.pdf', type: 'application/pdf' }, true),
      partDefault: partURL('x', 'y', { id: '1' }),
    };
  });
  assert.equal(r.acc, '/api/accounts/a%2Fb%3Fc%23d%20e');
  assert.equal(r.part, '/api/accounts/acc%201/messages/m%2F1/parts/2.1?name=Bericht+%26+Plan.pdf&type=application%2Fpdf&download=1');
  assert.equal(r.partDefault, '/api/accounts/x/messages/y/parts/1?name=attachment&type=application%2Foctet-stream');
});

test('server events reach subscribers; bad data is dropped', async () => {
  await run(async () => {
    const { subscribe } = await import('/js/api.js');
    window.got = [];
    subscribe((ev) => window.got.push(ev));
  });
  // Both streams (the shell's and this one) must be open before publishing.
  await eventually('both event streams open', () => stub.state.streams.size >= 2);
  assert.equal(stub.state.streams.size, 2);
  for (const s of stub.state.streams) s.write('data: {not json\n\n');
  stub.publish({ type: 'mail.changed', account: 'a1' });
  await page.waitForFunction(() => window.got.length > 0);
  assert.deepEqual(await run(() => window.got), [{ type: 'mail.changed', account: 'a1' }]);
});

test('t looks texts up and fills placeholders once', async () => {
  const r = await run(async () => {
    const { t, setLanguage } = await import('/js/i18n.js');
    const out = {
      de: t('Konto: {user}', { user: '{name}', name: 'x' }),
      missing: t('Microsoft 365'),
    };
    setLanguage('fr');
    out.fr = t('Speicher: {used} von {limit} belegt ({pct} %)', { used: '1 MB', limit: '2 MB', pct: 50 });
    out.frUnknownVar = t('JMAP-Server gefunden: {url}');
    setLanguage('de');
    return out;
  });
  assert.equal(r.de, 'Konto: {name}');
  assert.equal(r.missing, 'Microsoft 365');
  assert.equal(r.fr, 'Stockage : 1 MB sur 2 MB utilisés (50 %)');
  assert.equal(r.frUnknownVar, 'Serveur JMAP trouvé : {url}');
});

test('h builds elements and keeps text as text', async () => {
  const r = await run(async () => {
    const { h, mount } = await import('/js/util.js');
    let clicks = 0;
    const el = h('div', { class: 'c', title: 'x', hidden: false, 'data-x': null, draggable: true, style: { color: 'red' }, dataset: { id: '7' }, onClick: () => clicks++ },
      '<img src=x onerror="window.pwned=1">', [null, ['a', false, 1]], undefined);
    el.click();
    const input = h('input', { value: 'v', checked: true, type: 'checkbox' });
    const box = h('div', null, 'old');
    mount(box, 'new', h('b', null, 'bold'));
    const attrs = Object.fromEntries(Array.from(el.attributes, (a) => [a.name, a.value]));
    return {
      attrs, text: el.textContent, imgs: el.querySelectorAll('img').length, clicks,
      checked: input.checked, value: input.value, box: box.innerHTML, pwned: !!window.pwned,
    };
  });
  assert.equal(r.imgs, 0);
  assert.equal(r.pwned, false);
  assert.equal(r.text, '<img src=x onerror="window.pwned=1">a1');
  // false and null attributes are left out; true is an empty attribute.
  assert.deepEqual(r.attrs, { class: 'c', title: 'x', draggable: '', style: 'color: red;', 'data-id': '7' });
  assert.equal(r.clicks, 1);
  assert.equal(r.checked, true);
  assert.equal(r.box, 'new<b>bold</b>');
});

test('formatting helpers', async () => {
  const r = await run(async () => {
    const u = await import('/js/util.js');
    return {
      sizes: [undefined, 0, 1023, 1536, 10 * 1024, 5.25 * 1024 * 1024, 3 * 1024 ** 4].map(u.formatSize),
      initials: [{ name: 'Anna Maria Beispiel' }, { email: 'john.doe@example.com' }, { name: '"Eve" <eve@x.org>' }, {}, { name: 'x' }].map(u.initials),
      emails: ['a@b.de', ' a@b.de ', 'a@b', 'a b@c.de', 'a@b@c.de', '@b.de', 'a@.de', 'a@b.de;'].map(u.isEmail),
      parsed: u.parseAddresses('"Doe J" <j@x.org>; plain@x.org\nAnna <a@x.org>,,'),
      colors: ['', 'a', 'Anna'].map(u.colorFor),
      escaped: u.escapeHTML(`<a href="x">'&'</a>`),
      lines: u.textToHTML('a<b\r\nc\nd'),
      addr: u.addrList([{ name: 'A', email: 'a@x' }, { email: 'b@x' }]),
      ref: u.messageRef('acc', { id: 'm1', from: [{ email: 'f@x' }] }),
      iso: u.toLocalISO(new Date(2024, 2, 5, 7, 8, 9)),
    };
  });
  assert.deepEqual(r.sizes, ['', '0 B', '1023 B', '1.5 KB', '10 KB', '5.3 MB', '3072 GB']);
  // The address splits at its dot and at sign too: john, doe, example, com.
  assert.deepEqual(r.initials, ['AB', 'JC', 'EV', '?', 'X']);
  assert.deepEqual(r.emails, [true, true, false, false, false, false, false, false]);
  assert.deepEqual(r.parsed, [{ name: 'Doe J', email: 'j@x.org' }, { name: '', email: 'plain@x.org' }, { name: 'Anna', email: 'a@x.org' }]);
  assert.equal(r.colors[0], '#0e7c7b');
  assert.equal(r.escaped, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(r.lines, 'a&lt;b<br>c<br>d');
  assert.equal(r.addr, 'A <a@x>; b@x');
  assert.deepEqual(r.ref, { acc: 'acc', id: 'm1', subject: '', from: { name: '', email: 'f@x' }, date: null });
  assert.equal(r.iso, '2024-03-05T07:08:00');
});

test('dates are grouped and shown relative to today', async () => {
  const r = await run(async () => {
    const u = await import('/js/util.js');
    const today = u.startOfDay(new Date());
    const at = (days, h = 10) => { const d = u.addDays(today, days); d.setHours(h, 5); return d.toISOString(); };
    return {
      groups: [at(0), at(-1), at(-40), 'nonsense'].map(u.dateGroup),
      todayText: u.listDate(at(0, 9)),
      oldText: u.listDate(new Date(2020, 0, 2, 3, 4).toISOString()),
      invalid: u.listDate('nonsense'),
    };
  });
  assert.deepEqual(r.groups.slice(0, 2), ['Heute', 'Gestern']);
  assert.ok(['Letzten Monat', 'Älter'].includes(r.groups[2]));
  assert.equal(r.groups[3], 'Älter');
  assert.equal(r.todayText, '09:05');
  assert.equal(r.oldText, '02.01.2020');
  assert.equal(r.invalid, '');
});

test('dialogs: Enter presses the primary button except in text areas and marked inputs', async () => {
  const r = await run(async () => {
    const { h } = await import('/js/util.js');
    const { dialog } = await import('/js/ui.js');
    const log = [];
    const input = h('input', { class: 'input', id: 'dlg-in' });
    const marked = h('input', { class: 'input', id: 'dlg-marked', 'data-no-submit': true });
    const area = h('textarea', { id: 'dlg-area' });
    let attempts = 0;
    dialog({
      title: 'T', body: [h('input', { type: 'checkbox' }), input, marked, area],
      buttons: [{ label: 'Go', primary: true, onClick: () => { log.push('go'); attempts++; if (attempts === 1) return false; if (attempts === 2) throw new Error('kaputt'); return true; } }],
      onClose: () => log.push('closed'),
    });
    window.dlgLog = log;
    return document.activeElement === input;
  });
  assert.equal(r, true, 'focus goes to the first text input, not the check box');
  await page.focus('#dlg-area');
  await page.keyboard.press('Enter');
  await page.focus('#dlg-marked');
  await page.keyboard.press('Enter');
  assert.deepEqual(await run(() => window.dlgLog), []);
  await page.focus('#dlg-in');
  await page.keyboard.press('Enter');  // answers false: stays open
  await page.keyboard.press('Enter');  // throws: error toast, stays open
  await page.locator('.toast.error', { hasText: 'kaputt' }).waitFor();
  assert.equal(await page.locator('.overlay').count(), 1);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.overlay'));
  assert.deepEqual(await run(() => window.dlgLog), ['go', 'go', 'go', 'closed']);
});

test('confirm and prompt dialogs resolve with the choice', async () => {
  await run(async () => {
    const { confirmDialog, promptDialog } = await import('/js/ui.js');
    window.answers = {};
    confirmDialog('Wirklich?\nJa.', 'Löschen', true).then((v) => { window.answers.confirm = v; });
  });
  assert.equal(await page.locator('.dialog .btn.danger').innerText(), 'Löschen');
  await page.locator('.dialog .btn.danger').click();
  await run(async () => {
    const { promptDialog } = await import('/js/ui.js');
    promptDialog('Ordner', 'Name', 'Alt').then((v) => { window.answers.prompt = v; });
  });
  await page.keyboard.type('  Neu  ');
  await page.keyboard.press('Enter');
  await run(async () => {
    const { confirmDialog } = await import('/js/ui.js');
    confirmDialog('Wirklich?').then((v) => { window.answers.cancelled = v; });
  });
  await page.mouse.click(5, 5); // outside the dialog
  await page.waitForFunction(() => 'cancelled' in window.answers);
  assert.deepEqual(await run(() => window.answers), { confirm: true, prompt: 'Neu', cancelled: false });
});

test('a context menu opened at the corner stays inside the window', async () => {
  const r = await run(async () => {
    const { contextMenu, closeMenu } = await import('/js/ui.js');
    const menu = contextMenu(window.innerWidth - 2, window.innerHeight - 2, [
      { label: 'Eins', onClick: () => {} }, 'sep', null, { label: 'Zwei', disabled: true },
    ]);
    const rect = menu.getBoundingClientRect();
    const out = { right: rect.right, bottom: rect.bottom, w: window.innerWidth, h: window.innerHeight, items: menu.querySelectorAll('.mi').length, seps: menu.querySelectorAll('.sep').length };
    closeMenu();
    out.open = !!document.querySelector('.menu');
    return out;
  });
  assert.ok(r.right <= r.w - 4 && r.bottom <= r.h - 4, JSON.stringify(r));
  assert.deepEqual([r.items, r.seps, r.open], [2, 1, false]);
});

test('fonts: the compose font cannot end its CSS value, and an empty list falls back', async () => {
  const r = await run(async () => {
    const app = await import('/js/store.js');
    const fonts = await import('/js/fonts.js');
    app.state.prefs.composeFont = ' "Comic"; } <x>&\u0007 Sans ';
    const family = fonts.composeFontFamily();
    const editor = document.createElement('div');
    fonts.applyComposeFont(editor);
    const applied = editor.style.fontFamily;
    app.state.prefs.composeFont = '';
    fonts.applyComposeFont(editor);
    return { family, applied, cleared: editor.style.fontFamily, list: await fonts.installedFonts({ refresh: true }) };
  });
  assert.equal(r.family, '"Comic  x Sans", Calibri, Arial, sans-serif');
  assert.equal(r.applied, '"Comic  x Sans", Calibri, Arial, sans-serif');
  assert.equal(r.cleared, '');
  assert.deepEqual(r.list, ['Arial', 'Calibri', 'Courier New', 'Georgia', 'Tahoma', 'Times New Roman', 'Trebuchet MS', 'Verdana']);
});

test('icons: named vector icons, unknown names draw "more", plug-in images are inert', async () => {
  const r = await run(async () => {
    const { icon, folderIcon, ICON_NAMES } = await import('/js/icons.js');
    const img = icon({ src: '/plugins/p/icon.png' }, 'big');
    return {
      count: ICON_NAMES.length,
      mail: icon('mail').dataset.icon,
      unknown: icon('nope').dataset.icon,
      viewBox: icon('mail', 'big').getAttribute('viewBox'),
      cls: icon('mail', 'big').getAttribute('class'),
      img: [img.tagName, img.className, img.alt, img.draggable, img.getAttribute('aria-hidden')],
      roles: ['inbox', 'trash', 'custom'].map(folderIcon),
    };
  });
  assert.equal(r.count, 81);
  assert.deepEqual([r.mail, r.unknown, r.viewBox, r.cls], ['mail', 'more', '0 0 16 16', 'icon big']);
  assert.deepEqual(r.img, ['IMG', 'icon big', '', false, 'true']);
  assert.deepEqual(r.roles, ['inbox', 'delete', 'folder']);
});

test('shortcut dispatch: typing, fall-through and labels', async () => {
  const r = await run(async () => {
    const s = await import('/js/shortcuts.js');
    const log = [];
    s.defineShortcuts('t1', () => 'T', [
      { id: 't.a', keys: ['Mod+K'], label: () => 'A', run: () => { log.push('a'); return false; } },
      { id: 't.b', keys: ['Mod+K'], run: () => log.push('b') },
      { id: 't.c', keys: ['Alt+Shift+1'], inInput: true, run: () => log.push('c') },
      { id: 't.d', keys: ['Mod+J'], when: () => false, run: () => log.push('d') },
    ]);
    const ev = (init, target) => {
      const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      Object.defineProperty(e, 'target', { value: target || document.body });
      return e;
    };
    const field = document.createElement('input');
    const results = {
      ctrlK: s.dispatchShortcut(ev({ key: 'k', ctrlKey: true }), ['t1']),
      ctrlKTyping: s.dispatchShortcut(ev({ key: 'k', ctrlKey: true }, field), ['t1']),
      altShift1Typing: s.dispatchShortcut(ev({ key: '!', code: 'Digit1', altKey: true, shiftKey: true }, field), ['t1']),
      whenFalse: s.dispatchShortcut(ev({ key: 'j', ctrlKey: true }), ['t1']),
      mapped: s.dispatchShortcut(ev({ key: 'k', ctrlKey: true }), ['t1'], { 't.a': () => log.push('mapped') }),
      composing: s.dispatchShortcut(ev({ key: 'k', ctrlKey: true, isComposing: true }), ['t1']),
    };
    return {
      results, log,
      labels: ['Mod+Shift+R', 'Alt+Delete', 'Enter', 'Space', 'Mod+,'].map(s.keyLabel),
      hint: s.shortcutHint('t.c'), noHint: s.shortcutHint('nope'),
      mac: s.isMac,
    };
  });
  assert.equal(r.mac, false);
  assert.deepEqual(r.results, { ctrlK: true, ctrlKTyping: false, altShift1Typing: true, whenFalse: false, mapped: true, composing: false });
  assert.deepEqual(r.log, ['a', 'b', 'c', 'mapped']);
  assert.deepEqual(r.labels, ['Strg+Umschalt+R', 'Alt+Entf', 'Eingabe', 'Leertaste', 'Strg+,']);
  assert.equal(r.hint, 'Alt+Umschalt+1');
  assert.equal(r.noHint, '');
});

test('shortcuts on macOS: menu keys use Control, Mod is Command, no browser keys', async () => {
  const macStub = await startStub({ accounts: [] });
  const mac = await openPage(browser, macStub, { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15' });
  try {
    const r = await mac.page.evaluate(async () => {
      const s = await import('/js/shortcuts.js');
      const e = (init) => new KeyboardEvent('keydown', init);
      return {
        isMac: s.isMac,
        modQ: [s.matches(e({ key: 'q', ctrlKey: true }), 'Mod+Q'), s.matches(e({ key: 'q', metaKey: true }), 'Mod+Q')],
        modShiftQ: s.matches(e({ key: 'Q', metaKey: true, shiftKey: true }), 'Mod+Shift+Q'),
        modQuestion: [s.matches(e({ key: '?', metaKey: true, shiftKey: true }), 'Mod+?'), s.matches(e({ key: '?', metaKey: true }), 'Mod+?')],
        modShift1: s.matches(e({ key: '!', code: 'Digit1', metaKey: true, shiftKey: true }), 'Mod+Shift+1'),
        labels: ['Mod+Shift+R', 'Mod+M', 'Enter'].map(s.keyLabel),
        browserKey: s.isBrowserKey(e({ key: 'r', ctrlKey: true })),
      };
    });
    assert.deepEqual(r, {
      isMac: true, modQ: [true, false], modShiftQ: true, modQuestion: [true, true], modShift1: true,
      labels: ['⇧⌘R', '⌃M', '↩'], browserKey: false,
    });
  } finally {
    await mac.context.close();
    await macStub.close();
  }
});

test('the account choice offers connected own accounts with the capability', async () => {
  const r = await run(async () => {
    const app = await import('/js/store.js');
    const { accountChoice } = await import('/js/backstage.js');
    const saved = app.state.accounts;
    app.state.accounts = [
      { id: 'a', name: 'A', email: 'a@x', connected: true, capabilities: { vacation: true } },
      { id: 'a~s', name: 'S', email: 's@x', connected: true, shared: true, parentId: 'a', capabilities: { vacation: true } },
      { id: 'b', name: 'B', email: 'b@x', connected: false, capabilities: { vacation: true } },
      { id: 'c', name: 'C', email: 'c@x', connected: true, capabilities: { rules: true } },
    ];
    const withVacation = accountChoice('vacation');
    const withSieve = accountChoice('sieve');
    app.state.accounts = saved;
    return {
      options: Array.from(withVacation.el.options, (o) => [o.value, o.textContent]),
      empty: [withVacation.empty, withSieve.empty],
      width: withVacation.el.style.width,
    };
  });
  assert.deepEqual(r, { options: [['a', 'A (a@x)']], empty: [false, true], width: '320px' });
});

test('no script error happened in the shared page', () => {
  assert.deepEqual(errors.filter((e) => !e.includes('Failed to load resource')), []);
});
