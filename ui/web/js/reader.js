// What the user sees of one received message: actions, header, notices,
// attachments and the body; printing; and the message window.

import { api, partURL } from './api.js';
import { t } from './i18n.js';
import { h, mount, fullDate, formatSize, addrList, initials, colorFor, fileLabel } from './util.js';
import { toast, guarded, contextMenu, closeMenu, dialog } from './ui.js';
import { icon } from './icons.js';
import { query } from './hooks.js';
import { pref, setPref, account, connectedAccounts } from './store.js';
import { defineShortcuts, dispatchShortcut, keyLabel } from './shortcuts.js';
import { sanitizeHTML, renderHTMLBody, renderTextBody, remoteImagesAllowed, markRemoteImagesShown } from './render.js';
import { openCompose } from './compose.js';
import { floatingWindow } from './floating.js';

defineShortcuts('reader', () => t('Nachrichtenfenster'), [
  { id: 'reader.reply', keys: ['Mod+R'], label: () => t('Antworten') },
  { id: 'reader.replyAll', keys: ['Mod+Shift+R'], label: () => t('Allen antworten') },
  { id: 'reader.forward', keys: ['Mod+F'], label: () => t('Weiterleiten') },
  { id: 'reader.print', keys: ['Mod+P'], label: () => t('Drucken') },
  { id: 'reader.close', keys: ['Escape'], label: () => t('Schließen') },
]);

const msgPath = (acc, msg) => `${api.acc(acc)}/messages/${encodeURIComponent(msg.id)}`;

const MEETING_STATUS = {
  accepted: () => t('Zugesagt'),
  tentative: () => t('Mit Vorbehalt'),
  declined: () => t('Abgesagt'),
};

function actionButton(label, iconName, onClick, title) {
  return h('button', { class: 'rd-action', type: 'button', title: title || label, onClick },
    iconName ? icon(iconName) : null, h('span', null, label));
}

function asList(v) {
  return Array.isArray(v) ? v : [];
}

// A hook answer may be given at once or as a promise.
function whenReady(value, fn) {
  if (value && typeof value.then === 'function') value.then(fn, (err) => console.warn('reader hook', err));
  else fn(value);
}

function actionRow(acc, msg, actions) {
  const row = h('div', { class: 'rd-actions' });
  if (msg.flags && msg.flags.draft) {
    row.appendChild(actionButton(t('Entwurf bearbeiten'), 'drafts', () => openCompose({ mode: 'draft', acc, message: msg })));
  } else {
    const a = actions || {};
    row.append(
      actionButton(t('Antworten'), 'reply', () => a.reply && a.reply()),
      actionButton(t('Allen antworten'), 'replyAll', () => a.replyAll && a.replyAll()),
      actionButton(t('Weiterleiten'), 'forward', () => a.forward && a.forward()),
      actionButton(t('Drucken'), 'print', () => printMessage(acc, msg), `${t('Drucken')} (${keyLabel('Mod+P')})`),
    );
  }
  whenReady(query('reader.buttons', acc, msg), (buttons) => {
    for (const b of asList(buttons)) {
      if (!b) continue;
      row.appendChild(h('button', {
        class: 'rd-action plugin', type: 'button', title: b.title || b.label || null,
        onClick: (e) => { if (typeof b.onClick === 'function') b.onClick(e); },
      }, b.icon ? icon(b.icon) : null, h('span', null, b.label || '')));
    }
  });
  return row;
}

function header(msg) {
  const sender = (msg.from && msg.from[0]) || null;
  const email = (sender && sender.email) || '';
  const who = sender ? (sender.name ? `${sender.name} <${email}>` : email) : '';
  const lines = [];
  if (asList(msg.to).length) lines.push(h('div', { class: 'rd-line' }, t('An: '), addrList(msg.to)));
  if (asList(msg.cc).length) lines.push(h('div', { class: 'rd-line' }, t('Cc: '), addrList(msg.cc)));
  if (asList(msg.bcc).length) lines.push(h('div', { class: 'rd-line' }, t('Bcc: '), addrList(msg.bcc)));
  return h('div', { class: 'rd-head' },
    h('div', { class: 'rd-avatar', style: { background: colorFor(email) } }, initials(sender)),
    h('div', { class: 'rd-who' },
      h('div', { class: 'rd-fromline' },
        h('span', { class: 'rd-from selectable' }, who),
        h('span', { class: 'rd-date' }, fullDate(msg.date))),
      lines,
      msg.importance === 'high'
        ? h('div', { class: 'rd-line rd-important' }, t('Diese Nachricht wurde mit Wichtigkeit "Hoch" gesendet.'))
        : null));
}

// ---- meeting requests -------------------------------------------------------------

// In the page language's format, like every other date of the page.
function meetingTime(start) {
  if (!start) return '';
  return fullDate(start) || String(start);
}

function meetingBanner(acc, msg) {
  const att = asList(msg.attachments).find((a) => a && (/^text\/calendar/i.test(a.type || '') || /\.ics$/i.test(a.name || '')));
  const acct = account(acc);
  if (!att || !acct || !acct.capabilities || !acct.capabilities.calendars) return null;
  const banner = h('div', { class: 'rd-banner rd-meeting' }, h('span', { class: 'spinner' }), t('Besprechungsanfrage wird gelesen…'));
  (async () => {
    let events;
    try {
      events = await api.post(`${api.acc(acc)}/ical/parse`, { blobId: att.id });
    } catch (err) {
      console.warn('meeting request', err);
      banner.remove();
      return;
    }
    const ev = Array.isArray(events) && events[0];
    if (!ev || typeof ev !== 'object') { banner.remove(); return; }
    const method = String(ev.method || 'request').toLowerCase();
    const title = ev.title || t('Besprechung');
    const time = meetingTime(ev.start);
    if (method === 'request') {
      const buttons = h('span', { class: 'rd-meeting-buttons' });
      for (const [status, label] of [['accepted', t('Zusagen')], ['tentative', t('Mit Vorbehalt')], ['declined', t('Absagen')]]) {
        buttons.appendChild(h('button', {
          class: 'btn', type: 'button',
          onClick: async () => {
            const ok = await guarded(() => api.post(`${api.acc(acc)}/ical/respond`, { blobId: att.id, status }).then(() => true));
            if (ok) {
              mount(banner, icon('check'), h('span', null,
                t('{status} – der Termin wurde in Ihren Kalender übernommen und der Organisator benachrichtigt.', { status: MEETING_STATUS[status]() })));
            }
          },
        }, label));
      }
      mount(banner, icon('calendar'), h('span', null, h('b', null, title), time ? ` · ${time}` : ''), buttons);
    } else if (method === 'cancel') {
      mount(banner, icon('calendar'), h('span', null, t('Absage der Besprechung „{title}“', { title }) + (time ? ` (${time})` : '')));
    } else {
      mount(banner, icon('calendar'), h('span', null, t('Antwort zur Besprechung „{title}“', { title })));
    }
  })();
  return banner;
}

// ---- attachments --------------------------------------------------------------------

async function saveAttachment(acc, msg, att, open) {
  await guarded(async () => {
    const r = await api.post(`${msgPath(acc, msg)}/parts/${encodeURIComponent(att.id)}/save`,
      { name: att.name || '', type: att.type || '', open });
    if (r && r.blocked) {
      toast(t('Aus Sicherheitsgründen wird dieser Dateityp nicht direkt geöffnet. Die Datei wurde gespeichert: {path}', { path: r.path || '' }), true);
    } else if (!open) {
      toast(t('Gespeichert: {path}', { path: (r && r.path) || '' }));
    }
  });
}

async function saveToStorage(acc, msg, list) {
  const files = await import('./files.js');
  if (typeof files.pickRemoteFolder !== 'function') return;
  const place = await files.pickRemoteFolder({ title: t('In Ablage speichern') });
  if (!place || !place.acc) return;
  const done = await guarded(async () => {
    for (const att of list) {
      await api.post(`${api.acc(place.acc)}/files/from-attachment`, {
        mailAccount: acc, messageId: msg.id, partId: att.id, name: att.name || '',
        type: att.type || 'application/octet-stream', dir: place.path,
      });
    }
    return true;
  });
  if (!done) return;
  if (list.length === 1) toast(t('„{name}“ in der Ablage gespeichert.', { name: fileLabel(list[0].name) }));
  else toast(t('Anlagen in der Ablage gespeichert.'));
}

function preview(acc, msg, att) {
  const url = partURL(acc, msg.id, att);
  const w = Math.round(window.innerWidth * 0.8);
  const hgt = Math.round(window.innerHeight * 0.75);
  const body = att.type === 'application/pdf'
    ? h('iframe', { class: 'rd-preview', src: url, title: fileLabel(att.name), style: { width: `${w}px`, height: `${hgt}px`, border: '0' } })
    : h('img', { class: 'rd-preview', src: url, alt: fileLabel(att.name), style: { maxWidth: `${w}px`, maxHeight: `${hgt}px` } });
  dialog({ title: fileLabel(att.name), body, width: w + 40 });
}

// A part without a file name gets one from its type: an invitation's
// calendar part is "invite.ics" in the page's language.
function named(att) {
  if (att.name) return att;
  const calendar = /^text\/calendar/i.test(att.type || '');
  return { ...att, name: calendar ? t('Einladung.ics') : t('Anhang') };
}

function attachmentTiles(acc, msg) {
  const listed = asList(msg.attachments).filter((a) => a && (!a.inline || !msg.html)).map(named);
  if (!listed.length) return null;
  const box = h('div', { class: 'rd-atts' });
  for (const att of listed) {
    const size = formatSize(att.size);
    const type = att.type || '';
    const menu = (e) => {
      const items = [
        { label: t('Öffnen'), icon: 'open', onClick: () => saveAttachment(acc, msg, att, true) },
        { label: t('Speichern unter'), icon: 'save', onClick: () => saveAttachment(acc, msg, att, false) },
        {
          label: t('Alle speichern'), icon: 'download',
          onClick: async () => { for (const a of listed) await saveAttachment(acc, msg, a, false); },
        },
      ];
      if (connectedAccounts('files').length) {
        items.push({ label: t('In Ablage speichern…'), icon: 'cloud', onClick: () => saveToStorage(acc, msg, [att]) });
      }
      if (/^image\//i.test(type) || type === 'application/pdf') {
        items.push({ label: t('Vorschau'), icon: 'search', onClick: () => preview(acc, msg, att) });
      }
      contextMenu(e.clientX, e.clientY, items, { label: t('Anlage') });
    };
    box.appendChild(h('div', {
      class: 'rd-att', role: 'button', tabindex: '0', title: size ? `${fileLabel(att.name)} (${size})` : fileLabel(att.name),
      'aria-haspopup': 'menu',
      onClick: (e) => { if (e.detail < 2) menu(e); },
      onKeydown: (e) => {
        if ((e.key !== 'Enter' && e.key !== ' ') || e.ctrlKey || e.altKey || e.metaKey) return;
        e.preventDefault();
        e.stopPropagation();
        const r = e.currentTarget.getBoundingClientRect();
        menu({ clientX: r.left, clientY: r.bottom });
      },
      onContextmenu: (e) => { e.preventDefault(); e.stopPropagation(); menu(e); },
      onDblclick: () => { closeMenu(); saveAttachment(acc, msg, att, true); },
    },
    icon(/^image\//i.test(type) ? 'image' : 'attach'),
    h('span', { class: 'rd-att-name' }, fileLabel(att.name)),
    h('span', { class: 'rd-att-size' }, size)));
  }
  return box;
}

// ---- the view ---------------------------------------------------------------------------

export function readerView(acc, msg, actions) {
  const m = msg || {};
  const banner = h('div', { class: 'rd-banner rd-remote hidden' });
  const infos = h('div', { class: 'rd-infos' });
  whenReady(query('reader.infos', acc, m), (el) => { if (el instanceof Node) infos.appendChild(el); });
  const bodyBox = h('div', { class: 'rd-body' });
  const sender = m.from && m.from[0];
  const email = String((sender && sender.email) || '').trim();

  function showBody(remote) {
    if (remote) markRemoteImagesShown(m);
    if (m.html && pref('preferPlainText', false) !== true) {
      const { frame, blocked } = renderHTMLBody(acc, m, remote);
      mount(bodyBox, frame);
      if (!remote && blocked > 0) {
        mount(banner, icon('image'),
          h('span', null, t('Um Ihre Privatsphäre zu schützen, wurden externe Bilder blockiert.')),
          h('button', { class: 'linkbtn', type: 'button', onClick: () => showBody(true) }, t('Externe Bilder laden')),
          email ? h('button', {
            class: 'linkbtn', type: 'button',
            onClick: () => {
              const addr = email.toLowerCase();
              const list = asList(pref('trustedSenders', [])).slice();
              if (!list.includes(addr)) list.push(addr);
              setPref('trustedSenders', list);
              showBody(true);
            },
          }, t('Immer für {email} laden', { email })) : null);
        banner.classList.remove('hidden');
        return;
      }
    } else {
      mount(bodyBox, renderTextBody(m.text || '', acc));
    }
    banner.classList.add('hidden');
    banner.replaceChildren();
  }

  const draft = !!(m.flags && m.flags.draft);
  const view = h('div', { class: 'reader' },
    actionRow(acc, m, actions),
    h('div', { class: 'rd-top' },
      h('h2', { class: 'rd-subject selectable' }, m.subject || t('(Kein Betreff)')),
      header(m),
      banner,
      infos,
      meetingBanner(acc, m),
      m.readReceiptTo && !draft
        ? h('div', { class: 'rd-notice' }, t('Der Absender hat eine Lesebestätigung angefordert ({to}).', { to: m.readReceiptTo }))
        : null,
      attachmentTiles(acc, m)),
    bodyBox);
  showBody(remoteImagesAllowed(m));
  return view;
}

export async function printMessage(acc, msg) {
  if (!msg) return;
  const bodyHtml = msg.html ? sanitizeHTML(msg.html, { cidMap: {}, allowRemote: false }).doc.body.innerHTML : '';
  const labels = { from: t('Von'), sent: t('Gesendet'), to: t('An'), cc: t('Cc'), attachments: t('Anlagen') };
  await guarded(() => api.post(`${msgPath(acc, msg)}/print`, { bodyHtml, labels }), t('Druckansicht im Browser geöffnet.'));
}

// The window's own element for content, whatever the window offers.
function windowBody(win) {
  return win.body || (win.el && win.el.querySelector('.cw-body, .cwbody, .fw-body, [data-body]')) || win.el;
}

export async function openReaderWindow(acc, id) {
  const msg = await guarded(() => api.get(`${api.acc(acc)}/messages/${encodeURIComponent(id)}`));
  if (!msg || typeof msg !== 'object') return;
  const win = floatingWindow(msg.subject || t('(Kein Betreff)'), { width: 900, height: 700 });
  const actions = {
    reply: () => openCompose({ mode: 'reply', acc, message: msg }),
    replyAll: () => openCompose({ mode: 'replyAll', acc, message: msg }),
    forward: () => openCompose({ mode: 'forward', acc, message: msg }),
  };
  const view = readerView(acc, msg, actions);
  view.classList.add('in-window');
  windowBody(win).appendChild(view);
  const keyActions = {
    'reader.reply': actions.reply,
    'reader.replyAll': actions.replyAll,
    'reader.forward': actions.forward,
    'reader.print': () => { printMessage(acc, msg); },
    'reader.close': () => { win.close(); },
  };
  win.el.addEventListener('keydown', (e) => {
    // The main window's shortcuts act on the list selection: keep them out.
    dispatchShortcut(e, ['reader', 'global'], keyActions);
    e.stopPropagation();
  });
  if (!win.el.hasAttribute('tabindex')) win.el.setAttribute('tabindex', '-1');
  win.el.focus();
  return win;
}
