// The plug-in page kit on its own, in a top-level page (its parent is the
// page itself, so the test sees every message it posts and can answer).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch } from './support/browser.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

test('the kit: one instance, its calls, requests without handler, results only from the parent', async () => {
  const stub = await startStub();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    // A bare page of the stub's origin, without the application's policy.
    await page.route(`${stub.base}/kit.html`, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><body></body>' }));
    await page.goto(`${stub.base}/kit.html`);
    await page.evaluate(() => {
      window.posted = [];
      window.addEventListener('message', (e) => { if (e.data && e.data.corvane === 1) window.posted.push(e.data); });
    });
    await page.addScriptTag({ url: `${stub.base}/plugin-sdk/corvane.js` });
    await page.evaluate(() => { window.first = window.Corvane; });
    await page.addScriptTag({ url: `${stub.base}/plugin-sdk/corvane.js` });
    const out = await page.evaluate(async () => {
      const sent = () => window.posted.filter((m) => m.type === 'call');
      // Messages to a window arrive in the order they were posted: once a
      // mark posted after everything else has come back three times, what
      // the kit posted in answer to those has arrived too.
      const mark = () => new Promise((r) => {
        const token = { settleMark: Math.random() };
        const on = (e) => { if (e.data?.settleMark === token.settleMark) { window.removeEventListener('message', on); r(); } };
        window.addEventListener('message', on);
        window.postMessage(token, '*');
      });
      const settle = async () => { for (let i = 0; i < 3; i += 1) await mark(); };
      const same = window.first === window.Corvane;
      window.Corvane.calendar.saveEvent('a1', { title: 'T' });
      window.Corvane.files.write('a1', '/', 'n.txt', 'x');
      window.Corvane.contacts.searchDirectory('a1', 'ann');
      await settle();
      const calls = sent().map((m) => [m.method, m.params]);

      // A request without a handler is answered with an error.
      window.postMessage({ corvane: 1, type: 'request', id: 77, event: 'compose.beforeSend', data: {} }, '*');
      await settle();
      const response = window.posted.find((m) => m.type === 'response' && m.id === 77);

      // A result from another window leaves the call pending; the parent's settles it.
      const pending = window.Corvane.app.info();
      let state = 'pending';
      pending.then((v) => { state = v; }, (e) => { state = 'error:' + e.message; });
      await settle();
      const id = sent().find((m) => m.method === 'app.info').id;
      const other = document.createElement('iframe');
      document.body.appendChild(other);
      other.contentWindow.eval(`parent.postMessage({ corvane: 1, type: 'result', id: ${id}, result: 'forged' }, '*')`);
      await settle();
      const afterForged = state;
      window.postMessage({ corvane: 1, type: 'result', id, result: { apiVersion: '1.6' } }, '*');
      await settle();
      return { same, calls, response, afterForged, final: state, ready: sent()[0].method };
    });
    assert.equal(out.same, true);
    assert.equal(out.ready, 'ready');
    assert.deepEqual(out.calls.slice(1), [
      ['calendar.saveEvent', { acc: 'a1', id: '', event: { title: 'T' } }],
      ['files.write', { acc: 'a1', dir: '/', name: 'n.txt', content: 'x', type: '' }],
      ['contacts.searchDirectory', { acc: 'a1', text: 'ann', limit: 0 }],
    ]);
    assert.equal(out.response.error, 'no handler for compose.beforeSend');
    assert.equal(out.afterForged, 'pending');
    assert.deepEqual(out.final, { apiVersion: '1.6' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
});
