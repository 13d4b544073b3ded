// The HTML sanitiser and the remote-image decision.
//
// Defence in layers: foreign HTML is cleaned in an inert document, shown in a
// frame that may run no script, and that frame's policy refuses remote loads
// unless the user allowed them.

import { pref } from './store.js';

// ---- URLs -----------------------------------------------------------------

const DROPPED = new Set([
  'script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'meta', 'link', 'base', 'form', 'input',
  'button', 'textarea', 'select', 'noscript', 'template', 'portal',
  // SVG animation can rewrite link targets after cleaning.
  'animate', 'set', 'animatemotion', 'animatetransform', 'discard', 'foreignobject',
]);
const URL_ATTRS = new Set(['href', 'src', 'background', 'action', 'formaction', 'poster', 'cite', 'longdesc', 'srcset', 'xlink:href']);
const ALWAYS_LOADING = new Set(['src', 'background', 'srcset', 'poster']);
const DANGEROUS_PREFIX = /^(javascript:|vbscript:|data:text\/html|file:)/i;
const DANGEROUS_SCHEMES = new Set(['javascript:', 'vbscript:', 'file:']);
const LOCAL_SCHEMES = new Set(['data:', 'blob:', 'about:', 'cid:']);
const CSS_LOADS = /(url|src|image-set|image|cross-fade)\s*\(/i;

// What the browser resolves a reference against: the message frame has no
// base element of its own, so the page's address.
const baseURL = () => document.baseURI;

function parseURL(value) {
  try { return new URL(value, baseURL()); } catch { return null; }
}

// Remote means: the browser would fetch it from somewhere other than the
// local service. Decided on the parsed URL, as the browser itself reads it,
// so that tabs inside the scheme, "//host" or backslashes change nothing.
function isRemote(value) {
  const u = parseURL(String(value).trim());
  if (!u) return true;
  if (LOCAL_SCHEMES.has(u.protocol)) return false;
  return u.origin !== new URL(baseURL()).origin;
}

function srcsetRemote(value) {
  // Every token, not only the first of each candidate: a superset of what
  // the browser may take as a URL.
  return String(value).split(/[\s,]+/).some((tok) => tok !== '' && isRemote(tok));
}

function isDangerous(value) {
  const squeezed = value.replace(/[\s\u0000-\u001f]/g, '');
  if (DANGEROUS_PREFIX.test(squeezed)) return true;
  const u = parseURL(value);
  if (!u) return false;
  if (DANGEROUS_SCHEMES.has(u.protocol)) return true;
  return u.protocol === 'data:' && /^text\/html/i.test(u.pathname.trim());
}

// ---- style inlining ----------------------------------------------------------

function splitSelectors(text) {
  const out = [];
  let depth = 0, quote = '', cur = '';
  for (const ch of text) {
    if (quote) {
      if (ch === quote) quote = '';
    } else if (ch === '"' || ch === "'") quote = ch;
    else if (ch === '(' || ch === '[') depth++;
    else if (ch === ')' || ch === ']') depth = Math.max(0, depth - 1);
    else if (ch === ',' && depth === 0) { out.push(cur.trim()); cur = ''; continue; }
    cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

function specificity(selector) {
  let s = selector.replace(/"[^"]*"|'[^']*'/g, '');
  let classes = 0;
  s = s.replace(/\[[^\]]*\]/g, () => { classes++; return ' '; });
  const ids = (s.match(/#[\w-]+/g) || []).length;
  s = s.replace(/#[\w-]+/g, ' ');
  classes += (s.match(/\.[\w-]+/g) || []).length;
  s = s.replace(/\.[\w-]+/g, ' ');
  const pseudoElements = (s.match(/::[\w-]+/g) || []).length;
  s = s.replace(/::[\w-]+/g, ' ');
  classes += (s.match(/:[\w-]+/g) || []).length;
  s = s.replace(/:[\w-]+/g, ' ');
  const elements = (s.match(/(?:^|[\s>+~(])[a-zA-Z][\w-]*/g) || []).length + pseudoElements;
  return ids * 1000000 + classes * 1000 + elements;
}

function inlineStyleBlocks(doc) {
  const blocks = Array.from(doc.querySelectorAll('style'));
  const text = blocks.map((s) => s.textContent).join('\n');
  blocks.forEach((s) => s.remove());
  const body = doc.body;
  if (!body || typeof CSSStyleSheet !== 'function' || !CSSStyleSheet.prototype.replaceSync) return;
  const sheet = new CSSStyleSheet();
  try {
    sheet.replaceSync(text);
  } catch (err) {
    console.warn('message style not readable', err);
    return;
  }
  const candidates = new Map(); // element -> Map(property -> {value, important, rank})
  const offer = (el, prop, value, important, rank) => {
    let m = candidates.get(el);
    if (!m) { m = new Map(); candidates.set(el, m); }
    const cur = m.get(prop);
    if (!cur || (important && !cur.important) || (important === cur.important && rank >= cur.rank)) {
      m.set(prop, { value, important, rank });
    }
  };
  let order = 0;
  for (const rule of Array.from(sheet.cssRules)) {
    if (!(rule instanceof CSSStyleRule) || !rule.style || rule.style.length === 0) continue;
    for (const sel of splitSelectors(rule.selectorText)) {
      if (sel.includes('::')) continue;
      let matched;
      try {
        matched = Array.from(doc.querySelectorAll(sel)).filter((el) => el === body || body.contains(el));
      } catch {
        continue;
      }
      if (!matched.length) continue;
      const rank = specificity(sel) * 100000 + order++;
      for (const el of matched) {
        for (let i = 0; i < rule.style.length; i++) {
          const prop = rule.style[i];
          offer(el, prop, rule.style.getPropertyValue(prop), rule.style.getPropertyPriority(prop) === 'important', rank);
        }
      }
    }
  }
  for (const [el, m] of candidates) {
    const own = el.style;
    if (own) {
      for (let i = 0; i < own.length; i++) {
        const prop = own[i];
        offer(el, prop, own.getPropertyValue(prop), own.getPropertyPriority(prop) === 'important', Infinity);
      }
    }
    el.removeAttribute('style');
    if (!el.style) continue;
    for (const [prop, c] of m) el.style.setProperty(prop, c.value);
    if (!el.getAttribute('style')) el.removeAttribute('style');
  }
}

// ---- the sanitiser -------------------------------------------------------------

function cleanStyleAttribute(el, attr) {
  const style = el.style;
  if (!(style instanceof CSSStyleDeclaration)) {
    el.removeAttribute(attr.name);
    return 1;
  }
  const keep = [];
  let removed = false;
  for (let i = 0; i < style.length; i++) {
    const prop = style[i];
    const value = style.getPropertyValue(prop);
    if (CSS_LOADS.test(value)) { removed = true; continue; }
    keep.push([prop, value, style.getPropertyPriority(prop)]);
  }
  el.removeAttribute('style');
  for (const [prop, value, prio] of keep) el.style.setProperty(prop, value, prio);
  if (!el.getAttribute('style')) el.removeAttribute('style');
  return removed ? 1 : 0;
}

function cleanAttributes(el, cidMap, allowRemote) {
  let blocked = 0;
  const tag = el.localName.toLowerCase();
  for (const attr of Array.from(el.attributes)) {
    const name = attr.name.toLowerCase();
    if (name.startsWith('on')) { el.removeAttributeNode(attr); continue; }
    const value = attr.value.trim();
    if (URL_ATTRS.has(name) && isDangerous(value)) { el.removeAttributeNode(attr); continue; }
    const loading = ALWAYS_LOADING.has(name) || ((name === 'href' || name === 'xlink:href') && tag !== 'a' && tag !== 'area');
    if (loading) {
      const u = parseURL(value);
      if (u && u.protocol === 'cid:') {
        let id = null;
        try {
          id = decodeURIComponent(value.replace(/[\t\n\r]/g, '').replace(/^[^:]*:/, ''));
        } catch { /* malformed escapes: no reference */ }
        if (id !== null) id = id.replace(/^</, '').replace(/>$/, '');
        if (id !== null && Object.prototype.hasOwnProperty.call(cidMap, id)) attr.value = String(cidMap[id]);
        else el.removeAttributeNode(attr);
        continue;
      }
      if (!allowRemote && (name === 'srcset' ? srcsetRemote(value) : isRemote(value))) {
        el.setAttribute('data-blocked-' + name.replace(/:/g, '-'), attr.value);
        el.removeAttributeNode(attr);
        blocked++;
        continue;
      }
    }
    if (name === 'style') {
      if (!allowRemote && /[(\\]/.test(attr.value)) blocked += cleanStyleAttribute(el, attr);
      continue;
    }
    if ((name === 'id' || name === 'name') && clobbers(attr.value)) { el.removeAttributeNode(attr); continue; }
    // Presentation attributes (fill, mask, clip-path, marker-end, cursor, …)
    // are read as CSS: any of them can load through url().
    if (!allowRemote && !URL_ATTRS.has(name) && cssValueLoads(attr.value)) {
      el.removeAttributeNode(attr);
      blocked++;
    }
  }
  return blocked;
}

// A CSS value that may make the browser fetch something. Only a reference
// into the same document ("url(#grad)") is let through; escapes and every
// other url() or image function count as loads.
function cssValueLoads(value) {
  const v = String(value);
  if (!v.includes('(')) return false;
  if (v.includes('\\')) return true;
  const rest = v.replace(/url\(\s*(['"]?)\s*#[^'"()\s]*\s*\1\s*\)/gi, '');
  return CSS_LOADS.test(rest);
}

// Element names and ids become properties of the document (and of forms):
// a message must not replace what the page's own code calls.
const FORM_PROBE = typeof document !== 'undefined' ? document.createElement('form') : null;
function clobbers(value) {
  const v = String(value).trim();
  if (!v) return false;
  return v in document || (FORM_PROBE !== null && v in FORM_PROBE) || v in window || /^corvane/i.test(v);
}

const URL_IN_CSS = /url\(\s*(['"]?)([^'")]*)\1\s*\)|@import\s+(['"])([^'"]*)\3/gi;

function styleBlockRemote(text) {
  // The classic form, plus anything the URL parser resolves to another host.
  if (/url\(\s*['"]?\s*(https?:)?\/\//i.test(text)) return true;
  for (const m of text.matchAll(URL_IN_CSS)) {
    const ref = (m[2] ?? m[4] ?? '').trim();
    if (ref && isRemote(ref)) return true;
  }
  return false;
}

function cleanOnce(doc, { cidMap, allowRemote, inlineStyles }) {
  for (const el of Array.from(doc.querySelectorAll('*'))) {
    if (DROPPED.has(el.localName.toLowerCase())) el.remove();
  }
  if (inlineStyles) inlineStyleBlocks(doc);
  let blocked = 0;
  for (const el of Array.from(doc.querySelectorAll('*'))) blocked += cleanAttributes(el, cidMap, allowRemote);
  if (!allowRemote) {
    for (const s of Array.from(doc.querySelectorAll('style'))) if (styleBlockRemote(s.textContent)) blocked++;
  }
  return blocked;
}

export const serialize = (doc) => '<!doctype html>' + doc.documentElement.outerHTML;
const parse = (html) => new DOMParser().parseFromString(String(html ?? ''), 'text/html');

export function sanitizeHTML(html, { cidMap = {}, allowRemote = false, inlineStyles = false } = {}) {
  const doc = parse(html);
  const blocked = cleanOnce(doc, { cidMap: cidMap || {}, allowRemote, inlineStyles });
  // A frameset document has no body; callers always get one.
  if (!doc.body) doc.documentElement.appendChild(doc.createElement('body'));
  return { html: serialize(doc), blocked, doc };
}

export function sanitizeFragment(html, { allowRemote = false } = {}) {
  const { doc } = sanitizeHTML(html, { allowRemote, inlineStyles: true });
  return doc.body ? doc.body.innerHTML : '';
}

// ---- remote images -----------------------------------------------------------

const shownRemote = new WeakSet();

export function remoteImagesAllowed(msg) {
  if (!msg || typeof msg !== 'object') return false;
  if (shownRemote.has(msg)) return true;
  if (pref('loadRemoteImages', false) === true) return true;
  const from = msg.from && msg.from[0];
  const addr = String((from && from.email) || '').trim().toLowerCase();
  if (!addr) return false;
  const trusted = pref('trustedSenders', []);
  return Array.isArray(trusted) && trusted.includes(addr);
}

export function markRemoteImagesShown(msg) {
  if (msg && typeof msg === 'object') shownRemote.add(msg);
}
