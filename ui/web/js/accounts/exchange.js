// Microsoft 365 accounts in the page: a Microsoft sign-in in place of a
// password, the protocol of the mail, and other people's mailboxes and
// calendars.

import { t } from '../i18n.js';
import { h, mount, isEmail } from '../util.js';
import { toast } from '../ui.js';
import { microsoftSignIn } from '../signin.js';

function sharedToText(list) {
  return (list || []).map((m) => (m.name ? `${m.name} <${m.email}>` : m.email)).join('\n');
}

function parseSharedLines(text) {
  const out = [];
  for (const raw of String(text || '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const m = line.match(/^(.*?)\s*<([^<>]*)>$/);
    if (m) out.push({ email: m[2].trim(), name: m[1].trim().replace(/^"(.*)"$/, '$1').trim() });
    else out.push({ email: line, name: '' });
  }
  return out;
}

export const exchangeAccounts = {
  name: 'exchange',
  label: () => t('Microsoft 365 / Exchange Online – E-Mail, Kalender, Kontakte'),
  credentials: false,
  fileServer: false,
  ownCertificates: false,
  autodiscovery: false,
  childrenSendAsThemselves: true,
  delayedSend: true,
  microsoftSignIn: true,
  sharesByAddress: true,
  organisationReplies: true,
  serverRules: true,
  serverReplies: true,
  summary: (a) => (a.exchangeProtocol === 'ews' ? 'Microsoft 365 (EWS)' : 'Microsoft 365 (Graph)'),
  form({ a, isNew, input, row, heading, note, shared, stillOpen }) {
    const part = { signInId: '' };
    const fields = {
      exchangeProtocol: input.select(
        [['graph', t('Microsoft Graph (empfohlen)')], ['ews', t('Exchange Web Services (EWS) – nur E-Mail, falls Graph gesperrt ist')]],
        a.exchangeProtocol === 'ews' ? 'ews' : 'graph'),
      msTenant: input(a.msTenant, { placeholder: t('optional: Mandanten-ID oder Domäne – leer = automatisch') }),
      msClientId: input(a.msClientId, { placeholder: t('optional: Anwendungs-ID einer eigenen App-Registrierung') }),
      sharedMailboxes: h('textarea', { class: 'input', rows: 3, spellcheck: 'false', placeholder: t('Vertrieb <vertrieb@example.com>') }),
      sharedCalendars: h('textarea', { class: 'input', rows: 3, spellcheck: 'false', placeholder: t('Anna Beispiel <anna@example.com>') }),
    };
    fields.sharedMailboxes.value = sharedToText(a.sharedMailboxes);
    fields.sharedCalendars.value = sharedToText(a.sharedCalendars);
    const msStatus = h('div', { class: 'ms-status', role: 'status' },
      !isNew && a.type === 'exchange' && !a.needsPassword ? t('Angemeldet.') : '');
    const msBtn = h('button', { class: 'btn', type: 'button', onClick: () => signIn() }, t('Mit Microsoft anmelden…'));

    async function signIn() {
      const email = shared.email.value.trim();
      if (!isEmail(email)) {
        toast(t('Bitte zuerst eine gültige E-Mail-Adresse eingeben.'), true);
        return;
      }
      msBtn.disabled = true;
      msStatus.className = 'ms-status';
      try {
        const s = await microsoftSignIn({
          email, tenant: fields.msTenant.value.trim(), clientId: fields.msClientId.value.trim(), protocol: fields.exchangeProtocol.value,
        }, msStatus, stillOpen);
        part.signInId = s.id;
        if (!shared.displayName.value.trim() && s.name) shared.displayName.value = s.name;
        if (s.username && s.username.toLowerCase() !== email.toLowerCase()) {
          msStatus.className = 'ms-status error-text';
          mount(msStatus, t('Angemeldet als {user} – das ist nicht die eingetragene E-Mail-Adresse. Falls das falsch ist, erneut anmelden und im Microsoft-Dialog das richtige Konto wählen.', { user: s.username }));
        }
      } catch {
        // The sign-in has shown its failure in the status line.
      } finally {
        msBtn.disabled = false;
      }
    }

    // A sign-in is bound to the application, tenant and permissions it was made for.
    for (const el of [fields.exchangeProtocol, fields.msTenant, fields.msClientId]) {
      el.addEventListener('change', () => {
        if (!part.signInId) return;
        part.signInId = '';
        msStatus.className = 'ms-status error-text';
        mount(msStatus, t('Bitte erneut anmelden.'));
      });
    }

    part.fields = fields;
    part.rows = [
      heading('Microsoft 365'),
      row(t('Anmeldung'), msBtn, msStatus),
      row(t('Protokoll'), fields.exchangeProtocol),
      row(t('Mandant'), fields.msTenant),
      row(t('App-Registrierung'), fields.msClientId),
      row(t('Freigegebene Postfächer'), fields.sharedMailboxes),
      note(t('Postfächer, auf die Sie Vollzugriff haben, erscheinen unter dem Konto. Zum Senden ist in Exchange „Senden als“ oder „Senden im Auftrag von“ nötig.')),
      row(t('Kalender anderer Personen'), fields.sharedCalendars),
      note(t('Kalender, die Kolleginnen und Kollegen für Sie freigegeben haben, erscheinen im Kalender unter „Freigegeben“. In Outlook angenommene Freigaben erscheinen dort automatisch.')),
      note(t('Kalender und Kontakte werden immer über Microsoft Graph synchronisiert. Ihr Kennwort sieht Corvane nicht; gespeichert wird nur die Anmeldung im Schlüsselbund.')),
    ];
    return part;
  },
  record: ({ fields: f }, chosen) => ({
    exchangeProtocol: f.exchangeProtocol.value,
    msTenant: f.msTenant.value.trim(),
    msClientId: f.msClientId.value.trim(),
    sharedMailboxes: chosen ? parseSharedLines(f.sharedMailboxes.value) : [],
    sharedCalendars: chosen ? parseSharedLines(f.sharedCalendars.value) : [],
  }),
  check(acc) {
    const badBox = acc.sharedMailboxes.find((m) => !isEmail(m.email));
    if (badBox) return t('Ungültige Adresse eines freigegebenen Postfachs: {addr}', { addr: badBox.email });
    const badCal = acc.sharedCalendars.find((m) => !isEmail(m.email));
    if (badCal) return t('Ungültige Adresse eines freigegebenen Kalenders: {addr}', { addr: badCal.email });
    return '';
  },
  checkNew: (part) => (part.signInId ? '' : t('Bitte zuerst mit Microsoft anmelden.')),
  body: (part) => ({ signIn: part.signInId }),
  renewLabel: () => t('Mit Microsoft anmelden…'),
  renewState: () => t('Bitte erneut mit Microsoft anmelden.'),
};
