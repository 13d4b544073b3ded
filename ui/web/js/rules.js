// The backstage's rules page: server-side mail rules of one account, kept as
// the managed Sieve script for Sieve accounts or as the server's inbox rules
// for Microsoft 365, and the other Sieve scripts for direct editing.

import { api, ERROR_CODES } from './api.js';
import { t } from './i18n.js';
import { h, mount, isEmail } from './util.js';
import { dialog, confirmDialog, toast, errorText } from './ui.js';
import { state, account } from './store.js';
import {
  RULE_FIELDS, RULE_SCRIPT, SIEVE_ACTIONS, buildRuleScript, parseRuleScript, findRuleScript, isRuleScript,
  includesVacation, folderPath, folderSeparator, scriptPreamble, isVerbatim,
} from './sieve.js';
import { trait } from './accounttypes.js';

const FIELD_LABELS = {
  from: () => t('Absender enthält'),
  to: () => t('Empfänger (An/Cc) enthält'),
  subject: () => t('Betreff enthält'),
  body: () => t('Text enthält'),
};
const ACTION_LABELS = {
  move: () => t('In Ordner verschieben'),
  read: () => t('Als gelesen markieren'),
  flag: () => t('Kennzeichnen'),
  delete: () => t('Löschen (in Papierkorb)'),
  forward: () => t('Weiterleiten an'),
  discard: () => t('Endgültig verwerfen'),
};
// Unknown ids are shown as they are.
const fieldLabel = (id) => (FIELD_LABELS[id] ? FIELD_LABELS[id]() : String(id ?? ''));
const actionLabel = (id) => (ACTION_LABELS[id] ? ACTION_LABELS[id]() : String(id ?? ''));

// A refused Microsoft 365 settings change gets the text that says what to do.
export function settingsError(err, acc) {
  if (err && err.code === ERROR_CODES.permissionDenied && trait(acc, 'microsoftSignIn')) {
    return t('Microsoft 365 erlaubt die Änderung nicht. Bitte unter Kontoinformationen → Einstellungen erneut mit Microsoft anmelden, um die Berechtigung zu erteilen, oder die IT-Abteilung fragen.');
  }
  return errorText(err);
}

const folderList = (v) => (Array.isArray(v) ? v : []);

async function storeRuleScript(accId, existing, rules, includeVacation) {
  const folders = folderList(await api.get(`${api.acc(accId)}/folders`));
  const kept = existing ? scriptPreamble(existing.content) : null;
  const content = buildRuleScript(rules, { folders, separator: folderSeparator(folders), includeVacation, kept });
  return api.post(`${api.acc(accId)}/sieve`, { id: existing ? existing.id : '', name: RULE_SCRIPT, content, activate: true });
}

// After the vacation reply changed: the rule script, when there is one, is
// written again from its own rules and activated, including the vacation
// script exactly while the reply is on.
export async function rewriteRuleScript(accId, vacationEnabled) {
  const existing = findRuleScript(await api.get(`${api.acc(accId)}/sieve`));
  if (!existing) return;
  await storeRuleScript(accId, existing, parseRuleScript(existing.content), vacationEnabled);
}

// Whether the rule script is to include the vacation script. An unreadable
// reply never counts as off: that would switch off an active reply. Then the
// stored script's choice stands; without one the save cannot go on.
async function vacationIncluded(accId, existing) {
  const a = account(accId);
  if (!a || !a.capabilities || !a.capabilities.vacation) return false;
  try {
    const v = await api.get(`${api.acc(accId)}/vacation`);
    return !!(v && v.isEnabled);
  } catch (err) {
    if (existing) return includesVacation(existing.content);
    throw err;
  }
}

// ---- rule dialog ---------------------------------------------------------

function ruleDialog(rule, actions, folders, onDone) {
  const isNew = !rule;
  const r = rule || { name: '', field: 'from', value: '', action: 'move', target: '', stop: true, enabled: true };
  const choice = (ids, current, label) => {
    const list = ids.includes(current) || isNew || current === undefined ? ids : [...ids, current];
    return h('select', { class: 'input' }, list.map((id) => h('option', { value: id, selected: id === current }, label(id))));
  };
  const name = h('input', { class: 'input', type: 'text', value: r.name || '' });
  const field = choice(RULE_FIELDS, r.field, fieldLabel);
  const value = h('input', { class: 'input', type: 'text', value: r.value || '' });
  // An action this page does not know stays selectable, so that it is kept.
  const action = choice(actions, r.action, actionLabel);
  const selectable = folders.filter((f) => f.role !== 'drafts');
  const folder = h('select', { class: 'input' }, selectable.map((f) => h('option', {
    value: f.id, selected: r.action === 'move' && f.id === r.target,
  }, folderPath(folders, f.id, folderSeparator(folders)))));
  const address = h('input', { class: 'input', type: 'email', value: r.action === 'forward' ? r.target || '' : '' });
  const stop = h('input', { type: 'checkbox', checked: !!r.stop });
  let n = 0;
  const row = (label, control) => {
    control.id = `rule-${++n}`;
    return h('div', { class: 'frow' }, h('label', { for: control.id }, label), h('div', { class: 'fctl' }, control));
  };
  const folderRow = row(t('Ordner'), folder);
  const addressRow = row(t('Adresse'), address);
  const sync = () => {
    folderRow.hidden = action.value !== 'move';
    addressRow.hidden = action.value !== 'forward';
  };
  action.addEventListener('change', sync);
  sync();
  dialog({
    title: isNew ? t('Neue Regel') : t('Regel bearbeiten'),
    width: 560,
    body: h('div', { class: 'form rule-form' },
      row(t('Name'), name), row(t('Wenn'), field), row(t('den Text'), value), row(t('dann'), action),
      folderRow, addressRow,
      h('div', { class: 'frow' }, h('span'), h('div', { class: 'fctl' }, h('label', { class: 'check' }, stop, ' ', t('Keine weiteren Regeln anwenden'))))),
    buttons: [
      {
        label: t('OK'), primary: true,
        onClick: () => {
          const v = value.value.trim();
          if (!v) { toast(t('Bitte einen Suchtext angeben.'), true); return false; }
          const act = action.value;
          if (act === 'forward' && !isEmail(address.value)) {
            toast(t('Bitte eine gültige Weiterleitungsadresse angeben.'), true);
            return false;
          }
          // Keys the dialog does not edit (and the target of an action it does
          // not know) stay as they were.
          let target = '';
          if (act === 'move') target = folder.value;
          else if (act === 'forward') target = address.value.trim();
          else if (!SIEVE_ACTIONS.includes(act) && act === r.action) target = r.target ?? '';
          const out = { ...(rule || {}) };
          Object.assign(out, {
            name: name.value.trim() || v, field: field.value, value: v, action: act, target, stop: stop.checked,
            enabled: !(rule && rule.enabled === false),
          });
          onDone(out);
          return true;
        },
      },
      { label: t('Abbrechen') },
    ],
  });
}

// ---- rule table ----------------------------------------------------------

function ruleTable(list, folders, onChange, actions) {
  if (!list.length) return h('p', { class: 'muted empty-rules' }, t('Keine Regeln definiert.'));
  const swap = (i, j) => { [list[i], list[j]] = [list[j], list[i]]; onChange(); };
  const rows = list.map((r, i) => {
    const verbatim = isVerbatim(r);
    const on = verbatim ? null : h('input', {
      type: 'checkbox', checked: r.enabled !== false, disabled: !!r.readOnly, 'aria-label': t('Aktiv'),
      onChange: () => { r.enabled = on.checked; },
    });
    let what;
    if (verbatim) {
      what = [h('td', { colspan: 2, class: 'muted verbatim', title: r.verbatim },
        t('Kann hier nicht bearbeitet werden – bleibt beim Übernehmen unverändert im Skript.'))];
    } else if (r.foreign) {
      what = [h('td', { colspan: 2, class: 'muted' }, t('In Outlook angelegt – hier nur ein-/ausschalten, verschieben oder löschen.'))];
    } else {
      let act = actionLabel(r.action);
      if (r.action === 'move') act += ` „${folderPath(folders, r.target, folderSeparator(folders))}“`;
      else if (r.action === 'forward') act += ` ${r.target || ''}`;
      what = [h('td', null, `${fieldLabel(r.field)} „${r.value ?? ''}“`), h('td', null, act)];
    }
    const tools = h('td', { class: 'tools' },
      i > 0 ? h('button', { class: 'btn small up', type: 'button', title: t('Nach oben'), onClick: () => swap(i, i - 1) }, '↑') : null,
      i < list.length - 1 ? h('button', { class: 'btn small down', type: 'button', title: t('Nach unten'), onClick: () => swap(i, i + 1) }, '↓') : null,
      r.foreign || verbatim ? null : h('button', {
        class: 'btn small edit', type: 'button',
        onClick: () => ruleDialog(r, actions, folders, (nr) => { list[i] = nr; onChange(); }),
      }, t('Bearbeiten')),
      r.readOnly ? null : h('button', { class: 'btn small danger delete', type: 'button', onClick: () => { list.splice(i, 1); onChange(); } }, t('Löschen')));
    return h('tr', { dataset: { rule: String(i) } }, h('td', null, on),
      h('td', null, verbatim ? h('code', null, r.verbatim.split('\n')[0]) : r.name || ''), what, tools);
  });
  return h('table', { class: 'rules-table' },
    h('thead', null, h('tr', null, h('th', null, t('Aktiv')), h('th', null, t('Name')), h('th', null, t('Bedingung')), h('th', null, t('Aktion')), h('th'))),
    h('tbody', null, rows));
}

// ---- script cards --------------------------------------------------------

function scriptCard(accId, s, reload) {
  const isNew = !s.id;
  const name = h('input', { class: 'input script-name', type: 'text', value: s.name || '', style: { width: '260px' }, 'aria-label': t('Name') });
  const code = h('textarea', { class: 'input mono script-content', rows: 12, spellcheck: 'false', 'aria-label': t('Skript') });
  code.value = isNew ? 'require ["fileinto"];\n\n' : s.content || '';
  const buttons = [h('button', {
    class: 'btn primary save-script', type: 'button',
    onClick: async () => {
      try {
        await api.post(`${api.acc(accId)}/sieve`, { id: s.id || '', name: name.value.trim(), content: code.value, activate: false });
      } catch (err) {
        toast(errorText(err), true);
        return;
      }
      toast(t('Skript gespeichert.'));
      reload();
    },
  }, t('Speichern'))];
  if (!isNew) {
    buttons.push(h('button', {
      class: 'btn toggle-script', type: 'button',
      onClick: async () => {
        try {
          await api.post(`${api.acc(accId)}/sieve/${encodeURIComponent(s.isActive ? 'none' : s.id)}/activate`);
        } catch (err) {
          toast(errorText(err), true);
          return;
        }
        reload();
      },
    }, s.isActive ? t('Deaktivieren') : t('Aktivieren')));
    buttons.push(h('button', {
      class: 'btn danger delete-script', type: 'button', disabled: !!s.isActive,
      onClick: async () => {
        if (!(await confirmDialog(t('Skript „{name}“ löschen?', { name: s.name }), t('Löschen'), true))) return;
        try {
          await api.del(`${api.acc(accId)}/sieve/${encodeURIComponent(s.id)}`);
        } catch (err) {
          toast(errorText(err), true);
          return;
        }
        reload();
      },
    }, t('Löschen')));
  }
  return h('div', { class: 'acc-card script-card', dataset: { script: s.id || '' } },
    h('div', { class: 'acc-body' },
      h('div', { class: 'row' }, name, s.isActive ? h('span', { class: 'badge active-mark' }, t('aktiv')) : null),
      code,
      h('div', { class: 'acc-buttons' }, buttons)));
}

// ---- page ----------------------------------------------------------------

async function load(box, accId) {
  const a = account(accId) || {};
  const sieve = !!(a.capabilities && a.capabilities.sieve);
  mount(box, h('span', { class: 'spinner' }));
  let answer;
  let folders;
  try {
    [answer, folders] = await Promise.all([
      api.get(`${api.acc(accId)}/${sieve ? 'sieve' : 'rules'}`),
      api.get(`${api.acc(accId)}/folders`),
    ]);
  } catch (err) {
    toast(errorText(err), true);
    mount(box);
    return;
  }
  folders = folderList(folders);
  const scripts = sieve && Array.isArray(answer) ? answer : [];
  const existing = sieve ? findRuleScript(scripts) : null;
  const list = sieve ? parseRuleScript(existing && existing.content) : [...((answer && answer.rules) || [])];
  const actions = sieve ? SIEVE_ACTIONS : ((answer && answer.actions) || []);
  const reload = () => load(box, accId);

  const tableBox = h('div', { class: 'rules-box' });
  const draw = () => mount(tableBox, ruleTable(list, folders, draw, actions));
  draw();

  async function apply() {
    try {
      if (sieve) {
        const include = await vacationIncluded(accId, existing);
        await storeRuleScript(accId, existing, list, include);
      } else {
        await api.put(`${api.acc(accId)}/rules`, { rules: list });
      }
    } catch (err) {
      toast(settingsError(err, a), true);
      return;
    }
    toast(t('Regeln gespeichert und aktiviert.'));
    reload();
  }

  const card = h('div', { class: 'acc-card rules-card' }, h('div', { class: 'acc-body' },
    h('h2', null, t('E-Mail-Regeln (werden auf dem Server ausgeführt)')),
    h('div', { class: 'acc-buttons' },
      h('button', { class: 'btn new-rule', type: 'button', onClick: () => ruleDialog(null, actions, folders, (r) => { list.push(r); draw(); }) }, t('+ Neue Regel')),
      h('button', { class: 'btn primary apply-rules', type: 'button', onClick: apply }, t('Übernehmen'))),
    tableBox,
    existing && !existing.isActive
      ? h('p', { class: 'error-text inactive-note' }, t('Hinweis: Das Regelskript ist derzeit nicht aktiv. „Übernehmen“ aktiviert es.'))
      : null));
  if (!sieve) {
    mount(box, card);
    return;
  }
  const cards = h('div', { class: 'acc-list scripts' }, scripts.filter((s) => !isRuleScript(s)).map((s) => scriptCard(accId, s, reload)));
  mount(box, card,
    h('h2', null, t('Erweitert: Sieve-Skripte')),
    h('p', { class: 'hint' }, t('Pro Konto ist genau ein Skript aktiv. Andere Skripte können hier direkt bearbeitet werden.')),
    cards,
    h('button', { class: 'btn new-script', type: 'button', onClick: () => cards.appendChild(scriptCard(accId, { id: '', name: '', content: '' }, reload)) }, t('+ Neues Skript')));
}

const offersRules = (a) => !!(a.capabilities && (a.capabilities.sieve || a.capabilities.rules));

export function renderRules(page) {
  const own = state.accounts.filter((a) => a.connected && !a.shared && !a.parentId);
  const list = own.filter(offersRules);
  // An account of a type with rules whose server offers none is named, so
  // that its absence from the choice is not a riddle.
  const without = own.filter((a) => !offersRules(a) && trait(a, 'serverRules')).map((a) => h('p', { class: 'muted no-rules' },
    t('Der Server des Kontos „{name}“ bietet keine Regeln an.', { name: a.name || a.email || a.id })));
  if (!list.length) {
    mount(page, h('h1', null, t('Regeln und Benachrichtigungen')),
      without.length ? without : h('p', { class: 'muted' }, t('Serverseitige Regeln werden für JMAP- (Sieve) und Microsoft-365-Konten unterstützt.')));
    return;
  }
  const box = h('div', { class: 'rules-page' });
  const choice = h('select', { class: 'input', id: 'rules-account', style: { width: '320px' }, onChange: () => load(box, choice.value) },
    list.map((a) => h('option', { value: a.id }, `${a.name} (${a.email || ''})`)));
  mount(page, h('h1', null, t('Regeln und Benachrichtigungen')),
    h('div', { class: 'row' }, h('label', { for: 'rules-account' }, t('Konto:')), choice), without, box);
  load(box, choice.value);
}
