// JMAP accounts in the page: the session address and how to sign in.

import { t } from '../i18n.js';

export const jmapAccounts = {
  name: 'jmap',
  label: () => t('JMAP (Stalwart, Fastmail, …) – E-Mail, Kalender, Kontakte'),
  icon: 'globe',
  searchesEverywhere: true,
  attachmentsById: true,
  delayedSend: true,
  serverIdentities: true,
  serverRules: true,
  serverReplies: true,
  summary: (a) => `JMAP (${a.jmapUrl || ''})`,
  form({ a, input, row, findButton }) {
    const fields = {
      jmapUrl: input(a.jmapUrl, { placeholder: 'https://mail.example.com/.well-known/jmap' }),
      authType: input.select(
        [['basic', t('Benutzername + Kennwort')], ['bearer', t('Zugriffstoken (Bearer)')]],
        a.authType === 'bearer' ? 'bearer' : 'basic'),
    };
    return { fields, rows: [row(t('Server (JMAP)'), fields.jmapUrl, findButton()), row(t('Anmeldung'), fields.authType)] };
  },
  record: ({ fields }) => ({ jmapUrl: fields.jmapUrl.value.trim(), authType: fields.authType.value }),
  webdavPlaceholder: () => t('leer = Dateispeicher des JMAP-Servers verwenden'),
  hasServer: ({ fields }) => !!fields.jmapUrl.value.trim(),
  certTarget: ({ fields }) => fields.jmapUrl.value.trim(),
  discovered(r, { fields }) {
    if (r.jmapUrl && !fields.jmapUrl.value.trim()) fields.jmapUrl.value = r.jmapUrl;
    return r.jmapUrl ? { claim: true, text: t('JMAP-Server gefunden: {url}', { url: r.jmapUrl }) } : {};
  },
};
