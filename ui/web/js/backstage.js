// The backstage: the full-window view behind the "File" tab, with its column
// of sections and the account information page with the account dialog.

import { api, ERROR_CODES } from './api.js';
import { t, onLanguageChange } from './i18n.js';
import { h, mount, formatSize, isEmail } from './util.js';
import { dialog, confirmDialog, toast, errorText } from './ui.js';
import { icon } from './icons.js';
import { state, loadAccounts } from './store.js';
import { renderStatus, switchModule } from './shell.js';
import { tabStops } from './focus.js';
import { askPassword } from './password.js';
import { accountType, accountTypes, typeHas } from './accounttypes.js';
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
    leave();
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

// Escape and the back button: the keys go on from the tab that opened it.
function leave() {
  if (!root) return;
  const had = focusLost() || root.contains(document.activeElement);
  closeBackstage();
  if (had) document.querySelector('#tabbar .tab.file')?.focus();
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

// Whether the focus was lost: on the document, or left behind in the inert
// window under the backstage.
function focusLost() {
  const el = document.activeElement;
  return !el || el === document.body || !!el.closest('#app');
}

// A page just drawn takes the focus on its first control, or its heading
// while it has none, unless the focus already went somewhere (a dialog).
function focusPage(page) {
  if (!root || !page.isConnected) return;
  const el = document.activeElement;
  if (!focusLost() && !(el && el.dataset.pageHeading !== undefined && page.contains(el))) return;
  const first = tabStops(page)[0];
  if (first) { first.focus(); return; }
  const heading = page.querySelector('h1');
  if (!heading) return;
  heading.tabIndex = -1;
  heading.dataset.pageHeading = '';
  heading.focus();
}

function showSection(id, options = {}) {
  current = id;
  mount(root.querySelector('.bs-nav'),
    h('button', { class: 'bs-back', type: 'button', title: t('Zurück'), onClick: leave }, '←'),
    SECTIONS.map((s) => h('button', {
      class: s.id === id ? 'bs-item active' : 'bs-item', type: 'button', dataset: { section: s.id },
      onClick: () => showSection(s.id),
    }, s.label())));
  const page = root.querySelector('.bs-page');
  const section = SECTIONS.find((s) => s.id === id);
  const drawn = section.render ? section.render(page, options) : mount(page, h('h1', null, section.label()));
  focusPage(page);
  // A page that loads first is drawn again once it has loaded.
  if (drawn instanceof Promise) drawn.then(() => { if (current === id) focusPage(page); }, () => {});
}

// ---- account information -----------------------------------------------

// A failed connection test in plain words where the cause is known.
function testFailureText(err) {
  const text = err && err.message ? err.message : String(err);
  if (err && err.code === ERROR_CODES.certificateRefused) {
    return t('Dem Zertifikat des Servers wird nicht vertraut, zum Beispiel weil es selbst signiert ist. Mit „Prüfen…“ neben „Zertifikat“ können Sie seinen Fingerabdruck ansehen und ihm vertrauen.');
  }
  return text;
}

function summary(a) {
  const parts = [];
  if (a.email) parts.push(a.email);
  const own = accountType(a.type).summary;
  if (own) parts.push(own(a));
  if (a.davUrl) parts.push(`CalDAV/CardDAV ${a.davUrl}`);
  if (a.webdavUrl) parts.push(`WebDAV ${a.webdavUrl}` + (a.webdavUsername ? ` (${a.webdavUsername})` : ''));
  return parts.join(' · ');
}

function stateLine(a) {
  const renew = accountType(a.type).renewState;
  if (renew && a.needsPassword) return { text: renew(), error: !!a.error };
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
    }, accountType(a.type).renewLabel ? accountType(a.type).renewLabel() : t('Kennwort eingeben…')));
  }
  buttons.push(h('button', {
    class: 'btn', type: 'button',
    onClick: async () => {
      try {
        await api.post(api.acc(a.id) + '/reconnect');
        toast(t('Verbunden.'));
      } catch (err) {
        toast(errorText(err), true);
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
        toast(errorText(err), true);
      }
      await renderInfo(page);
    },
  }, t('Entfernen')));
  const typeIcon = accountType(a.type).icon || 'mail';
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
    toast(errorText(err), true);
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

// Host and port of the server whose certificate the check reads: a type
// names an address, or a host and port itself.
function certTarget(type, part, f) {
  const target = type.certTarget ? type.certTarget(part, f) : null;
  if (typeof target !== 'string') return target;
  let raw = target;
  if (!/^https?:/i.test(raw)) raw = 'https://' + raw;
  let u;
  try { u = new URL(raw); } catch { return null; }
  if (!u.hostname) return null;
  return { host: u.hostname.replace(/^\[(.*)\]$/, '$1'), port: u.port ? Number(u.port) : 443 };
}

let fieldCounter = 0;

function accountDialog(existing, page) {
  const isNew = !existing;
  const types = accountTypes();
  const a = existing || { type: types.length ? types[0].name : '', tls: {} };
  const tls = a.tls || {};
  let open = true;

  const input = (value, attrs = {}) => h('input', { class: 'input', type: 'text', value: value || '', ...attrs });
  input.select = (options, value) => h('select', { class: 'input' },
    options.map(([v, l]) => h('option', { value: v, selected: v === value }, l)));
  const f = {
    type: h('select', { class: 'input', disabled: !isNew },
      types.map((type) => h('option', { value: type.name, selected: a.type === type.name }, type.label()))),
    email: input(a.email, { type: 'email', placeholder: 'name@example.com' }),
    displayName: input(a.displayName, { placeholder: t('Ihr Name') }),
    name: input(a.name, { placeholder: t('z. B. Firma') }),
    username: input(a.username, { autocomplete: 'username' }),
    password: input('', { type: 'password', autocomplete: 'new-password', placeholder: isNew ? null : t('unverändert') }),
    davUrl: input(a.davUrl, { placeholder: 'dav.example.com' + t(' – Kalender und Kontakte werden automatisch gefunden') }),
    webdavUrl: input(a.webdavUrl),
    webdavUsername: input(a.webdavUsername, { placeholder: t('leer = Anmeldung des Kontos') }),
    webdavPassword: input('', {
      type: 'password', autocomplete: 'new-password',
      placeholder: !isNew && a.webdavUsername ? t('unverändert') : t('leer = Kennwort des Kontos'),
    }),
    caFile: input(tls.caFile, { placeholder: t('optional: Pfad zu einer PEM-Datei mit eigener Stammzertifizierungsstelle') }),
    pinned: input(tls.pinnedSha256, { placeholder: t('optional: SHA-256-Fingerabdruck eines selbstsignierten Zertifikats') }),
  };

  const status = h('div', { class: 'dialog-status', role: 'status' });
  // What the line finds fault with, for an edit that answers it: 'address'
  // (as it was) or 'certificate' (not trusted).
  let about = '';
  const setStatus = (error, ...children) => {
    about = '';
    status.className = error ? 'dialog-status error-text' : 'dialog-status';
    mount(status, ...children);
    // The line sits below a long form: a failure scrolls into sight.
    if (error && status.scrollIntoView) status.scrollIntoView({ block: 'nearest' });
  };
  const spinner = () => h('span', { class: 'spinner' });

  const checkBtn = h('button', { class: 'btn', type: 'button', onClick: () => checkCertificate() }, t('Prüfen…'));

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

  // Each type's own part of the form, built once and shown while it is chosen.
  const findButton = () => h('button', { class: 'btn', type: 'button', onClick: () => discover() }, t('Suchen'));
  const parts = new Map(types.map((type) => [type.name, type.form({
    a, isNew, input, row, heading, note, findButton, shared: f, stillOpen: () => open,
  })]));
  const chosen = () => accountType(f.type.value);
  const partOf = (type) => parts.get(type.name) || { fields: {}, rows: [] };

  f.email.id = `acf-${++fieldCounter}`;
  const emailLabel = h('label', { for: f.email.id }, t('E-Mail-Adresse'));
  const rows = {
    credentials: [row(t('Benutzername'), f.username), row(t('Kennwort'), f.password)],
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
    rows.credentials, types.map((type) => partOf(type).rows), rows.dav, rows.webdav, rows.webdavCreds, rows.security,
    h('div', { class: 'frow' }, h('div', { class: 'full' }, status)));

  const show = (list, on) => { for (const r of list) r.classList.toggle('hidden', !on); };
  function applyType() {
    const type = chosen();
    const has = (flag) => typeHas(type, flag);
    mount(emailLabel, type.emailOptional ? t('E-Mail-Adresse (optional)') : t('E-Mail-Adresse'));
    f.username.placeholder = type.emailOptional ? '' : t('leer = E-Mail-Adresse');
    f.webdavUrl.placeholder = type.webdavPlaceholder
      ? type.webdavPlaceholder()
      : t('optional: ') + 'https://cloud.example.com/remote.php/dav/files/user/';
    show(rows.credentials, has('credentials'));
    for (const other of types) show(partOf(other).rows, other === type);
    show(rows.dav, has('calendarServer'));
    show(rows.webdav, has('fileServer'));
    show(rows.webdavCreds, has('fileServer') && f.webdavUrl.value.trim() !== '');
    show(rows.security, has('ownCertificates'));
  }
  f.type.addEventListener('change', applyType);
  f.webdavUrl.addEventListener('input', applyType);
  // Editing the address answers a note about it.
  f.email.addEventListener('input', () => { if (about === 'address') setStatus(false); });
  // A trusted certificate answers the note that it is not.
  const trusted = () => { if (about === 'certificate' && f.pinned.value.trim()) setStatus(false); };
  f.pinned.addEventListener('input', trusted);
  f.email.addEventListener('change', () => {
    if (isNew && chosen().autodiscovery !== false && !types.some((type) => type.hasServer && type.hasServer(partOf(type)))) discover();
  });

  async function discover() {
    const email = f.email.value.trim();
    if (!isEmail(email)) {
      setStatus(true, t('Bitte zuerst eine gültige E-Mail-Adresse eingeben.'));
      about = 'address';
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
    if (r.davUrl && !f.davUrl.value.trim()) f.davUrl.value = r.davUrl;
    // Each type takes its servers from the answer; the first that finds its
    // own server becomes the choice of a new account.
    let claimed = null;
    let fallback = '';
    for (const type of types) {
      const found = type.discovered ? type.discovered(r, partOf(type)) || {} : {};
      if (found.claim && !claimed) claimed = { type, text: found.text || '' };
      else if (found.text && !fallback) fallback = found.text;
    }
    if (claimed && isNew) {
      f.type.value = claimed.type.name;
      applyType();
    }
    let text = claimed ? claimed.text : fallback;
    if (r.davUrl) text += ' ' + t('CalDAV/CardDAV gefunden: {url}', { url: r.davUrl });
    setStatus(false, text);
  }

  async function checkCertificate() {
    const target = certTarget(chosen(), partOf(chosen()), f);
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
      toast(errorText(err), true);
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
        { label: t('Diesem Zertifikat vertrauen'), primary: true, onClick: () => { f.pinned.value = c.sha256 || ''; trusted(); } },
        { label: t('Schließen') },
      ],
    });
    return d;
  }

  // Every type's fields go with the record, as the form holds them; the
  // server keeps those of the record's type.
  function record() {
    const type = chosen();
    const has = (flag) => typeHas(type, flag);
    const webdavUrl = has('fileServer') ? f.webdavUrl.value.trim() : '';
    let own = {};
    for (const other of types) own = { ...own, ...other.record(partOf(other), other === type) };
    return {
      ...(existing ? { id: existing.id } : {}),
      type: type.name,
      name: f.name.value.trim(),
      displayName: f.displayName.value.trim(),
      email: f.email.value.trim(),
      username: has('credentials') ? f.username.value.trim() : '',
      ...own,
      // A type without own certificates never goes to other servers with them.
      tls: has('ownCertificates') ? { caFile: f.caFile.value.trim(), pinnedSha256: f.pinned.value.trim() } : {},
      davUrl: has('calendarServer') ? f.davUrl.value.trim() : '',
      webdavUrl,
      webdavUsername: webdavUrl ? f.webdavUsername.value.trim() : '',
      identities: (existing && existing.identities) || [],
    };
  }

  // The first failed check as a message, or nothing.
  function check(acc) {
    const type = chosen();
    const own = type.check ? type.check(acc, partOf(type)) : '';
    if (own) return own;
    if (type.emailOptional) {
      if (acc.email && !isEmail(acc.email)) return t('Bitte eine gültige E-Mail-Adresse angeben.');
    } else if (!isEmail(acc.email)) {
      return t('Bitte eine gültige E-Mail-Adresse angeben.');
    }
    if (isNew && type.checkNew) {
      const problem = type.checkNew(partOf(type));
      if (problem) return problem;
    }
    if (isNew && typeHas(type, 'credentials') && !f.password.value) return t('Bitte das Kennwort eingeben.');
    if (acc.webdavUrl && f.webdavPassword.value && !acc.webdavUsername) return t('Bitte zum WebDAV-Kennwort auch den Benutzernamen angeben.');
    return '';
  }

  // A type with a sign-in of its own sends that; the others a password and
  // the secrets of the types' forms.
  function requestBody(acc) {
    const type = chosen();
    if (type.body) return { account: acc, ...type.body(partOf(type)) };
    let secrets = {};
    for (const other of types) if (other.secrets) secrets = { ...secrets, ...other.secrets(partOf(other)) };
    return {
      account: acc, password: f.password.value, ...secrets,
      ...(acc.webdavUsername ? { webdavPassword: f.webdavPassword.value } : {}),
    };
  }

  async function save() {
    const acc = record();
    const problem = check(acc);
    if (problem) {
      toast(problem, true);
      return false;
    }
    setStatus(false, spinner(), t(' Verbindung wird getestet…'));
    const first = isNew && !state.accounts.length;
    const body = requestBody(acc);
    try {
      if (isNew) await api.post('/api/accounts', body);
      else await api.put(api.acc(existing.id), body);
    } catch (err) {
      setStatus(true, testFailureText(err));
      if (err && err.code === ERROR_CODES.certificateRefused) about = 'certificate';
      return false;
    }
    try {
      await loadAccounts();
    } catch (err) {
      toast(errorText(err), true);
    }
    renderStatus();
    toast(isNew ? t('Konto hinzugefügt.') : t('Konto gespeichert.'));
    // The first account leads on to its mail; a further one shows its card
    // among the others.
    if (first) {
      leftBackstage = true;
      closeBackstage();
    } else {
      renderInfo(page);
    }
    return true;
  }
  let leftBackstage = false;

  applyType();
  dialog({
    title: isNew ? t('Konto hinzufügen') : t('Kontoeinstellungen'),
    width: 640,
    body: form,
    buttons: [
      { label: isNew ? t('Verbinden') : t('Speichern'), primary: true, onClick: save },
      { label: t('Abbrechen') },
    ],
    returnTo: () => (leftBackstage ? document.querySelector('#content .mlist') : null),
    onClose: () => { open = false; },
  });
}
