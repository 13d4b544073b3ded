// Every German text a page script passes to t() has a translation in each
// language table, and every translation keeps the placeholders of its key.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui/web');
const LANGS = ['en', 'fr', 'it', 'es', 'pt', 'pl'];

function scripts(dir) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { if (e.name !== 'locales') out.push(...scripts(p)); }
    else if (e.name.endsWith('.js')) out.push(p);
  }
  return out;
}

function unescape(s) {
  return s.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)/g, (m, c) => {
    if (c[0] === 'u' || c[0] === 'x') return String.fromCodePoint(parseInt(c.replace(/[ux{}]/g, ''), 16));
    return { n: '\n', t: '\t', r: '\r' }[c] ?? c;
  });
}

// The German keys used by page scripts, with the file of first use.
function usedKeys() {
  const keys = new Map();
  const re = /\b(?:t|everyTranslation)\(\s*(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\$]|\\.)*)`)/g;
  for (const file of [...scripts(path.join(WEB, 'js')), ...scripts(path.join(WEB, 'plugin-sdk'))]) {
    const src = fs.readFileSync(file, 'utf8');
    for (const m of src.matchAll(re)) {
      const key = unescape(m[1] ?? m[2] ?? m[3]);
      if (!keys.has(key)) keys.set(key, path.relative(WEB, file));
    }
  }
  return keys;
}

// The German singular and plural of every plural() call, by the plural.
function pluralKeys() {
  const keys = new Map();
  const str = `'((?:[^'\\\\\\n]|\\\\.)*)'`;
  const re = new RegExp(`\\bplural\\([^,()]+(?:\\([^()]*\\))?[^,()]*,\\s*${str},\\s*${str}`, 'g');
  for (const file of scripts(path.join(WEB, 'js'))) {
    const src = fs.readFileSync(file, 'utf8');
    for (const m of src.matchAll(re)) keys.set(unescape(m[2]), { one: unescape(m[1]), file: path.relative(WEB, file) });
  }
  return keys;
}

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

const tables = {};
for (const lang of LANGS) {
  tables[lang] = (await import(pathToFileURL(path.join(WEB, 'js/locales', `${lang}.js`)).href)).default;
}
const used = usedKeys();

test('the scripts use translated texts at all', () => {
  assert.ok(used.size > 100, `only ${used.size} texts found: the scan is broken`);
  assert.ok(used.has('Datei') && used.has('Offline vorgenommene Änderungen werden nach dem Verbinden übertragen'));
});

for (const lang of LANGS) {
  test(`every German text has a ${lang} translation with its placeholders`, () => {
    const problems = [];
    for (const [key, file] of used) {
      const value = tables[lang][key];
      if (typeof value !== 'string' || value === '') { problems.push(`missing in ${lang}: ${JSON.stringify(key)} (${file})`); continue; }
      if (placeholders(value).join() !== placeholders(key).join()) problems.push(`placeholders differ: ${JSON.stringify(key)} -> ${JSON.stringify(value)}`);
    }
    assert.deepEqual(problems, []);
  });
}

const plurals = pluralKeys();

test('the scripts count with plural forms', () => {
  assert.ok(plurals.has('{n} Kontakte') && plurals.get('{n} Kontakte').one === '{n} Kontakt', JSON.stringify([...plurals.keys()]));
});

// Every category the language's rules give a whole number up to 1000, and
// "other", has a form with the placeholders of the German plural.
for (const lang of LANGS) {
  test(`every counted text has the ${lang} plural forms it needs`, () => {
    const rules = new Intl.PluralRules(lang);
    const needed = new Set(['other']);
    for (let n = 0; n <= 1000; n++) needed.add(rules.select(n));
    const problems = [];
    for (const [key, { one, file }] of plurals) {
      if (placeholders(one).join() !== placeholders(key).join()) problems.push(`German forms differ: ${JSON.stringify(one)} / ${JSON.stringify(key)}`);
      const forms = tables[lang][key];
      if (!forms || typeof forms !== 'object') { problems.push(`no ${lang} forms: ${JSON.stringify(key)} (${file})`); continue; }
      for (const c of needed) {
        if (typeof forms[c] !== 'string' || !forms[c]) problems.push(`${lang} ${c} missing: ${JSON.stringify(key)}`);
        else if (placeholders(forms[c]).join() !== placeholders(key).join()) problems.push(`placeholders differ: ${JSON.stringify(key)} -> ${JSON.stringify(forms[c])}`);
      }
    }
    assert.deepEqual(problems, []);
  });
}

test('all tables hold the same keys', () => {
  const en = Object.keys(tables.en).sort();
  for (const lang of LANGS) assert.deepEqual(Object.keys(tables[lang]).sort(), en, lang);
});

test('no page script parses text as markup', () => {
  const offenders = [];
  for (const file of scripts(path.join(WEB, 'js'))) {
    const src = fs.readFileSync(file, 'utf8');
    // Reading innerHTML serialises; only writing it parses.
    for (const m of src.matchAll(/\.(?:innerHTML|outerHTML)\s*\+?=(?!=)/g)) offenders.push(`${path.relative(WEB, file)}: ${m[0]}`);
    for (const bad of ['insertAdjacentHTML', 'document.write', 'createContextualFragment']) {
      if (src.includes(bad)) offenders.push(`${path.relative(WEB, file)}: ${bad}`);
    }
  }
  assert.deepEqual(offenders, []);
});
