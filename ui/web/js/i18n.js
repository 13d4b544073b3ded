// Translation by lookup: German is the source language, and every other
// language maps each German text to its translation.

import en from './locales/en.js';
import fr from './locales/fr.js';
import it from './locales/it.js';
import es from './locales/es.js';
import pt from './locales/pt.js';
import pl from './locales/pl.js';

const TABLES = { en, fr, it, es, pt, pl };
const TAGS = { de: 'de-DE', en: 'en-GB', fr: 'fr-FR', it: 'it-IT', es: 'es-ES', pt: 'pt-PT', pl: 'pl-PL' };

export const LANGUAGES = [
  { code: 'de', name: 'Deutsch' },
  { code: 'en', name: 'English' },
  { code: 'fr', name: 'Français' },
  { code: 'it', name: 'Italiano' },
  { code: 'es', name: 'Español' },
  { code: 'pt', name: 'Português' },
  { code: 'pl', name: 'Polski' },
];

let active = 'de';
const languageListeners = [];

// One pass, so that a value holding braces is never substituted again.
function substitute(text, vars) {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m);
}

export function t(text, vars) {
  let out = text;
  if (active !== 'de') {
    const entry = TABLES[active][text];
    if (typeof entry === 'string' && entry) out = entry;
  }
  return substitute(out, vars);
}

// The German text and each language's translation of it: for texts that
// come in whatever language the writer's program used.
export function everyTranslation(text) {
  const all = [text];
  for (const table of Object.values(TABLES)) {
    const entry = table[text];
    if (typeof entry === 'string' && entry && !all.includes(entry)) all.push(entry);
  }
  return all;
}

const numberFormats = new Map(); // locale tag -> Intl.NumberFormat
const pluralRules = new Map();   // locale tag -> Intl.PluralRules

function formatted(tag, n) {
  if (!numberFormats.has(tag)) numberFormats.set(tag, new Intl.NumberFormat(tag));
  return numberFormats.get(tag).format(n);
}

// A count with its noun: `one` and `other` are the German texts; another
// language's table maps `other` to its forms by plural category ("one",
// "few", "many", "other"), a missing one falling back to "other". {n} is
// the count in the language's number format.
export function plural(n, one, other, vars) {
  const tag = TAGS[active];
  if (!pluralRules.has(tag)) pluralRules.set(tag, new Intl.PluralRules(tag));
  const category = pluralRules.get(tag).select(n);
  let text;
  if (active === 'de') text = category === 'one' ? one : other;
  else {
    const forms = TABLES[active][other];
    text = forms && typeof forms === 'object' ? (forms[category] || forms.other) : (forms || other);
  }
  return substitute(text, { ...vars, n: formatted(tag, n) });
}

// Views draw their texts once; a change of language asks each listener to
// draw again, so that no view keeps texts of the language before.
export function setLanguage(code) {
  const before = active;
  active = Object.prototype.hasOwnProperty.call(TABLES, code) ? code : 'de';
  document.documentElement.lang = TAGS[active];
  if (active === before) return;
  for (const fn of languageListeners.slice()) {
    try { fn(active); } catch (err) { console.error(err); }
  }
}

export function onLanguageChange(listener) {
  languageListeners.push(listener);
}

export const language = () => active;
export const localeTag = () => TAGS[active];
