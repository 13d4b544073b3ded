// The rule script generator: its text read back, and the scripts it writes
// compiled with Pigeonhole's sievec and run with sieve-test on messages.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  buildRuleScript, parseRuleScript, requiredExtensions, folderPath, folderSeparator, trashPath,
  includesVacation, findRuleScript, sieveString, scriptPreamble, isVerbatim,
} from '../../ui/web/js/sieve.js';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures/sieve');

const FOLDERS = [
  { id: 'f-in', name: 'INBOX', parentId: '', role: 'inbox' },
  { id: 'f-work', name: 'Arbeit', parentId: '' },
  { id: 'f-q', name: 'Quartal "Q3"', parentId: 'f-work' },
  { id: 'f-bin', name: 'Papierkorb', parentId: '', role: 'trash' },
];

const rule = (over) => ({ name: 'r', field: 'from', value: 'boss', action: 'move', target: 'f-q', stop: true, enabled: true, ...over });

test('values with quotes and backslashes are escaped in blocks and read back unchanged', () => {
  const value = 'a "b" \\c';
  const r = rule({ id: 'x1', field: 'subject', value });
  const text = buildRuleScript([r], { folders: FOLDERS });
  assert.ok(text.includes(`if header :contains "subject" "a \\"b\\" \\\\c" {`), text);
  assert.ok(text.includes('fileinto "Arbeit/Quartal \\"Q3\\"";'), text);
  assert.deepEqual(parseRuleScript(text), [r]);
  assert.equal(sieveString('\\Seen'), '"\\\\Seen"');
});

test('the script text: header, require line, include, comment lines, blocks and the final line break', () => {
  const rules = [
    rule({ id: 'a', name: 'Chef', stop: true }),
    rule({ name: 'Aus', field: 'to', value: 'list', action: 'flag', enabled: false }),
    rule({ name: 'Weiter', field: 'to', value: 'list', action: 'forward', target: 'x@example.org', stop: false }),
  ];
  const text = buildRuleScript(rules, { folders: FOLDERS, includeVacation: true });
  assert.equal(text, [
    '# Von Corvane verwaltet – manuelle Änderungen werden überschrieben.',
    'require ["fileinto", "copy", "include"];',
    '',
    'include :personal :optional "vacation";',
    '',
    `# corvane-rule: ${JSON.stringify(rules[0])}`,
    'if address :contains "from" "boss" {',
    '  fileinto "Arbeit/Quartal \\"Q3\\"";',
    '  stop;',
    '}',
    `# corvane-rule: ${JSON.stringify(rules[1])}`,
    `# corvane-rule: ${JSON.stringify(rules[2])}`,
    'if address :contains ["to","cc"] "list" {',
    '  redirect :copy "x@example.org";',
    '}',
    '',
  ].join('\n'));
  assert.equal(includesVacation(text), true);
  assert.equal(includesVacation(buildRuleScript(rules, { folders: FOLDERS })), false);
});

test('only the extensions the enabled rules use are required', () => {
  const cases = [
    [[], false, []],
    [[rule({ action: 'discard' })], false, []],
    [[rule({ action: 'read' })], false, ['imap4flags']],
    [[rule({ field: 'body', action: 'delete' })], false, ['fileinto', 'body']],
    [[rule({ field: 'body', action: 'forward', enabled: false })], true, ['include']],
    [[rule({ action: 'forward' }), rule({ action: 'flag' }), rule({ field: 'body' })], true, ['fileinto', 'imap4flags', 'body', 'copy', 'include']],
    [[rule({ field: 'body', action: 'autoreply' })], false, []],
  ];
  for (const [rules, vac, want] of cases) assert.deepEqual(requiredExtensions(rules, vac), want, JSON.stringify(rules));
  assert.ok(!buildRuleScript([], {}).includes('require'), 'no require line without extensions');
});

test('a rule with an unknown action keeps its comment line and reads back whole', () => {
  const odd = { id: 'o', name: 'Später', field: 'subject', value: 'x', action: 'autoreply', target: 'tpl', stop: false, enabled: true, extra: [1] };
  const text = buildRuleScript([odd, rule({})], { folders: FOLDERS });
  assert.deepEqual(parseRuleScript(text), [odd, rule({})]);
  assert.equal(text.match(/^if /gm).length, 1);
});

test('rule lines of both names are read back, broken ones are kept verbatim', () => {
  const content = [
    '# corvane-rule: {"name":"a"}',
    '# fenwix-rule: {"name":"b"}',
    '# corvane-rule: {"name":',
    '# corvane-rule: [1]',
    '#corvane-rule: {"name":"c"}',
    'if true { keep; }',
  ].join('\r\n');
  assert.deepEqual(parseRuleScript(content), [
    { name: 'a' }, { name: 'b' }, { verbatim: '# corvane-rule: {"name":' },
    { verbatim: '# corvane-rule: [1]' }, { verbatim: '#corvane-rule: {"name":"c"}\nif true { keep; }' },
  ]);
  assert.deepEqual(parseRuleScript(undefined), []);
});

// A script as someone may have edited it by hand: a rule line that does not
// parse, with its block, a block of their own between rules, a comment and a
// require of their own before the rules.
const HAND_EDITED = [
  '# Von Corvane verwaltet – manuelle Änderungen werden überschrieben.',
  'require ["fileinto", "imap4flags", "relational"];',
  '',
  '# eigene Zeile',
  'require "comparator-i;ascii-numeric";',
  '',
  `# corvane-rule: ${JSON.stringify(rule({ name: 'Chef' }))}`,
  'if address :contains "from" "boss" {',
  '  fileinto "Arbeit/Quartal \\"Q3\\"";',
  '  stop;',
  '}',
  'if header :value "ge" :comparator "i;ascii-numeric" "x-spam-score" "5" {',
  '  fileinto "Junk";',
  '}',
  '# corvane-rule: {"name":"kaputt", "field":"from",',
  'if address :contains "from" "list" {',
  '  addflag "\\\\Seen";',
  '}',
  `# corvane-rule: ${JSON.stringify(rule({ name: 'Aus', enabled: false }))}`,
  '',
].join('\n');

test('what the page cannot read stays verbatim, in its place, through a save', () => {
  const rules = parseRuleScript(HAND_EDITED);
  assert.deepEqual(rules.map((r) => (isVerbatim(r) ? r.verbatim.split('\n')[0] : r.name)), [
    'Chef',
    'if header :value "ge" :comparator "i;ascii-numeric" "x-spam-score" "5" {',
    '# corvane-rule: {"name":"kaputt", "field":"from",',
    'Aus',
  ]);
  const kept = scriptPreamble(HAND_EDITED);
  assert.deepEqual(kept, { text: '# eigene Zeile\nrequire "comparator-i;ascii-numeric";', extensions: ['fileinto', 'imap4flags', 'relational'] });
  // Without changes the save writes the script as it was.
  assert.equal(buildRuleScript(rules, { folders: FOLDERS, kept }), HAND_EDITED);
  // The page's own rules change; the rest stays, and so do the extensions it may use.
  const edited = [rules[3], rules[2], rules[1]];
  const text = buildRuleScript(edited, { folders: FOLDERS, kept });
  assert.ok(text.includes('require ["fileinto", "imap4flags", "relational"];\n\n# eigene Zeile\nrequire "comparator-i;ascii-numeric";\n'), text);
  assert.ok(text.includes(`${rules[2].verbatim}\n${rules[1].verbatim}\n`), text);
  assert.deepEqual(parseRuleScript(text), edited);
  // A script with nothing foreign still requires only what its rules use.
  const plain = buildRuleScript([rule({ action: 'flag' })], { folders: FOLDERS, kept: scriptPreamble(buildRuleScript([rule({})], { folders: FOLDERS })) });
  assert.ok(plain.includes('require ["imap4flags"];'), plain);
});

test('a page rule without a block keeps the block that follows it as text of its own', () => {
  const mine = 'if header :contains "subject" "x" {\n  discard;\n}';
  const content = `${buildRuleScript([rule({ enabled: false })])}${mine}\n`;
  assert.deepEqual(parseRuleScript(content), [rule({ enabled: false }), { verbatim: mine }]);
});

test('folder paths follow the parents and use the given separator; trash falls back to "Trash"', () => {
  assert.equal(folderPath(FOLDERS, 'f-q'), 'Arbeit/Quartal "Q3"');
  assert.equal(folderPath(FOLDERS, 'f-q', '.'), 'Arbeit.Quartal "Q3"');
  assert.equal(folderPath(FOLDERS, 'gone'), '');
  const loop = [{ id: 'a', name: 'A', parentId: 'b' }, { id: 'b', name: 'B', parentId: 'a' }];
  assert.equal(folderPath(loop, 'a'), 'B/A');
  assert.equal(trashPath(FOLDERS, '.'), 'Papierkorb');
  assert.equal(trashPath(FOLDERS.filter((f) => f.role !== 'trash')), 'Trash');
  assert.equal(folderSeparator(FOLDERS), '/');
  assert.equal(folderSeparator([{ id: 'x', name: 'X' }, { id: 'y', name: 'Y', delimiter: '.' }]), '.');
  const dotted = buildRuleScript([rule({})], { folders: FOLDERS, separator: '.' });
  assert.ok(dotted.includes('fileinto "Arbeit.Quartal \\"Q3\\"";'), dotted);
});

test('the managed script is "corvane", else the former "fenwix"', () => {
  const c = { id: '1', name: 'corvane' };
  const f = { id: '2', name: 'fenwix' };
  assert.equal(findRuleScript([f, c, { id: '3', name: 'x' }]), c);
  assert.equal(findRuleScript([{ id: '3', name: 'x' }, f]), f);
  assert.equal(findRuleScript([{ id: '3', name: 'x' }]), null);
  assert.equal(findRuleScript(null), null);
});

// ---- Pigeonhole ------------------------------------------------------------

const hasPigeonhole = ['sievec', 'sieve-test'].every((p) => spawnSync(p, ['--help']).error === undefined);
const skip = hasPigeonhole ? false : 'Pigeonhole (dovecot-sieve) is not installed';

let dir;
let asUser = [];
before(() => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-sieve-'));
  fs.chmodSync(dir, 0o755);
  // Pigeonhole refuses to run mail delivery as root: run it as nobody then.
  const root = process.getuid() === 0;
  const uid = root ? 65534 : process.getuid();
  const gid = root ? 65534 : process.getgid();
  if (root) asUser = ['setpriv', `--reuid=${uid}`, `--regid=${gid}`, '--clear-groups'];
  fs.mkdirSync(path.join(dir, 'personal'));
  // The messages go beside the scripts, where that user can read them.
  for (const f of fs.readdirSync(FIXTURES)) fs.copyFileSync(path.join(FIXTURES, f), path.join(dir, f));
  fs.writeFileSync(path.join(dir, 'dovecot.conf'), [
    'first_valid_uid = 0', 'first_valid_gid = 0', `mail_uid = ${uid}`, `mail_gid = ${gid}`,
    `mail_location = maildir:${dir}/Maildir`,
    `plugin {\n  sieve = file:${dir}/personal;active=${dir}/active.sieve\n}`, '',
  ].join('\n'));
  fs.chmodSync(dir, 0o777);
});
after(() => { if (dir) fs.rmSync(dir, { recursive: true, force: true }); });

function run(argv) {
  const cmd = [...asUser, ...argv];
  return spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8', cwd: dir });
}

function compile(text, name = 'rules') {
  const file = path.join(dir, `${name}.sieve`);
  fs.writeFileSync(file, text, { mode: 0o644 });
  return run(['sievec', '-c', path.join(dir, 'dovecot.conf'), file, path.join(dir, `${name}.svbin`)]);
}

// The actions sieve-test reports for the message, one text per action.
function actions(text, eml) {
  const file = path.join(dir, 'rules.sieve');
  fs.writeFileSync(file, text, { mode: 0o644 });
  const r = run(['sieve-test', '-c', path.join(dir, 'dovecot.conf'), file, path.join(dir, eml)]);
  assert.equal(r.status, 0, r.stderr + r.stdout);
  const out = r.stdout;
  const performed = out.slice(out.indexOf('Performed actions:'), out.indexOf('Implicit keep:'));
  const keep = out.slice(out.indexOf('Implicit keep:'));
  return {
    performed: performed.split('\n').filter((l) => l.trim().startsWith('*')).map((l) => l.trim().slice(2)),
    keep: keep.split('\n').filter((l) => l.trim().startsWith('*')).map((l) => l.trim().slice(2)),
    all: out,
  };
}

test('sievec accepts every generated script, requiring only what it uses', { skip }, () => {
  const all = [
    rule({ name: 'move' }),
    rule({ field: 'to', value: 'list', action: 'read', stop: false }),
    rule({ field: 'subject', value: 'a "b" \\c', action: 'flag', stop: false }),
    rule({ field: 'body', value: 'Gutschein', action: 'delete' }),
    rule({ field: 'from', value: 'x', action: 'forward', target: 'fwd@example.org' }),
    rule({ field: 'from', value: 'spam', action: 'discard' }),
    rule({ action: 'autoreply' }),
  ];
  for (const r of all) {
    for (const includeVacation of [false, true]) {
      const text = buildRuleScript([r, rule({ enabled: false, field: 'body', action: 'forward' })], { folders: FOLDERS, includeVacation });
      const c = compile(text);
      assert.equal(c.status, 0, `${text}\n${c.stderr}`);
    }
  }
  assert.equal(compile(buildRuleScript([], {})).status, 0);
});

test('sievec accepts a hand-edited script and the script the page saves from it', { skip }, () => {
  assert.equal(compile(HAND_EDITED).status, 0, compile(HAND_EDITED).stderr);
  const rules = parseRuleScript(HAND_EDITED);
  const text = buildRuleScript([rules[3], rules[1], rules[2]], { folders: FOLDERS, includeVacation: true, kept: scriptPreamble(HAND_EDITED) });
  const c = compile(text);
  assert.equal(c.status, 0, `${text}\n${c.stderr}`);
});

test('scripts without body or forward rules compile where "body" and "copy" are not offered', { skip }, () => {
  const noExt = ['-x', '-body -copy'];
  const plain = buildRuleScript([rule({}), rule({ action: 'flag' })], { folders: FOLDERS, includeVacation: true });
  const file = path.join(dir, 'plain.sieve');
  fs.writeFileSync(file, plain, { mode: 0o644 });
  const ok = run(['sievec', '-c', path.join(dir, 'dovecot.conf'), ...noExt, file, path.join(dir, 'plain.svbin')]);
  assert.equal(ok.status, 0, ok.stderr);
  // The check itself works: a body rule is refused there.
  fs.writeFileSync(file, buildRuleScript([rule({ field: 'body' })], { folders: FOLDERS }), { mode: 0o644 });
  const refused = run(['sievec', '-c', path.join(dir, 'dovecot.conf'), ...noExt, file, path.join(dir, 'plain.svbin')]);
  assert.notEqual(refused.status, 0);
});

test('generated rules act on messages as their labels say', { skip }, () => {
  const cases = [
    ['boss.eml', [rule({})], ['store message in folder: Arbeit/Quartal "Q3"'], []],
    ['boss.eml', [rule({})], ['store message in folder: Arbeit.Quartal "Q3"'], [], '.'],
    ['news.eml', [rule({})], [], ['store message in folder: INBOX']],
    ['boss.eml', [rule({ field: 'to', value: 'lists.example', action: 'forward', target: 'fwd@example.org' })],
      ['redirect message to: <fwd@example.org>'], ['store message in folder: INBOX']],
    ['boss.eml', [rule({ field: 'subject', value: '"Q3" \\', action: 'discard' })], ['discard'], []],
    ['news.eml', [rule({ field: 'body', value: 'GUT50', action: 'delete' })], ['store message in folder: Papierkorb'], []],
    // A disabled rule and a rule the page does not know do nothing.
    ['boss.eml', [rule({ enabled: false }), rule({ action: 'autoreply' })], [], ['store message in folder: INBOX']],
    // stop ends the rules; without it the next rule runs too.
    ['boss.eml', [rule({}), rule({ target: 'f-work' })], ['store message in folder: Arbeit/Quartal "Q3"'], []],
    ['boss.eml', [rule({ stop: false }), rule({ target: 'f-work' })],
      ['store message in folder: Arbeit/Quartal "Q3"', 'store message in folder: Arbeit'], []],
  ];
  for (const [eml, rules, performed, keep, separator] of cases) {
    const got = actions(buildRuleScript(rules, { folders: FOLDERS, separator }), eml);
    assert.deepEqual(got.performed, performed, `${eml} ${JSON.stringify(rules)}\n${got.all}`);
    assert.deepEqual(got.keep, keep, `${eml} ${JSON.stringify(rules)}\n${got.all}`);
  }
});

test('flags set by a rule go with the message kept', { skip }, () => {
  const got = actions(buildRuleScript([rule({ action: 'read', stop: false }), rule({ field: 'to', value: 'list', action: 'flag' })], { folders: FOLDERS }), 'boss.eml');
  assert.deepEqual(got.keep, ['store message in folder: INBOX'], got.all);
  assert.match(got.all, /add IMAP flags: \\flagged \\seen/i);
});

test('the included vacation script runs only while it is included', { skip }, () => {
  fs.writeFileSync(path.join(dir, 'personal/vacation.sieve'), 'require "fileinto";\nfileinto "Urlaub";\n', { mode: 0o644 });
  try {
    const rules = [rule({ stop: false })];
    const on = actions(buildRuleScript(rules, { folders: FOLDERS, includeVacation: true }), 'boss.eml');
    assert.deepEqual(on.performed, ['store message in folder: Urlaub', 'store message in folder: Arbeit/Quartal "Q3"'], on.all);
    const off = actions(buildRuleScript(rules, { folders: FOLDERS, includeVacation: false }), 'boss.eml');
    assert.deepEqual(off.performed, ['store message in folder: Arbeit/Quartal "Q3"'], off.all);
  } finally {
    fs.rmSync(path.join(dir, 'personal/vacation.sieve'));
  }
});
