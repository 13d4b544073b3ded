// Date and time fields in the page language's format, for forms that keep
// ISO texts: `value` reads and writes "YYYY-MM-DD" or "HH:MM" ('' when the
// text is empty or no date), `el` is the text field.

import { h } from './util.js';
import { localeTag, t } from './i18n.js';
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

// A date and a time field side by side for a local "YYYY-MM-DDTHH:MM" (''
// without a date; a date without a time is 00:00). `id` goes to the date
// field, so that a label names it; the time field is named by `label`.
export function dateTimeField(local, { id, label } = {}) {
  const [day = '', time = ''] = String(local || '').split('T');
  const date = dateField(day, id ? { id } : {});
  const clock = timeField(time.slice(0, 5), { ...(id ? { id: `${id}-time` } : {}), 'aria-label': label ? `${label} (${t('Uhrzeit')})` : t('Uhrzeit') });
  return {
    el: h('span', { class: 'datetimefield' }, date.el, ' ', clock.el),
    id,
    get value() { return date.value ? `${date.value}T${clock.value || '00:00'}` : ''; },
    set value(v) {
      const [d = '', tm = ''] = String(v || '').split('T');
      date.value = d;
      clock.value = tm.slice(0, 5);
    },
    get disabled() { return date.el.disabled; },
    set disabled(off) {
      date.el.disabled = off;
      clock.el.disabled = off;
    },
  };
}
