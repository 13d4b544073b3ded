// Asks for a missing or rejected password, or for accounts that sign in
// with Microsoft for a new sign-in; the server keeps it only once its server accepted it.

import { api, ERROR_CODES } from './api.js';
import { t } from './i18n.js';
import { h, mount } from './util.js';
import { dialog, toast, errorText } from './ui.js';
import { microsoftSignIn } from './signin.js';
import { trait } from './accounttypes.js';

const prompted = new Set();
let openDialog = null;

const spinner = () => h('span', { class: 'spinner' });

function passwordDialog(acc, resolve) {
  let connected = false;
  const name = acc.name || acc.email || acc.id;
  const input = h('input', {
    class: 'input', type: 'password', autocomplete: 'current-password', spellcheck: 'false',
  });
  const errLine = h('div', { class: 'error-text dialog-status', role: 'alert' });
  const text = acc.needsPassword === 'rejected'
    ? t('Der Server hat das Kennwort für das Konto „{name}“ abgelehnt. Bitte geben Sie das aktuelle Kennwort ein.', { name })
    : t('Für das Konto „{name}“ ist auf diesem Computer kein Kennwort gespeichert.', { name });
  dialog({
    title: t('Kennwort eingeben'),
    width: 440,
    body: [
      h('p', null, text),
      h('p', { class: 'muted' }, t('Benutzername: {user}', { user: acc.username || acc.email || '' })),
      h('label', { class: 'field' }, h('span', null, t('Kennwort')), input),
      errLine,
    ],
    buttons: [
      {
        label: t('Anmelden'), primary: true,
        onClick: async () => {
          if (!input.value) {
            mount(errLine, t('Bitte geben Sie das Kennwort ein.'));
            return false;
          }
          mount(errLine, spinner(), ' ', t('Anmeldung wird geprüft…'));
          try {
            await api.post(api.acc(acc.id) + '/password', { password: input.value });
          } catch (err) {
            mount(errLine, err.code === ERROR_CODES.invalidArgument ? t('Die Anmeldung ist fehlgeschlagen. Bitte prüfen Sie das Kennwort.') : errorText(err));
            input.select();
            return false;
          }
          connected = true;
          toast(t('Konto „{name}“ ist verbunden.', { name }));
          return true;
        },
      },
      { label: t('Später') },
    ],
    onClose: () => resolve(connected),
  });
}

function signInDialog(acc, resolve) {
  let connected = false;
  let open = true;
  const name = acc.name || acc.email || acc.id;
  const status = h('div', { class: 'dialog-status', role: 'status' });
  const text = acc.needsPassword === 'missing'
    ? t('Für das Konto „{name}“ ist auf diesem Computer keine Microsoft-Anmeldung gespeichert.', { name })
    : t('Die Microsoft-Anmeldung für das Konto „{name}“ ist abgelaufen oder wurde widerrufen. Bitte melden Sie sich erneut an.', { name });
  dialog({
    title: t('Mit Microsoft anmelden'),
    width: 460,
    body: [h('p', null, text), h('p', { class: 'muted' }, t('Konto: {user}', { user: acc.email || '' })), status],
    buttons: [
      {
        label: t('Anmelden'), primary: true,
        onClick: async () => {
          try {
            const s = await microsoftSignIn({
              email: acc.email || '', tenant: acc.msTenant || '', clientId: acc.msClientId || '', protocol: acc.exchangeProtocol || '',
            }, status, () => open);
            mount(status, spinner(), ' ', t('Verbindung wird hergestellt…'));
            await api.post(api.acc(acc.id) + '/signin', { signIn: s.id });
          } catch (err) {
            if (open) mount(status, h('span', { class: 'error-text' }, errorText(err)));
            return false;
          }
          connected = true;
          toast(t('Konto „{name}“ ist verbunden.', { name }));
          return true;
        },
      },
      { label: t('Später') },
    ],
    onClose: () => { open = false; resolve(connected); },
  });
}

export function askPassword(acc) {
  if (openDialog) return openDialog;
  openDialog = new Promise((resolve) => {
    const done = (ok) => { openDialog = null; resolve(ok); };
    if (trait(acc, 'microsoftSignIn')) signInDialog(acc, done);
    else passwordDialog(acc, done);
  });
  return openDialog;
}

export async function promptMissingPasswords(accounts) {
  for (const acc of accounts || []) {
    if (!acc.needsPassword || acc.parentId || acc.shared || prompted.has(acc.id) || openDialog) continue;
    prompted.add(acc.id);
    await askPassword(acc);
  }
}
