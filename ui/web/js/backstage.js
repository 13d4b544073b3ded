// The backstage: the full-window view behind the "File" tab, with its column
// of sections and the account information page with the account dialog.

import { api } from './api.js';
import { t, onLanguageChange } from './i18n.js';
import { h, mount, formatSize, isEmail } from './util.js';
import { dialog, confirmDialog, toast } from './ui.js';
import { icon } from './icons.js';
import { state, loadAccounts } from './store.js';
import { renderStatus, switchModule } from './shell.js';
import { askPassword } from './password.js';
import { microsoftSignIn } from './signin.js';
import { renderPluginsPage } from './pluginspage.js';
import { renderSignatures } from './signatures.js';
import { renderOptions } from './options.js';
import { renderAbout } from './about.js';
import { renderVacation } from './vacation.js';
import { renderRules } from './rules.js';

export { accountChoice } from './accountchoice.js';

const SECTIONS = [
  { id: 'info', label: () => t('Kontoinformationen'), render: renderInfo },
  { id: 'vacation', label: () => t('Automatische Antworten'), render: renderVacation },
  { id: 'rules', label: () => t('Regeln und Benachrichtigungen'), render: renderRules },
  { id: 'signatures', label: () => t('Signaturen'), render: renderSignatures },
  { id: 'options', label: () => t('Optionen'), render: renderOptions },
  { id: 'plugins', label: () => t('Erweiterungen'), render: renderPluginsPage },
  { id: 'about', label: () => t('Info'), render: renderAbout },
];

let root = null;
let current = 'info';

onLanguageChange(() => {
  if (!root) return;
  // The language choice keeps the focus it had before the page was redrawn.
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement.dataset.pref : undefined;
  showSection(current);
  if (focused) root.querySelector(`[data-pref="${focused}"]`)?.focus();
});

function onKey(e) {
  if (e.key === 'Escape' && !document.querySelector('.overlay')) {
    e.preventDefault();
    closeBackstage();
  }
}

export function openBackstage(section, options = {}) {
  let id = section || 'info';
  if (id === 'accounts') id = 'info';
  if (!SECTIONS.some((s) => s.id === id)) id = 'info';
  if (!root) {
    root = h('div', { id: 'backstage', class: 'backstage' },
      h('nav', { class: 'bs-nav', 'aria-label': t('Datei') }), h('main', { class: 'bs-page' }));
    document.body.appendChild(root);
    // The window under the backstage is out of reach until it closes.
    const app = document.getElementById('app');
    if (app) app.inert = true;
    document.addEventListener('keydown', onKey);
  }
  showSection(id, options);
}

export function closeBackstage() {
  if (!root) return;
  root.remove();
  root = null;
  const app = document.getElementById('app');
  if (app) app.inert = false;
  document.removeEventListener('keydown', onKey);
  switchModule(state.module ? state.module.id : 'mail');
}

function showSection(id, options = {}) {
  current = id;
  mount(root.querySelector('.bs-nav'),
    h('button', { class: 'bs-back', type: 'button', title: t('Zurück'), onClick: closeBackstage }, '←'),
    SECTIONS.map((s) => h('button', {
      class: s.id === id ? 'bs-item active' : 'bs-item', type: 'button', dataset: { section: s.id },
      onClick: () => showSection(s.id),
    }, s.label())));
  const page = root.querySelector('.bs-page');
  const section = SECTIONS.find((s) => s.id === id);
  if (section.render) section.render(page, options);
  else mount(page, h('h1', null, section.label()));
}

// ---- account information -----------------------------------------------

// How the transports word a server certificate they refuse.
const CERTIFICATE_REFUSALS = ['failed to verify certificate', 'does not match the pinned fingerprint', 'server sent no certificate',
  'SSL certificate problem', 'certificate subject name', 'certificate verify failed'];

// A failed connection test in plain words where the cause is known.
function testFailureText(err) {
  const text = err && err.message ? err.message : String(err);
  if (CERTIFICATE_REFUSALS.some((mark) => text.includes(mark))) {
    return t('Dem Zertifikat des Servers wird nicht vertraut, zum Beispiel weil es selbst signiert ist. Mit „Prüfen…“ neben „Zertifikat“ können Sie seinen Fingerabdruck ansehen und ihm vertrauen.');
  }
  return text;
}

function summary(a) {
  const parts = [];
  if (a.email) parts.push(a.email);
  if (a.type === 'jmap') parts.push(`JMAP (${a.jmapUrl || ''})`);
  if (a.type === 'exchange') parts.push(a.exchangeProtocol === 'ews' ? 'Microsoft 365 (EWS)' : 'Microsoft 365 (Graph)');
  if (a.type === 'imap') parts.push(`IMAP ${a.imapHost || ''} / SMTP ${a.smtpHost || ''}`);
  if (a.davUrl) parts.push(`CalDAV/CardDAV ${a.davUrl}`);
  if (a.webdavUrl) parts.push(`WebDAV ${a.webdavUrl}` + (a.webdavUsername ? ` (${a.webdavUsername})` : ''));
  return parts.join(' · ');
}

function stateLine(a) {
  if (a.type === 'exchange' && a.needsPassword) return { text: t('Bitte erneut mit Microsoft anmelden.'), error: !!a.error };
  if (a.needsPassword === 'missing') return { text: t('Kein Kennwort gespeichert.'), error: !!a.error };
  if (a.needsPassword === 'rejected') return { text: t('Der Server hat das Kennwort abgelehnt.'), error: !!a.error };
  if (a.error) return { text: t('Fehler: ') + a.error, error: true };
  return { text: a.connected ? t('Verbunden') : t('Nicht verbunden'), error: false };
}

const SERVICE_LABELS = { calendars: () => t('Kalender') };

// Services the server refused to the account or to its shared mailboxes,
// each with the server's reason.
function refusedLines(a) {
  const lines = [];
  for (const acc of [a, ...state.accounts.filter((c) => c.parentId === a.id)]) {
    for (const [service, why] of Object.entries(acc.unavailable || {})) {
      const what = t('{service} nicht verfügbar: {why}', { service: SERVICE_LABELS[service] ? SERVICE_LABELS[service]() : service, why });
      lines.push(acc === a ? what : `${acc.name || acc.email}: ${what}`);
    }
  }
  return lines;
}

function accountCard(a, page) {
  const st = stateLine(a);
  const quota = h('div', { class: 'acc-quota muted' });
  if (a.connected && a.capabilities && a.capabilities.mail) {
    api.get(api.acc(a.id) + '/quota').then((list) => {
      const qs = Array.isArray(list) ? list : [];
      const q = qs.find((x) => x.type === 'octets' && x.limit > 0);
      if (q) {
        mount(quota, t('Speicher: {used} von {limit} belegt ({pct} %)', {
          used: formatSize(q.used), limit: formatSize(q.limit), pct: Math.round((q.used / q.limit) * 100),
        }));
      } else if (!qs.length) mount(quota, t('Kein Speicherlimit gemeldet.'));
    }, () => {});
  }
  const buttons = [];
  if (a.needsPassword) {
    buttons.push(h('button', {
      class: 'btn primary', type: 'button',
      onClick: async () => { if (await askPassword(a)) await renderInfo(page); },
    }, a.type === 'exchange' ? t('Mit Microsoft anmelden…') : t('Kennwort eingeben…')));
  }
  buttons.push(h('button', {
    class: 'btn', type: 'button',
    onClick: async () => {
      try {
        await api.post(api.acc(a.id) + '/reconnect');
        toast(t('Verbunden.'));
      } catch (err) {
        toast(err.message, true);
      }
      await renderInfo(page);
    },
  }, t('Neu verbinden')));
  buttons.push(h('button', { class: 'btn', type: 'button', onClick: () => accountDialog(a, page) }, t('Einstellungen…')));
  buttons.push(h('button', {
    class: 'btn danger', type: 'button',
    onClick: async () => {
      const msg = t('Konto „{name}“ entfernen? Lokale Einstellungen und das gespeicherte Kennwort werden gelöscht. Die Daten auf dem Server bleiben erhalten.', { name: a.name });
      if (!(await confirmDialog(msg, t('Entfernen'), true))) return;
      try {
        await api.del(api.acc(a.id));
      } catch (err) {
        toast(err.message, true);
      }
      await renderInfo(page);
    },
  }, t('Entfernen')));
  const typeIcon = a.type === 'jmap' ? 'globe' : a.type === 'dav' ? 'calendar' : 'mail';
  return h('div', { class: 'acc-card', dataset: { account: a.id } },
    h('div', { class: 'acc-icon' }, icon(typeIcon, 'big')),
    h('div', { class: 'acc-body' },
      h('div', { class: 'acc-name' }, a.name || a.email || a.id),
      h('div', { class: 'acc-summary muted selectable' }, summary(a)),
      h('div', { class: st.error ? 'acc-state error-text' : 'acc-state' }, st.text),
      refusedLines(a).map((line) => h('div', { class: 'acc-state acc-refused error-text' }, line)),
      quota,
      h('div', { class: 'acc-buttons' }, buttons)));
}

async function renderInfo(page, options = {}) {
  try {
    await loadAccounts();
  } catch (err) {
    toast(err.message, true);
  }
  renderStatus();
  if (!root || current !== 'info' || !page.isConnected) return;
  const own = state.accounts.filter((a) => !a.shared && !a.parentId);
  mount(page,
    h('h1', null, t('Kontoinformationen')),
    h('button', { class: 'btn primary add-account', type: 'button', onClick: () => accountDialog(null, page) }, '+ ', t('Konto hinzufügen')),
    h('h2', null, t('Konten')),
    own.length
      ? h('div', { class: 'acc-list' }, own.map((a) => accountCard(a, page)))
      : h('p', { class: 'muted' }, t('Noch kein Konto eingerichtet. Fügen Sie ein JMAP-Konto (z. B. Stalwart) oder ein IMAP/SMTP-Konto hinzu.')));
  if (options.addAccount) accountDialog(null, page);
  else if (options.edit) {
    const a = state.accounts.find((x) => x.id === options.edit);
    if (a) accountDialog(a, page);
  }
}

// ---- account dialog ----------------------------------------------------

function sharedToText(list) {
  return (list || []).map((m) => (m.name ? `${m.name} <${m.email}>` : m.email)).join('\n');
}

export function parseSharedLines(text) {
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

// Host and port of the server whose certificate the check reads.
function certTarget(f) {
  const type = f.type.value;
  if (type === 'jmap' || type === 'dav') {
    let raw = type === 'jmap' ? f.jmapUrl.value.trim() : (f.davUrl.value.trim() || f.webdavUrl.value.trim());
    if (!/^https?:/i.test(raw)) raw = 'https://' + raw;
    let u;
    try { u = new URL(raw); } catch { return null; }
    if (!u.hostname) return null;
    return { host: u.hostname.replace(/^\[(.*)\]$/, '$1'), port: u.port ? Number(u.port) : 443 };
  }
  if (f.imapSecurity.value !== 'tls') return { host: '', port: 0 };
  return { host: f.imapHost.value.trim(), port: portOf(f.imapPort.value) || 993 };
}

let fieldCounter = 0;

function accountDialog(existing, page) {
  const isNew = !existing;
  const a = existing || { type: 'jmap', tls: {} };
  const tls = a.tls || {};
  let signInId = '';
  let open = true;

  const input = (value, attrs = {}) => h('input', { class: 'input', type: 'text', value: value || '', ...attrs });
  const f = {
    type: h('select', { class: 'input', disabled: !isNew },
      [['jmap', t('JMAP (Stalwart, Fastmail, …) – E-Mail, Kalender, Kontakte')],
        ['exchange', t('Microsoft 365 / Exchange Online – E-Mail, Kalender, Kontakte')],
        ['imap', t('IMAP / SMTP – E-Mail, optional mit CalDAV/CardDAV')],
        ['dav', t('CalDAV / CardDAV / WebDAV (Nextcloud, …) – ohne E-Mail')]]
        .map(([v, l]) => h('option', { value: v, selected: a.type === v }, l))),
    email: input(a.email, { type: 'email', placeholder: 'name@example.com' }),
    displayName: input(a.displayName, { placeholder: t('Ihr Name') }),
    name: input(a.name, { placeholder: t('z. B. Firma') }),
    username: input(a.username, { autocomplete: 'username' }),
    password: input('', { type: 'password', autocomplete: 'new-password', placeholder: isNew ? null : t('unverändert') }),
    jmapUrl: input(a.jmapUrl, { placeholder: 'https://mail.example.com/.well-known/jmap' }),
    authType: h('select', { class: 'input' },
      h('option', { value: 'basic', selected: a.authType !== 'bearer' }, t('Benutzername + Kennwort')),
      h('option', { value: 'bearer', selected: a.authType === 'bearer' }, t('Zugriffstoken (Bearer)'))),
    imapHost: input(a.imapHost, { placeholder: 'imap.example.com' }),
    imapPort: input(a.imapPort ? String(a.imapPort) : '', { class: 'input port', inputmode: 'numeric', placeholder: '993' }),
    imapSecurity: securitySelect(a.imapSecurity || 'tls'),
    smtpHost: input(a.smtpHost, { placeholder: 'smtp.example.com' }),
    smtpPort: input(a.smtpPort ? String(a.smtpPort) : '', { class: 'input port', inputmode: 'numeric', placeholder: '465' }),
    smtpSecurity: securitySelect(a.smtpSecurity || 'tls'),
    smtpUsername: input(a.smtpUsername, { placeholder: t('leer = wie IMAP') }),
    smtpPassword: input('', { type: 'password', autocomplete: 'new-password', placeholder: t('leer = wie IMAP') }),
    davUrl: input(a.davUrl, { placeholder: 'dav.example.com' + t(' – Kalender und Kontakte werden automatisch gefunden') }),
    webdavUrl: input(a.webdavUrl),
    webdavUsername: input(a.webdavUsername, { placeholder: t('leer = Anmeldung des Kontos') }),
    webdavPassword: input('', {
      type: 'password', autocomplete: 'new-password',
      placeholder: !isNew && a.webdavUsername ? t('unverändert') : t('leer = Kennwort des Kontos'),
    }),
    caFile: input(tls.caFile, { placeholder: t('optional: Pfad zu einer PEM-Datei mit eigener Stammzertifizierungsstelle') }),
    pinned: input(tls.pinnedSha256, { placeholder: t('optional: SHA-256-Fingerabdruck eines selbstsignierten Zertifikats') }),
    exchangeProtocol: h('select', { class: 'input' },
      h('option', { value: 'graph', selected: a.exchangeProtocol !== 'ews' }, t('Microsoft Graph (empfohlen)')),
      h('option', { value: 'ews', selected: a.exchangeProtocol === 'ews' }, t('Exchange Web Services (EWS) – nur E-Mail, falls Graph gesperrt ist'))),
    msTenant: input(a.msTenant, { placeholder: t('optional: Mandanten-ID oder Domäne – leer = automatisch') }),
    msClientId: input(a.msClientId, { placeholder: t('optional: Anwendungs-ID einer eigenen App-Registrierung') }),
    sharedMailboxes: h('textarea', { class: 'input', rows: 3, spellcheck: 'false', placeholder: t('Vertrieb <vertrieb@example.com>') }),
    sharedCalendars: h('textarea', { class: 'input', rows: 3, spellcheck: 'false', placeholder: t('Anna Beispiel <anna@example.com>') }),
  };
  f.sharedMailboxes.value = sharedToText(a.sharedMailboxes);
  f.sharedCalendars.value = sharedToText(a.sharedCalendars);

  const status = h('div', { class: 'dialog-status', role: 'status' });
  const msStatus = h('div', { class: 'ms-status', role: 'status' },
    !isNew && a.type === 'exchange' && !a.needsPassword ? t('Angemeldet.') : '');
  const setStatus = (error, ...children) => {
    status.className = error ? 'dialog-status error-text' : 'dialog-status';
    mount(status, ...children);
    // The line sits below a long form: a failure scrolls into sight.
    if (error && status.scrollIntoView) status.scrollIntoView({ block: 'nearest' });
  };
  const spinner = () => h('span', { class: 'spinner' });

  const findBtn = h('button', { class: 'btn', type: 'button', onClick: () => discover() }, t('Suchen'));
  const checkBtn = h('button', { class: 'btn', type: 'button', onClick: () => checkCertificate() }, t('Prüfen…'));
  const msBtn = h('button', { class: 'btn', type: 'button', onClick: () => signIn() }, t('Mit Microsoft anmelden…'));

  // Each row's label names its first field; the other fields of the row
  // (port, security) carry a name of their own.
  const row = (label, ...controls) => {
    const fields = controls.flat().filter((c) => c instanceof HTMLElement && c.matches('input, select, textarea'));
    const lab = h('label', null, label);
    if (fields.length) {
      fields[0].id ||= `acf-${++fieldCounter}`;
      lab.htmlFor = fields[0].id;
    }
    for (const c of fields.slice(1)) {
      if (!c.hasAttribute('aria-label')) c.setAttribute('aria-label', `${label}: ${c.matches('select') ? t('Sicherheit') : t('Port')}`);
    }
    return h('div', { class: 'frow' }, lab, h('div', { class: 'fctl' }, controls));
  };
  const heading = (text) => h('div', { class: 'frow' }, h('h3', { class: 'full' }, text));
  const note = (text) => h('div', { class: 'frow' }, h('div', { class: 'hint full' }, text));

  f.email.id = `acf-${++fieldCounter}`;
  const emailLabel = h('label', { for: f.email.id }, t('E-Mail-Adresse'));
  const rows = {
    credentials: [row(t('Benutzername'), f.username), row(t('Kennwort'), f.password)],
    exchange: [
      heading('Microsoft 365'),
      row(t('Anmeldung'), msBtn, msStatus),
      row(t('Protokoll'), f.exchangeProtocol),
      row(t('Mandant'), f.msTenant),
      row(t('App-Registrierung'), f.msClientId),
      row(t('Freigegebene Postfächer'), f.sharedMailboxes),
      note(t('Postfächer, auf die Sie Vollzugriff haben, erscheinen unter dem Konto. Zum Senden ist in Exchange „Senden als“ oder „Senden im Auftrag von“ nötig.')),
      row(t('Kalender anderer Personen'), f.sharedCalendars),
      note(t('Kalender, die Kolleginnen und Kollegen für Sie freigegeben haben, erscheinen im Kalender unter „Freigegeben“. In Outlook angenommene Freigaben erscheinen dort automatisch.')),
      note(t('Kalender und Kontakte werden immer über Microsoft Graph synchronisiert. Ihr Kennwort sieht Corvane nicht; gespeichert wird nur die Anmeldung im Schlüsselbund.')),
    ],
    jmap: [row(t('Server (JMAP)'), f.jmapUrl, findBtn), row(t('Anmeldung'), f.authType)],
    imap: [
      heading(t('Posteingangsserver (IMAP)')),
      row(t('Server'), f.imapHost, f.imapPort, f.imapSecurity),
      heading(t('Postausgangsserver (SMTP)')),
      row(t('Server'), f.smtpHost, f.smtpPort, f.smtpSecurity),
      row(t('Benutzername'), f.smtpUsername),
      row(t('Kennwort'), f.smtpPassword),
    ],
    dav: [heading(t('Kalender und Kontakte (CalDAV/CardDAV)')), row(t('Server'), f.davUrl)],
    webdav: [
      heading(t('Dateien (WebDAV)')),
      note(t('Nextcloud/ownCloud: ') + 'https://' + t('<Server>') + '/remote.php/dav/files/' + t('<Benutzername>') + '/'),
      row(t('Ordner'), f.webdavUrl),
    ],
    webdavCreds: [row(t('Benutzername'), f.webdavUsername), row(t('Kennwort'), f.webdavPassword)],
    security: [
      heading(t('Sicherheit')),
      row(t('Eigene CA'), f.caFile),
      row(t('Zertifikat'), f.pinned, checkBtn),
    ],
  };

  const form = h('div', { class: 'form account-form' },
    row(t('Kontotyp'), f.type),
    h('div', { class: 'frow' }, emailLabel, h('div', { class: 'fctl' }, f.email)),
    row(t('Ihr Name'), f.displayName),
    row(t('Kontoname'), f.name),
    rows.credentials, rows.exchange, rows.jmap, rows.imap, rows.dav, rows.webdav, rows.webdavCreds, rows.security,
    h('div', { class: 'frow' }, h('div', { class: 'full' }, status)));

  const show = (list, on) => { for (const r of list) r.classList.toggle('hidden', !on); };
  function applyType() {
    const type = f.type.value;
    mount(emailLabel, type === 'dav' ? t('E-Mail-Adresse (optional)') : t('E-Mail-Adresse'));
    f.username.placeholder = type === 'dav' ? '' : t('leer = E-Mail-Adresse');
    f.webdavUrl.placeholder = type === 'jmap'
      ? t('leer = Dateispeicher des JMAP-Servers verwenden')
      : t('optional: ') + 'https://cloud.example.com/remote.php/dav/files/user/';
    show(rows.credentials, type !== 'exchange');
    show(rows.exchange, type === 'exchange');
    show(rows.jmap, type === 'jmap');
    show(rows.imap, type === 'imap');
    show(rows.dav, type === 'imap' || type === 'dav');
    show(rows.webdav, type !== 'exchange');
    show(rows.webdavCreds, type !== 'exchange' && f.webdavUrl.value.trim() !== '');
    show(rows.security, type !== 'exchange');
  }
  f.type.addEventListener('change', applyType);
  f.webdavUrl.addEventListener('input', applyType);
  f.email.addEventListener('change', () => {
    if (isNew && f.type.value !== 'exchange' && !f.jmapUrl.value.trim() && !f.imapHost.value.trim()) discover();
  });
  // A sign-in is bound to the application, tenant and permissions it was made for.
  for (const el of [f.exchangeProtocol, f.msTenant, f.msClientId]) {
    el.addEventListener('change', () => {
      if (!signInId) return;
      signInId = '';
      msStatus.className = 'ms-status error-text';
      mount(msStatus, t('Bitte erneut anmelden.'));
    });
  }

  async function discover() {
    const email = f.email.value.trim();
    if (!isEmail(email)) {
      setStatus(true, t('Bitte zuerst eine gültige E-Mail-Adresse eingeben.'));
      return;
    }
    setStatus(false, spinner(), ' ', t('Suche Servereinstellungen…'));
    let r;
    try {
      r = (await api.post('/api/autodiscover', { email })) || {};
    } catch (err) {
      setStatus(true, err.message);
      return;
    }
    if (r.jmapUrl && !f.jmapUrl.value.trim()) f.jmapUrl.value = r.jmapUrl;
    if (r.davUrl && !f.davUrl.value.trim()) f.davUrl.value = r.davUrl;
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
    if (r.jmapUrl && isNew) {
      f.type.value = 'jmap';
      applyType();
    }
    let text = r.jmapUrl
      ? t('JMAP-Server gefunden: {url}', { url: r.jmapUrl })
      : t('Kein JMAP-Server gefunden – IMAP/SMTP-Vorschläge eingetragen.');
    if (r.davUrl) text += ' ' + t('CalDAV/CardDAV gefunden: {url}', { url: r.davUrl });
    setStatus(false, text);
  }

  async function checkCertificate() {
    const target = certTarget(f);
    if (!target) return;
    if (!target.host || !target.port) {
      toast(t('Zertifikatsprüfung ist nur für implizites TLS möglich.'), true);
      return;
    }
    let c;
    try {
      // The server takes the port as text.
      c = await api.post('/api/certificate', { host: target.host, port: String(target.port) });
    } catch (err) {
      toast(err.message, true);
      return;
    }
    const day = (s) => { const d = new Date(s); return isNaN(d) ? String(s || '') : d.toLocaleDateString(document.documentElement.lang); };
    const line = (label, value, cls) => [h('label', null, label), h('div', { class: cls || '' }, value)];
    const d = dialog({
      title: t('Serverzertifikat'),
      width: 640,
      body: [
        h('div', { class: 'form cert' },
          line(t('Ausgestellt für'), c.subject || ''),
          line(t('Namen'), (c.dnsNames || []).join(', ')),
          line(t('Aussteller'), c.issuer || ''),
          line(t('Gültig'), `${day(c.notBefore)} – ${day(c.notAfter)}`),
          line('SHA-256', c.sha256 || '', 'selectable mono breakall')),
        h('p', { class: 'hint' }, t('Vertrauen Sie diesem Zertifikat nur, wenn Sie den Fingerabdruck auf einem sicheren Weg (z. B. beim Administrator) überprüft haben.')),
      ],
      buttons: [
        { label: t('Diesem Zertifikat vertrauen'), primary: true, onClick: () => { f.pinned.value = c.sha256 || ''; } },
        { label: t('Schließen') },
      ],
    });
    return d;
  }

  async function signIn() {
    const email = f.email.value.trim();
    if (!isEmail(email)) {
      toast(t('Bitte zuerst eine gültige E-Mail-Adresse eingeben.'), true);
      return;
    }
    msBtn.disabled = true;
    msStatus.className = 'ms-status';
    try {
      const s = await microsoftSignIn({
        email, tenant: f.msTenant.value.trim(), clientId: f.msClientId.value.trim(), protocol: f.exchangeProtocol.value,
      }, msStatus, () => open);
      signInId = s.id;
      if (!f.displayName.value.trim() && s.name) f.displayName.value = s.name;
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

  function record() {
    const type = f.type.value;
    const exchange = type === 'exchange';
    const webdavUrl = exchange ? '' : f.webdavUrl.value.trim();
    return {
      ...(existing ? { id: existing.id } : {}),
      type,
      name: f.name.value.trim(),
      displayName: f.displayName.value.trim(),
      email: f.email.value.trim(),
      username: exchange ? '' : f.username.value.trim(),
      jmapUrl: f.jmapUrl.value.trim(),
      authType: f.authType.value,
      imapHost: f.imapHost.value.trim(),
      imapPort: portOf(f.imapPort.value),
      imapSecurity: f.imapSecurity.value,
      smtpHost: f.smtpHost.value.trim(),
      smtpPort: portOf(f.smtpPort.value),
      smtpSecurity: f.smtpSecurity.value,
      smtpUsername: f.smtpUsername.value.trim(),
      // The Microsoft sign-in never goes to other servers or own certificates.
      tls: exchange ? {} : { caFile: f.caFile.value.trim(), pinnedSha256: f.pinned.value.trim() },
      davUrl: type === 'jmap' || exchange ? '' : f.davUrl.value.trim(),
      webdavUrl,
      webdavUsername: webdavUrl ? f.webdavUsername.value.trim() : '',
      identities: (existing && existing.identities) || [],
      exchangeProtocol: f.exchangeProtocol.value,
      msTenant: f.msTenant.value.trim(),
      msClientId: f.msClientId.value.trim(),
      sharedMailboxes: exchange ? parseSharedLines(f.sharedMailboxes.value) : [],
      sharedCalendars: exchange ? parseSharedLines(f.sharedCalendars.value) : [],
    };
  }

  // The first failed check as a message, or nothing.
  function check(acc) {
    if (acc.type === 'exchange') {
      const badBox = acc.sharedMailboxes.find((m) => !isEmail(m.email));
      if (badBox) return t('Ungültige Adresse eines freigegebenen Postfachs: {addr}', { addr: badBox.email });
      const badCal = acc.sharedCalendars.find((m) => !isEmail(m.email));
      if (badCal) return t('Ungültige Adresse eines freigegebenen Kalenders: {addr}', { addr: badCal.email });
    }
    if (acc.type === 'dav') {
      if (!acc.davUrl && !acc.webdavUrl) return t('Bitte einen CalDAV/CardDAV-Server oder einen WebDAV-Ordner angeben.');
      if (!acc.username && !acc.email) return t('Bitte den Benutzernamen angeben.');
      if (acc.email && !isEmail(acc.email)) return t('Bitte eine gültige E-Mail-Adresse angeben.');
    } else if (!isEmail(acc.email)) {
      return t('Bitte eine gültige E-Mail-Adresse angeben.');
    }
    if (isNew && acc.type === 'exchange' && !signInId) return t('Bitte zuerst mit Microsoft anmelden.');
    if (isNew && acc.type !== 'exchange' && !f.password.value) return t('Bitte das Kennwort eingeben.');
    if (acc.webdavUrl && f.webdavPassword.value && !acc.webdavUsername) return t('Bitte zum WebDAV-Kennwort auch den Benutzernamen angeben.');
    return '';
  }

  async function save() {
    const acc = record();
    const problem = check(acc);
    if (problem) {
      toast(problem, true);
      return false;
    }
    setStatus(false, spinner(), t(' Verbindung wird getestet…'));
    const body = acc.type === 'exchange'
      ? { account: acc, signIn: signInId }
      : {
        account: acc, password: f.password.value, smtpPassword: f.smtpPassword.value,
        ...(acc.webdavUsername ? { webdavPassword: f.webdavPassword.value } : {}),
      };
    try {
      if (isNew) await api.post('/api/accounts', body);
      else await api.put(api.acc(existing.id), body);
    } catch (err) {
      setStatus(true, testFailureText(err));
      return false;
    }
    try {
      await loadAccounts();
    } catch (err) {
      toast(err.message, true);
    }
    renderStatus();
    toast(isNew ? t('Konto hinzugefügt.') : t('Konto gespeichert.'));
    renderInfo(page);
    return true;
  }

  applyType();
  dialog({
    title: isNew ? t('Konto hinzufügen') : t('Kontoeinstellungen'),
    width: 640,
    body: form,
    buttons: [
      { label: isNew ? t('Verbinden') : t('Speichern'), primary: true, onClick: save },
      { label: t('Abbrechen') },
    ],
    onClose: () => { open = false; },
  });
}
