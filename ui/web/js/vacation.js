// The backstage's automatic replies page: one account's vacation reply.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount } from './util.js';
import { toast, errorText } from './ui.js';
import { state, account } from './store.js';
import { accountChoice } from './accountchoice.js';
import { dateTimeField } from './datefields.js';
import { settingsError, rewriteRuleScript } from './rules.js';
import { trait } from './accounttypes.js';

const pad = (n) => String(n).padStart(2, '0');

// A stored time as the value of a local date and time input.
export function toLocalInput(text) {
  if (!text) return '';
  const d = new Date(text);
  if (isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A local input value as UTC in ISO 8601 without fractions; null when empty.
export function fromLocalInput(value) {
  if (!value) return null;
  const d = new Date(value);
  if (isNaN(d.getTime())) return null;
  return d.toISOString().replace(/\.\d+Z$/, 'Z');
}

const blankToNull = (s) => (String(s || '').trim() ? s : null);

function form(box, accId, v) {
  const a = account(accId) || {};
  const ms = trait(a, 'organisationReplies');
  const id = (name) => `vac-${name}`;
  const enabled = h('input', { type: 'checkbox', id: id('on'), checked: !!v.isEnabled });
  const period = h('input', { type: 'checkbox', id: id('period'), checked: !!(v.fromDate || v.toDate) });
  const from = dateTimeField(toLocalInput(v.fromDate), { id: id('from'), label: t('Beginn') });
  const to = dateTimeField(toLocalInput(v.toDate), { id: id('to'), label: t('Ende') });
  const subject = h('input', { class: 'input', type: 'text', id: id('subject'), value: v.subject || '' });
  const text = h('textarea', { class: 'input', id: id('text'), rows: 10 });
  text.value = v.textBody || '';
  const audience = h('select', { class: 'input', id: id('audience') },
    [['none', t('Keine Antwort')], ['contactsOnly', t('Nur an meine Kontakte')], ['all', t('An alle externen Absender')]]
      .map(([val, label]) => h('option', { value: val, selected: (v.externalAudience || 'none') === val }, label)));
  const external = h('textarea', { class: 'input', id: id('external'), rows: 6, placeholder: t('Leer lassen für denselben Text wie oben') });
  external.value = v.externalTextBody && v.externalTextBody !== v.textBody ? v.externalTextBody : '';
  const sync = () => {
    from.disabled = !period.checked;
    to.disabled = !period.checked;
    external.disabled = audience.value === 'none';
  };
  period.addEventListener('change', sync);
  audience.addEventListener('change', sync);
  sync();

  // A control is an element or a field object with its element in `el`.
  const row = (label, control) => h('div', { class: 'frow' }, h('label', { for: control.id }, label), h('div', { class: 'fctl' }, control.el || control));
  const tick = (input, label) => h('div', { class: 'frow' }, h('span'), h('div', { class: 'fctl' }, h('label', { class: 'check' }, input, ' ', label)));

  async function save() {
    if (ms && period.checked && (!from.value || !to.value)) {
      toast(t('Für Microsoft 365 bitte Beginn und Ende angeben.'), true);
      return;
    }
    const record = {
      isEnabled: enabled.checked,
      fromDate: period.checked ? fromLocalInput(from.value) : null,
      toDate: period.checked ? fromLocalInput(to.value) : null,
      subject: ms ? null : (subject.value || null),
      textBody: text.value || null,
      htmlBody: null,
    };
    if (ms) {
      record.externalAudience = audience.value;
      record.externalTextBody = blankToNull(external.value);
    }
    try {
      await api.put(`${api.acc(accId)}/vacation`, record);
    } catch (err) {
      toast(settingsError(err, a), true);
      return;
    }
    if (a.capabilities && a.capabilities.sieve) {
      try {
        await rewriteRuleScript(accId, record.isEnabled);
      } catch (err) {
        toast(errorText(err), true);
        return;
      }
    }
    toast(t('Automatische Antworten gespeichert.'));
  }

  mount(box, h('div', { class: 'form vacation' },
    tick(enabled, t('Automatische Antworten senden')),
    tick(period, t('Nur in diesem Zeitraum senden:')),
    row(t('Beginn'), from),
    row(t('Ende'), to),
    ms ? null : row(t('Betreff'), subject),
    row(ms ? t('Text (Organisation)') : t('Text'), text),
    ms ? row(t('Außerhalb der Organisation'), audience) : null,
    ms ? row(t('Text (extern)'), external) : null,
    h('div', { class: 'frow' }, h('span'), h('div', { class: 'fctl' },
      h('button', { class: 'btn primary save-vacation', type: 'button', onClick: save }, t('Speichern'))))));
}

async function load(box, accId) {
  mount(box, h('span', { class: 'spinner' }));
  let v;
  try {
    v = await api.get(`${api.acc(accId)}/vacation`);
  } catch (err) {
    toast(errorText(err), true);
    mount(box);
    return;
  }
  form(box, accId, v || {});
}

export function renderVacation(page) {
  const box = h('div', { class: 'vacation-box' });
  const choice = accountChoice('vacation', (acc) => load(box, acc));
  choice.el.id = 'vacation-account';
  // An account of a type with automatic replies whose server offers none is
  // named, so that its absence from the choice is not a riddle.
  const without = state.accounts
    .filter((a) => a.connected && !a.shared && !a.parentId && trait(a, 'serverReplies') && !(a.capabilities && a.capabilities.vacation))
    .map((a) => h('p', { class: 'muted no-vacation' },
      t('Der Server des Kontos „{name}“ bietet keine automatischen Antworten an.', { name: a.name || a.email || a.id })));
  if (choice.empty) {
    mount(page, h('h1', null, t('Automatische Antworten')),
      without.length ? without : h('p', { class: 'muted' }, t('Automatische Antworten werden für JMAP- und Microsoft-365-Konten unterstützt.')));
    return;
  }
  mount(page, h('h1', null, t('Automatische Antworten')),
    h('div', { class: 'row' }, h('label', { for: 'vacation-account' }, t('Konto:')), choice.el), without, box);
  load(box, choice.value());
}
