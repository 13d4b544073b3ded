// Element building, formatting and small helpers shared by every page script.
// Text from users, mail and servers only ever becomes text nodes or attribute
// values here, never markup.

import { t, localeTag } from './i18n.js';
import { startOfDay, addDays, sameDay } from './days.js';

function addChildren(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) addChildren(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name === 'style' && typeof value === 'object') Object.assign(el.style, value);
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2).toLowerCase(), value);
    else if (name === 'value' || name === 'checked') el[name] = value;
    else if (value === true) el.setAttribute(name, '');
    else el.setAttribute(name, String(value));
  }
  addChildren(el, children);
  return el;
}

export function mount(el, ...children) {
  el.replaceChildren();
  addChildren(el, children);
  return el;
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

export const pad2 = (n) => String(n).padStart(2, '0');

export { startOfDay, addDays, sameDay };

export function toLocalISO(d) {
  const x = new Date(d);
  return `${x.getFullYear()}-${pad2(x.getMonth() + 1)}-${pad2(x.getDate())}T${pad2(x.getHours())}:${pad2(x.getMinutes())}:00`;
}

function validDate(text) {
  if (!text) return null;
  const d = new Date(text);
  return isNaN(d.getTime()) ? null : d;
}

// Formatters are kept per language: building them per call costs
// milliseconds, which a page of 100 list rows would feel.
let listFormats = null;
export function listDate(text) {
  const d = validDate(text);
  if (!d) return '';
  const tag = localeTag();
  if (!listFormats || listFormats.tag !== tag) {
    listFormats = {
      tag,
      time: new Intl.DateTimeFormat(tag, { hour: '2-digit', minute: '2-digit' }),
      weekday: new Intl.DateTimeFormat(tag, { weekday: 'short' }),
      date: new Intl.DateTimeFormat(tag, { day: '2-digit', month: '2-digit', year: 'numeric' }),
    };
  }
  const today = startOfDay(new Date());
  const time = listFormats.time.format(d);
  if (d >= today) return time;
  if (d > addDays(today, -6)) return `${listFormats.weekday.format(d)} ${time}`;
  return listFormats.date.format(d);
}

let fullFormat = null;
export function fullDate(text) {
  const d = validDate(text);
  if (!d) return '';
  const tag = localeTag();
  if (!fullFormat || fullFormat.tag !== tag) {
    fullFormat = {
      tag,
      format: new Intl.DateTimeFormat(tag, {
        weekday: 'short', day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
      }),
    };
  }
  return fullFormat.format.format(d);
}

export function dateGroup(text) {
  const d = validDate(text) || new Date(0);
  const today = startOfDay(new Date());
  if (d >= today) return t('Heute');
  if (d >= new Date(today.getTime() - 24 * 3600 * 1000)) return t('Gestern');
  const monday = addDays(today, -((today.getDay() + 6) % 7));
  if (d >= monday) return t('Diese Woche');
  if (d >= addDays(monday, -7)) return t('Letzte Woche');
  if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth()) return t('Diesen Monat');
  if (d >= new Date(today.getFullYear(), today.getMonth() - 1, 1)) return t('Letzten Monat');
  return t('Älter');
}

export function formatSize(bytes) {
  if (typeof bytes !== 'number' || isNaN(bytes)) return '';
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = bytes, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  const num = i === 0 ? String(v) : v < 10 ? v.toFixed(1) : String(Math.round(v));
  return `${num} ${units[i]}`;
}

// A file name as shown: bidirectional controls would let "x\u202Etxt.exe"
// pass for a text file; saving drops them too.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
export const fileLabel = (name) => String(name ?? '').replace(BIDI_CONTROLS, '');

export const addrName = (a) => (a && (a.name || a.email)) || '';

export function addrList(list) {
  return (list || []).map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join('; ');
}

export function initials(a) {
  let s = (a && (a.name || a.email)) || '';
  s = s.replace(/<[^>]*>/g, '').replace(/["']/g, '');
  const parts = s.split(/[\s@._-]+/).filter(Boolean);
  if (!parts.length) return '?';
  if (parts.length === 1) return parts[0].slice(0, 2).toUpperCase();
  return (parts[0][0] + parts[parts.length - 1][0]).toUpperCase();
}

const AVATAR_COLORS = ['#0e7c7b', '#3a6ea5', '#6b4fa0', '#a23b72', '#a84f22', '#3f7a2b', '#2f5d62', '#9b3d3d', '#7a6c9d', '#55707f'];

export function colorFor(text) {
  let hash = 0;
  const s = String(text || '');
  for (let i = 0; i < s.length; i++) hash = (Math.imul(hash, 31) + s.charCodeAt(i)) | 0;
  return AVATAR_COLORS[Math.abs(hash) % 10];
}

export function messageRef(acc, m) {
  if (!m) return null;
  const f = m.from && m.from[0];
  return {
    acc,
    id: m.id,
    subject: m.subject || '',
    from: f ? { name: f.name || '', email: f.email || '' } : null,
    date: m.date || null,
  };
}

export function parseAddresses(text) {
  const out = [];
  for (const raw of String(text || '').split(/[;,\r\n]+/)) {
    const piece = raw.trim();
    if (!piece) continue;
    const m = piece.match(/^"?([^"<]*?)"?\s*<([^<>]+)>$/);
    if (m) out.push({ name: m[1].trim(), email: m[2].trim() });
    else out.push({ name: '', email: piece });
  }
  return out;
}

export function isEmail(text) {
  const s = String(text || '').trim();
  if (/[\s<>,;]/.test(s)) return false;
  const at = s.split('@');
  if (at.length !== 2 || !at[0] || !at[1]) return false;
  const dot = at[1].indexOf('.');
  return dot > 0 && dot < at[1].length - 1;
}

export function escapeHTML(s) {
  return String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export const textToHTML = (s) => escapeHTML(s).replace(/\r?\n/g, '<br>');

export function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

export function debounceByKey(fn, ms) {
  const timers = new Map();
  return (key, ...rest) => {
    clearTimeout(timers.get(key));
    timers.set(key, setTimeout(() => { timers.delete(key); fn(key, ...rest); }, ms));
  };
}

// The web view only fires "change" for a file input that is in the document.
export function pickLocalFiles({ accept = '', multiple = true } = {}) {
  return new Promise((resolve) => {
    const input = h('input', {
      type: 'file', accept: accept || null, multiple,
      style: { position: 'fixed', left: '-10000px', top: '-10000px', width: '1px', height: '1px', opacity: '0' },
    });
    const done = (files) => { input.remove(); resolve(files); };
    input.addEventListener('change', () => done(Array.from(input.files || [])));
    input.addEventListener('cancel', () => done([]));
    document.body.appendChild(input);
    input.click();
  });
}
