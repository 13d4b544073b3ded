// The backstage's automatic replies and rules pages, in Chromium against the
// test stub.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { eventually, withStubPage, openSection } from './support/backstage.js';
import { parseRuleScript, includesVacation } from '../../ui/web/js/sieve.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const JMAP = {
  id: 'j1', type: 'jmap', name: 'Privat', email: 'me@example.com', connected: true,
  capabilities: { mail: true, sieve: true, vacation: true },
};
const MS = {
  id: 'x1', type: 'exchange', name: 'Firma', email: 'me@corp.example', connected: true,
  capabilities: { mail: true, rules: true, vacation: true },
};

const FOLDERS = [
  { id: 'in', name: 'INBOX', parentId: '', role: 'inbox', delimiter: '.' },
  { id: 'w', name: 'Arbeit', parentId: '', delimiter: '.' },
  { id: 'w2', name: 'Projekte', parentId: 'w', delimiter: '.' },
  { id: 'dr', name: 'Entwürfe', parentId: '', role: 'drafts', delimiter: '.' },
];

const PERMISSION = 'Microsoft 365 erlaubt die Änderung nicht. Bitte unter Kontoinformationen → Einstellungen erneut mit Microsoft anmelden, um die Berechtigung zu erteilen, oder die IT-Abteilung fragen.';

const withPage = (stubOpts, fn, pageOpts) => withStubPage(browser, stubOpts, fn, pageOpts);

const ruleLine = (r) => `# corvane-rule: ${JSON.stringify(r)}`;

test('automatic replies: local times, UTC on save, and the rule script rewritten with or without the include', async () => {
  const rules = [{ name: 'Chef', field: 'from', value: 'boss', action: 'move', target: 'w2', stop: true, enabled: true }];
  let vacation = { isEnabled: false, fromDate: '2026-12-20T08:00:00Z', toDate: '2026-12-27T17:30:00Z', subject: 'Weg', textBody: 'Bin weg.', htmlBody: null };
  const routes = {
    'GET /api/accounts/j1/vacation': () => vacation,
    'PUT /api/accounts/j1/vacation': (body) => { vacation = body; return {}; },
    'GET /api/accounts/j1/sieve': () => [
      { id: 's9', name: 'fenwix', isActive: false, content: `# alt\n${ruleLine(rules[0])}\n` },
      { id: 's1', name: 'eigenes', isActive: false, content: 'keep;' },
    ],
    'GET /api/accounts/j1/folders': () => FOLDERS,
    'POST /api/accounts/j1/sieve': () => ({ id: 's9' }),
  };
  await withPage({ accounts: [JMAP, MS], routes }, async (page, stub, errors) => {
    await openSection(page, 'vacation');
    await page.locator('#vac-from').waitFor();
    // Stored from 08:00 UTC: 09:00 in Berlin in winter.
    // In the page language's date format, with 24-hour times.
    assert.equal(await page.locator('#vac-from').inputValue(), '20.12.2026');
    assert.equal(await page.locator('#vac-from-time').inputValue(), '09:00');
    assert.equal(await page.locator('#vac-to').inputValue(), '27.12.2026');
    assert.equal(await page.locator('#vac-to-time').inputValue(), '18:30');
    assert.equal(await page.locator('#vac-period').isChecked(), true);
    assert.equal(await page.locator('#vac-subject').inputValue(), 'Weg');
    assert.equal(await page.locator('#vac-audience').count(), 0);

    await page.locator('#vac-on').check();
    await page.locator('.save-vacation').click();
    await page.locator('.toast', { hasText: 'Automatische Antworten gespeichert.' }).waitFor();
    assert.deepEqual(stub.requestsTo('PUT', '/api/accounts/j1/vacation').at(-1).body, {
      isEnabled: true, fromDate: '2026-12-20T08:00:00Z', toDate: '2026-12-27T17:30:00Z', subject: 'Weg', textBody: 'Bin weg.', htmlBody: null,
    });
    let post = stub.requestsTo('POST', '/api/accounts/j1/sieve').at(-1).body;
    assert.equal(post.id, 's9');
    assert.equal(post.name, 'corvane');
    assert.equal(post.activate, true);
    assert.equal(includesVacation(post.content), true);
    assert.deepEqual(parseRuleScript(post.content), rules);
    assert.ok(post.content.includes('fileinto "Arbeit.Projekte";'), post.content);

    // Switched off, without a period: no include, no times.
    await page.locator('#vac-on').uncheck();
    await page.locator('#vac-period').uncheck();
    assert.equal(await page.locator('#vac-from').isDisabled(), true);
    assert.equal(await page.locator('#vac-from-time').isDisabled(), true);
    await page.locator('.save-vacation').click();
    await eventually('the second script save', () => stub.requestsTo('POST', '/api/accounts/j1/sieve').length === 2);
    assert.deepEqual(stub.requestsTo('PUT', '/api/accounts/j1/vacation').at(-1).body,
      { isEnabled: false, fromDate: null, toDate: null, subject: 'Weg', textBody: 'Bin weg.', htmlBody: null });
    post = stub.requestsTo('POST', '/api/accounts/j1/sieve').at(-1).body;
    assert.equal(includesVacation(post.content), false);
    assert.equal(post.activate, true);
    assert.deepEqual(errors, []);
  }, { timezoneId: 'Europe/Berlin' });
});

test('automatic replies of Microsoft 365: both times needed, external text, the permission text on 403', async () => {
  let status = 403;
  const routes = {
    'GET /api/accounts/x1/vacation': () => ({ isEnabled: true, textBody: 'Intern', externalAudience: 'all', externalTextBody: 'Intern' }),
    'PUT /api/accounts/x1/vacation': () => (status === 403 ? { status: 403, body: { error: 'automatic replies and rules cannot be changed', code: 'permission_denied' } } : {}),
  };
  await withPage({ accounts: [JMAP, MS], routes }, async (page, stub) => {
    await openSection(page, 'vacation');
    await page.locator('#backstage select.input').first().selectOption('x1');
    await page.locator('#vac-audience').waitFor();
    assert.equal(await page.locator('#vac-subject').count(), 0);
    assert.equal(await page.locator('label[for="vac-text"]').innerText(), 'Text (Organisation)');
    assert.equal(await page.locator('#vac-audience').inputValue(), 'all');
    // The same text inside and outside shows as empty external text.
    assert.equal(await page.locator('#vac-external').inputValue(), '');

    await page.locator('#vac-period').check();
    await page.locator('#vac-from').fill('20.12.2026');
    await page.locator('#vac-from-time').fill('09:00');
    await page.locator('.save-vacation').click();
    await page.locator('.toast.error', { hasText: 'Für Microsoft 365 bitte Beginn und Ende angeben.' }).waitFor();
    assert.equal(stub.requestsTo('PUT', '/api/accounts/x1/vacation').length, 0);

    await page.locator('#vac-period').uncheck();
    await page.locator('#vac-external').fill('  ');
    await page.locator('.save-vacation').click();
    await page.locator('.toast.error', { hasText: PERMISSION }).waitFor();
    status = 200;
    await page.locator('#vac-audience').selectOption('none');
    assert.equal(await page.locator('#vac-external').isDisabled(), true);
    await page.locator('.save-vacation').click();
    await page.locator('.toast', { hasText: 'Automatische Antworten gespeichert.' }).waitFor();
    assert.deepEqual(stub.requestsTo('PUT', '/api/accounts/x1/vacation').at(-1).body, {
      isEnabled: true, fromDate: null, toDate: null, subject: null, textBody: 'Intern', htmlBody: null,
      externalAudience: 'none', externalTextBody: null,
    });
    // Microsoft 365 has no Sieve scripts to rewrite.
    assert.equal(stub.requestsTo('GET', '/api/accounts/x1/sieve').length, 0);
  });
});

test('automatic replies: a failed read says why where the form would be, in the page\'s language; no account that could have them, the note', async () => {
  const refused = 'the server refused to read the automatic reply';
  const cases = [
    { language: 'de', said: `Die automatische Antwort konnte nicht gelesen werden: ${refused}` },
    { language: 'en', said: `The automatic reply could not be read: ${refused}` },
  ];
  for (const c of cases) {
    const routes = { 'GET /api/accounts/j1/vacation': () => ({ status: 502, body: { error: refused, code: 'internal' } }) };
    await withPage({ accounts: [JMAP], routes, prefs: { language: c.language } }, async (page) => {
      await openSection(page, 'vacation');
      await page.locator('.vacation-box .vacation-error').waitFor();
      assert.equal(await page.locator('.vacation-box').innerText(), c.said, c.language);
      assert.equal(await page.locator('.save-vacation').count(), 0, c.language);
    });
  }
  await withPage({ accounts: [{ ...JMAP, type: 'imap', capabilities: { mail: true } }] }, async (page) => {
    await openSection(page, 'vacation');
    await page.locator('#backstage p', { hasText: 'Automatische Antworten werden für JMAP- und Microsoft-365-Konten unterstützt.' }).waitFor();
  });
});

function sieveRoutes({ scripts, vacation }) {
  return {
    'GET /api/accounts/j1/sieve': () => scripts(),
    'GET /api/accounts/j1/folders': () => FOLDERS,
    'GET /api/accounts/j1/vacation': vacation,
    'POST /api/accounts/j1/sieve': () => ({ id: 'new' }),
    'POST /api/accounts/j1/sieve/none/activate': () => ({}),
    'POST /api/accounts/j1/sieve/s1/activate': () => ({}),
    'DELETE /api/accounts/j1/sieve/s2': () => ({}),
  };
}

test('rules of a Sieve account: the former script read, edited, and stored as "corvane" with unknown rules and unreadable text kept', async () => {
  const known = { id: 'r1', name: 'Chef', field: 'from', value: 'boss "x" \\', action: 'move', target: 'w2', stop: true, enabled: true };
  const off = { name: 'Aus', field: 'subject', value: 'Werbung', action: 'discard', target: '', stop: false, enabled: false };
  const odd = { name: 'Vorlage', field: 'subject', value: 'Anfrage', action: 'reply-template', target: 'tpl-7', stop: false, enabled: true };
  const old = { id: 's9', name: 'fenwix', isActive: false, content: ['# x', ruleLine(known), ruleLine(off), ruleLine(odd), '# corvane-rule: {kaputt', 'include :personal :optional "vacation";'].join('\n') };
  const routes = sieveRoutes({ scripts: () => [old], vacation: () => ({ isEnabled: true }) });
  await withPage({ accounts: [JMAP, MS], routes }, async (page, stub, errors) => {
    await openSection(page, 'rules');
    const rows = page.locator('.rules-table tbody tr');
    await eventually('three rules and the unreadable line', async () => (await rows.count()) === 4);
    assert.deepEqual((await rows.nth(0).locator('td').allInnerTexts()).slice(1, 4),
      ['Chef', 'Absender enthält „boss "x" \\“', 'In Ordner verschieben „Arbeit.Projekte“']);
    assert.equal(await rows.nth(0).locator('.up').count(), 0);
    assert.equal(await rows.nth(3).locator('.down').count(), 0);
    // The rule line that cannot be read is shown as such, without an edit button.
    assert.deepEqual((await rows.nth(3).locator('td').allInnerTexts()).slice(1, 3),
      ['# corvane-rule: {kaputt', 'Kann hier nicht bearbeitet werden – bleibt beim Übernehmen unverändert im Skript.']);
    assert.equal(await rows.nth(3).locator('.edit').count(), 0);
    assert.equal(await rows.nth(1).locator('input[type="checkbox"]').isChecked(), false);
    assert.equal(await rows.nth(2).locator('td').nth(3).innerText(), 'reply-template');
    await page.locator('.inactive-note').waitFor();

    // The dialog checks its fields; drafts are no target.
    await page.locator('.new-rule').click();
    const dlg = page.locator('.dialog');
    await dlg.locator('.btn.primary').click();
    await page.locator('.toast.error', { hasText: 'Bitte einen Suchtext angeben.' }).waitFor();
    await dlg.locator('input[type="text"]').nth(1).fill('Rechnung');
    await dlg.locator('select').nth(1).selectOption('forward');
    await dlg.locator('input[type="email"]').fill('keine adresse');
    await dlg.locator('.btn.primary').click();
    await page.locator('.toast.error', { hasText: 'Bitte eine gültige Weiterleitungsadresse angeben.' }).waitFor();
    await dlg.locator('select').nth(1).selectOption('move');
    assert.deepEqual(await dlg.locator('select').nth(2).locator('option').allInnerTexts(), ['INBOX', 'Arbeit', 'Arbeit.Projekte']);
    await dlg.locator('select').nth(2).selectOption('w');
    await dlg.locator('.btn.primary').click();
    await eventually('four rules', async () => (await rows.count()) === 5);

    // The unknown rule, edited, keeps its action and target.
    await rows.nth(2).locator('.edit').click();
    await dlg.locator('input[type="text"]').first().fill('Vorlage 2');
    await dlg.locator('.btn.primary').click();
    await rows.nth(2).locator('td', { hasText: 'Vorlage 2' }).waitFor();
    // The disabled rule moves to the top.
    await rows.nth(1).locator('.up').click();

    await page.locator('.apply-rules').click();
    await page.locator('.toast', { hasText: 'Regeln gespeichert und aktiviert.' }).waitFor();
    const post = stub.requestsTo('POST', '/api/accounts/j1/sieve').at(-1).body;
    assert.equal(post.id, 's9');
    assert.equal(post.name, 'corvane');
    assert.equal(post.activate, true);
    assert.deepEqual(parseRuleScript(post.content), [
      off, known, { ...odd, name: 'Vorlage 2' }, { verbatim: '# corvane-rule: {kaputt' },
      { name: 'Rechnung', field: 'from', value: 'Rechnung', action: 'move', target: 'w', stop: true, enabled: true },
    ]);
    assert.equal(includesVacation(post.content), true);
    assert.ok(post.content.includes('if address :contains "from" "boss \\"x\\" \\\\" {\n  fileinto "Arbeit.Projekte";\n  stop;\n}'), post.content);
    assert.ok(!post.content.includes('discard;') && !post.content.includes('reply-template {'), post.content);
    assert.ok(post.content.includes('require ["fileinto", "include"];\n\n# x\n'), post.content);
    assert.deepEqual(errors, []);
  });
});

test('rules: an unreadable vacation reply keeps the stored include, and without a script stops the save', async () => {
  const r = { name: 'a', field: 'from', value: 'x', action: 'flag', target: '', stop: false, enabled: true };
  const failing = () => ({ status: 502, body: { error: 'Urlaub nicht lesbar' } });
  for (const [scripts, want] of [
    [[{ id: 's5', name: 'corvane', isActive: true, content: `${ruleLine(r)}\ninclude :personal :optional "vacation";\n` }], true],
    [[{ id: 's5', name: 'corvane', isActive: true, content: `${ruleLine(r)}\n` }], false],
    [[], null],
  ]) {
    await withPage({ accounts: [JMAP], routes: sieveRoutes({ scripts: () => scripts, vacation: failing }) }, async (page, stub) => {
      await openSection(page, 'rules');
      await page.locator('.apply-rules').click();
      if (want === null) {
        await page.locator('.toast.error', { hasText: 'Urlaub nicht lesbar' }).waitFor();
        assert.equal(stub.requestsTo('POST', '/api/accounts/j1/sieve').length, 0);
        return;
      }
      await page.locator('.toast', { hasText: 'Regeln gespeichert und aktiviert.' }).waitFor();
      const post = stub.requestsTo('POST', '/api/accounts/j1/sieve').at(-1).body;
      assert.equal(includesVacation(post.content), want);
      assert.equal(post.id, 's5');
    });
  }
});

test('Sieve script cards: save, activate, deactivate and delete other scripts', async () => {
  const scripts = [
    { id: 's1', name: 'eigenes', isActive: false, content: 'keep;' },
    { id: 's2', name: 'alt', isActive: false, content: 'discard;' },
    { id: 's3', name: 'aktiv', isActive: true, content: 'keep;' },
    { id: 's9', name: 'corvane', isActive: false, content: '' },
  ];
  const routes = { ...sieveRoutes({ scripts: () => scripts, vacation: () => ({ isEnabled: false }) }), 'POST /api/accounts/j1/sieve/s3/activate': () => ({}) };
  await withPage({ accounts: [JMAP], routes }, async (page, stub, errors) => {
    await openSection(page, 'rules');
    const cards = page.locator('.script-card');
    await eventually('three cards', async () => (await cards.count()) === 3);
    assert.equal(await page.locator('.script-card[data-script="s3"] .active-mark').count(), 1);
    assert.equal(await page.locator('.script-card[data-script="s3"] .delete-script').isDisabled(), true);
    assert.equal(await page.locator('.script-card[data-script="s3"] .toggle-script').innerText(), 'Deaktivieren');

    await page.locator('.script-card[data-script="s1"] .toggle-script').click();
    await eventually('activate', () => stub.requestsTo('POST', '/api/accounts/j1/sieve/s1/activate').length === 1);
    await page.locator('.script-card[data-script="s3"] .toggle-script').click();
    await eventually('deactivate', () => stub.requestsTo('POST', '/api/accounts/j1/sieve/none/activate').length === 1);

    await page.locator('.script-card[data-script="s2"] .delete-script').click();
    await page.locator('.dialog', { hasText: 'Skript „alt“ löschen?' }).locator('.btn.danger').click();
    await eventually('delete', () => stub.requestsTo('DELETE', '/api/accounts/j1/sieve/s2').length === 1);

    await page.locator('.new-script').click();
    const fresh = page.locator('.script-card[data-script=""]');
    assert.equal(await fresh.locator('textarea').inputValue(), 'require ["fileinto"];\n\n');
    await fresh.locator('.script-name').fill('  neu  ');
    await fresh.locator('.save-script').click();
    await page.locator('.toast', { hasText: 'Skript gespeichert.' }).waitFor();
    assert.deepEqual(stub.requestsTo('POST', '/api/accounts/j1/sieve').at(-1).body,
      { id: '', name: 'neu', content: 'require ["fileinto"];\n\n', activate: false });
    assert.deepEqual(errors, []);
  });
});

test('rules of Microsoft 365: server actions, foreign and read-only rules, order, and the permission text', async () => {
  let status = 403;
  const rules = [
    { id: 'g1', name: 'Fremd', field: '', value: '', action: '', target: '', stop: false, enabled: true, foreign: true },
    { id: 'g2', name: 'Fest', field: 'subject', value: 'x', action: 'read', target: '', stop: false, enabled: true, readOnly: true },
  ];
  const routes = {
    'GET /api/accounts/x1/rules': () => ({ rules, actions: ['read', 'delete'] }),
    'GET /api/accounts/x1/folders': () => [],
    'PUT /api/accounts/x1/rules': () => (status === 403 ? { status: 403, body: { error: 'denied', code: 'permission_denied' } } : {}),
  };
  await withPage({ accounts: [MS], routes }, async (page, stub, errors) => {
    await openSection(page, 'rules');
    const rows = page.locator('.rules-table tbody tr');
    await eventually('two rules', async () => (await rows.count()) === 2);
    assert.equal(await rows.nth(0).locator('td[colspan="2"]').innerText(), 'In Outlook angelegt – hier nur ein-/ausschalten, verschieben oder löschen.');
    assert.equal(await rows.nth(0).locator('.edit').count(), 0);
    assert.equal(await rows.nth(1).locator('input[type="checkbox"]').isDisabled(), true);
    assert.equal(await rows.nth(1).locator('.delete').count(), 0);
    assert.equal(await page.locator('.script-card').count(), 0);
    // A new rule offers only what the server supports.
    await page.locator('.new-rule').click();
    assert.deepEqual(await page.locator('.dialog select').nth(1).locator('option').allInnerTexts(),
      ['Als gelesen markieren', 'Löschen (in Papierkorb)']);
    await page.locator('.dialog .btn', { hasText: 'Abbrechen' }).click();

    await rows.nth(0).locator('input[type="checkbox"]').uncheck();
    await rows.nth(0).locator('.down').click();
    await page.locator('.apply-rules').click();
    await page.locator('.toast.error', { hasText: PERMISSION }).waitFor();
    status = 200;
    await page.locator('.apply-rules').click();
    await page.locator('.toast', { hasText: 'Regeln gespeichert und aktiviert.' }).waitFor();
    assert.deepEqual(stub.requestsTo('PUT', '/api/accounts/x1/rules').at(-1).body, { rules: [rules[1], { ...rules[0], enabled: false }] });
    // The refused PUT is logged by the browser itself.
    assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to load resource')), []);
  });
});

test('rules: a JMAP account whose server offers no rules is named as such, alone or beside accounts with rules', async () => {
  const bare = { ...JMAP, id: 'j2', name: 'Ohne Sieve', capabilities: { mail: true } };
  const note = 'Der Server des Kontos „Ohne Sieve“ bietet keine Regeln an.';
  await withPage({ accounts: [bare] }, async (page) => {
    await openSection(page, 'rules');
    assert.deepEqual(await page.locator('#backstage .bs-page p').allInnerTexts(), [note]);
  });
  const routes = { 'GET /api/accounts/x1/rules': () => ({ rules: [], actions: [] }), 'GET /api/accounts/x1/folders': () => FOLDERS };
  await withPage({ accounts: [bare, MS], routes }, async (page) => {
    await openSection(page, 'rules');
    await page.locator('.rules-card').waitFor();
    assert.deepEqual(await page.locator('#rules-account option').allInnerTexts(), ['Firma (me@corp.example)']);
    assert.equal(await page.locator('.no-rules').innerText(), note);
  });
});

test('automatic replies: a JMAP account whose server offers none is named as such, alone or beside accounts with them', async () => {
  const bare = { ...JMAP, id: 'j2', name: 'Ohne Abwesenheit', capabilities: { mail: true } };
  const note = 'Der Server des Kontos „Ohne Abwesenheit“ bietet keine automatischen Antworten an.';
  await withPage({ accounts: [bare] }, async (page) => {
    await openSection(page, 'vacation');
    await page.locator('.no-vacation').waitFor();
    assert.deepEqual(await page.locator('#backstage .bs-page p').allInnerTexts(), [note]);
  });
  const routes = { 'GET /api/accounts/x1/vacation': () => ({ isEnabled: false }) };
  await withPage({ accounts: [bare, MS], routes }, async (page) => {
    await openSection(page, 'vacation');
    await page.locator('.save-vacation').waitFor();
    assert.deepEqual(await page.locator('#vacation-account option').allInnerTexts(), ['Firma (me@corp.example)']);
    assert.equal(await page.locator('.no-vacation').innerText(), note);
  });
});
