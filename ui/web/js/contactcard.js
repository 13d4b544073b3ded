// The people view's card pane: one contact (own or from the organisation's
// address book) with its e-mails, phones, addresses, links, dates and notes.

import { t } from './i18n.js';
import { h, mount, initials, colorFor } from './util.js';
import { icon } from './icons.js';
import {
  cardName, firstEmail, jobTitle, orgName, values, contextSuffix, phoneLabel, addressText, anniversaryText, kindLabel,
  isDirectoryCard,
} from './cards.js';

export function avatar(card, big = false) {
  const name = cardName(card);
  const email = firstEmail(card);
  return h('div', { class: big ? 'pavatar big' : 'pavatar', style: { background: colorFor(email || name) }, 'aria-hidden': 'true' },
    initials({ name, email }));
}

// actions: mail(card, address), edit(card), add(card), canAdd().
export function renderCardPane(el, card, actions) {
  if (!el) return;
  if (!card) {
    mount(el, h('div', { class: 'pcard-empty muted' }, t('Wählen Sie einen Kontakt aus.')));
    return;
  }
  const dir = isDirectoryCard(card);
  const name = cardName(card);
  const email = firstEmail(card);
  const sub = [jobTitle(card), dir ? card.department : orgName(card)].filter(Boolean).join(', ');
  const rows = [];
  const row = (label, value) => {
    if (value === null || value === undefined || value === '') return;
    rows.push(h('div', { class: 'plabel' }, label), h('div', { class: 'pvalue' }, value));
  };
  for (const e of values(card, 'emails')) {
    const address = typeof e.address === 'string' ? e.address.trim() : '';
    if (!address) continue;
    row(t('E-Mail') + contextSuffix(e), h('a', {
      href: '#', class: 'plink',
      onClick: (ev) => { ev.preventDefault(); actions.mail(card, address); },
    }, address));
  }
  for (const p of values(card, 'phones')) row(phoneLabel(p), typeof p.number === 'string' ? p.number : '');
  for (const a of values(card, 'addresses')) row(t('Adresse') + contextSuffix(a), addressText(a));
  for (const l of values(card, 'links')) row(t('Webseite'), typeof l.uri === 'string' ? l.uri : '');
  for (const a of values(card, 'anniversaries')) row(a.kind === 'birth' ? t('Geburtstag') : t('Jahrestag'), anniversaryText(a));
  for (const n of values(card, 'notes')) row(t('Notizen'), typeof n.note === 'string' ? n.note : '');
  if (dir) {
    row(t('Abteilung'), card.department);
    row(t('Art'), kindLabel(card.directory.kind));
    row(t('Quelle'), t('Adressbuch der Organisation'));
  }
  const buttons = [
    email ? h('button', { class: 'btn', type: 'button', onClick: () => actions.mail(card, email) }, t('E-Mail')) : null,
    dir && actions.canAdd() ? h('button', { class: 'btn', type: 'button', onClick: () => actions.add(card) }, t('Zu Kontakten hinzufügen')) : null,
    !dir ? h('button', { class: 'btn', type: 'button', onClick: () => actions.edit(card) }, t('Bearbeiten')) : null,
  ];
  mount(el, h('div', { class: 'pcard' },
    h('div', { class: 'pcard-head' }, avatar(card, true),
      h('div', { class: 'pcard-title' }, h('h2', { class: 'pcard-name' }, name), sub ? h('div', { class: 'muted' }, sub) : null)),
    card.cardCut === true
      ? h('div', { class: 'pnotice', role: 'status' }, icon('info'), h('span', {}, t('Dieser Kontakt wird nicht vollständig angezeigt.')))
      : null,
    h('div', { class: 'pcard-buttons' }, buttons),
    h('div', { class: 'pcard-rows' }, rows)));
}
