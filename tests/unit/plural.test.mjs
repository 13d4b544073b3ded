// Counts in the page's language: plural forms by the language's rules and
// numbers in its format.

import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.document = { documentElement: {} };
const { plural, setLanguage } = await import('../../ui/web/js/i18n.js');

test('counted texts take the form the language\'s plural rules ask for', () => {
  const cases = [
    ['de', 1, '1 Kontakt'], ['de', 0, '0 Kontakte'], ['de', 10001, '10.001 Kontakte'],
    ['en', 1, '1 contact'], ['en', 2, '2 contacts'], ['en', 10001, '10,001 contacts'],
    ['fr', 0, '0 contact'], ['fr', 1, '1 contact'], ['fr', 2, '2 contacts'],
    ['pl', 1, '1 kontakt'], ['pl', 3, '3 kontakty'], ['pl', 5, '5 kontaktów'], ['pl', 22, '22 kontakty'], ['pl', 112, '112 kontaktów'],
  ];
  for (const [lang, n, want] of cases) {
    setLanguage(lang);
    assert.equal(plural(n, '{n} Kontakt', '{n} Kontakte').replace(/\u00a0|\u202f/g, ' '), want, `${lang} ${n}`);
  }
  setLanguage('de');
});

test('other placeholders are filled beside the count, each once', () => {
  setLanguage('de');
  assert.equal(plural(2, '{n} Kontakt in {book}', '{n} Kontakte in {book}', { book: '{n}' }), '2 Kontakte in {n}');
});
