// The backstage section "Erweiterungen": the installed plug-ins with their
// state, permissions and service, installing a package, and enabling (after
// consent), disabling and removing plug-ins. Manifest texts only ever become
// text nodes.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount, pickLocalFiles } from './util.js';
import { dialog, confirmDialog, toast, errorText } from './ui.js';
import { icon } from './icons.js';

const PERMISSION_TEXTS = {
  'mail.read': 'E-Mails und Ordner lesen',
  'mail.compose': 'Nachrichtenfenster mit vorbereitetem Inhalt öffnen',
  'calendar.read': 'Kalender und Termine lesen',
  'calendar.write': 'Termine anlegen und ändern',
  'contacts.read': 'Kontakte lesen',
  'contacts.write': 'Kontakte anlegen und ändern',
  'files.read': 'Dateien in der Ablage lesen',
  'files.write': 'Dateien in der Ablage speichern',
  'compose.edit': 'Die gerade verfasste Nachricht lesen und ändern',
  process: 'Ein eigenes Programm auf diesem Computer ausführen (mit Ihren Benutzerrechten)',
};

const SERVICE_STATES = {
  running: ['Dienst läuft', false],
  starting: ['Dienst wird gestartet …', false],
  restarting: ['Dienst wird nach einem Fehler neu gestartet', true],
  failed: ['Dienst wurde nach wiederholten Fehlern beendet', true],
  unavailable: ['Dienst ist für dieses System nicht verfügbar', true],
  stopped: ['Dienst ist beendet', false],
};

const str = (v) => (v === undefined || v === null ? '' : String(v));
const perms = (p) => (Array.isArray(p.permissions) ? p.permissions.map(str) : []);
const grantedOf = (p) => (Array.isArray(p.granted) ? p.granted.map(str) : []);

export function permissionText(perm, serverTexts) {
  if (Object.prototype.hasOwnProperty.call(PERMISSION_TEXTS, perm)) return t(PERMISSION_TEXTS[perm]);
  if (perm.startsWith('network:')) return t('Verbindungen zu {host} aufbauen', { host: perm.slice('network:'.length) });
  const server = serverTexts && typeof serverTexts === 'object' ? serverTexts[perm] : '';
  return typeof server === 'string' && server ? server : perm;
}

function serviceLine(status) {
  const s = status && typeof status === 'object' ? status : {};
  const known = SERVICE_STATES[str(s.state)];
  let text = known ? t(known[0]) : str(s.state);
  if (s.error) text += ` – ${str(s.error)}`;
  return h('div', { class: known && known[1] ? 'pl-service error' : 'pl-service' }, text);
}

function consentDialog(p, page) {
  const list = perms(p);
  const body = [
    h('p', null, list.length ? t('Die Erweiterung erhält folgende Berechtigungen:') : t('Die Erweiterung benötigt keine Berechtigungen.')),
    list.length ? h('ul', { class: 'pl-perms' }, list.map((perm) => h('li', null, `${permissionText(perm, p.permissionTexts)} (${perm})`))) : null,
  ];
  if (list.some((perm) => perm.startsWith('network:'))) {
    body.push(h('p', null, t('Mit Netzwerkzugriff kann die Erweiterung Daten, auf die sie zugreifen darf, an die genannten Server senden.')));
  }
  if (list.includes('process')) {
    body.push(h('p', { class: 'error' }, t('Diese Erweiterung startet ein eigenes Programm. Es läuft nicht isoliert, sondern mit Ihren Benutzerrechten, und kann auf Ihre Dateien und das Netzwerk zugreifen. Aktivieren Sie es nur, wenn Sie dem Anbieter vertrauen.')));
  }
  const muted = [str(p.id), t('Version {v}', { v: str(p.version) })];
  if (p.author) muted.push(str(p.author));
  body.push(h('p', { class: 'muted' }, muted.join(' · ')));
  dialog({
    title: t('„{name}“ aktivieren', { name: str(p.name) }),
    width: 520,
    body,
    buttons: [
      {
        label: t('Aktivieren'), primary: true,
        onClick: async () => {
          await api.post(`/api/plugins/${encodeURIComponent(str(p.id))}/enable`);
          renderPluginsPage(page);
        },
      },
      { label: t('Abbrechen') },
    ],
  });
}

async function act(page, action) {
  try {
    await action();
    renderPluginsPage(page);
  } catch (err) {
    toast(errorText(err), true);
  }
}

function card(p, page) {
  const id = str(p.id);
  const granted = grantedOf(p);
  const earlier = p.needsConsent && granted.length > 0;
  let stateLine;
  if (p.error) stateLine = h('div', { class: 'pl-state error' }, t('Fehler: ') + str(p.error));
  else if (p.enabled) stateLine = h('div', { class: 'pl-state' }, t('Aktiv'));
  else if (earlier) stateLine = h('div', { class: 'pl-state' }, t('Deaktiviert – die neue Version benötigt weitere Berechtigungen'));
  else stateLine = h('div', { class: 'pl-state' }, t('Deaktiviert'));

  const list = perms(p);
  const permLines = list.length
    ? h('ul', { class: 'pl-perms' }, list.map((perm) => h('li', { class: granted.includes(perm) ? 'granted' : 'locked' },
      icon(granted.includes(perm) ? 'check' : 'lock'), h('span', null, permissionText(perm, p.permissionTexts)))))
    : h('p', { class: 'muted' }, t('Benötigt keine Berechtigungen.'));

  const buttons = [];
  if (!p.error) {
    if (p.enabled) {
      buttons.push(h('button', {
        class: 'btn', type: 'button', dataset: { action: 'disable' },
        onClick: () => act(page, () => api.post(`/api/plugins/${encodeURIComponent(id)}/disable`)),
      }, t('Deaktivieren')));
    } else {
      buttons.push(h('button', {
        class: earlier ? 'btn primary' : 'btn', type: 'button', dataset: { action: 'enable' },
        onClick: () => consentDialog(p, page),
      }, earlier ? t('Neue Berechtigungen bestätigen') : t('Aktivieren…')));
    }
  }
  buttons.push(h('button', {
    class: 'btn danger', type: 'button', dataset: { action: 'remove' },
    onClick: async () => {
      const ok = await confirmDialog(t('Erweiterung „{name}“ entfernen? Ihre gespeicherten Daten werden ebenfalls gelöscht.',
        { name: str(p.name) }), t('Entfernen'), true);
      if (ok) act(page, () => api.del(`/api/plugins/${encodeURIComponent(id)}`));
    },
  }, t('Entfernen')));

  return h('div', { class: 'pl-card', dataset: { plugin: id } },
    h('div', { class: p.enabled ? 'pl-icon active' : 'pl-icon' }, icon('plug')),
    h('div', { class: 'pl-main' },
      h('div', { class: 'pl-name' }, str(p.name), ' ', h('span', { class: 'muted' }, str(p.version))),
      h('div', { class: 'muted' }, [str(p.author), id].filter(Boolean).join(' · ')),
      p.description ? h('p', { class: 'pl-desc' }, str(p.description)) : null,
      stateLine,
      p.enabled && p.service && p.serviceStatus ? serviceLine(p.serviceStatus) : null,
      permLines,
      h('div', { class: 'pl-buttons' }, buttons)));
}

async function install(page) {
  const files = await pickLocalFiles({ accept: '.zip,application/zip', multiple: false });
  if (!files.length) return;
  try {
    const m = await api.upload('/api/plugins/install', files[0]);
    toast(t('„{name}“ {version} installiert. Aktivieren Sie die Erweiterung, um sie zu verwenden.',
      { name: str(m && m.name), version: str(m && m.version) }));
    renderPluginsPage(page);
  } catch (err) {
    toast(errorText(err), true);
  }
}

let redrawTimer = null;

export async function renderPluginsPage(page) {
  let data;
  try {
    data = await api.get('/api/plugins');
  } catch (err) {
    toast(errorText(err), true);
    return;
  }
  const list = data && Array.isArray(data.plugins) ? data.plugins : [];
  mount(page,
    h('h1', null, t('Erweiterungen')),
    h('button', { class: 'btn primary', type: 'button', dataset: { action: 'install' }, onClick: () => install(page) },
      t('+ Erweiterung installieren (ZIP)…')),
    h('p', { class: 'pl-intro' },
      t('Erweiterungen laufen isoliert in einem abgeschotteten Bereich und erhalten nur die Berechtigungen, die Sie beim Aktivieren bestätigen. '),
      t('Erweiterungen mit eigenem Programm (Dienst) sind davon ausgenommen: Das Programm läuft mit Ihren Benutzerrechten. '),
      t('Installieren Sie nur Erweiterungen aus vertrauenswürdigen Quellen. '),
      t('Plug-in-API {v} · Ordner: ', { v: str(data && data.apiVersion) }),
      h('span', { class: 'selectable' }, str(data && data.dir))),
    h('h2', null, t('Installiert')),
    list.length ? h('div', { class: 'pl-list' }, list.map((p) => card(p, page)))
      : h('p', { class: 'muted' }, t('Es sind keine Erweiterungen installiert.')));
  clearTimeout(redrawTimer);
  const busy = list.some((p) => p.serviceStatus && ['starting', 'restarting', 'stopped'].includes(p.serviceStatus.state));
  if (busy) redrawTimer = setTimeout(() => { if (page.isConnected) renderPluginsPage(page); }, 1500);
}
