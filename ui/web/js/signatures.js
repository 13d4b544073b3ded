// The backstage's signatures page: the sender identities of one mail account
// with their signatures.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount, isEmail } from './util.js';
import { toast, errorText } from './ui.js';
import { account } from './store.js';
import { sanitizeFragment } from './sanitize.js';
import { parseFragment } from './editor.js';
import { accountChoice } from './accountchoice.js';
import { trait } from './accounttypes.js';

// The reply-to field's addresses: split at ";" and ",", only valid ones kept.
export function parseReplyTo(text) {
  return String(text || '').split(/[;,]/).map((s) => s.trim()).filter((s) => isEmail(s)).map((email) => ({ email }));
}

function signatureNodes(identity) {
  if (identity.htmlSignature) return parseFragment(sanitizeFragment(String(identity.htmlSignature)));
  const frag = document.createDocumentFragment();
  if (!identity.textSignature) return frag;
  String(identity.textSignature).split(/\r?\n/).forEach((line, i) => {
    if (i > 0) frag.appendChild(document.createElement('br'));
    frag.appendChild(document.createTextNode(line));
  });
  return frag;
}

function identityEditor(identity, isJmap, onRemove) {
  const existing = !!identity.id;
  const name = h('input', { class: 'input', type: 'text', value: identity.name || '', 'aria-label': t('Name') });
  const email = h('input', { class: 'input', type: 'email', value: identity.email || '', spellcheck: 'false', 'aria-label': t('E-Mail') });
  if (isJmap && existing) email.disabled = true;
  const replyTo = h('input', {
    class: 'input', type: 'text', spellcheck: 'false', 'aria-label': t('Antwort an'),
    value: (identity.replyTo || []).map((a) => a.email).join('; '),
  });
  const area = h('div', {
    class: 'input signature-area', contenteditable: 'true', role: 'textbox', 'aria-multiline': 'true',
    'aria-label': t('Signatur'), style: { minHeight: '120px' },
  });
  area.appendChild(signatureNodes(identity));
  const removable = !isJmap || identity.mayDelete === true;
  const card = h('div', { class: 'acc-card identity' },
    h('div', { class: 'form grow' },
      h('div', { class: 'frow' }, h('label', null, t('Name')), h('div', { class: 'fctl' }, name)),
      h('div', { class: 'frow' }, h('label', null, t('E-Mail')), h('div', { class: 'fctl' }, email)),
      h('div', { class: 'frow' }, h('label', null, t('Antwort an')), h('div', { class: 'fctl' }, replyTo)),
      h('div', { class: 'frow' }, h('label', null, t('Signatur')), h('div', { class: 'fctl' }, area)),
      removable ? h('div', { class: 'frow' }, h('span'), h('div', { class: 'fctl' },
        h('button', { class: 'btn danger remove-identity', type: 'button', onClick: () => onRemove(card) }, t('Identität entfernen')))) : null));
  card.value = () => {
    const empty = area.childNodes.length === 0
      || (area.childNodes.length === 1 && area.firstChild.nodeName === 'BR');
    return {
      ...identity,
      name: name.value.trim(),
      email: email.value.trim(),
      replyTo: parseReplyTo(replyTo.value),
      htmlSignature: empty ? '' : sanitizeFragment(area.innerHTML),
      textSignature: (area.innerText || '').trim(),
    };
  };
  return card;
}

async function loadAccount(box, acc) {
  let identities;
  try {
    identities = await api.get(`${api.acc(acc)}/identities`);
  } catch (err) {
    toast(errorText(err), true);
    mount(box);
    return;
  }
  const a = account(acc);
  const isJmap = !!a && trait(a, 'serverIdentities');
  const list = h('div', { class: 'acc-list identities' });
  const remove = (card) => card.remove();
  for (const id of Array.isArray(identities) ? identities : []) list.appendChild(identityEditor(id, isJmap, remove));
  const buttons = h('div', { class: 'acc-buttons' });
  if (!isJmap) {
    buttons.appendChild(h('button', {
      class: 'btn add-identity', type: 'button',
      onClick: () => list.appendChild(identityEditor({ id: '', name: '', email: '' }, isJmap, remove)),
    }, t('+ Weitere Absenderadresse')));
  }
  buttons.appendChild(h('button', {
    class: 'btn primary save-identities', type: 'button',
    onClick: async () => {
      const values = Array.from(list.querySelectorAll('.identity')).map((card) => card.value());
      try {
        await api.put(`${api.acc(acc)}/identities`, values);
      } catch (err) {
        toast(errorText(err), true);
        return;
      }
      await loadAccount(box, acc);
      toast(t('Signaturen gespeichert.'));
    },
  }, t('Speichern')));
  mount(box,
    h('p', { class: 'hint' }, isJmap
      ? t('Absender-Identitäten und Signaturen werden auf dem JMAP-Server gespeichert.')
      : t('Absender-Identitäten werden lokal gespeichert.')),
    list, buttons);
}

export function renderSignatures(page) {
  const box = h('div', { class: 'signatures' });
  const choice = accountChoice('mail', (acc) => loadAccount(box, acc));
  if (choice.empty) {
    mount(page, h('h1', null, t('Signaturen')), h('p', { class: 'muted' }, t('Kein verbundenes Konto.')));
    return;
  }
  mount(page, h('h1', null, t('Signaturen')), h('div', { class: 'row' }, h('label', null, t('Konto:')), choice.el), box);
  loadAccount(box, choice.value());
}
