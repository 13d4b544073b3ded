// Dates and times typed and shown in the page language's numeric format.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dateOrder, formatLocalDate, parseLocalDate, formatLocalTime, parseLocalTime } from '../../ui/web/js/localdates.js';

const TAGS = ['de-DE', 'en-GB', 'fr-FR', 'it-IT', 'es-ES', 'pt-PT', 'pl-PL'];

test('each language shows a date in its own order and reads back what it shows', () => {
  const shown = Object.fromEntries(TAGS.map((tag) => [tag, formatLocalDate('2026-12-16', tag)]));
  assert.deepEqual(shown, {
    'de-DE': '16.12.2026', 'en-GB': '16/12/2026', 'fr-FR': '16/12/2026', 'it-IT': '16/12/2026', 'es-ES': '16/12/2026', 'pt-PT': '16/12/2026', 'pl-PL': '16.12.2026',
  });
  for (const tag of TAGS) {
    assert.deepEqual(dateOrder(tag), ['day', 'month', 'year'], tag);
    assert.equal(parseLocalDate(shown[tag], tag), '2026-12-16', tag);
  }
  assert.deepEqual(dateOrder('en-US'), ['month', 'day', 'year']);
  assert.equal(parseLocalDate('12/16/2026', 'en-US'), '2026-12-16');
});

test('typed dates: short forms are read, impossible dates are none, empty stays empty', () => {
  const cases = [
    ['1.2.26', '2026-02-01'], ['01.02.2026', '2026-02-01'], ['2026-02-01', '2026-02-01'], [' 29.2.2028 ', '2028-02-29'],
    ['29.2.2026', null], ['31.4.2026', null], ['1.13.2026', null], ['1.2', null], ['1.2.202', null], ['morgen', null], ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(parseLocalDate(text, 'de-DE'), want, text);
});

test('times are 24-hour "HH:MM" and typed times are read in their usual forms', () => {
  const cases = [['9', '09:00'], ['9:30', '09:30'], ['09.30', '09:30'], ['0930', '09:30'], ['23:59', '23:59'], ['24:00', null], ['9:60', null], ['9 Uhr', null], ['', '']];
  for (const [text, want] of cases) assert.equal(parseLocalTime(text), want, text);
  assert.equal(formatLocalTime('15:00'), '15:00');
  assert.equal(formatLocalTime('bad'), '');
});
