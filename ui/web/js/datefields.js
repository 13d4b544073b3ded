// Date and time fields in the page language's format, for forms that keep
// ISO texts: `value` reads and writes "YYYY-MM-DD" or "HH:MM" ('' when the
// text is empty or no date), `el` is the text field.

import { h } from './util.js';
import { localeTag } from './i18n.js';
import { formatLocalDate, parseLocalDate, formatLocalTime, parseLocalTime } from './localdates.js';

function field(format, parse, attrs, initial) {
  const el = h('input', { class: 'input datefield', type: 'text', autocomplete: 'off', spellcheck: 'false', ...attrs });
  el.value = format(initial);
  el.addEventListener('change', () => {
    const v = parse(el.value);
    if (v === null) el.setAttribute('aria-invalid', 'true');
    else {
      el.removeAttribute('aria-invalid');
      el.value = format(v);
    }
  });
  return {
    el,
    get value() { return parse(el.value) || ''; },
    set value(v) {
      el.value = format(v);
      el.removeAttribute('aria-invalid');
    },
  };
}

export const dateField = (iso, attrs) => field((v) => formatLocalDate(v, localeTag()), (s) => parseLocalDate(s, localeTag()), { size: '10', ...attrs }, iso);
export const timeField = (hhmm, attrs) => field(formatLocalTime, parseLocalTime, { size: '5', ...attrs }, hhmm);
