// CalDAV/CardDAV/WebDAV accounts in the page: no mail, and an address only
// if the user gives one.

import { t } from '../i18n.js';

export const davAccounts = {
  name: 'dav',
  label: () => t('CalDAV / CardDAV / WebDAV (Nextcloud, …) – ohne E-Mail'),
  icon: 'calendar',
  mail: false,
  calendarServer: true,
  emailOptional: true,
  form: () => ({ fields: {}, rows: [] }),
  record: () => ({}),
  // The certificate of the calendar server, else of the file server.
  certTarget: (part, f) => f.davUrl.value.trim() || f.webdavUrl.value.trim(),
  check(acc) {
    if (!acc.davUrl && !acc.webdavUrl) return t('Bitte einen CalDAV/CardDAV-Server oder einen WebDAV-Ordner angeben.');
    if (!acc.username && !acc.email) return t('Bitte den Benutzernamen angeben.');
    return '';
  },
};
