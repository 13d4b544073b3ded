// Message rendering and the reader in Chromium: the sanitiser against hostile
// markup, the sandboxed message frame, remote images, links, attachments,
// the key relay out of message frames and the message window.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/eventually.js';
import { launch } from './support/browser.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const imapAccount = (over = {}) => ({
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', connected: true,
  capabilities: { mail: true, calendars: true }, ...over,
});

// Stand in for the compose module and the floating windows: record what
// would be opened, and give the message window a plain host element.
// Everything else is the real module.
const FAKE_COMPOSE = `
export * from '/js/compose.js?real';
export async function openCompose(opts) {
  const o = { ...opts };
  if (o.message) o.message = { id: o.message.id };
  (window.composeCalls ||= []).push(JSON.parse(JSON.stringify(o)));
  return undefined;
}
`;
const FAKE_FLOATING = `
export function floatingWindow(title, opts = {}) {
  const el = document.createElement('div');
  el.className = 'fakewin';
  el.dataset.title = title;
  el.dataset.size = (opts.width || 0) + 'x' + (opts.height || 0);
  el.style.cssText = 'position:fixed;inset:20px;z-index:60;background:#fff;display:flex';
  document.body.appendChild(el);
  return { el, setTitle(t) { el.dataset.title = t; }, close() { el.remove(); }, minimize() {} };
}
`;

// Loads of parts and remote images answer 401 here (the stub wants the
// token), and parsing handler attributes or a base element into the inert
// document is reported by the page's policy although nothing runs.
const scriptErrors = (errors) => errors.filter((e) => !/Failed to load resource|Executing inline event handler|Setting the document's base URI/.test(e));

async function withPage(stubOpts, fn) {
  const routes = { 'GET /api/accounts/a1/folders': () => [], 'GET /api/accounts/a%201/folders': () => [], ...(stubOpts.routes || {}) };
  const stub = await startStub({ accounts: [imapAccount()], ...stubOpts, routes });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  await context.route((url) => url.pathname === '/js/compose.js' && url.search === '', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: FAKE_COMPOSE }));
  await context.route((url) => url.pathname === '/js/floating.js' && url.search === '', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: FAKE_FLOATING }));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  try {
    await page.goto(stub.url);
    await page.waitForSelector('#tabbar .tab.file');
    await fn(page, stub, errors);
  } finally {
    await context.close();
    await stub.close();
  }
}

const until = (check, what) => eventually(what, check);

// Mounts a reader view over the page and waits for its message frame, if any.
async function mountReader(page, msg, acc = 'a1') {
  await page.evaluate(async ({ msg, acc }) => {
    const { readerView } = await import('/js/reader.js');
    document.getElementById('host')?.remove();
    const host = document.createElement('div');
    host.id = 'host';
    host.style.cssText = 'position:fixed;inset:0;z-index:50;display:flex;background:#fff';
    document.body.appendChild(host);
    window.actionCalls = [];
    const view = readerView(acc, msg, {
      reply: () => window.actionCalls.push('reply'),
      replyAll: () => window.actionCalls.push('replyAll'),
      forward: () => window.actionCalls.push('forward'),
    });
    host.appendChild(view);
    const frame = view.querySelector('iframe');
    if (frame) await new Promise((r) => frame.addEventListener('load', r, { once: true }));
  }, { msg, acc });
}

// ---- sanitiser ------------------------------------------------------------------------

const REMOTE = 'https://evil.example/t.png';

// none: elements (by lower-cased name or selector) that must be gone;
// attrs: [selector, attribute, expected value or null for absent];
// clean: texts that must not occur in the result.
const CASES = [
  { name: 'script elements', html: '<p>hi</p><script>alert(1)</script><svg><script>alert(2)</script></svg>', none: ['script'], blocked: 0 },
  { name: 'event handlers', html: '<img src="a.png" onerror="alert(1)"><div ONCLICK="x" onMouseOver="y">d</div><svg onload="z"></svg>', clean: ['alert', 'onclick', 'onmouseover', 'onload'] },
  { name: 'forms and controls', html: '<form action="https://evil.example/"><input name="a"><button>go</button><textarea>t</textarea><select><option>o</option></select></form>', none: ['form', 'input', 'button', 'textarea', 'select'] },
  { name: 'frames, objects, meta, base, link', html: '<iframe src="https://evil.example/"></iframe><iframe srcdoc="<script>alert(1)</script>"></iframe><object data="x.swf"></object><embed src="x"><applet code="x"></applet><frameset></frameset><portal src="https://evil.example/"></portal><meta http-equiv="refresh" content="0;url=https://evil.example/"><base href="https://evil.example/"><link rel="stylesheet" href="https://evil.example/s.css"><template><p>t</p></template><noscript><p>n</p></noscript>', none: ['iframe', 'object', 'embed', 'applet', 'frameset', 'portal', 'meta', 'base', 'link', 'template', 'noscript'], clean: ['evil.example', 'alert'] },
  { name: 'a frameset document still gets a body', html: '<frameset><frame src="https://evil.example/"></frameset>', none: ['frameset', 'frame'], attrs: [['body', 'class', null]], clean: ['evil.example'] },
  { name: 'SVG animation and foreign objects', html: '<svg><a xlink:href="#x"><text>t</text><animate attributeName="href" to="javascript:alert(1)"/><set attributeName="href" to="javascript:alert(2)"/></a><animateMotion/><animateTransform/><discard/><foreignObject><p>f</p></foreignObject></svg>', none: ['animate', 'set', 'animatemotion', 'animatetransform', 'discard', 'foreignobject'], clean: ['javascript'] },
  { name: 'javascript links in many spellings', html: ['javascript:alert(1)', ' JaVaScRiPt:alert(1)', 'java&#x09;script:alert(1)', 'java&#x0A;script:alert(1)', '&#x01;javascript:alert(1)', 'vbscript:msgbox(1)', 'data:text/html,<script>alert(1)</script>', 'DATA:TEXT/HTML;base64,PHNjcmlwdD4=', 'file:///etc/passwd'].map((u) => `<a href="${u}">x</a>`).join(''), attrs: [['a', 'href', null]], clean: ['javascript', 'vbscript', 'text/html', 'passwd'] },
  { name: 'javascript in other URL attributes', html: '<img src="javascript:alert(1)"><blockquote cite="javascript:alert(2)">q</blockquote><svg><a xlink:href="javascript:alert(3)"><text>t</text></a></svg>', clean: ['javascript'] },
  { name: 'remote image', html: `<img src="${REMOTE}">`, blocked: 1, attrs: [['img', 'src', null], ['img', 'data-blocked-src', REMOTE]] },
  { name: 'remote image with a tab in the scheme', html: '<img src="ht\ttps://evil.example/t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'remote image with an entity in the scheme', html: '<img src="&#104;ttps://evil.example/t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'protocol-relative image', html: '<img src="//evil.example/t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'backslash image', html: '<img src="\\\\evil.example\\t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'scheme without slashes', html: '<img src="https:evil.example/t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'upper-case scheme after blanks', html: '<img src="  HTTPS://EVIL.EXAMPLE/t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'user info naming the local host', html: '<img src="http://127.0.0.1:1@evil.example/t.png">', blocked: 1, attrs: [['img', 'src', null]] },
  { name: 'other loading attributes', html: `<body background="${REMOTE}"><video poster="${REMOTE}"></video><svg><image href="${REMOTE}"/><image xlink:href="${REMOTE}"/><use href="//evil.example/s.svg#a"/></svg>`, blocked: 5, clean: ['evil.example"'], attrs: [['body', 'data-blocked-background', REMOTE], ['image[data-blocked-xlink-href]', 'data-blocked-xlink-href', REMOTE]] },
  { name: 'srcset with one remote candidate', html: `<img srcset="a.png 1x, ${REMOTE} 2x, data:image/png;base64,AAAA 3x">`, blocked: 1, attrs: [['img', 'srcset', null]] },
  { name: 'local images stay', html: '<img id="a" src="img/corvane.svg"><img id="b" src="data:image/png;base64,AAAA">', blocked: 0, attrs: [['#a', 'src', 'img/corvane.svg'], ['#b', 'src', 'data:image/png;base64,AAAA']] },
  { name: 'links are not loads', html: `<a href="${REMOTE}">x</a>`, blocked: 0, attrs: [['a', 'href', REMOTE]] },
  { name: 'Content-ID references', opts: { cidMap: { 'logo@x': '/p/1' } }, html: '<img id="a" src="cid:logo@x"><img id="b" src="CID:%3Clogo@x%3E"><img id="c" src="cid:missing@x"><img id="d" src="cid:%E0%A4%A">', blocked: 0, attrs: [['#a', 'src', '/p/1'], ['#b', 'src', '/p/1'], ['#c', 'src', null], ['#d', 'src', null]] },
  { name: 'remote url in a style attribute', html: `<p style="color: red; background: url(${REMOTE}) no-repeat">x</p>`, blocked: 1, clean: ['evil.example'], attrs: [['p', 'style', /color: red/]] },
  { name: 'escaped url in a style attribute', html: '<p style="background-image: u\\72l(https://evil.example/t.png)">x</p>', blocked: 1, clean: ['evil.example'] },
  { name: 'image-set in a style attribute', html: `<p style="background-image: image-set('${REMOTE}' 1x)">x</p>`, blocked: 1, attrs: [['p', 'style', null]] },
  { name: 'style attribute on a foreign element', html: '<math><mi style="color: red; background: url(https://evil.example/t.png)">x</mi></math>', blocked: 1, clean: ['evil.example'] },
  { name: 'remote style block is counted and kept', html: '<style>body { background: url("//evil.example/t.png") }</style><p>x</p>', blocked: 1, attrs: [['style', 'media', null]] },
  { name: 'remote content allowed', opts: { allowRemote: true }, html: `<img src="${REMOTE}"><p style="background: url(${REMOTE})">x</p>`, blocked: 0, attrs: [['img', 'src', REMOTE]] },
  { name: 'url() in SVG presentation attributes', html: '<svg><rect fill="url(https://evil.example/f.svg#p)"/><g mask="url(\'//evil.example/m.svg#m\')" clip-path="url(//evil.example/c.svg#c)"/><path marker-end="url(https://evil.example/e.svg#e)" marker-start="url(/api/events)"/><g cursor="url(https://evil.example/c.cur), auto"/><g filter="u\\72l(https://evil.example/x)"/><text fill="image-set(\'https://evil.example/i.png\' 1x)">t</text></svg>', blocked: 8, clean: ['evil.example', '/api/events'] },
  { name: 'url() in any other attribute', html: '<p data-x="url(https://evil.example/d.png)" title="url(//evil.example/t.png)">x</p><math><mi mathbackground="url(https://evil.example/m.png)">m</mi></math>', blocked: 3, clean: ['evil.example'] },
  { name: 'references into the message itself stay', html: '<svg><linearGradient id="g1"/><rect fill="url(#g1)" stroke="url( \'#g1\' )" clip-path="circle(5px)"/></svg>', blocked: 0, attrs: [['rect', 'fill', 'url(#g1)'], ['rect', 'stroke', "url( '#g1' )"], ['rect', 'clip-path', 'circle(5px)']] },
  { name: 'url() in attributes when remote content is allowed', opts: { allowRemote: true }, html: '<svg><rect fill="url(https://evil.example/f.svg#p)"/></svg>', blocked: 0, attrs: [['rect', 'fill', 'url(https://evil.example/f.svg#p)']] },
  { name: 'names and ids that shadow page properties', html: '<img class="k1" name="getElementById" src="a.png"><img class="k2" id="cookie"><img class="k3" name="addEventListener"><img class="k4" id="submit"><a class="k5" name="elements">e</a><p class="k6" id="location">l</p><p class="k7" id="corvaneFrameKey">c</p><p class="k8" name="querySelector">q</p><p id="Kapitel-1">keep</p><a name="anker2">keep</a>', attrs: [['.k1', 'name', null], ['.k2', 'id', null], ['.k3', 'name', null], ['.k4', 'id', null], ['.k5', 'name', null], ['.k6', 'id', null], ['.k7', 'id', null], ['.k8', 'name', null], ['p:not([class])', 'id', 'Kapitel-1'], ['a:not([class])', 'name', 'anker2']] },
  { name: 'markup that mutates when parsed again', html: '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">' + '<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>' + '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript><math><mtext><table><mglyph><style><!--</style><img title="--&gt;&lt;/mglyph&gt;&lt;img&Tab;src=1&Tab;onerror=alert(2)&gt;"></mglyph></table></mtext></math>', none: ['img[onerror]', 'noscript'] },
];

const FRAGMENT_CASES = [
  { name: 'fragment: style blocks become inline styles', html: '<style>p { color: red } .x { font-weight: bold } @media screen { p { color: green } }</style><p id="a">a</p><p id="b" class="x" style="color: blue">b</p>', none: ['style'], attrs: [['#a', 'style', 'color: red;'], ['#b', 'style', /color: blue;.*font-weight: bold|font-weight: bold;.*color: blue/]] },
  { name: 'fragment: an important rule beats the inline declaration', html: '<style>#a { color: red !important }</style><p id="a" style="color: blue">a</p>', attrs: [['#a', 'style', 'color: red;']] },
  { name: 'fragment: later equal rules win, ids beat classes', html: '<style>#a { color: red } .c { color: blue } p { color: green }</style><p id="a" class="c">a</p><p id="b" class="c">b</p>', attrs: [['#a', 'style', 'color: red;'], ['#b', 'style', 'color: blue;']] },
  { name: 'fragment: URL tricks stay blocked', html: '<img id="a" src="ht\ttp://evil.example/a.png"><img id="b" src="//evil.example/b.png"><img id="c" src="\\\\evil.example/c.png"><a id="l" href="java\tscript:alert(1)">l</a><p style="background:url(//evil.example/d.png)">p</p>', clean: ['javascript'], attrs: [['#a', 'src', null], ['#b', 'src', null], ['#c', 'src', null], ['#l', 'href', null]] },
  { name: 'fragment: url() in presentation attributes and clobbering names', html: '<svg><rect fill="url(https://evil.example/f.svg#p)" mask="url(//evil.example/m)"/></svg><img name="getElementById" src="a.png"><form name="x"><img id="body"></form>', clean: ['evil.example', 'getelementbyid', 'id="body"'] },
  { name: 'fragment: handlers and scripts', html: '<img src="a.png" onerror="alert(1)"><script>alert(2)</script><style>p{}</style>', none: ['script', 'style', 'img[onerror]'] },
];

test('the sanitiser removes hostile markup, blocks remote loads and maps Content-IDs', async () => {
  await withPage({}, async (page, stub, errors) => {
    const serial = (cases) => cases.map((c) => ({ ...c, attrs: (c.attrs || []).map(([s, a, v]) => [s, a, v instanceof RegExp ? { re: v.source } : v]) }));
    const problems = await page.evaluate(async (cases) => {
      const { sanitizeHTML, sanitizeFragment } = await import('/js/render.js');
      const out = [];
      for (const c of cases) {
        let doc, html, blocked = null;
        if (c.name.startsWith('fragment:')) {
          html = sanitizeFragment(c.html, c.opts || {});
          doc = new DOMParser().parseFromString('<!doctype html><body>' + html, 'text/html');
        } else {
          const r = sanitizeHTML(c.html, c.opts || {});
          html = r.html;
          blocked = r.blocked;
          if (!r.doc.body) out.push(`${c.name}: the returned document has no body`);
          // What the frame will see: the text parsed once more.
          doc = new DOMParser().parseFromString(html, 'text/html');
        }
        const fail = (what) => out.push(`${c.name}: ${what} (${html})`);
        if (c.blocked !== undefined && blocked !== c.blocked) fail(`blocked ${blocked}, want ${c.blocked}`);
        const all = Array.from(doc.querySelectorAll('*'));
        for (const sel of c.none || []) {
          const found = /^[a-z]+$/.test(sel) ? all.some((el) => el.localName.toLowerCase() === sel) : doc.querySelector(sel) !== null;
          if (found) fail(`${sel} still present`);
        }
        for (const [sel, attr, want] of c.attrs || []) {
          const els = Array.from(doc.querySelectorAll(sel));
          if (!els.length) { fail(`no ${sel}`); continue; }
          for (const el of els) {
            const got = el.getAttribute(attr);
            const ok = want && typeof want === 'object' ? got !== null && new RegExp(want.re).test(got) : got === want;
            if (!ok) fail(`${sel} ${attr}=${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
          }
        }
        // Whatever the case: no handler attribute and no script survive a parse.
        if (all.some((el) => el.localName.toLowerCase() === 'script' || Array.from(el.attributes).some((a) => /^on/i.test(a.name)))) fail('script or handler left');
        const lower = html.toLowerCase();
        for (const text of c.clean || []) {
          if (lower.includes(text.toLowerCase())) fail(`contains ${text}`);
        }
      }
      return out;
    }, serial([...CASES, ...FRAGMENT_CASES]));
    assert.deepEqual(problems, []);
    assert.deepEqual(scriptErrors(errors), []);
  });
});

// ---- the message frame --------------------------------------------------------------------

test('a shown message runs no script and loads remote images only when allowed', async () => {
  await withPage({}, async (page, stub, errors) => {
    const remote = `${stub.base.replace('127.0.0.1', 'localhost')}/api/remote.png`;
    const html = `<script>parent.ran = 'script'</script><img src="data:," onerror="parent.ran = 'handler'">`
      + `<p id="p">Hallo Welt</p><img id="r" src="${remote}"><img id="i" src="cid:logo@x">`;
    const msg = { id: 'm/1', subject: 'Test', from: [{ name: 'Eva', email: 'eva@example.org' }], html,
      attachments: [{ id: 'p 2', name: 'logo.png', type: 'image/png', cid: '<logo@x>', inline: true }] };
    await mountReader(page, msg);
    const frame = page.locator('#host iframe');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin');
    assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer');
    assert.equal(await frame.getAttribute('title'), 'Nachricht');
    const inner = page.frameLocator('#host iframe');
    assert.equal(await inner.locator('#p').innerText(), 'Hallo Welt');
    assert.equal(await inner.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content'),
      "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; font-src data:; media-src 'none'");
    // The inline image loads through the part route with encoded ids.
    assert.equal(await inner.locator('#i').getAttribute('src'), '/api/accounts/a1/messages/m%2F1/parts/p%202?name=logo.png&type=image%2Fpng');
    await until(() => stub.requestsTo('GET', '/api/accounts/a1/messages/m%2F1/parts/p%202').length > 0, 'the inline image');
    assert.equal(await inner.locator('#r').getAttribute('src'), null);
    assert.equal(await page.evaluate(() => window.ran), undefined);

    // The banner offers loading; the load reaches the remote host.
    const banner = page.locator('#host .rd-remote');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Um Ihre Privatsphäre zu schützen, wurden externe Bilder blockiert\./);
    assert.equal(stub.requestsTo('GET', '/api/remote.png').length, 0);
    await banner.locator('button', { hasText: 'Externe Bilder laden' }).click();
    await until(() => stub.requestsTo('GET', '/api/remote.png').length === 1, 'the remote image');
    assert.equal(await banner.isVisible(), false);
    assert.match(await page.frameLocator('#host iframe').locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content'), /img-src 'self' data: https: http:/);
    // The same record now counts as loaded; a fetched copy does not.
    assert.deepEqual(await page.evaluate(async (m) => {
      const r = await import('/js/render.js');
      return [r.remoteImagesAllowed(m), r.remoteImagesAllowed(null)];
    }, msg), [false, false]);
    assert.equal(await page.evaluate(() => window.ran), undefined);
    // The frame itself runs nothing, even markup the sanitiser never saw.
    await page.evaluate(async () => {
      const { renderHTMLBody } = await import('/js/render.js');
      const { frame } = renderHTMLBody('a1', { id: 'x', html: '<p>x</p>' }, true);
      frame.srcdoc = '<script>parent.ran = "raw script"</script><img src="data:," onerror="parent.ran = \'raw handler\'"><p id="raw">roh</p>';
      frame.id = 'raw';
      document.getElementById('host').appendChild(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));
    });
    assert.equal(await page.frameLocator('#raw').locator('#raw').innerText(), 'roh');
    assert.equal(await page.evaluate(() => window.ran), undefined);
    assert.deepEqual(scriptErrors(errors).filter((e) => !/Blocked script execution/.test(e)), []);
  });
});

test('trusting a sender stores the address once and shows its images without a banner', async () => {
  await withPage({ prefs: { trustedSenders: ['other@example.org'] } }, async (page, stub) => {
    const msg = (id) => ({ id, subject: 'Bilder', from: [{ name: 'Eva', email: 'Eva@Example.org' }], html: `<img src="${stub.base.replace('127.0.0.1', 'localhost')}/api/remote.png"><p>x</p>` });
    await mountReader(page, msg('m1'));
    const trust = page.locator('#host .rd-remote button', { hasText: 'Immer für Eva@Example.org laden' });
    await trust.click();
    await until(() => stub.requestsTo('GET', '/api/remote.png').length === 1, 'the remote image');
    assert.deepEqual(stub.state.prefs.trustedSenders, ['other@example.org', 'eva@example.org']);
    // Another message of the same sender: images load at once, no banner.
    await mountReader(page, msg('m2'));
    await until(() => stub.requestsTo('GET', '/api/remote.png').length === 2, 'the second load');
    assert.equal(await page.locator('#host .rd-remote').isVisible(), false);
    assert.deepEqual(stub.state.prefs.trustedSenders, ['other@example.org', 'eva@example.org']);
    // With preferPlainText the text part shows, never a banner.
    await page.evaluate(async () => { (await import('/js/store.js')).state.prefs.preferPlainText = true; });
    await mountReader(page, { ...msg('m3'), from: [{ email: 'x@example.org' }], text: 'Nur Text' });
    assert.equal(await page.locator('#host pre.plain').innerText(), 'Nur Text\n');
    assert.equal(await page.locator('#host .rd-remote').isVisible(), false);
  });
});

test('links in a message frame keep their target, open from the page on a click, and anchors stay inside', async () => {
  await withPage({ routes: { 'POST /api/open-url': () => ({}) } }, async (page, stub) => {
    const html = '<p id="p"><a id="w" href=" www.example.org/a?b=1&amp;c=2 " target="_top">web</a> <a id="m" href="mailto:x@example.org" title="Mail">mail</a> '
      + '<a id="j" href="#unten">jump</a> <a id="e" href="  ">leer</a> <a id="f" href="ftp://files.example.org/x"><b id="fb">ftp</b></a></p>'
      + '<div style="height:3000px"></div><h2 id="unten">Unten</h2>';
    await mountReader(page, { id: 'm1', subject: 'Links', from: [{ email: 'a@example.org' }], html });
    const inner = page.frameLocator('#host iframe');
    const w = inner.locator('#w');
    assert.equal(await w.getAttribute('href'), 'https://www.example.org/a?b=1&c=2');
    assert.equal(await w.getAttribute('title'), 'https://www.example.org/a?b=1&c=2');
    assert.equal(await w.getAttribute('target'), null);
    assert.equal(await inner.locator('#m').getAttribute('title'), 'Mail');
    assert.equal(await inner.locator('#e').getAttribute('href'), null);
    assert.equal(await page.evaluate(() => document.querySelector('#host iframe').contentDocument.documentElement.outerHTML.includes('e'.repeat(64))), false);
    await w.click();
    await until(() => stub.requestsTo('POST', '/api/open-url').length === 1, 'the open-url request');
    assert.equal(stub.requestsTo('POST', '/api/open-url')[0].body.url, 'https://www.example.org/a?b=1&c=2');
    // A mail link starts a message from the account, another kind is refused.
    await inner.locator('#m').click();
    await until(() => page.evaluate(() => (window.composeCalls || []).length === 1), 'compose');
    assert.deepEqual(await page.evaluate(() => window.composeCalls[0]), {
      mode: 'new', acc: 'a1', to: [{ name: '', email: 'x@example.org' }], subject: '', body: '',
    });
    await inner.locator('#fb').click();
    await page.locator('.toast.error', { hasText: 'Dieser Linktyp wird nicht geöffnet: ftp' }).waitFor();
    assert.equal(stub.requestsTo('POST', '/api/open-url').length, 1);
    // The frame keeps the message, and a jump stays in the message.
    await inner.locator('#j').click();
    await until(() => page.evaluate(() => document.querySelector('#host iframe').contentWindow.scrollY > 1000), 'the jump');
    assert.equal(await inner.locator('#p').isVisible(), true);
    assert.equal(await page.evaluate(() => document.querySelector('#host iframe').contentWindow.location.href), 'about:srcdoc#unten');
  });
});

test('corvaneFrameLink opens a link the window hands over, from the account of the message clicked', async () => {
  await withPage({ routes: { 'POST /api/open-url': () => ({}) } }, async (page, stub) => {
    await mountReader(page, { id: 'm1', subject: 'Links', from: [{ email: 'a@example.org' }], html: '<p id="p">Text</p>' });
    await page.frameLocator('#host iframe').locator('#p').click();
    await page.evaluate(() => window.corvaneFrameLink('mailto:y@example.org'));
    await until(() => page.evaluate(() => (window.composeCalls || []).length === 1), 'compose');
    assert.equal(await page.evaluate(() => window.composeCalls[0].acc), 'a1');
    await page.evaluate(() => window.corvaneFrameLink('https://example.org/z'));
    await until(() => stub.requestsTo('POST', '/api/open-url').length === 1, 'open-url');
    assert.equal(stub.requestsTo('POST', '/api/open-url')[0].body.url, 'https://example.org/z');
    await page.evaluate(() => window.corvaneFrameLink({ url: 'https://example.org/' }));
    // A later link handed over is opened after anything asked before it.
    await page.evaluate(() => window.corvaneFrameLink('https://example.org/danach'));
    await until(() => stub.requestsTo('POST', '/api/open-url').length >= 2, 'the later link');
    assert.deepEqual(stub.requestsTo('POST', '/api/open-url').map((r) => r.body.url), ['https://example.org/z', 'https://example.org/danach']);
  });
});

test('openLink: mail links open compose, web links go to the server, others are refused', async () => {
  await withPage({ routes: { 'POST /api/open-url': () => ({}) } }, async (page, stub) => {
    const run = (href, acc) => page.evaluate(async ([href, acc]) => (await import('/js/render.js')).openLink(href, acc), [href, acc]);
    await run('mailto:a@example.org,%20b%40example.org,?subject=Hallo%20Welt&body=1+1&cc=x@example.org', 'a1');
    assert.deepEqual(await page.evaluate(() => window.composeCalls), [{
      mode: 'new', acc: 'a1', to: [{ name: '', email: 'a@example.org' }, { name: '', email: 'b@example.org' }], subject: 'Hallo Welt', body: '1+1',
    }]);
    await run('HTTPS://Example.org/x?y=1');
    await run('ht\ttp://example.org/tab');
    assert.deepEqual(stub.requestsTo('POST', '/api/open-url').map((r) => r.body.url), ['https://example.org/x?y=1', 'http://example.org/tab']);
    for (const href of ['ftp://files.example.org/a', 'javascript:alert(1)', '', '#anker']) await run(href);
    assert.deepEqual(await page.locator('.toast.error').allInnerTexts(), [
      'Dieser Linktyp wird nicht geöffnet: ftp', 'Dieser Linktyp wird nicht geöffnet: javascript']);
    assert.equal(stub.requestsTo('POST', '/api/open-url').length, 2);
  });
  // A refused URL is an error toast with the server's text.
  await withPage({ routes: { 'POST /api/open-url': () => ({ status: 400, body: { error: 'bad request: scheme' } }) } }, async (page) => {
    await page.evaluate(async () => (await import('/js/render.js')).openLink('https://example.org/'));
    assert.deepEqual(await page.locator('.toast.error').allInnerTexts(), ['bad request: scheme']);
  });
});

test('the plain-text view marks quotes and opens its links', async () => {
  await withPage({ routes: { 'POST /api/open-url': () => ({}) } }, async (page, stub) => {
    await mountReader(page, { id: 'm1', subject: '', from: [{ email: 'a@example.org' }], text: 'Siehe (https://example.org/a).\n  > zitiert mailto:b@example.org\nEnde' });
    const pre = page.locator('#host pre.plain');
    assert.equal(await pre.getAttribute('tabindex'), '-1');
    assert.equal(await pre.innerText(), 'Siehe (https://example.org/a).\n  > zitiert mailto:b@example.org\nEnde\n');
    assert.deepEqual(await pre.locator('.quoted').allInnerTexts(), ['  > zitiert mailto:b@example.org\n']);
    assert.deepEqual(await pre.locator('.link').allInnerTexts(), ['https://example.org/a', 'mailto:b@example.org']);
    await pre.locator('.link').first().click();
    await until(() => stub.requestsTo('POST', '/api/open-url').length === 1, 'open-url');
    assert.equal(stub.requestsTo('POST', '/api/open-url')[0].body.url, 'https://example.org/a');
    await pre.locator('.link').nth(1).click();
    await until(() => page.evaluate(() => (window.composeCalls || []).length === 1), 'compose');
    assert.equal(await page.locator('#host .rd-subject').innerText(), '(Kein Betreff)');
    // Select All in the list asks which body has the focus.
    await pre.click();
    assert.equal(await page.evaluate(async () => (await import('/js/render.js')).focusedMessageBody()?.tagName), 'PRE');
  });
});

// ---- the reader view ------------------------------------------------------------------------

test('the reader shows header, notices, plug-in buttons and lists attachments with saving', async () => {
  const saves = [];
  const routes = {
    'POST /api/accounts/a%201/messages/m%2F1/parts/p%201%2Fx/save': (body) => { saves.push(body); return body.open ? { path: '/dl/a.exe', blocked: true } : { path: '/dl/a.pdf', blocked: false }; },
    'POST /api/accounts/a%201/messages/m%2F1/parts/p3/save': (body) => { saves.push(body); return { path: '/dl/b.png' }; },
    'POST /api/accounts/a%201/messages/m%2F1/print': () => ({ path: '/tmp/print.html' }),
  };
  await withPage({ accounts: [imapAccount({ id: 'a 1' })], routes }, async (page, stub, errors) => {
    await page.evaluate(async () => {
      const hooks = await import('/js/hooks.js');
      hooks.provide('reader.buttons', (acc, msg) => [{ label: 'Prüfen', title: 'Prüfen (Plug-in)', icon: 'check', onClick: () => { window.pluginClick = [acc, msg.id]; } }]);
      hooks.provide('reader.infos', () => Object.assign(document.createElement('div'), { className: 'pinfo', textContent: 'Info vom Plug-in' }));
    });
    const msg = {
      id: 'm/1', subject: 'Quartal', importance: 'high', readReceiptTo: 'eva@example.org', date: '2026-03-02T09:30:00Z',
      from: [{ name: 'Eva Muster', email: 'eva@example.org' }], to: [{ name: 'Max', email: 'max@example.org' }, { email: 'b@example.org' }],
      cc: [{ email: 'c@example.org' }], html: '<p>Anbei <img src="cid:i1"></p>',
      attachments: [
        { id: 'p 1/x', name: 'a.pdf', type: 'application/pdf', size: 1536 },
        { id: 'p2', name: 'inline.png', type: 'image/png', size: 10, cid: 'i1', inline: true },
        { id: 'p3', name: 'b.png', type: 'image/png', size: 20 },
      ],
    };
    await mountReader(page, msg, 'a 1');
    const host = page.locator('#host');
    assert.equal(await host.locator('.rd-subject').innerText(), 'Quartal');
    assert.equal(await host.locator('.rd-from').innerText(), 'Eva Muster <eva@example.org>');
    assert.equal(await host.locator('.rd-avatar').innerText(), 'EM');
    assert.deepEqual(await host.locator('.rd-line').allInnerTexts(), [
      'An: Max <max@example.org>; b@example.org', 'Cc: c@example.org', 'Diese Nachricht wurde mit Wichtigkeit "Hoch" gesendet.']);
    assert.equal(await host.locator('.rd-notice').innerText(), 'Der Absender hat eine Lesebestätigung angefordert (eva@example.org).');
    assert.equal(await host.locator('.pinfo').innerText(), 'Info vom Plug-in');
    assert.deepEqual(await host.locator('.rd-action').allInnerTexts(), ['Antworten', 'Allen antworten', 'Weiterleiten', 'Drucken', 'Prüfen']);
    assert.equal(await host.locator('.rd-action', { hasText: 'Drucken' }).getAttribute('data-tip'), 'Drucken (Strg+P)');
    await host.locator('.rd-action', { hasText: 'Allen antworten' }).click();
    await host.locator('.rd-action', { hasText: 'Prüfen' }).click();
    assert.deepEqual(await page.evaluate(() => [window.actionCalls, window.pluginClick]), [['replyAll'], ['a 1', 'm/1']]);

    // The inline image of an HTML message is not listed.
    const tiles = host.locator('.rd-att');
    assert.deepEqual(await tiles.locator('.rd-att-name').allInnerTexts(), ['a.pdf', 'b.png']);
    assert.equal(await tiles.first().getAttribute('data-tip'), 'a.pdf (1.5 KB)');
    await tiles.first().click();
    assert.deepEqual(await page.locator('.menu .mlabel').allInnerTexts(), ['Öffnen', 'Speichern unter', 'Alle speichern', 'Vorschau']);
    await page.locator('.menu .mi', { hasText: 'Speichern unter' }).click();
    await page.locator('.toast', { hasText: 'Gespeichert: /dl/a.pdf' }).waitFor();
    await tiles.first().click();
    await page.locator('.menu .mi', { hasText: 'Öffnen' }).click();
    await page.locator('.toast.error', { hasText: 'Aus Sicherheitsgründen wird dieser Dateityp nicht direkt geöffnet. Die Datei wurde gespeichert: /dl/a.exe' }).waitFor();
    await tiles.nth(1).click();
    await page.locator('.menu .mi', { hasText: 'Alle speichern' }).click();
    await until(() => saves.length === 4, 'saving all');
    assert.deepEqual(saves, [
      { name: 'a.pdf', type: 'application/pdf', open: false }, { name: 'a.pdf', type: 'application/pdf', open: true },
      { name: 'a.pdf', type: 'application/pdf', open: false }, { name: 'b.png', type: 'image/png', open: false }]);
    // Preview shows the part URL.
    await tiles.nth(1).click();
    await page.locator('.menu .mi', { hasText: 'Vorschau' }).click();
    assert.equal(await page.locator('.dialog img.rd-preview').getAttribute('src'), '/api/accounts/a%201/messages/m%2F1/parts/p3?name=b.png&type=image%2Fpng');
    await page.locator('.dialog .dclose').click();

    // Printing sends the cleaned body and the labels.
    await host.locator('.rd-action', { hasText: 'Drucken' }).click();
    await page.locator('.toast', { hasText: 'Druckansicht im Browser geöffnet.' }).waitFor();
    const print = stub.requestsTo('POST', '/api/accounts/a%201/messages/m%2F1/print')[0].body;
    assert.deepEqual(print, { bodyHtml: '<p>Anbei <img></p>', labels: { from: 'Von', sent: 'Gesendet', to: 'An', cc: 'Cc', attachments: 'Anlagen' } });
    assert.deepEqual(scriptErrors(errors), []);
  });
});

// Each bidirectional control that can turn a name around on screen.
const BIDI_NAMES = ['\u202E', '\u202D', '\u202A', '\u202B', '\u202C', '\u2066', '\u2067', '\u2068', '\u2069', '\u200E', '\u200F', '\u061C']
  .map((c, i) => ({ name: `rt-rtlo${i}${c}txt.exe`, shown: `rt-rtlo${i}txt.exe` }));

test('attachment names are shown without bidirectional controls', async () => {
  await withPage({}, async (page) => {
    const attachments = BIDI_NAMES.map((b, i) => ({ id: `p${i}`, name: b.name, type: 'image/png', size: 20480 }));
    await mountReader(page, { id: 'm1', subject: 'Anlagen', from: [{ email: 'eva@example.org' }], text: 'x', attachments });
    const tiles = page.locator('#host .rd-att');
    assert.deepEqual(await tiles.locator('.rd-att-name').allInnerTexts(), BIDI_NAMES.map((b) => b.shown));
    assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => e.dataset.tip)), BIDI_NAMES.map((b) => `${b.shown} (20 KB)`));
    await tiles.first().click();
    await page.locator('.menu .mi', { hasText: 'Vorschau' }).click();
    assert.equal(await page.locator('.dialog img.rd-preview').getAttribute('alt'), BIDI_NAMES[0].shown);
    assert.ok(!/[\u202A-\u202E\u2066-\u2069]/.test(await page.locator('.dialog').innerText()));
  });
});

test('a draft offers only editing, and a plain-text message lists its inline images', async () => {
  await withPage({}, async (page) => {
    const msg = { id: 'd1', subject: 'Entwurf', flags: { draft: true }, readReceiptTo: 'x@example.org', from: [{ email: 'me@example.com' }], text: 'hallo',
      attachments: [{ id: 'p1', name: 'bild.png', type: 'image/png', size: 5, cid: 'c1', inline: true }] };
    await mountReader(page, msg);
    assert.deepEqual(await page.locator('#host .rd-action').allInnerTexts(), ['Entwurf bearbeiten']);
    assert.equal(await page.locator('#host .rd-notice').count(), 0);
    assert.deepEqual(await page.locator('#host .rd-att-name').allInnerTexts(), ['bild.png']);
    await page.locator('#host .rd-action').click();
    assert.deepEqual(await page.evaluate(() => window.composeCalls), [{ mode: 'draft', acc: 'a1', message: { id: 'd1' } }]);
  });
});

test('a meeting request can be answered; without calendars there is no banner', async () => {
  const routes = {
    'POST /api/accounts/a1/ical/parse': () => [{ method: 'REQUEST', title: 'Planung', start: 'kein Datum' }],
    'POST /api/accounts/a1/ical/respond': () => ({ id: 'e1' }),
  };
  const msg = { id: 'm1', subject: 'Einladung', from: [{ email: 'o@example.org' }], text: 'x', attachments: [{ id: 'b1', name: 'invite.ICS', type: 'application/octet-stream', size: 100 }] };
  await withPage({ routes }, async (page, stub) => {
    await mountReader(page, msg);
    const banner = page.locator('#host .rd-meeting');
    await banner.locator('button', { hasText: 'Zusagen' }).waitFor();
    assert.match(await banner.innerText(), /Planung · kein Datum/);
    await banner.locator('button', { hasText: 'Mit Vorbehalt' }).click();
    await banner.locator('text=Mit Vorbehalt – der Termin wurde in Ihren Kalender übernommen und der Organisator benachrichtigt.').waitFor();
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/a1/ical/respond').map((r) => r.body), [{ blobId: 'b1', status: 'tentative' }]);
  });
  await withPage({ accounts: [imapAccount({ capabilities: { mail: true } })], routes }, async (page, stub) => {
    await mountReader(page, msg);
    assert.equal(await page.locator('#host .rd-meeting').count(), 0);
    assert.equal(stub.requestsTo('POST', '/api/accounts/a1/ical/parse').length, 0);
  });
});

// ---- keys out of message frames -----------------------------------------------------------------

test('corvaneFrameKey forwards shortcut keys of a focused message frame once', async () => {
  await withPage({}, async (page) => {
    // The page's clock is moved past the guard's time where it counts.
    await page.clock.install();
    await mountReader(page, { id: 'm1', subject: 'Keys', from: [{ email: 'a@example.org' }], html: '<p id="p">Text</p>' });
    await page.evaluate(() => {
      window.seen = [];
      document.getElementById('host').addEventListener('keydown', (e) => {
        window.seen.push(`${e.ctrlKey ? 'Ctrl+' : ''}${e.key}:${e.code}:${e.target.tagName}`);
        if (e.ctrlKey && e.key === 'r') e.preventDefault();
      });
    });
    const call = (rec) => page.evaluate((r) => window.corvaneFrameKey(r), { code: '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...rec });
    const seen = () => page.evaluate(() => window.seen.splice(0));

    // Not focused: ignored.
    await call({ key: 'r', code: 'KeyR', ctrlKey: true });
    assert.deepEqual(await seen(), []);
    await page.evaluate(() => document.querySelector('#host iframe').focus());
    await call({ key: 'r', code: 'KeyR', ctrlKey: true });
    await call({ key: 'a', code: 'KeyA' });
    await call({ key: 'ArrowDown' });
    await call({ key: 'F9' });
    assert.deepEqual(await seen(), ['Ctrl+r:KeyR:IFRAME', 'F9::IFRAME']);

    // A real key press in the frame reaches the pane through the frame's
    // listener and is cancelled there when handled.
    await page.frameLocator('#host iframe').locator('#p').click();
    await page.keyboard.press('Control+r');
    assert.deepEqual(await seen(), ['Ctrl+Control:ControlLeft:IFRAME', 'Ctrl+r:KeyR:IFRAME']);
    assert.equal(await page.frameLocator('#host iframe').locator('#p').innerText(), 'Text');

    // The same key from both paths in one go counts once; later it counts again.
    await page.evaluate(() => {
      const doc = document.querySelector('#host iframe').contentDocument;
      doc.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'r', code: 'KeyR', ctrlKey: true, bubbles: true, cancelable: true }));
      window.corvaneFrameKey({ key: 'r', code: 'KeyR', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false });
    });
    assert.deepEqual(await seen(), ['Ctrl+r:KeyR:IFRAME']);
    await page.clock.runFor(400); // past the guard's own 200 ms
    await call({ key: 'r', code: 'KeyR', ctrlKey: true });
    assert.deepEqual(await seen(), ['Ctrl+r:KeyR:IFRAME']);

    // A key the page had outside the frame, whose native forward comes only
    // after a click has put the focus into the frame, acts once: Delete in
    // the list and a click into the next message must not delete that too.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Delete');
    await page.evaluate(() => document.querySelector('#host iframe').focus());
    await call({ key: 'Delete', code: 'Delete' });
    assert.deepEqual(await seen(), []);
    await call({ key: 'Delete', code: 'Delete' });
    assert.deepEqual(await seen(), ['Delete:Delete:IFRAME']);
    assert.equal(await page.evaluate(async () => (await import('/js/render.js')).focusedMessageBody()?.tagName), 'IFRAME');
  });
});

test('the message window answers its own shortcuts and keeps them from the main window', async () => {
  const msg = { id: 'm 1', subject: '', from: [{ email: 'a@example.org' }], html: '<p id="p">Fenster</p>' };
  await withPage({ routes: { 'GET /api/accounts/a1/messages/m%201': () => msg } }, async (page) => {
    await page.evaluate(async () => {
      window.mainKeys = [];
      document.addEventListener('keydown', (e) => window.mainKeys.push(e.key));
      await (await import('/js/reader.js')).openReaderWindow('a1', 'm 1');
    });
    const win = page.locator('.fakewin');
    assert.equal(await win.getAttribute('data-title'), '(Kein Betreff)');
    assert.equal(await win.getAttribute('data-size'), '900x700');
    await page.frameLocator('.fakewin iframe').locator('#p').waitFor();
    await page.frameLocator('.fakewin iframe').locator('#p').click();
    await page.keyboard.press('Control+Shift+R');
    await win.locator('.rd-subject').click();
    await page.keyboard.press('Control+f');
    assert.deepEqual(await page.evaluate(() => window.composeCalls.map((c) => [c.mode, c.acc, c.message.id])), [['replyAll', 'a1', 'm 1'], ['forward', 'a1', 'm 1']]);
    // Escape closes an open menu first, then the window.
    await page.evaluate(async () => (await import('/js/ui.js')).contextMenu(10, 10, [{ label: 'Eins' }]));
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.menu').count(), 0);
    assert.equal(await win.count(), 1);
    await page.keyboard.press('Escape');
    assert.equal(await win.count(), 0);
    assert.deepEqual(await page.evaluate(() => window.mainKeys.filter((k) => ['r', 'R', 'f'].includes(k))), []);
  });
  await withPage({ routes: { 'GET /api/accounts/a1/messages/gone': () => ({ status: 404, body: { error: 'message not found' } }) } }, async (page) => {
    await page.evaluate(async () => (await import('/js/reader.js')).openReaderWindow('a1', 'gone'));
    assert.deepEqual(await page.locator('.toast.error').allInnerTexts(), ['message not found']);
    assert.equal(await page.locator('.fakewin').count(), 0);
  });
});

test('a nameless calendar part is named as an invitation, and a right click opens an attachment\'s menu', async () => {
  await withPage({}, async (page) => {
    const attachments = [
      { id: 'p1', name: 'plan.pdf', type: 'application/pdf', size: 20480 },
      { id: 'p2', name: '', type: 'text/calendar; method=REQUEST', size: 900 },
    ];
    await mountReader(page, { id: 'm1', subject: 'Einladung', from: [{ email: 'eva@example.org' }], text: 'x', attachments });
    const tiles = page.locator('#host .rd-att');
    assert.deepEqual(await tiles.locator('.rd-att-name').allInnerTexts(), ['plan.pdf', 'Einladung.ics']);
    await tiles.first().click({ button: 'right' });
    assert.deepEqual(await page.locator('.menu .mlabel').allInnerTexts(), ['Öffnen', 'Speichern unter', 'Alle speichern', 'Vorschau']);
  });
});
