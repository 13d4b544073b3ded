// The page's plug-in host against the test stub: a background page calls host
// methods and reports what came back through its storage; the stub records
// the API requests the host made for it. Plug-in files come from the test.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { eventually } from './support/eventually.js';
import { launch } from './support/browser.js';
import { servePluginFiles } from './support/plugin-files.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ID = 'org.test.host';
const PLUGIN = {
  id: ID, name: 'Host test', version: '1.0.0', apiVersion: '1.6', enabled: true, background: 'bg.html',
  permissions: ['mail.read', 'contacts.read'], granted: ['mail.read', 'contacts.read'], contributes: {},
};

const BG = `
const out = {};
const events = [];
const attempt = async (name, fn) => { try { out[name] = await fn(); } catch (e) { out[name] = 'error:' + e.message + (e.code ? ' [' + e.code + ']' : ''); } };
Corvane.on('*', (data, event) => {
  events.push([event, data]);
  Corvane.storage.set({ events });
});
(async () => {
  await attempt('q1000', () => Corvane.mail.query('a1', { limit: 1000 }));
  await attempt('qneg', () => Corvane.mail.query('a1', { limit: -5, offset: -3, text: 'x'.repeat(600) }));
  await attempt('dir0', () => Corvane.contacts.searchDirectory('a1', ' ann ', 0));
  await attempt('dir99', () => Corvane.contacts.searchDirectory('a1', 'ann', 99));
  await attempt('climb', () => Corvane.mail.get('a1', '..'));
  await attempt('slash', () => Corvane.mail.get('a1', 'a/../../b'));
  await attempt('gone', () => Corvane.mail.get('a1', 'gone'));
  await attempt('calendar', () => Corvane.calendar.calendars('a1'));
  await attempt('noAccount', () => Corvane.mail.folders('zz'));
  await attempt('update', () => Corvane.compose.update('c9', { subject: 'x' }));
  await attempt('panels', async () => { for (let i = 0; i < 4; i++) await Corvane.ui.openPanel('bg2.html'); return 'all'; });
  await attempt('beforeSend', () => Corvane.compose.onBeforeSend(() => null));
  await attempt('info', () => Corvane.readingPane.setInfo('a1', 'm1', { text: 'Checked <b>x</b>', level: 'bogus', icon: 'nope' }));
  out.done = true;
  await Corvane.storage.set(out);
})();
`;

const page = (script) => `<!doctype html><meta charset="utf-8"><script src="/plugin-sdk/corvane.js"></script><script src="${script}"></script>`;

test('host methods check permissions, accounts, limits and ids; events reach only entitled frames', async () => {
  const stored = [];
  const stub = await startStub({
    accounts: [{ id: 'a1', name: 'A', email: 'a@example.org', connected: true, capabilities: { mail: true, directory: true, calendars: true } }],
    routes: {
      'GET /api/plugins': () => ({ apiVersion: '1.6', dir: '/x', plugins: [PLUGIN] }),
      [`PUT /api/plugins/${ID}/storage`]: (body) => { stored.push(typeof body === 'string' ? JSON.parse(body) : body); return {}; },
      'GET /api/accounts/a1/directory': () => [],
      'GET /api/accounts/a1/messages/gone': () => ({ status: 502, body: { error: 'no such message', code: 'not_found' } }),
    },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  try {
    const files = { 'bg.html': page('bg.js'), 'bg.js': BG, 'bg2.html': '<!doctype html><p>panel</p>' };
    await servePluginFiles(context, stub, ID, files);
    const p = await context.newPage();
    const errors = [];
    p.on('pageerror', (err) => errors.push(String(err)));
    await p.goto(stub.url);
    await p.waitForSelector('#tabbar .tab.file');
    const report = await eventually('the report', () => stored.find((s) => s.done));
    const queries = stub.requestsTo('POST', '/api/accounts/a1/messages/query').map((r) => (typeof r.body === 'string' ? JSON.parse(r.body) : r.body));
    assert.deepEqual(queries.map((q) => [q.limit, q.offset, q.text.length]), [[200, 0, 0], [1, 0, 500]]);
    assert.deepEqual(stub.state.requests.filter((r) => r.path === '/api/accounts/a1/directory').map((r) => r.query), ['?q=ann']);
    assert.equal(report.dir99, 'error:Parameter „limit“ ist ungültig');
    assert.equal(report.climb, 'error:Parameter „id“ ist ungültig');
    // A failing call keeps the server's code.
    assert.equal(report.gone, 'error:no such message [not_found]');
    assert.equal(stub.requestsTo('GET', '/api/accounts/a1/messages/a%2F..%2F..%2Fb').length, 1);
    assert.equal(report.calendar, 'error:Berechtigung „calendar.read“ fehlt');
    assert.equal(report.noAccount, 'error:Unbekanntes oder nicht verbundenes Konto');
    assert.equal(report.update, 'error:Berechtigung „compose.edit“ fehlt');
    assert.equal(report.panels, 'error:Zu viele geöffnete Fenster');
    assert.equal(await p.locator('.dialog iframe.plugin-panel').count(), 3);
    assert.equal(report.beforeSend, 'error:Berechtigung „compose.edit“ fehlt');

    // The info line above the message: text only, unknown level and icon replaced.
    assert.equal(report.info, true);
    const info = await p.evaluate(async () => {
      const { query } = await import('/js/hooks.js');
      const slot = query('reader.infos', 'a1', { id: 'm1' });
      const line = slot.querySelector('.plugin-info');
      return { cls: line.className, text: line.querySelector('.ptext').textContent, bold: slot.querySelectorAll('b').length,
        icon: line.querySelector('svg').dataset.icon, name: line.querySelector('.pname').textContent };
    });
    assert.deepEqual(info, { cls: 'plugin-info info', text: 'Checked <b>x</b>', bold: 0, icon: 'plug', name: 'Host test' });

    // Server events reach the frame only with their permission, as {account}.
    stub.publish({ type: 'calendar.changed', account: 'a1', data: { secret: 1 } });
    stub.publish({ type: 'mail.changed', account: 'a1', data: { secret: 1 } });
    const last = await eventually('the event', () => {
      const e = stored.filter((s) => s.events).pop();
      return e && e.events.some(([name]) => name === 'mail.changed') && e.events;
    });
    assert.deepEqual(last.filter(([name]) => name.endsWith('.changed')), [['mail.changed', { account: 'a1' }]]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stub.close();
  }
});
