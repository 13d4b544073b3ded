// A language switch reaches what stays open under the backstage: a compose
// window draws its labels again and keeps what was typed, and a plug-in's
// module page loads again in the new language. In Chromium against the test
// stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch } from './support/browser.js';
import { servePluginFiles } from './support/plugin-files.js';
import { eventually, openSection } from './support/backstage.js';
import en from '../../ui/web/js/locales/en.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ID = 'org.test.lang';
const PLUGIN = {
  id: ID, name: 'Language probe', version: '1.0.0', apiVersion: '1.6', enabled: true, permissions: [], granted: [],
  contributes: { modules: [{ id: 'm', label: 'Probe module', icon: 'globe', page: 'mod.html' }] },
};
// The module page reports the language it was loaded in.
const MODULE = `
(async () => {
  const info = await Corvane.app.info();
  await Corvane.storage.set({ language: info.language });
})();
`;
const page = (script) => `<!doctype html><meta charset="utf-8"><script src="/plugin-sdk/corvane.js"></script><script src="${script}"></script>`;

// Every name, label and text in the element that is a German source text
// with an English translation of other words: what kept the old language.
const germanLeft = (texts) => texts.filter((s) => typeof en[s] === 'string' && en[s] !== s);

test('an open compose window and a plug-in module page follow a language switch; what was typed stays', async () => {
  const reports = [];
  const stub = await startStub({
    accounts: [{ id: 'a1', type: 'jmap', name: 'Privat', email: 'me@example.com', connected: true, capabilities: { mail: true } }],
    routes: {
      'GET /api/plugins': () => ({ apiVersion: '1.6', dir: '/x', plugins: [PLUGIN] }),
      [`PUT /api/plugins/${ID}/storage`]: (body) => { reports.push(typeof body === 'string' ? JSON.parse(body) : body); return {}; },
      'GET /api/accounts/a1/identities': () => [{ id: 'i1', name: 'Me', email: 'me@example.com' }],
      'GET /api/accounts/a1/quota': () => [],
    },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  try {
    const files = { 'mod.html': page('mod.js'), 'mod.js': MODULE };
    await servePluginFiles(context, stub, ID, files);
    const p = await context.newPage();
    const errors = [];
    p.on('pageerror', (err) => errors.push(String(err)));
    await p.goto(stub.url);
    await p.waitForSelector('#tabbar .tab.file');

    await p.evaluate(async () => {
      const { openCompose } = await import('/js/compose.js');
      await openCompose({ acc: 'a1', to: [{ name: 'Bob', email: 'bob@example.com' }] });
    });
    const win = p.locator('.cwin.compose-win');
    await win.locator('.csubject').fill('Hallo');
    await win.locator('.ceditor').click();
    await p.keyboard.type('Erster Entwurf');
    await p.locator(`#modswitch .modbtn[data-module="${ID}/m"]`).click();
    await eventually('the module page in German', () => reports.some((r) => r.language === 'de'));

    // The texts a compose window shows, with names of controls and titles.
    const shown = () => win.evaluate((root) => {
      const out = [];
      for (const el of root.querySelectorAll('*')) {
        for (const a of ['aria-label', 'data-tip', 'aria-description', 'placeholder']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
        const own = Array.from(el.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent.trim()).join('');
        if (own) out.push(own);
      }
      return out;
    });
    assert.ok(germanLeft(await shown()).length > 10, 'the window starts in German');

    await openSection(p, 'options');
    await p.locator('select[data-pref="language"]').selectOption('en');
    await p.keyboard.press('Escape');

    await eventually('the compose window in English', async () => (await win.locator('.csend').innerText()) === en.Senden);
    assert.deepEqual(germanLeft(await shown()), []);
    assert.equal(await win.locator('.csubject').getAttribute('aria-label'), en.Betreff);
    assert.equal(await win.locator('.cwin-btn').first().getAttribute('aria-label'), en.Minimieren);
    assert.equal(await win.locator('.csubject').inputValue(), 'Hallo');
    assert.ok((await win.locator('.ceditor').innerText()).includes('Erster Entwurf'));
    assert.deepEqual(await win.locator('.rcpt-chip-label').allInnerTexts(), ['Bob']);
    assert.equal(await win.locator('.rcpt-chip-x').getAttribute('aria-label'), en.Entfernen);

    // The module page loaded again and saw the new language.
    await eventually('the module page in English', () => reports.some((r) => r.language === 'en'));
    assert.equal(await p.locator('#content iframe.plugin-module').count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
});
