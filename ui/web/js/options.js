// The backstage's options page: every preference the user edits, each stored
// the moment it changes.

import { api } from './api.js';
import { t, plural, setLanguage, language, LANGUAGES } from './i18n.js';
import { h, mount, formatSize } from './util.js';
import { toast, errorText } from './ui.js';
import { pref, setPref } from './store.js';
import { applyTheme } from './shell.js';
import { ACCENTS } from './accents.js';
import { installedFonts, applyComposeFont } from './fonts.js';

// A choice's value as stored: digits (with a leading minus) as a number.
export const storedValue = (v) => (/^-?\d+$/.test(v) ? Number(v) : v);

function choice(label, key, fallback, options, after) {
  const current = String(pref(key, fallback));
  const el = h('select', {
    class: 'input', dataset: { pref: key }, 'aria-label': label,
    onChange: () => {
      setPref(key, storedValue(el.value));
      if (after) after(el.value);
    },
  }, options.map(([value, label]) => h('option', { value: String(value), selected: String(value) === current }, label)));
  el.value = current;
  return el;
}

function check(key, fallback, label, after) {
  const box = h('input', {
    type: 'checkbox', dataset: { pref: key }, checked: pref(key, fallback) === true,
    onChange: () => {
      setPref(key, box.checked);
      if (after) after(box.checked);
    },
  });
  return h('label', { class: 'row' }, box, label);
}

const row = (label, ...controls) => h('div', { class: 'frow' }, h('label', null, label), h('div', { class: 'fctl' }, ...controls));

function accentSwatches() {
  const box = h('div', { class: 'row swatches' });
  const draw = () => {
    const current = pref('accent', 'green');
    mount(box, ACCENTS.map((a) => h('button', {
      class: a.id === current ? 'swatch active' : 'swatch', type: 'button', title: a.label(), dataset: { accent: a.id },
      'aria-pressed': a.id === current ? 'true' : 'false', style: { background: a.swatch },
      onClick: () => {
        setPref('accent', a.id);
        applyTheme();
        draw();
      },
    })));
  };
  draw();
  return box;
}

function defaultMailRow() {
  const ctl = h('div', { class: 'fctl' });
  const el = h('div', { class: 'frow hidden default-mail' }, h('label', null, t('Standard-E-Mail-Programm')), ctl);
  const draw = (state) => {
    if (!state || state.supported !== true) {
      el.classList.add('hidden');
      return;
    }
    el.classList.remove('hidden');
    if (state.isDefault) {
      mount(ctl, h('span', null, t('Corvane öffnet E-Mail-Links (mailto:).')));
    } else {
      mount(ctl, h('button', {
        class: 'btn', type: 'button',
        onClick: async () => {
          try {
            draw(await api.post('/api/default-mail', {}));
          } catch (err) {
            toast(errorText(err), true);
          }
        },
      }, t('Als Standard festlegen')));
    }
  };
  api.get('/api/default-mail').then(draw, () => {});
  return el;
}

function composeFontChoice() {
  const stored = String(pref('composeFont', '') ?? '');
  const el = h('select', {
    class: 'input', dataset: { pref: 'composeFont' }, 'aria-label': t('Schriftart beim Verfassen'),
    onChange: () => {
      setPref('composeFont', el.value);
      document.querySelectorAll('.ceditor').forEach((ed) => applyComposeFont(ed));
    },
  }, h('option', { value: '' }, t('Standard (Calibri)')));
  installedFonts({ refresh: true }).then((fonts) => {
    if (stored && !fonts.includes(stored)) {
      el.appendChild(h('option', { value: stored }, t('{font} (nicht installiert)', { font: stored })));
    }
    for (const f of fonts) el.appendChild(h('option', { value: f, style: { fontFamily: `"${f.replace(/["\\]/g, '')}"` } }, f));
    el.value = stored;
  });
  el.value = stored;
  return el;
}

function trustedSendersRow(page) {
  const list = pref('trustedSenders', []);
  const n = Array.isArray(list) ? list.length : 0;
  return row(t('Vertrauenswürdige Absender'),
    h('span', null, plural(n, '{n} Absender', '{n} Absender')),
    h('a', {
      class: 'link clear-trusted', href: '#',
      onClick: (e) => {
        e.preventDefault();
        setPref('trustedSenders', []);
        toast(t('Liste geleert.'));
        renderOptions(page);
      },
    }, t('Liste leeren')));
}

function cacheRow(page) {
  const ctl = h('span', { class: 'cache-used' }, '…');
  api.get('/api/cache').then((c) => {
    if (!c || !c.enabled) {
      mount(ctl, t('Deaktiviert'));
      return;
    }
    mount(ctl, formatSize(c.size || 0), ' ', h('a', {
      class: 'link clear-cache', href: '#',
      onClick: async (e) => {
        e.preventDefault();
        try {
          await api.del('/api/cache');
        } catch (err) {
          toast(errorText(err), true);
          return;
        }
        toast(t('Offline-Cache geleert.'));
        renderOptions(page);
      },
    }, t('Cache leeren')));
  }, (err) => toast(errorText(err), true));
  return row(t('Belegt'), ctl);
}

// Shows the language in use, also while none is stored.
function languageChoice() {
  const el = choice(t('Sprache'), 'language', language(), LANGUAGES.map((l) => [l.code, l.name]), setLanguage);
  el.value = language();
  return el;
}

const hours = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => [from + i, `${from + i}:00`]);

export function renderOptions(page) {
  mount(page,
    h('h1', null, t('Optionen')),
    h('div', { class: 'form options' },
      h('h2', { class: 'full' }, t('Allgemein')),
      row(t('Design'), choice(t('Design'), 'theme', 'system',
        [['system', t('Wie System')], ['light', t('Hell')], ['dark', t('Dunkel')]], applyTheme)),
      row(t('Farbe'), accentSwatches()),
      // The backstage and the views behind it draw themselves again.
      row(t('Sprache'), languageChoice()),
      row(t('Schriftgröße'), choice(t('Schriftgröße'), 'fontSize', 13,
        [[12, t('Klein')], [13, t('Normal')], [14, t('Groß')], [16, t('Sehr groß')]], applyTheme)),

      h('h2', { class: 'full' }, t('E-Mail')),
      defaultMailRow(),
      row(t('Als gelesen markieren'), choice(t('Als gelesen markieren'), 'markReadDelay', 0,
        [[0, t('Sofort beim Anzeigen')], [5, t('Nach 5 Sekunden')], [-1, t('Nie automatisch')]])),
      row('', check('loadRemoteImages', false, t('Externe Bilder immer automatisch laden (nicht empfohlen)'))),
      row('', check('selectNextAfterDelete', true, t('Nach dem Löschen nächstes Element öffnen'))),
      row('', check('composeInWindow', false, t('Antworten und Weiterleiten in einem eigenen Fenster öffnen'))),
      row(t('Benachrichtigungen'), check('notifications', true, t('Bei neuen Nachrichten im Posteingang benachrichtigen'))),
      row('', check('alwaysShowBcc', false, t('Bcc-Feld beim Verfassen immer anzeigen'))),
      row(t('Schriftart beim Verfassen'), composeFontChoice(),
        h('span', { class: 'hint' }, t('Empfänger ohne diese Schriftart sehen Calibri oder Arial.'))),
      row(t('Eingabetaste beim Verfassen'), choice(t('Eingabetaste beim Verfassen'), 'enterKey', 'paragraph', [
        ['paragraph', t('Neuer Absatz (Umschalt+Eingabe: Zeilenumbruch)')],
        ['linebreak', t('Zeilenumbruch (Umschalt+Eingabe: neuer Absatz)')]])),
      row(t('Rechtschreibung'), check('spellcheck', true, t('Rechtschreibung während der Eingabe prüfen'), (on) => {
        document.querySelectorAll('.ceditor, .csubject').forEach((el) => el.setAttribute('spellcheck', on ? 'true' : 'false'));
      })),
      trustedSendersRow(page),

      h('h2', { class: 'full' }, t('Kalender')),
      // Start and end side by side, each as wide as its hours.
      row(t('Arbeitszeit'), h('span', { class: 'row hours' }, choice(t('Arbeitszeit'), 'workStart', 8, hours(5, 17)), h('span', null, t('bis')),
        choice(t('Arbeitszeit'), 'workEnd', 17, hours(12, 24)))),
      row(t('Standarderinnerung'), choice(t('Standarderinnerung'), 'defaultReminder', '-PT15M', [
        ['', t('Keine')], ['-PT5M', t('5 Minuten')], ['-PT15M', t('15 Minuten')], ['-PT30M', t('30 Minuten')], ['-PT1H', t('1 Stunde')]])),

      h('h2', { class: 'full' }, t('Offline')),
      row(t('Offline-Cache'), check('offlineCache', true, t('Nachrichten, Termine und Kontakte verschlüsselt zwischenspeichern'))),
      row('', check('offlineAttachments', true, t('Auch Anhänge bis 10 MB zwischenspeichern'))),
      h('p', { class: 'hint full' }, t('Ohne Verbindung zeigt Corvane die zwischengespeicherten Daten an; Änderungen und Versand sind dann nicht möglich. Der Schlüssel wird wie die Kennwörter geschützt gespeichert. Änderungen gelten nach einem Neustart.')),
      row(t('Maximale Größe'), choice(t('Maximale Größe'), 'offlineCacheMB', 500,
        [[200, '200 MB'], [500, '500 MB'], [1000, '1 GB'], [2000, '2 GB'], [5000, '5 GB']],
        () => toast(t('Die neue Größe gilt nach einem Neustart.')))),
      cacheRow(page)));
}
