// A configuration folder with one IMAP account on a real Dovecot and SMTP
// server, prepared by a headless run before the real window starts in it.

import { startCorvane, startDovecot } from './real-servers.js';
import { startSmtpd, addImapAccount, apiCall } from './mail-servers.js';

// Pushes the servers' stops onto cleanups; prefs (when given) are stored too.
export async function prepareMailAccount(dir, cleanups, prefs) {
  const mail = startDovecot();
  cleanups.push(() => mail.stop());
  const smtpd = await startSmtpd();
  cleanups.push(() => smtpd.stop());
  const setup = await startCorvane({ dir });
  try {
    const acc = (await addImapAccount(setup, mail, smtpd)).id;
    if (prefs) await apiCall(setup, 'PUT', '/api/prefs', prefs);
    return { mail, smtpd, acc };
  } finally { await setup.stop(); }
}
