// The API client's errors without a page: the code decides, never the text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, APIError } from '../../ui/web/js/api.js';

const OFFLINE_TEXT = 'Keine Verbindung zum Server – das ist offline nicht möglich. Angezeigt werden zwischengespeicherte Daten.';

globalThis.document = { querySelector: () => null };

async function failure(status, body) {
  globalThis.fetch = async () => new Response(JSON.stringify(body), { status });
  try {
    await api.get('/api/x');
  } catch (err) {
    return err;
  }
  assert.fail('no error');
}

test('the offline error is recognised by its code alone', async () => {
  const cases = [
    { name: 'offline code', status: 503, body: { error: 'no connection to the server – the action is not possible offline', code: 'offline' }, offline: true },
    { name: 'offline code, other text', status: 503, body: { error: 'anything', code: 'offline' }, offline: true },
    { name: 'offline words without the code', status: 503, body: { error: 'no connection to the server – the action is not possible offline' }, offline: false },
    { name: 'not connected', status: 503, body: { error: 'account is not connected', code: 'unavailable' }, offline: false },
    { name: 'other failure', status: 502, body: { error: 'imap: NO broken', code: 'internal' }, offline: false },
  ];
  for (const c of cases) {
    const err = await failure(c.status, c.body);
    assert.ok(err instanceof APIError, c.name);
    assert.equal(err.status, c.status, c.name);
    assert.equal(err.code, c.body.code || '', c.name);
    assert.equal(err.message, c.offline ? OFFLINE_TEXT : c.body.error, c.name);
  }
});

test('a body without a code gives an empty code', async () => {
  globalThis.fetch = async () => new Response('not json', { status: 500, statusText: 'Internal Server Error' });
  const err = await api.get('/api/x').catch((e) => e);
  assert.equal(err.code, '');
  assert.equal(err.message, 'Internal Server Error');
});
