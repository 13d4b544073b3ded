// The backstage's about page: version, build and system facts.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount } from './util.js';
import { toast, errorText } from './ui.js';
import { showShortcutOverview, shortcutHint } from './shortcuts.js';

export async function renderAbout(page) {
  let info = {};
  try {
    info = (await api.get('/api/info')) || {};
  } catch (err) {
    toast(errorText(err), true);
  }
  if (!page.isConnected) return;
  const os = [info.os, info.arch].filter(Boolean).join('/');
  const hint = shortcutHint('app.help');
  mount(page,
    h('h1', null, 'Corvane'),
    h('div', { class: 'acc-card about' },
      h('div', { class: 'acc-body' },
        h('div', { class: 'acc-name about-version' },
          t('Version {v}', { v: info.version || '?' }), info.commit ? ` (${info.commit})` : ''),
        h('p', null, t('Groupware-Client für JMAP (z. B. Stalwart) sowie IMAP/SMTP – E-Mail, Kalender, Kontakte, Regeln und automatische Antworten über offene Standards.')),
        h('p', { class: 'about-system' }, t('System: {os} · Kennwortspeicher: {keyring}', { os: os || '?', keyring: info.keyring || '?' })),
        h('div', { class: 'acc-buttons' },
          h('button', { class: 'btn', type: 'button', onClick: () => showShortcutOverview() },
            t('Tastenkombinationen'), hint ? ` (${hint})` : '')))));
}
