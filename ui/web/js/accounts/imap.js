// IMAP/SMTP accounts in the page: the two servers, the SMTP sign-in, and
// CalDAV/CardDAV beside them.

import { t } from '../i18n.js';
import { h } from '../util.js';

const portOf = (s) => {
  const n = parseInt(String(s).trim(), 10);
  return Number.isFinite(n) ? n : 0;
};

function securitySelect(value) {
  return h('select', { class: 'input sec' },
    h('option', { value: 'tls', selected: value === 'tls' }, 'SSL/TLS'),
    h('option', { value: 'starttls', selected: value === 'starttls' }, 'STARTTLS'),
    h('option', { value: 'none', selected: value === 'none' }, t('Keine (unsicher)')));
}

export const imapAccounts = {
  name: 'imap',
  label: () => t('IMAP / SMTP – E-Mail, optional mit CalDAV/CardDAV'),
  calendarServer: true,
  summary: (a) => `IMAP ${a.imapHost || ''} / SMTP ${a.smtpHost || ''}`,
  form({ a, input, row, heading }) {
    const fields = {
      imapHost: input(a.imapHost, { placeholder: 'imap.example.com' }),
      imapPort: input(a.imapPort ? String(a.imapPort) : '', { class: 'input port', inputmode: 'numeric', placeholder: '993' }),
      imapSecurity: securitySelect(a.imapSecurity || 'tls'),
      smtpHost: input(a.smtpHost, { placeholder: 'smtp.example.com' }),
      smtpPort: input(a.smtpPort ? String(a.smtpPort) : '', { class: 'input port', inputmode: 'numeric', placeholder: '465' }),
      smtpSecurity: securitySelect(a.smtpSecurity || 'tls'),
      smtpUsername: input(a.smtpUsername, { placeholder: t('leer = wie IMAP') }),
      smtpPassword: input('', { type: 'password', autocomplete: 'new-password', placeholder: t('leer = wie IMAP') }),
    };
    const rows = [
      heading(t('Posteingangsserver (IMAP)')),
      row(t('Server'), fields.imapHost, fields.imapPort, fields.imapSecurity),
      heading(t('Postausgangsserver (SMTP)')),
      row(t('Server'), fields.smtpHost, fields.smtpPort, fields.smtpSecurity),
      row(t('Benutzername'), fields.smtpUsername),
      row(t('Kennwort'), fields.smtpPassword),
    ];
    return { fields, rows };
  },
  record: ({ fields: f }) => ({
    imapHost: f.imapHost.value.trim(),
    imapPort: portOf(f.imapPort.value),
    imapSecurity: f.imapSecurity.value,
    smtpHost: f.smtpHost.value.trim(),
    smtpPort: portOf(f.smtpPort.value),
    smtpSecurity: f.smtpSecurity.value,
    smtpUsername: f.smtpUsername.value.trim(),
  }),
  // Sent with every password sign-in; the server keeps it only for this type.
  secrets: ({ fields }) => ({ smtpPassword: fields.smtpPassword.value }),
  hasServer: ({ fields }) => !!fields.imapHost.value.trim(),
  // Only implicit TLS can be read before the protocol starts.
  certTarget({ fields: f }) {
    if (f.imapSecurity.value !== 'tls') return { host: '', port: 0 };
    return { host: f.imapHost.value.trim(), port: portOf(f.imapPort.value) || 993 };
  },
  discovered(r, { fields: f }) {
    if (!f.imapHost.value.trim()) {
      f.imapHost.value = r.imapHost || '';
      f.imapPort.value = r.imapPort ? String(r.imapPort) : '';
      if (r.imapSecurity) f.imapSecurity.value = r.imapSecurity;
    }
    if (!f.smtpHost.value.trim()) {
      f.smtpHost.value = r.smtpHost || '';
      f.smtpPort.value = r.smtpPort ? String(r.smtpPort) : '';
      if (r.smtpSecurity) f.smtpSecurity.value = r.smtpSecurity;
    }
    return { text: t('Kein JMAP-Server gefunden – IMAP/SMTP-Vorschläge eingetragen.') };
  },
};
