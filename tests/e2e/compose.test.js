// The compose window against the stub API: start values of new messages,
// replies and forwards, attachments, drafts and autosave, sending with the
// outbox, and closing.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/eventually.js';
import { launch, nextFrames } from './support/browser.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// An id that must be encoded in every path.
const ACC = 'a/1';
const A = '/api/accounts/a%2F1';
const account = (over = {}) => ({
  id: ACC, type: 'imap', name: 'Arbeit', email: 'me@example.com', displayName: 'Me',
  connected: true, capabilities: { mail: true }, ...over,
});
const IDENTITIES = [
  { id: 'i0', name: 'Other', email: 'other@example.com' },
  { id: 'i1', name: 'Me', email: 'me@example.com', replyTo: [{ email: 'team@example.com' }], textSignature: 'Gruß\nMe' },
];

// A gate holds a stub answer until the test opens it.
function gate() {
  let open;
  const p = new Promise((resolve) => { open = resolve; });
  return { wait: () => p, open };
}

function routes(over = {}) {
  let n = 0;
  return {
    [`GET ${A}/identities`]: () => IDENTITIES,
    [`POST ${A}/send`]: () => ({}),
    [`POST ${A}/drafts`]: () => ({ id: `d${++n}` }),
    [`POST ${A}/messages/delete`]: () => ({}),
    [`GET ${A}/folders`]: () => [],
    ...over,
  };
}

async function withCompose({ routes: r = routes(), prefs = {}, clock = false, accounts = [account()] } = {}, fn) {
  const stub = await startStub({ accounts, prefs, routes: r });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  if (clock) await page.clock.install();
  await page.goto(stub.url);
  await page.waitForSelector('#tabbar .tab.file');
  try {
    await fn(page, stub);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
    await stub.close();
  }
}

const openCompose = (page, opts) => page.evaluate(async (o) => {
  const m = await import('/js/compose.js');
  const hooks = await import('/js/hooks.js');
  window.events = [];
  hooks.onUIEvent('compose.opened', (c) => window.events.push(['opened', c.id]));
  hooks.onUIEvent('compose.closed', (c) => window.events.push(['closed', c.id]));
  window.handle = await m.openCompose(o);
  return !!window.handle;
}, opts);

const snapshot = (page) => page.evaluate(() => window.handle.controller.snapshot());
const apply = (page, changes) => page.evaluate((c) => window.handle.controller.apply(c), changes);

async function typeInEditor(page, text) {
  await page.evaluate(() => {
    const ed = document.querySelector('.ceditor');
    ed.focus();
    const r = document.createRange();
    r.selectNodeContents(ed.querySelector('p') || ed);
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await page.keyboard.type(text);
}

const toastText = (page, text) => page.locator('#toasts .toast', { hasText: text }).waitFor();
const sendBodies = (stub) => stub.requestsTo('POST', `${A}/send`).map((r) => r.body);

async function waitForRequest(stub, method, path, count = 1) {
  await eventually(`${count} × ${method} ${path}`, () => stub.requestsTo(method, path).length >= count);
  return stub.requestsTo(method, path);
}

test('a new message sends the draft record built from the form', async () => {
  await withCompose({}, async (page, stub) => {
    assert.equal(await openCompose(page, {
      acc: ACC, to: [{ name: 'Bob', email: 'bob@example.org' }], cc: [{ email: 'cc@example.org' }],
      subject: 'Plan <Q3>', body: 'Hallo\nWelt & Co', importance: 'high',
    }), true);
    assert.equal(await page.locator('.cwin .cwin-title').innerText(), 'Plan <Q3>');
    // Several identities: the choice is shown with its label.
    assert.equal(await page.locator('.compose select.cfrom option:checked').innerText(), 'Other <other@example.com>');
    await page.locator('.compose select.cfrom').selectOption({ label: 'Me <me@example.com>' });
    await page.locator('.compose .rbtn[aria-label="Lesebestätigung anfordern"]').click();
    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht gesendet.');
    const [body] = sendBodies(stub);
    assert.equal(body.id, '');
    assert.equal(body.identityId, 'i1');
    assert.deepEqual(body.from, { name: 'Me', email: 'me@example.com' });
    assert.deepEqual(body.to, [{ name: 'Bob', email: 'bob@example.org' }]);
    assert.deepEqual(body.cc, [{ name: '', email: 'cc@example.org' }]);
    assert.deepEqual(body.bcc, []);
    assert.deepEqual(body.replyTo, [{ name: '', email: 'team@example.com' }]);
    assert.equal(body.subject, 'Plan <Q3>');
    assert.equal(body.importance, 'high');
    assert.equal(body.readReceipt, true);
    assert.deepEqual(body.attachments, []);
    assert.equal(body.text, undefined);
    assert.equal(body.sendAt, undefined);
    assert.match(body.html, /<body style="font-family:Calibri, Arial, sans-serif;font-size:11pt">/);
    assert.ok(body.html.includes('Hallo<br>Welt &amp; Co'), body.html);
    // Sent: the window is gone, the plug-in host heard of it, the recipients are remembered.
    assert.equal(await page.locator('.cwin').count(), 0);
    assert.deepEqual((await page.evaluate(() => window.events)).map((e) => e[0]), ['opened', 'closed']);
    await page.waitForFunction(() => true);
    await eventually('the recipients remembered', () => stub.state.prefs.recentAddresses);
    assert.deepEqual((stub.state.prefs.recentAddresses || []).map((a) => a.email), ['bob@example.org', 'cc@example.org']);
  });
});

test('an identity without a name sends with the account\'s own name', async () => {
  const r = routes({ [`GET ${A}/identities`]: () => [{ id: 'j1', name: '', email: 'bob@example.com', mayDelete: false }] });
  await withCompose({ routes: r, accounts: [account({ type: 'jmap', email: 'bob@example.com', displayName: 'Bob Miller' })] }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'S', body: 'x' });
    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht gesendet.');
    assert.deepEqual(sendBodies(stub)[0].from, { name: 'Bob Miller', email: 'bob@example.com' });
  });
});

test('sending checks recipients, subject and a mentioned attachment first', async () => {
  const cases = [
    { name: 'no recipient', opts: { subject: 'S', body: 'x' }, toast: 'Bitte mindestens einen Empfänger angeben.' },
    { name: 'bad address', opts: { to: [{ email: 'bob' }], subject: 'S', body: 'x' }, toast: 'Ungültige Adresse: bob' },
    { name: 'no subject', opts: { to: [{ email: 'b@example.org' }], body: 'x' }, ask: 'Diese Nachricht hat keinen Betreff. Trotzdem senden?' },
    {
      name: 'attachment mentioned', opts: { to: [{ email: 'b@example.org' }], subject: 'S', body: 'Im Anhang der Bericht' },
      ask: 'Sie erwähnen eine Anlage, haben aber keine Datei angefügt. Trotzdem senden?',
    },
    // Only inside the quote (after "Von:") it does not count.
    { name: 'mentioned in quote only', opts: { to: [{ email: 'b@example.org' }], subject: 'S', body: 'Danke\nVon: X\nsiehe Anhang' }, sent: true },
  ];
  for (const c of cases) {
    await withCompose({}, async (page, stub) => {
      await openCompose(page, { acc: ACC, ...c.opts });
      await page.locator('.compose .csend').click();
      if (c.toast) {
        await toastText(page, c.toast);
        assert.equal(await page.locator('.cwin').count(), 1, c.name);
      }
      if (c.ask) {
        await page.locator('.dialog', { hasText: c.ask }).waitFor();
        await page.locator('.dialog .btn', { hasText: 'Abbrechen' }).click();
        assert.equal(await page.locator('.cwin').count(), 1, c.name);
        // Sending again and confirming goes through.
        await page.locator('.compose .csend').click();
        await page.locator('.dialog .btn', { hasText: 'Senden' }).click();
        await toastText(page, 'Nachricht gesendet.');
        assert.equal(sendBodies(stub).length, 1, c.name);
      } else if (c.sent) {
        await toastText(page, 'Nachricht gesendet.');
      } else {
        assert.equal(sendBodies(stub).length, 0, c.name);
      }
    });
  }
});

test('the attachment reminder reads only the own text, not the quoted original in any language', async () => {
  const original = {
    id: 'm1', subject: 'Bericht', from: [{ name: 'Bob', email: 'bob@example.org' }], to: [{ email: 'me@example.com' }],
    date: '2026-12-01T10:00:00Z', text: 'The report is attached.\nSiehe Anhang.',
  };
  const cases = [
    { name: 'reply in English', language: 'en', own: 'Thanks, got it.', asks: false },
    { name: 'reply in French', language: 'fr', own: 'Merci.', asks: false },
    { name: 'reply in German', language: 'de', own: 'Danke.', asks: false },
    { name: 'own text mentions one', language: 'en', own: 'See attached.', asks: true },
    { name: 'in French', language: 'fr', own: 'Voir la pièce jointe.', asks: true },
    { name: 'in Italian', language: 'it', own: 'In allegato il rapporto.', asks: true },
    { name: 'in Spanish', language: 'es', own: 'Te envío el archivo adjunto.', asks: true },
    { name: 'in Portuguese', language: 'pt', own: 'Segue em anexo o relatório.', asks: true },
    { name: 'in Polish', language: 'pl', own: 'W załączniku przesyłam raport.', asks: true },
    { name: 'in French on a German page', language: 'de', own: 'Ci-joint le rapport.', asks: true },
    { name: 'a quoted block', language: 'de', body: 'Danke\n> im Anhang die Liste', asks: false },
  ];
  for (const c of cases) {
    await withCompose({ prefs: { language: c.language } }, async (page, stub) => {
      if (c.body) await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'S', body: c.body });
      else await openCompose(page, { acc: ACC, mode: 'reply', message: original });
      if (c.body) {
        // A quoted block of another program's reply.
        await page.evaluate(() => {
          const q = document.createElement('blockquote');
          q.textContent = 'Die Datei ist angehängt, Anhang anbei.';
          document.querySelector('.ceditor').appendChild(q);
        });
      } else {
        await typeInEditor(page, c.own);
      }
      await page.locator('.compose .csend').click();
      if (c.asks) {
        await page.locator('.dialog').waitFor();
        assert.equal(sendBodies(stub).length, 0, c.name);
      } else {
        await eventually(`${c.name}: sent without a question`, () => sendBodies(stub).length === 1
          || page.locator('.dialog').count().then((n) => { if (n) throw new Error(`${c.name}: asked`); return false; }));
      }
    });
  }
});

test('attachments upload with encoded name and type, can be removed, and big files are refused', async () => {
  const r = routes({
    [`POST ${A}/upload`]: (body, req) => {
      const q = new URL(req.url, 'http://x').searchParams;
      return { id: `u-${q.get('name')}`, name: q.get('name'), type: q.get('type'), size: 5 };
    },
  });
  await withCompose({ routes: r }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Dateien' });
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.compose .rbtn[aria-label="Datei anfügen"]').click();
    await (await chooser).setFiles([
      { name: 'bericht v1&2.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-') },
      { name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('hallo') },
    ]);
    await page.locator('.catt:not(.uploading)', { hasText: 'notiz.txt' }).waitFor();
    await page.locator('.catt:not(.uploading)', { hasText: 'bericht v1&2.pdf' }).waitFor();
    const queries = stub.requestsTo('POST', `${A}/upload`).map((x) => x.query).sort();
    assert.deepEqual(queries, ['?name=bericht%20v1%262.pdf&type=application%2Fpdf', '?name=notiz.txt&type=text%2Fplain']);
    await page.locator('.catt', { hasText: 'notiz.txt' }).locator('button[data-tip="Entfernen"]').click();
    assert.equal(await page.locator('.catt').count(), 1);

    // Over 50 MB: refused before any upload.
    await page.evaluate(() => window.handle.controller.apply({ attach: [new File([new Uint8Array(52428801)], 'gross.bin')] }));
    await toastText(page, 'gross.bin ist zu groß (max. 50 MB).');
    assert.equal(stub.requestsTo('POST', `${A}/upload`).length, 2);

    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht gesendet.');
    assert.deepEqual(sendBodies(stub)[0].attachments, [
      { id: 'u-bericht v1&2.pdf', name: 'bericht v1&2.pdf', type: 'application/pdf', size: 5, cid: '', inline: false, sourceAccount: '' },
    ]);
  });
});

const MESSAGE = {
  id: 'm1',
  subject: 'Re: AW: Fwd: Plan',
  date: '2026-03-02T09:15:00+01:00',
  from: [{ name: 'Anna', email: 'anna@example.org' }],
  to: [{ email: 'me@example.com' }, { email: 'other@example.com' }, { name: 'Carl', email: 'carl@example.org' }],
  cc: [{ email: 'dora@example.org' }, { email: 'ME@example.com' }],
  messageId: '<x@example.org>',
  references: ['<a@example.org>'],
  html: '<html><body><p onclick="window.bad=1">Zitierter <b>Text</b></p><script>window.bad=2</script><img src="cid:logo"></body></html>',
  attachments: [
    { id: '2', name: 'logo.png', type: 'image/png', size: 10, cid: 'logo', inline: true },
    { id: '3', name: 'doc.pdf', type: 'application/pdf', size: 20 },
  ],
};

test('reply, reply all and forward start from the message', async () => {
  const logo = { id: 'm1|2', name: 'logo.png', type: 'image/png', size: 10, cid: 'logo', inline: true, sourceAccount: ACC };
  const doc = { id: 'm1|3', name: 'doc.pdf', type: 'application/pdf', size: 20, cid: '', inline: false, sourceAccount: ACC };
  const cases = [
    {
      mode: 'reply', to: ['anna@example.org'], cc: [], subject: 'AW: Plan',
      draft: { replyToId: 'm1', forwardOfId: '', inReplyTo: ['<x@example.org>'], references: ['<a@example.org>', '<x@example.org>'], attachments: [logo] },
    },
    {
      mode: 'replyAll', to: ['anna@example.org', 'carl@example.org'], cc: ['dora@example.org'], subject: 'AW: Plan',
      draft: { replyToId: 'm1', forwardOfId: '', inReplyTo: ['<x@example.org>'], references: ['<a@example.org>', '<x@example.org>'], attachments: [logo] },
    },
    {
      mode: 'forward', to: [], cc: [], subject: 'WG: Plan',
      draft: { replyToId: '', forwardOfId: 'm1', inReplyTo: [], references: [], attachments: [logo, doc] },
    },
  ];
  for (const c of cases) {
    await withCompose({}, async (page, stub) => {
      await openCompose(page, { acc: ACC, mode: c.mode, message: MESSAGE });
      const snap = await snapshot(page);
      assert.deepEqual(snap.to.map((a) => a.email), c.to, c.mode);
      assert.deepEqual(snap.cc.map((a) => a.email), c.cc, c.mode);
      assert.equal(snap.subject, c.subject);
      // The identity the message was sent to answers; its signature fills the placeholder.
      assert.deepEqual(snap.from, { name: 'Other', email: 'other@example.com' });
      const editor = page.locator('.ceditor');
      assert.equal(await editor.locator('.corvane-quote').count(), 1);
      assert.match(await editor.locator('.corvane-quote').innerText(), /Zitierter Text/);
      assert.equal(await editor.locator('script, [onclick]').count(), 0);
      assert.equal(await page.evaluate(() => window.bad), undefined);
      const header = await editor.locator('.corvane-quote').evaluate((q) => q.previousElementSibling.previousElementSibling.innerText);
      assert.match(header, /^Von: Anna <anna@example.org>\nGesendet: .+\nAn: me@example.com; other@example.com; Carl <carl@example.org>\nCc: dora@example.org; ME@example.com\nBetreff: Re: AW: Fwd: Plan/);
      if (c.mode === 'forward') await apply(page, { to: [{ email: 'zoe@example.org' }] });
      await page.locator('.compose .csend').click();
      await toastText(page, 'Nachricht gesendet.');
      const body = sendBodies(stub)[0];
      for (const [k, v] of Object.entries(c.draft)) assert.deepEqual(body[k], v, `${c.mode} ${k}`);
      // The quoted inline image goes out as a Content-ID reference.
      assert.ok(body.html.includes('src="cid:logo"'), body.html);
    });
  }
});

test('images of the original go out as Content-ID parts whatever their disposition, never as local addresses', async () => {
  // pic is an image sent as an attachment that the HTML still shows.
  const msg = {
    ...MESSAGE,
    html: '<p>Bilder</p><img id="q1" src="cid:logo"><img id="q2" src="cid:pic"><img id="q3" src="/api/accounts/a%2F1/messages/m1/parts/9">',
    attachments: [
      { id: '2', name: 'logo.png', type: 'image/png', size: 10, cid: 'logo', inline: true },
      { id: '4', name: 'pic.jpg', type: 'image/jpeg', size: 30, cid: '<pic>', inline: false },
      { id: '3', name: 'doc.pdf', type: 'application/pdf', size: 20 },
    ],
  };
  const logo = { id: 'm1|2', name: 'logo.png', type: 'image/png', size: 10, cid: 'logo', inline: true, sourceAccount: ACC };
  const cases = [
    { mode: 'forward', attachments: [logo, { id: 'm1|4', name: 'pic.jpg', type: 'image/jpeg', size: 30, cid: 'pic', inline: false, sourceAccount: ACC }, { id: 'm1|3', name: 'doc.pdf', type: 'application/pdf', size: 20, cid: '', inline: false, sourceAccount: ACC }] },
    { mode: 'reply', attachments: [logo, { id: 'm1|4', name: 'pic.jpg', type: 'image/jpeg', size: 30, cid: 'pic', inline: true, sourceAccount: ACC }] },
  ];
  for (const c of cases) {
    await withCompose({}, async (page, stub) => {
      await openCompose(page, { acc: ACC, mode: c.mode, message: msg });
      // The quote shows both pictures from the message's parts.
      assert.match(await page.locator('.ceditor img[src*="/parts/4"]').getAttribute('src'), /^\/api\/accounts\/a%2F1\/messages\/m1\/parts\/4\?/);
      await apply(page, { to: [{ email: 'zoe@example.org' }] });
      await page.locator('.compose .csend').click();
      await toastText(page, 'Nachricht gesendet.');
      const body = sendBodies(stub)[0];
      assert.ok(body.html.includes('src="cid:logo"') && body.html.includes('src="cid:pic"'), body.html);
      assert.ok(!body.html.includes('/api/') && !body.html.includes('127.0.0.1'), body.html);
      assert.deepEqual(body.attachments, c.attachments, c.mode);
    });
  }
});

test('attachment names are listed without bidirectional controls', async () => {
  await withCompose({}, async (page) => {
    const names = ['rt-rtlo\u202Etxt.exe', 'a\u2066b\u2069\u200F.pdf'];
    const attachments = names.map((name, i) => ({ id: `${i}`, name, type: 'application/octet-stream', size: 1 }));
    await openCompose(page, { acc: ACC, mode: 'forward', message: { ...MESSAGE, attachments } });
    assert.deepEqual(await page.locator('.catt .catt-name').allInnerTexts(), ['rt-rtlotxt.exe', 'ab.pdf']);
    assert.deepEqual(await page.locator('.catt').evaluateAll((els) => els.map((e) => e.dataset.tip)), ['rt-rtlotxt.exe', 'ab.pdf']);
  });
});

test('a reply quote loads nothing remote and cannot shadow the page\'s own properties', async () => {
  await withCompose({}, async (page, stub) => {
    const remote = `${stub.base.replace('127.0.0.1', 'localhost')}/api/remote`;
    const html = `<p style="cursor: url(${remote}/style.cur), auto">Zitat</p><svg width="40" height="40">`
      + `<rect width="40" height="40" fill="url(${remote}/fill.svg#p)" mask="url(${remote}/mask.svg#m)" clip-path="url(${remote}/clip.svg#c)" filter="url(${remote}/filter.svg#f)"/>`
      + `<path d="M0 0L9 9" marker-end="url(${remote}/marker.svg#e)" cursor="url(${remote}/c.cur), auto"/></svg>`
      + '<img name="getElementById" src="data:,"><img id="createElement" src="data:,"><img name="addEventListener" src="data:,">';
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/remote')) asked.push(r.url()); });
    await openCompose(page, { acc: ACC, mode: 'reply', message: { ...MESSAGE, html, attachments: [] } });
    await page.locator('.ceditor .corvane-quote svg').hover();
    await page.locator('.ceditor .corvane-quote p').hover();
    // Drawn with the pointer on it: whatever it would load has been asked for.
    await nextFrames(page);
    assert.deepEqual(asked, []);
    assert.deepEqual(stub.state.requests.filter((r) => r.path.startsWith('/api/remote')).map((r) => r.path), []);
    // The page's own calls still work with the quote in it.
    assert.deepEqual(await page.evaluate(() => [typeof document.getElementById, typeof document.createElement, typeof document.addEventListener]),
      ['function', 'function', 'function']);
    await typeInEditor(page, 'Antwort');
    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht gesendet.');
  });
});

test('autosave writes its own copy; an explicit save replaces the saved version only after it worked', async () => {
  const hold = gate();
  let n = 0;
  let failNext = false;
  const r = routes({
    [`POST ${A}/drafts`]: async (body) => {
      if (body.id === 'auto1' && !failNext) await hold.wait();
      if (failNext) { failNext = false; return { status: 500, body: { error: 'boom' } }; }
      return { id: `auto${++n}` };
    },
  });
  await withCompose({ routes: r, clock: true }, async (page, stub) => {
    const draft = { ...MESSAGE, id: 'saved1', subject: 'Entwurf', html: '<p>alt</p>', attachments: [] };
    await openCompose(page, { acc: ACC, mode: 'draft', message: draft });
    // Nothing changed: the minute passes without a save.
    await page.clock.fastForward(60000);
    await typeInEditor(page, ' neu');
    await page.clock.fastForward(60000);
    let posts = await waitForRequest(stub, 'POST', `${A}/drafts`);
    assert.equal(posts[0].body.id, '', 'the first autosave makes its own copy');

    // Explicit save failing: the saved version and the copy both stay.
    failNext = true;
    await page.locator('.ceditor').press('Control+s');
    await toastText(page, 'Entwurf konnte nicht gespeichert werden: boom');
    posts = stub.requestsTo('POST', `${A}/drafts`);
    assert.equal(posts[1].body.id, 'auto1');
    assert.equal(stub.requestsTo('POST', `${A}/messages/delete`).length, 0);

    // Explicit save working: the older saved version goes once the new one exists.
    await page.locator('.ceditor').press('Control+s');
    await waitForRequest(stub, 'POST', `${A}/drafts`, 3);
    assert.equal(stub.requestsTo('POST', `${A}/drafts`)[2].body.id, 'auto1');
    assert.equal(stub.requestsTo('POST', `${A}/messages/delete`).length, 0, 'nothing deleted before the save answered');
    hold.open();
    await toastText(page, 'Entwurf gespeichert.');
    const [del] = await waitForRequest(stub, 'POST', `${A}/messages/delete`);
    assert.deepEqual(del.body, { ids: ['saved1'], permanent: true });

    // Saved and unchanged: closing asks nothing.
    await page.locator('.cwin-bar button[data-tip="Schließen"]').click();
    assert.equal(await page.locator('.cwin').count(), 0);
    assert.equal(await page.locator('.dialog').count(), 0);
  });
});

test('an automatic save leaves an address being typed whole; the own save takes it', async () => {
  await withCompose({ clock: true }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'bob@example.org' }] });
    await typeInEditor(page, 'Hallo');
    const to = page.locator('.compose .rcpt-input').first();
    await to.focus();
    await page.keyboard.type('zoe@exam');
    await page.clock.fastForward(60000);
    const [auto] = await waitForRequest(stub, 'POST', `${A}/drafts`);
    assert.deepEqual(auto.body.to.map((a) => a.email), ['bob@example.org']);
    const plugin = await snapshot(page);
    assert.deepEqual(plugin.to.map((a) => a.email), ['bob@example.org']);
    // The field is as the user left it: typing goes on in the same address.
    assert.equal(await to.inputValue(), 'zoe@exam');
    assert.equal(await to.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('ple.org');
    await page.keyboard.press('Control+s');
    const posts = await waitForRequest(stub, 'POST', `${A}/drafts`, 2);
    assert.deepEqual(posts[1].body.to.map((a) => a.email), ['bob@example.org', 'zoe@example.org']);
  });
});

test('sending waits for a running save and replaces its copy', async () => {
  const hold = gate();
  const r = routes({
    [`POST ${A}/drafts`]: async () => { await hold.wait(); return { id: 'auto1' }; },
  });
  await withCompose({ routes: r, clock: true }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Warten', body: 'x' });
    await page.evaluate(async () => {
      const hooks = await import('/js/hooks.js');
      window.asked = 0;
      hooks.provide('compose.beforeSend', () => { window.asked++; return window.asked > 1; });
    });
    await typeInEditor(page, 'y');
    await page.clock.fastForward(60000);
    await waitForRequest(stub, 'POST', `${A}/drafts`);

    // A plug-in refusing ends the send quietly; the form stays sendable.
    await page.locator('.compose .csend').click();
    await page.waitForFunction(() => window.asked === 1);
    await page.locator('.compose .csend:not([disabled])').waitFor();

    await page.locator('.compose .csend').click();
    await page.waitForFunction(() => window.asked === 2);
    assert.equal(await page.locator('.compose .csend').isDisabled(), true);
    assert.equal(sendBodies(stub).length, 0, 'the send waits for the save');
    hold.open();
    await toastText(page, 'Nachricht gesendet.');
    assert.equal(sendBodies(stub)[0].id, 'auto1');
    assert.equal(stub.requestsTo('POST', `${A}/drafts`).length, 1);
  });
});

test('before the program quits, changed forms are kept as drafts; a failed save keeps the program running', async () => {
  let fail = false;
  let n = 0;
  const r = routes({
    [`POST ${A}/drafts`]: () => (fail ? { status: 500, body: { error: 'IMAP down', code: 'unavailable' } } : { id: `d${++n}` }),
  });
  await withCompose({ routes: r }, async (page, stub) => {
    // An unchanged form is not saved; nothing open at all answers true.
    assert.equal(await page.evaluate(() => window.corvaneBeforeQuit()), true);
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Halb fertig', body: 'Hallo' });
    await typeInEditor(page, ' Welt');
    await openCompose(page, { acc: ACC, subject: 'Unverändert', body: 'u' });
    assert.equal(await page.evaluate(() => window.corvaneBeforeQuit()), true);
    const saved = stub.requestsTo('POST', `${A}/drafts`).map((q) => q.body);
    assert.deepEqual(saved.map((d) => d.subject), ['Halb fertig']);
    assert.match(saved[0].html, /Hallo Welt/);
    // Both forms stay open: the program may still not quit.
    assert.equal(await page.locator('.cwin').count(), 2);

    fail = true;
    await typeInEditor(page, '!');
    assert.equal(await page.evaluate(() => window.corvaneBeforeQuit()), false);
    await toastText(page, 'Entwurf konnte nicht gespeichert werden');
    assert.equal(await page.locator('.cwin').count(), 2);
  });
});

test('quitting after an automatic save leaves one draft: the copy and the version saved before are replaced', async () => {
  let n = 0;
  const r = routes({ [`POST ${A}/drafts`]: () => ({ id: `d${++n}` }) });
  await withCompose({ routes: r, clock: true }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Offen', body: 'Hallo' });
    await typeInEditor(page, ' Welt');
    await page.locator('.ceditor').press('Control+s');
    await toastText(page, 'Entwurf gespeichert.');
    // A change, then the minute's automatic copy: nothing is unsaved any more,
    // but the folder holds the saved version and the copy.
    await typeInEditor(page, '!');
    await page.clock.fastForward(60000);
    await waitForRequest(stub, 'POST', `${A}/drafts`, 2);
    assert.equal(stub.requestsTo('POST', `${A}/drafts`)[1].body.id, '', 'the automatic copy is its own');

    assert.equal(await page.evaluate(() => window.corvaneBeforeQuit()), true);
    const posts = stub.requestsTo('POST', `${A}/drafts`);
    assert.equal(posts.length, 3);
    assert.equal(posts[2].body.id, 'd2', 'the quit replaces the automatic copy');
    const [del] = await waitForRequest(stub, 'POST', `${A}/messages/delete`);
    assert.deepEqual(del.body, { ids: ['d1'], permanent: true });
  });
});

test('an offline send is queued; an edited outbox entry leaves the outbox before its new version is sent', async () => {
  const order = [];
  let outbox = [{ id: 'o 1', subject: 'Alt' }];
  const r = routes({
    [`GET ${A}/outbox`]: () => outbox,
    [`DELETE ${A}/outbox/o%201`]: () => { order.push('delete'); outbox = []; return {}; },
    [`POST ${A}/send`]: () => { order.push('send'); return { queued: true, outboxId: 'o2' }; },
  });
  await withCompose({ routes: r }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Alt', html: '<p>neu</p>', outboxId: 'o 1' });
    // Closing without sending keeps the entry.
    await page.locator('.cwin-bar button[data-tip="Schließen"]').click();
    assert.equal(await page.locator('.cwin').count(), 0);
    assert.equal(stub.requestsTo('DELETE', `${A}/outbox/o%201`).length, 0);

    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Alt', html: '<p>neu</p>', outboxId: 'o 1' });
    await page.locator('.compose .csend').click();
    await toastText(page, 'Keine Verbindung – die Nachricht liegt im Postausgang und wird automatisch gesendet, sobald der Server erreichbar ist.');
    assert.deepEqual(order, ['delete', 'send']);
    assert.equal(await page.locator('.cwin').count(), 0);

    // The entry went out meanwhile: the user decides about this version.
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Alt', html: '<p>neu</p>', outboxId: 'o 1' });
    await page.locator('.compose .csend').click();
    await page.locator('.dialog', { hasText: 'Die ursprüngliche Nachricht ist nicht mehr im Postausgang' }).waitFor();
    await page.locator('.dialog .btn', { hasText: 'Abbrechen' }).click();
    assert.deepEqual(order, ['delete', 'send']);
    assert.equal(await page.locator('.cwin').count(), 1);
  });
});

test('closing asks to save: cancel keeps, no drops the autosave copy, yes saves', async () => {
  await withCompose({ clock: true }, async (page, stub) => {
    const closeBtn = page.locator('.cwin-bar button[data-tip="Schließen"]');
    const ask = page.locator('.dialog', { hasText: 'Möchten Sie die Änderungen speichern?' });

    await openCompose(page, { acc: ACC, subject: 'Eins' });
    await typeInEditor(page, 'a');
    await closeBtn.click();
    await ask.locator('.btn', { hasText: 'Abbrechen' }).click();
    assert.equal(await page.locator('.cwin').count(), 1);

    // "Nein": the autosave copy is deleted, nothing new is saved.
    await page.clock.fastForward(60000);
    await waitForRequest(stub, 'POST', `${A}/drafts`);
    await page.locator('.ceditor').press('Escape');
    await ask.locator('.btn', { hasText: 'Nein' }).click();
    const [del] = await waitForRequest(stub, 'POST', `${A}/messages/delete`);
    assert.deepEqual(del.body, { ids: ['d1'], permanent: true });
    await page.locator('.cwin').waitFor({ state: 'detached' });
    assert.equal(stub.requestsTo('POST', `${A}/drafts`).length, 1);

    // "Ja": saved explicitly, then closed.
    await openCompose(page, { acc: ACC, subject: 'Zwei' });
    await typeInEditor(page, 'b');
    await closeBtn.click();
    await ask.locator('.btn', { hasText: 'Ja' }).click();
    await toastText(page, 'Entwurf gespeichert.');
    await page.locator('.cwin').waitFor({ state: 'detached' });
    const saves = stub.requestsTo('POST', `${A}/drafts`);
    assert.equal(saves.length, 2);
    assert.equal(saves[1].body.subject, 'Zwei');
    assert.equal(saves[1].body.id, '');
  });
});

test('inline in the reading pane: leave saves, pop out keeps the content, discard asks', async () => {
  let fail = false;
  const r = routes({
    [`POST ${A}/drafts`]: () => (fail ? { status: 503, body: { error: 'no connection to the server', code: 'unavailable' } } : { id: 'd1' }),
  });
  await withCompose({ routes: r }, async (page, stub) => {
    const openInline = () => page.evaluate(async () => {
      const m = await import('/js/compose.js');
      let pane = document.getElementById('pane');
      if (!pane) {
        pane = document.createElement('div');
        pane.id = 'pane';
        document.getElementById('content').appendChild(pane);
      }
      window.calls = [];
      window.handle = await m.openCompose({
        acc: 'a/1', mode: 'reply', message: { id: 'm1', subject: 'Frage', from: [{ email: 'anna@example.org' }], text: 'Wie geht es?' },
        inline: { container: pane, active: () => true, onClose: () => window.calls.push('close'), onDetach: () => window.calls.push('detach') },
      });
    });
    const calls = () => page.evaluate(() => window.calls);

    // Unchanged: leaving just closes.
    await openInline();
    assert.equal(await page.locator('#pane .compose-inline .cinline-title').innerText(), 'AW: Frage');
    assert.equal(await page.locator('.cwin').count(), 0);
    await page.evaluate(() => window.handle.leave());
    assert.deepEqual(await calls(), ['close']);
    assert.equal(await page.locator('#pane .compose-inline').count(), 0);
    assert.equal(stub.requestsTo('POST', `${A}/drafts`).length, 0);

    // Changed: leaving saves a draft first.
    await openInline();
    await page.keyboard.type('Gut!');
    await page.evaluate(() => window.handle.leave());
    await toastText(page, 'Entwurf gespeichert.');
    assert.deepEqual(await calls(), ['close']);
    assert.match(stub.requestsTo('POST', `${A}/drafts`)[0].body.html, /Gut!/);

    // A failed save moves the form into a window instead of losing it.
    fail = true;
    await openInline();
    await page.keyboard.type('Noch da');
    await page.evaluate(() => window.handle.leave());
    await toastText(page, 'Der Entwurf konnte nicht gespeichert werden und ist jetzt in einem eigenen Fenster geöffnet.');
    assert.deepEqual(await calls(), ['detach']);
    assert.match(await page.locator('.cwin .ceditor').innerText(), /Noch da/);
    assert.equal(await page.locator('#pane .compose-inline').count(), 0);
    fail = false;
    await page.locator('.cwin .ceditor').press('Escape');
    await page.locator('.dialog .btn', { hasText: 'Ja' }).click();
    await page.locator('.cwin').waitFor({ state: 'detached' });

    // Pop out keeps the text; discard from the bar asks first.
    await openInline();
    await page.keyboard.type('Entwurf');
    await page.locator('#pane .cinline-bar .btn', { hasText: 'Herauslösen' }).click();
    assert.deepEqual(await calls(), ['detach']);
    assert.match(await page.locator('.cwin .ceditor').innerText(), /Entwurf/);
    assert.equal(await page.locator('.cwin .cwin-title').innerText(), 'AW: Frage');
    await page.locator('.cwin .ceditor').press('Escape');
    await page.locator('.dialog .btn', { hasText: 'Nein' }).click();
    await page.locator('.cwin').waitFor({ state: 'detached' });

    await openInline();
    await page.keyboard.type('weg');
    await page.locator('#pane .cinline-bar .btn', { hasText: 'Verwerfen' }).click();
    await page.locator('.dialog', { hasText: 'Diese Nachricht verwerfen?' }).locator('.btn', { hasText: 'Verwerfen' }).click();
    await page.locator('#pane .compose-inline').waitFor({ state: 'detached' });
    assert.deepEqual(await calls(), ['close']);
  });
});

test('editor keys: Enter and Shift+Enter by preference, lists, formatting only in the editor, send key', async () => {
  for (const enterKey of ['paragraph', 'linebreak']) {
    await withCompose({ prefs: { enterKey } }, async (page, stub) => {
      await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Tasten' });
      const count = (sel) => page.locator(`.ceditor ${sel}`).count();
      await typeInEditor(page, 'eins');
      const p0 = await count('p'), br0 = await count('br');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('zwei');
      // Shift+Enter does what Enter does not.
      if (enterKey === 'paragraph') assert.ok(await count('br') > br0 && await count('p') === p0, enterKey);
      else assert.ok(await count('p') > p0, enterKey);
      const p1 = await count('p'), br1 = await count('br');
      await page.keyboard.press('Enter');
      await page.keyboard.type('drei');
      if (enterKey === 'paragraph') assert.ok(await count('p') > p1, enterKey);
      else assert.ok(await count('br') > br1, enterKey);

      // Enter in a bulleted list starts a new item in both modes.
      await page.keyboard.press(enterKey === 'paragraph' ? 'Enter' : 'Shift+Enter');
      await page.keyboard.press('Control+Shift+L');
      await page.keyboard.type('a');
      await page.keyboard.press('Enter');
      await page.keyboard.type('b');
      assert.deepEqual(await page.locator('.ceditor ul li').allInnerTexts(), ['a', 'b']);
      await page.keyboard.press('Shift+Home');
      await page.keyboard.press('Control+b');
      assert.equal(await count('b'), 1);
      // Formatting keys elsewhere keep their usual meaning.
      await page.locator('.csubject').press('Control+b');
      assert.equal(await count('b'), 1);
      assert.equal(await page.locator('.csubject').inputValue(), 'Tasten');

      await page.locator('.csubject').press('Control+Enter');
      await toastText(page, 'Nachricht gesendet.');
      assert.match(sendBodies(stub)[0].html, /<ul><li>a<\/li><li><b>b<\/b><\/li><\/ul>/);
    });
  }
});

test('a reply from a shared mailbox sends from the parent with references to the child, and can be delayed', async () => {
  const P = '/api/accounts/p1';
  const accounts = [
    account({ id: 'p1', type: 'jmap', email: 'me@example.com' }),
    account({ id: 'c 1', type: 'jmap', email: 'team@example.com', parentId: 'p1', shared: true }),
  ];
  const r = {
    [`GET ${P}/identities`]: () => [{ id: 'i1', name: 'Me', email: 'me@example.com' }],
    [`POST ${P}/send`]: () => ({}),
  };
  await withCompose({ routes: r, accounts }, async (page, stub) => {
    await openCompose(page, { acc: 'c 1', mode: 'reply', message: MESSAGE });
    await page.locator('.compose .rbtn[aria-label="Übermittlung verzögern…"]').click();
    await page.locator('.dialog #send-at').fill('04.05.2031');
    await page.locator('.dialog #send-at-time').fill('8:30');
    await page.locator('.dialog .btn', { hasText: 'OK' }).click();
    assert.equal(await page.locator('.compose .rbtn[aria-label="Übermittlung verzögern…"]').getAttribute('aria-pressed'), 'true');
    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht wird zum gewählten Zeitpunkt gesendet.');
    const body = stub.requestsTo('POST', `${P}/send`)[0].body;
    assert.equal(body.replyToId, '');
    assert.equal(body.sendAt, await page.evaluate(() => new Date('2031-05-04T08:30').toISOString()));
    assert.deepEqual(body.attachments, [{ id: '2', name: 'logo.png', type: 'image/png', size: 10, cid: 'logo', inline: true, sourceAccount: 'c 1' }]);
    // The parent's identities send.
    assert.equal(stub.requestsTo('GET', '/api/accounts/c%201/identities').length, 0);
  });
});

test('pictures go inline with a Content-ID; plug-ins read and change the form through the controller', async () => {
  const r = routes({
    [`POST ${A}/upload`]: (body, req) => {
      const q = new URL(req.url, 'http://x').searchParams;
      return { id: `u-${q.get('name')}`, name: q.get('name'), type: q.get('type'), size: 3 };
    },
  });
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  await withCompose({ routes: r }, async (page, stub) => {
    await openCompose(page, { acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Bild', body: 'Hier:' });
    await typeInEditor(page, ' ');
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.compose .rbtn[aria-label="Bild"]').click();
    await (await chooser).setFiles({ name: 'foto.png', mimeType: 'image/png', buffer: PNG });
    const cid = await page.locator('.ceditor img[data-cid]').getAttribute('data-cid');
    assert.match(cid, /^img[0-9a-z]+@corvane$/);
    await waitForRequest(stub, 'POST', `${A}/upload`);
    // Inline pictures are not listed as attachments.
    assert.equal(await page.locator('.catt').count(), 0);

    await page.evaluate(async () => {
      await window.handle.controller.apply({
        subject: 'Neu', bcc: [{ email: 'geheim@example.org' }],
        insertHTML: '<b onclick="window.bad=1">fett</b><script>window.bad=2</script>',
      });
    });
    assert.equal(await page.locator('.cwin .cwin-title').innerText(), 'Neu');
    assert.equal(await page.locator('.compose .crow:not(.hidden) .cfield-btn', { hasText: 'Bcc' }).count(), 1);
    const snap = await snapshot(page);
    assert.equal(snap.subject, 'Neu');
    assert.deepEqual(snap.bcc.map((a) => a.email), ['geheim@example.org']);
    assert.equal(snap.account, ACC);
    assert.equal(snap.mode, 'new');
    assert.match(snap.text, /fett/);
    assert.ok(!/onclick|script/.test(snap.html), snap.html);
    assert.deepEqual(snap.attachments, []);

    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht gesendet.');
    const body = sendBodies(stub)[0];
    assert.ok(body.html.includes(`src="cid:${cid}"`), body.html);
    assert.ok(!body.html.includes('data-cid') && !body.html.includes('blob:'), body.html);
    assert.deepEqual(body.attachments, [{ id: 'u-foto.png', name: 'foto.png', type: 'image/png', size: 3, cid, inline: true, sourceAccount: '' }]);
    assert.equal(await page.evaluate(() => window.bad), undefined);
  });
});

test('floating windows minimise to the task strip, maximise and close on request', async () => {
  await withCompose({}, async (page) => {
    await page.evaluate(async () => {
      const m = await import('/js/floating.js');
      window.closeAsked = 0;
      window.w1 = m.floatingWindow('Erstes', { width: 500, height: 300, onRequestClose: () => { window.closeAsked++; } });
      window.w2 = m.floatingWindow('Zweites', { width: 500, height: 300 });
    });
    const [b1, b2] = await page.locator('.cwin').evaluateAll((ws) => ws.map((w) => w.getBoundingClientRect()).map((r) => ({ x: r.x, y: r.y, w: r.width })));
    assert.deepEqual([b2.x - b1.x, b2.y - b1.y, b1.w], [28, 28, 500]);
    const first = page.locator('.cwin', { hasText: 'Erstes' });
    await first.locator('button[data-tip="Minimieren"]').click();
    assert.equal(await first.isVisible(), false);
    await page.locator('#taskstrip .task-btn', { hasText: 'Erstes' }).click();
    assert.equal(await first.isVisible(), true);
    assert.equal(await page.locator('#taskstrip .task-btn').count(), 0);
    // The restored window is on top.
    const z = await page.locator('.cwin').evaluateAll((ws) => ws.map((w) => Number(w.style.zIndex)));
    assert.ok(z[0] > z[1]);
    await first.locator('.cwin-bar').dblclick();
    assert.deepEqual(await first.evaluate((w) => [w.offsetWidth, w.offsetHeight]), await page.evaluate(() => [innerWidth, innerHeight]));
    await first.locator('button[data-tip="Schließen"]').click();
    assert.equal(await page.evaluate(() => window.closeAsked), 1);
    assert.equal(await first.count(), 1);
    await first.locator('.cwin-bar').dblclick();
    assert.equal(await first.evaluate((w) => w.offsetWidth), 500);
    await page.locator('.cwin', { hasText: 'Zweites' }).locator('button[data-tip="Schließen"]').click();
    assert.equal(await page.locator('.cwin', { hasText: 'Zweites' }).count(), 0);
  });
});

test('compose windows stay inside the viewport when opened and when it narrows', async () => {
  // Every window and its title bar buttons, in the page's coordinates.
  const outside = (page) => page.evaluate(() => {
    const off = [];
    for (const w of document.querySelectorAll('.cwin:not(.hidden)')) {
      for (const el of [w, ...w.querySelectorAll('.cwin-btn')]) {
        const r = el.getBoundingClientRect();
        if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) off.push(`${el.className} ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
    }
    return off;
  });
  await withCompose({}, async (page) => {
    await openCompose(page, { acc: ACC, subject: 'Breit' });
    await page.locator('.cwin').waitFor();
    await page.evaluate(async () => { window.minimised = (await import('/js/floating.js')).floatingWindow('Verkleinert'); window.minimised.minimize(); });
    await page.setViewportSize({ width: 600, height: 500 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    assert.deepEqual(await outside(page), []);
    await openCompose(page, { acc: ACC, subject: 'Zweites' });
    await openCompose(page, { acc: ACC, subject: 'Drittes' });
    assert.equal(await page.locator('.cwin:not(.hidden)').count(), 3);
    assert.deepEqual(await outside(page), []);
    await page.evaluate(() => window.minimised.restore());
    assert.deepEqual(await outside(page), []);
    // Wider again: the windows take back their size, still inside.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    assert.deepEqual(await page.locator('.cwin', { hasText: 'Breit' }).evaluate((w) => [w.offsetWidth, w.offsetHeight]), [860, 640]);
    assert.deepEqual(await outside(page), []);
  });
});

test('the size box shows the size of the text at the caret, 11 pt for the message\'s own text', async () => {
  await withCompose({}, async (page) => {
    await openCompose(page, { acc: ACC, subject: 'Größe' });
    const shown = () => page.locator('.compose .csize').evaluate((s) => s.selectedOptions[0].textContent);
    assert.equal(await shown(), '11');
    await typeInEditor(page, 'a');
    assert.equal(await shown(), '11');
    await page.locator('.compose .csize').selectOption({ label: '18' });
    await page.keyboard.type('b');
    assert.equal(await shown(), '18');
    // The choice offers only the sizes it can set.
    assert.deepEqual(await page.locator('.compose .csize option:not([hidden])').allInnerTexts(), ['8', '10', '12', '14', '18', '24', '36']);
  });
});

test('storage files passed in are attached through the storage account for the sending account', async () => {
  const r = routes({
    'POST /api/accounts/s%201/files/attach': (body) => ({ id: 'blob9', name: 'a b.pdf', type: 'application/pdf', size: 3, sourceAccount: 's 1', echo: body }),
  });
  await withCompose({ routes: r }, async (page, stub) => {
    await openCompose(page, {
      acc: ACC, to: [{ email: 'b@example.org' }], subject: 'Ablage',
      remoteFiles: [{ acc: 's 1', path: '/Ordner/a b.pdf', name: 'a b.pdf', size: 3, contentType: 'application/pdf' }],
    });
    await page.locator('.catt:not(.uploading)', { hasText: 'a b.pdf' }).waitFor();
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/s%201/files/attach')[0].body, { path: '/Ordner/a b.pdf', mailAccount: ACC });
    await page.locator('.compose .csend').click();
    await toastText(page, 'Nachricht gesendet.');
    assert.deepEqual(sendBodies(stub)[0].attachments, [
      { id: 'blob9', name: 'a b.pdf', type: 'application/pdf', size: 3, cid: '', inline: false, sourceAccount: 's 1' },
    ]);
  });
});

test('typing while a save runs keeps the form marked as changed', async () => {
  const hold = gate();
  const r = routes({ [`POST ${A}/drafts`]: async () => { await hold.wait(); return { id: 'd1' }; } });
  await withCompose({ routes: r }, async (page, stub) => {
    await openCompose(page, { acc: ACC, subject: 'Weiter', body: 'a' });
    await typeInEditor(page, 'b');
    await page.locator('.ceditor').press('Control+s');
    await waitForRequest(stub, 'POST', `${A}/drafts`);
    await page.keyboard.type('c');
    hold.open();
    await toastText(page, 'Entwurf gespeichert.');
    // The saved copy lacks "c": closing must still ask.
    await page.locator('.cwin-bar button[data-tip="Schließen"]').click();
    await page.locator('.dialog', { hasText: 'Möchten Sie die Änderungen speichern?' }).waitFor();
  });
});

// The default compose font is named Calibri; fontconfig draws it with the
// metric-compatible Carlito that the program's packages install.
test('the compose text is drawn in Carlito, the installed stand-in for the default Calibri', async () => {
  await withCompose({}, async (page) => {
    assert.ok(await openCompose(page, { acc: ACC, body: 'Hallo Welt' }));
    await page.locator('.ceditor').waitFor();
    assert.match(await page.locator('.ceditor').evaluate((el) => getComputedStyle(el).fontFamily), /^Calibri\b/);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '.ceditor, .ceditor *' });
    const used = new Set();
    for (const nodeId of nodeIds) {
      for (const f of (await cdp.send('CSS.getPlatformFontsForNode', { nodeId })).fonts) used.add(f.familyName);
    }
    assert.deepEqual([...used], ['Carlito']);
  });
});

test('the font box names the font in use: the default, the chosen one, and the one at the caret', async () => {
  for (const [prefs, want] of [[{}, 'Calibri'], [{ composeFont: 'Georgia' }, 'Georgia'], [{ composeFont: 'Gone Sans' }, 'Gone Sans']]) {
    await withCompose({ prefs }, async (page) => {
      await openCompose(page, { acc: ACC, subject: 'S', body: 'Hallo' });
      const box = page.locator('.cwin .cfont');
      const shown = () => box.evaluate((el) => el.selectedOptions[0]?.textContent);
      await eventually('the fonts listed', async () => (await box.locator('option').count()) > 1);
      assert.equal(await shown(), want, JSON.stringify(prefs));
      // Text set in another font names that one once the caret is in it.
      await page.evaluate(() => {
        const ed = document.querySelector('.ceditor');
        ed.insertAdjacentHTML('beforeend', '<p><span style="font-family: Verdana">anders</span></p>');
        const r = document.createRange();
        r.setStart(ed.querySelector('span[style]').firstChild, 2);
        ed.focus();
        getSelection().removeAllRanges();
        getSelection().addRange(r);
      });
      await page.keyboard.press('ArrowRight');
      assert.equal(await shown(), 'Verdana');
    });
  }
});
