// Floating windows inside the main window: movable, maximisable, and
// minimised to a button in the task strip. Compose forms and opened
// messages use them.

import { t } from './i18n.js';
import { h } from './util.js';
import { icon } from './icons.js';

let windowsOpened = 0;
let topZ = 1;

function windowLayer() {
  let el = document.getElementById('cwins');
  if (!el) {
    el = h('div', { id: 'cwins' });
    document.body.appendChild(el);
  }
  return el;
}

const MARGIN = 10;

const clamp = (value, low, high) => Math.max(low, Math.min(value, high));

// The window's size is the asked one cut to the viewport, and the whole
// window stays inside the viewport, its title bar buttons included.
function fitInside(el, asked, left, top) {
  const w = Math.min(asked.width, window.innerWidth - 2 * MARGIN);
  const ht = Math.min(asked.height, window.innerHeight - 4 * MARGIN);
  el.style.width = `${w}px`;
  el.style.height = `${ht}px`;
  // The style sheet's least size may exceed a very small viewport.
  const outerW = el.offsetWidth || w;
  const outerH = el.offsetHeight || ht;
  const x = clamp(left, 0, Math.max(0, window.innerWidth - outerW));
  const y = clamp(top, 0, Math.max(0, window.innerHeight - outerH));
  el.style.left = `${x}px`;
  el.style.top = `${y}px`;
}

export function floatingWindow(title, { width = 860, height = 640, onRequestClose } = {}) {
  const offset = (windowsOpened++ % 6) * 28;
  const asked = { width, height };
  const w = Math.min(width, window.innerWidth - 2 * MARGIN);
  const ht = Math.min(height, window.innerHeight - 4 * MARGIN);
  // Cascaded from the centre, but never past the far edges.
  const left = clamp((window.innerWidth - w) / 2 + offset, MARGIN, window.innerWidth - w - MARGIN);
  const top = clamp((window.innerHeight - ht) / 2 - 2 * MARGIN + offset, MARGIN, window.innerHeight - ht - 3 * MARGIN);
  let text = String(title ?? '');
  let taskBtn = null;
  let closed = false;

  const titleEl = h('span', { class: 'cwin-title' }, text);
  // label gives the button's name in the page's language at the time.
  const buttons = [];
  const barBtn = (name, label, fn) => {
    const b = h('button', {
      class: 'cwin-btn', type: 'button', title: label(), 'aria-label': label(),
      onClick: (e) => { e.stopPropagation(); fn(); },
    }, icon(name));
    buttons.push([b, label]);
    return b;
  };
  const bar = h('div', { class: 'cwin-bar' }, titleEl,
    barBtn('minimize', () => t('Minimieren'), minimize),
    barBtn('maximize', () => t('Maximieren'), toggleMaximized),
    barBtn('close', () => t('Schließen'), () => (onRequestClose ? onRequestClose() : close())));
  function relabel() {
    for (const [b, label] of buttons) {
      b.title = label();
      b.setAttribute('aria-label', label());
    }
  }
  const body = h('div', { class: 'cwin-body' });
  const el = h('div', {
    class: 'cwin', tabindex: '-1', role: 'dialog', 'aria-label': text,
    style: { left: `${left}px`, top: `${top}px`, width: `${w}px`, height: `${ht}px` },
  }, bar, body);

  function raise() { el.style.zIndex = String(++topZ); }
  function toggleMaximized() { el.classList.toggle('maximized'); }
  function minimize() {
    if (closed || taskBtn) return;
    el.classList.add('hidden');
    taskBtn = h('button', { class: 'task-btn', type: 'button', title: text, onClick: restore }, icon('mail'), h('span', null, text));
    const strip = document.getElementById('taskstrip');
    (strip || document.body).appendChild(taskBtn);
  }
  function restore() {
    if (taskBtn) taskBtn.remove();
    taskBtn = null;
    el.classList.remove('hidden');
    raise();
    el.focus();
  }
  function setTitle(next) {
    text = String(next ?? '');
    titleEl.textContent = text;
    el.setAttribute('aria-label', text);
    if (taskBtn) {
      taskBtn.title = text;
      taskBtn.lastChild.textContent = text;
    }
  }
  // From the style, which a minimised (hidden) window keeps.
  function refit() { fitInside(el, asked, parseFloat(el.style.left) || 0, parseFloat(el.style.top) || 0); }
  function close() {
    if (closed) return;
    closed = true;
    window.removeEventListener('resize', refit);
    el.remove();
    if (taskBtn) taskBtn.remove();
    taskBtn = null;
  }

  el.addEventListener('mousedown', raise, true);
  bar.addEventListener('dblclick', (e) => { if (!e.target.closest('button')) toggleMaximized(); });
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button') || el.classList.contains('maximized')) return;
    e.preventDefault();
    const sx = e.clientX, sy = e.clientY;
    const ox = el.offsetLeft, oy = el.offsetTop;
    const move = (ev) => {
      const x = Math.min(Math.max(ox + ev.clientX - sx, 80 - el.offsetWidth), window.innerWidth - 80);
      const y = Math.min(Math.max(oy + ev.clientY - sy, 0), window.innerHeight - 40);
      el.style.left = `${x}px`;
      el.style.top = `${y}px`;
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });

  windowLayer().appendChild(el);
  fitInside(el, asked, left, top);
  window.addEventListener('resize', refit);
  raise();
  return { el, body, setTitle, relabel, close, minimize, restore, isMinimized: () => !!taskBtn };
}
