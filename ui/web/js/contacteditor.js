// The contact editor dialog: new contacts, changes to own contacts and
// "add to contacts" from the organisation's address book. What it sends is
// worked out in cardedit.js.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, isEmail } from './util.js';
import { dialog, toast, guarded } from './ui.js';
import { cardName } from './cards.js';
import { dateField } from './datefields.js';
import { formFromCard, formFromDirectoryCard, cardPatch, newCard, validate } from './cardedit.js';

const SECTIONS = [
  ['Name', [['given', 'Vorname'], ['surname', 'Nachname'], ['company', 'Firma'], ['jobTitle', 'Position']]],
  ['Kontakt', [['email1', 'E-Mail', 'email'], ['email2', 'E-Mail 2', 'email'], ['phoneWork', 'Telefon geschäftlich', 'tel'],
    ['phoneMobile', 'Mobil', 'tel'], ['phoneHome', 'Telefon privat', 'tel'], ['website', 'Webseite', 'url']]],
  ['Adresse', [['street', 'Straße'], ['town', 'PLZ / Ort'], ['country', 'Land']]],
  ['Weitere', [['birthday', 'Geburtstag', 'date'], ['book', 'Adressbuch'], ['notes', 'Notizen']]],
];

// The texts, written out so that the translation check finds them.
const LABELS = {
  Name: () => t('Name'), Kontakt: () => t('Kontakt'), Adresse: () => t('Adresse'), Weitere: () => t('Weitere'),
  Vorname: () => t('Vorname'), Nachname: () => t('Nachname'), Firma: () => t('Firma'), Position: () => t('Position'),
  'E-Mail': () => t('E-Mail'), 'E-Mail 2': () => t('E-Mail 2'), 'Telefon geschäftlich': () => t('Telefon geschäftlich'),
  Mobil: () => t('Mobil'), 'Telefon privat': () => t('Telefon privat'), Webseite: () => t('Webseite'),
  Straße: () => t('Straße'), 'PLZ / Ort': () => t('PLZ / Ort'), Land: () => t('Land'), Geburtstag: () => t('Geburtstag'),
  Adressbuch: () => t('Adressbuch'), Notizen: () => t('Notizen'),
};

const writable = (books) => books.filter((b) => !(b.myRights && b.myRights.mayWrite === false));
const cardBook = (card) => {
  const ids = card && card.addressBookIds && typeof card.addressBookIds === 'object' ? card.addressBookIds : {};
  return Object.keys(ids).find((k) => ids[k]) || '';
};

// Opens the editor. mode: 'new' | 'edit' | 'add'. Resolves with the saved
// card's id, or null when the dialog closed without saving.
export async function openContactEditor({ acc, mode, card, books, chosenBook }) {
  if (!acc) {
    toast(t('Kein Adressbuch verfügbar.'), true);
    return null;
  }
  // A card the list cut hides entries that a change would overwrite or drop
  // (a new e-mail takes the key of a hidden one): the editor starts from the
  // whole card, and a card too large to read whole is not edited.
  if (mode === 'edit' && card && card.id && card.cardCut === true) {
    const whole = await guarded(() => api.get(`${api.acc(acc)}/contacts/${encodeURIComponent(card.id)}`));
    if (!whole || typeof whole !== 'object' || Array.isArray(whole)) return null;
    card = { ...whole, id: card.id, addressBookIds: card.addressBookIds };
  }
  const existing = mode === 'edit' && card && card.id;
  const form = existing ? formFromCard(card) : mode === 'add' ? formFromDirectoryCard(card) : formFromCard(null);
  const choices = writable(books || []);
  const defaultBook = (choices.find((b) => b.isDefault) || choices[0] || {}).id || '';
  const preset = existing ? cardBook(card)
    : (choices.some((b) => b.id === chosenBook) ? chosenBook : defaultBook);

  const inputs = {};
  const body = h('div', { class: 'form pedit' });
  for (const [section, fields] of SECTIONS) {
    body.appendChild(h('h3', { class: 'full' }, LABELS[section]()));
    for (const [field, label, type] of fields) {
      const id = `pedit-${field}`;
      let control;
      if (field === 'book') {
        const options = existing && !choices.some((b) => b.id === preset)
          ? [...choices, (books || []).find((b) => b.id === preset) || { id: preset, name: preset }] : choices;
        control = h('select', { class: 'input', id, disabled: !!existing },
          options.map((b) => h('option', { value: b.id, selected: b.id === preset }, b.name || b.id)));
        control.value = preset;
      } else if (type === 'date') {
        // The page language's date format, as in the event editor.
        control = dateField(form.values[field], { id });
      } else if (field === 'notes') {
        control = h('textarea', { class: 'input', id, rows: '3', value: form.values[field] });
      } else {
        control = h('input', { class: 'input', id, type: type || 'text', value: form.values[field] });
      }
      inputs[field] = control;
      body.appendChild(h('div', { class: 'frow' }, h('label', { for: id }, LABELS[label]()), h('div', { class: 'fctl' }, control.el || control)));
    }
  }

  const title = existing ? `${cardName(card)} – ${t('Kontakt')}` : t('Neuer Kontakt');
  return new Promise((resolve) => {
    let saved = null;
    dialog({
      title, body, width: 620,
      onClose: () => resolve(saved),
      buttons: [
        {
          label: t('Speichern & schließen'), primary: true,
          onClick: async () => {
            const values = {};
            for (const [field, el] of Object.entries(inputs)) if (field !== 'book') values[field] = el.value;
            const badDate = Object.values(inputs).find((el) => el.el && el.el.value.trim() && !el.value);
            if (badDate) {
              toast(t('Ungültiges Datum.'), true);
              badDate.el.focus();
              return false;
            }
            const problem = validate(values, isEmail);
            if (problem) {
              toast(problem.problem === 'email' ? t('Ungültige E-Mail-Adresse: ') + problem.value
                : t('Bitte mindestens Name, Firma oder E-Mail angeben.'), true);
              (inputs[problem.field].el || inputs[problem.field]).focus();
              return false;
            }
            if (existing) {
              const patch = cardPatch(card, form, values);
              if (Object.keys(patch).length) {
                const r = await api.patch(`${api.acc(acc)}/contacts/${encodeURIComponent(card.id)}`, patch);
                saved = (r && r.id) || card.id;
              } else {
                saved = card.id;
              }
            } else {
              const r = await api.post(`${api.acc(acc)}/contacts`, newCard(values, inputs.book.value || defaultBook));
              saved = (r && r.id) || '';
            }
            return true;
          },
        },
        { label: t('Abbrechen') },
      ],
    });
  });
}
