// Message rendering: the sandboxed message frame, the plain-text view, the
// relay of shortcut keys out of message frames and link following. The
// sanitiser lives in sanitize.js.

import { partURL } from './api.js';
import { t } from './i18n.js';
import { h } from './util.js';
import { sanitizeHTML, serialize } from './sanitize.js';
import { openCompose } from './compose.js';
import { linkTarget, openOutside } from './links.js';

export { sanitizeHTML, sanitizeFragment, remoteImagesAllowed, markRemoteImagesShown } from './sanitize.js';

// ---- message frames ----------------------------------------------------------

const FRAME_STYLE = [
  'html{background:#ffffff;color:#000000;color-scheme:light}',
  'body{background:#ffffff;color:#000000;font-family:Calibri,"Segoe UI",system-ui,Arial,sans-serif;font-size:14.5px;',
  'margin:14px 18px;overflow-wrap:anywhere;word-break:break-word}',
  'img{max-width:100%;height:auto}',
  'blockquote{margin:0 0 0 0.8ex;border-left:2px solid #0e7c7b;padding-left:1ex}',
  'pre{white-space:pre-wrap}',
  'table{max-width:100%}',
].join('');

function policy(allowRemote) {
  const more = (s) => (allowRemote ? s : '');
  return [
    "default-src 'none'",
    "img-src 'self' data:" + more(' https: http:'),
    "style-src 'unsafe-inline'" + more(' https: http:'),
    'font-src data:' + more(' https:'),
    "media-src 'none'",
  ].join('; ');
}

const XLINK = 'http://www.w3.org/1999/xlink';

// Links keep their own target and carry nothing of the program: a message
// can read every attribute of its document. A click reaches the page through
// followFrameLink below (or, where the engine runs no page listener in the
// frame, through the window's report of the click, corvaneFrameClick).
function routeLinks(doc) {
  for (const a of Array.from(doc.querySelectorAll('a, area'))) {
    let target = a.hasAttribute('href') ? a.getAttribute('href') : (a.getAttribute('xlink:href') ?? a.getAttributeNS(XLINK, 'href') ?? '');
    target = String(target).trim();
    a.removeAttribute('xlink:href');
    a.removeAttributeNS(XLINK, 'href');
    a.removeAttribute('target');
    if (!target) { a.removeAttribute('href'); continue; }
    // A frame made from text resolves "#name" against the page's address and
    // would load the page into itself; its own address keeps the jump inside.
    if (target.startsWith('#')) { a.setAttribute('href', 'about:srcdoc' + target); continue; }
    if (/^www\./i.test(target)) target = 'https://' + target;
    a.setAttribute('href', target);
    if (!a.hasAttribute('title')) a.setAttribute('title', target);
  }
}

const frames = new WeakSet();
const textViews = new WeakSet();
const listened = new WeakSet();
let lastListenerKey = null; // {sig, at}

const isShortcutKey = (k) => !!(k && typeof k.key === 'string' && k.key !== '')
  && (!!k.ctrlKey || !!k.metaKey || !!k.altKey || /^(Delete|Escape|Enter|Insert|F\d+|Browser\w*)$/.test(k.key));

// Enter on a focused link of a message is the link's: it opens the link as
// a click does, not the page's shortcut.
const linkKey = (k) => k.key === 'Enter' && !k.ctrlKey && !k.metaKey && !k.altKey && !k.shiftKey;
const linkOf = (el) => (el && typeof el.closest === 'function' ? el.closest('a[href], area[href]') : null);

const keySig = (k) => [String(k.key).toLowerCase(), !!k.ctrlKey, !!k.shiftKey, !!k.altKey, !!k.metaKey].join('|');

// A new key event on the frame element, so that it bubbles through the pane
// or window around the frame; true when a handler took it.
function forwardKey(frame, k) {
  const ev = new KeyboardEvent('keydown', {
    key: String(k.key), code: String(k.code || ''), ctrlKey: !!k.ctrlKey, shiftKey: !!k.shiftKey,
    altKey: !!k.altKey, metaKey: !!k.metaKey, bubbles: true, cancelable: true,
  });
  return !frame.dispatchEvent(ev);
}

const frameAccounts = new WeakMap(); // frame → the account of its message

// One click can reach the page on two ways (the frame's listener and the
// window's report of the click): a link opened within a second is the same.
const SAME_CLICK_MS = 1000;
let lastOpened = null; // {href, at}
function openFrameLink(href, acc) {
  const now = performance.now();
  if (lastOpened && lastOpened.href === href && now - lastOpened.at < SAME_CLICK_MS) return;
  lastOpened = { href, at: now };
  openLink(href, acc);
}

// A click on a link of a message opens its target from the page, which holds
// the API token; the frame itself never navigates away from the message.
function followFrameLink(frame, e) {
  const a = e.target && typeof e.target.closest === 'function' ? e.target.closest('a[href], area[href]') : null;
  if (!a) return;
  const href = a.getAttribute('href');
  if (href.startsWith('about:srcdoc#')) return;
  e.preventDefault();
  openFrameLink(href, frameAccounts.get(frame));
}

function attachFrame(frame) {
  frames.add(frame);
  let doc;
  try { doc = frame.contentDocument; } catch { doc = null; }
  if (!doc || doc.URL !== 'about:srcdoc' || listened.has(doc)) return;
  listened.add(doc);
  doc.addEventListener('keydown', (e) => {
    if (!isShortcutKey(e) || (linkKey(e) && linkOf(e.target))) return;
    lastListenerKey = { sig: keySig(e), at: performance.now() };
    if (forwardKey(frame, e)) e.preventDefault();
  });
  doc.addEventListener('click', (e) => followFrameLink(frame, e));
}

// The frame's load event waits for its images, remote ones included, while
// its links can be clicked as soon as the message shows: the listeners go on
// the message's document as soon as it exists.
const FRAME_WATCH_TICKS = 600;
function watchFrame(frame) {
  let ticks = 0;
  const tick = () => {
    attachFrame(frame);
    let doc;
    try { doc = frame.contentDocument; } catch { doc = null; }
    if ((doc && listened.has(doc)) || ++ticks > FRAME_WATCH_TICKS) return;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

export function renderHTMLBody(acc, msg, allowRemote) {
  const m = msg || {};
  const cidMap = {};
  for (const a of m.attachments || []) {
    if (!a || !a.cid) continue;
    cidMap[String(a.cid).replace(/^</, '').replace(/>$/, '')] = partURL(acc, m.id, a);
  }
  const { doc, blocked } = sanitizeHTML(m.html || '', { cidMap, allowRemote: !!allowRemote });
  const meta = doc.createElement('meta');
  meta.setAttribute('http-equiv', 'Content-Security-Policy');
  meta.setAttribute('content', policy(!!allowRemote));
  const style = doc.createElement('style');
  style.textContent = FRAME_STYLE;
  doc.head.prepend(meta, style);
  routeLinks(doc);
  const frame = h('iframe', {
    class: 'msgframe', sandbox: 'allow-same-origin', referrerpolicy: 'no-referrer', title: t('Nachricht'),
  });
  if (acc) frameAccounts.set(frame, acc);
  frame.addEventListener('load', () => attachFrame(frame));
  frame.srcdoc = serialize(doc);
  watchFrame(frame);
  return { frame, blocked };
}

// Keys the page had itself, outside every message frame. The native half
// forwards each of them as well, and on a busy machine its forward can come
// after a click has put the focus into a frame: it belongs to a key that has
// acted already.
const OUTSIDE_KEPT_MS = 30000;
const outsideKeys = []; // {sig, at}, oldest first
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);
window.addEventListener('keydown', (e) => {
  if (!e.isTrusted || MODIFIER_KEYS.has(e.key) || !isShortcutKey(e)) return;
  const now = performance.now();
  while (outsideKeys.length && (outsideKeys.length >= 16 || now - outsideKeys[0].at > OUTSIDE_KEPT_MS)) outsideKeys.shift();
  outsideKeys.push({ sig: keySig(e), at: now });
}, true);

// The native half forwards keys that the frame's own listener may have seen
// already; the listener path wins within 200 ms.
window.corvaneFrameKey = (rec) => {
  const sig = keySig(rec);
  const had = outsideKeys.findIndex((k) => k.sig === sig && performance.now() - k.at <= OUTSIDE_KEPT_MS);
  if (had >= 0) {
    outsideKeys.splice(had, 1);
    return;
  }
  const frame = document.activeElement;
  if (!frame || !frames.has(frame) || !isShortcutKey(rec)) return;
  if (lastListenerKey && lastListenerKey.sig === sig && performance.now() - lastListenerKey.at < 200) return;
  if (linkKey(rec)) {
    // Where the engine runs no page listener in the frame, its link is
    // followed from here, by the same route as a click.
    let doc;
    try { doc = frame.contentDocument; } catch { doc = null; }
    const link = doc && doc.URL === 'about:srcdoc' ? linkOf(doc.activeElement) : null;
    if (link) {
      followFrameLink(frame, { target: link, preventDefault() {} });
      return;
    }
  }
  forwardKey(frame, rec);
};

// Where the engine runs no page listener inside a message frame, the
// window's navigation handler hands a clicked link's target here; the frame
// holding the focus is the one clicked.
window.corvaneFrameLink = (url) => {
  if (typeof url !== 'string') return;
  const frame = document.activeElement;
  openFrameLink(url, frame && frames.has(frame) ? frameAccounts.get(frame) : undefined);
};

// The window reports where each primary click in it ended (the page's
// viewport pixels): on a link of a message frame, that link opens. The
// engine stops the frame's own navigation, and runs no listener there.
window.corvaneFrameClick = (x, y) => {
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  const frame = document.elementFromPoint(x, y);
  if (!frame || !frames.has(frame)) return;
  let doc;
  try { doc = frame.contentDocument; } catch { doc = null; }
  if (!doc || doc.URL !== 'about:srcdoc') return;
  const box = frame.getBoundingClientRect();
  const style = getComputedStyle(frame);
  const left = box.left + frame.clientLeft + (parseFloat(style.paddingLeft) || 0);
  const top = box.top + frame.clientTop + (parseFloat(style.paddingTop) || 0);
  const target = doc.elementFromPoint(x - left, y - top);
  followFrameLink(frame, { target, preventDefault() {} });
};

export function focusedMessageBody() {
  const el = document.activeElement;
  if (el && (frames.has(el) || textViews.has(el))) return el;
  return null;
}

// ---- plain text --------------------------------------------------------------

const TEXT_LINK = /\b(?:https?:\/\/|mailto:)[^\s<>"')\]]+/gi;

export function renderTextBody(text, acc) {
  const pre = h('pre', { class: 'plain selectable', tabindex: '-1' });
  for (const line of String(text ?? '').split('\n')) {
    const span = h('span', { class: /^\s*>/.test(line) ? 'quoted' : null });
    let last = 0;
    for (const m of line.matchAll(TEXT_LINK)) {
      if (m.index > last) span.appendChild(document.createTextNode(line.slice(last, m.index)));
      const target = m[0];
      span.appendChild(h('span', {
        class: 'link', role: 'link', tabindex: '0', title: target, onClick: () => openLink(target, acc),
        onKeydown: (e) => { if (linkKey(e)) { e.preventDefault(); openLink(target, acc); } },
      }, target));
      last = m.index + target.length;
    }
    span.appendChild(document.createTextNode(line.slice(last) + '\n'));
    pre.appendChild(span);
  }
  textViews.add(pre);
  return pre;
}

// ---- following links -----------------------------------------------------------

// A mail link starts a new message; see links.js for the rest.
export async function openLink(href, acc) {
  const target = linkTarget(href);
  if (target && target.mailto) {
    await openCompose({ mode: 'new', acc, ...target.mailto });
    return;
  }
  await openOutside(target);
}
