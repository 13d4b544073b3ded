// Dialogs, toasts and the pane splitter; the menus are in menu.js.

import { h } from './util.js';
import { t } from './i18n.js';
import { icon } from './icons.js';
import { menuOpen } from './menu.js';
import { liveFocusTarget } from './focus.js';

export { contextMenu, closeMenu } from './menu.js';

export function toast(message, error = false, duration = 4500) {
  let box = document.getElementById('toasts');
  if (!box) {
    box = h('div', { id: 'toasts' });
    document.body.appendChild(box);
  }
  const el = h('div', { class: error ? 'toast error' : 'toast', role: 'status' }, String(message ?? ''));
  box.appendChild(el);
  setTimeout(() => el.remove(), error ? duration * 2 : duration);
  return el;
}

// The text to show for a failure: its message, or the thrown value itself.
// The page's own sentence for each refusal code the server names; the
// server's text (English, for the log) stays the error's message, which
// plug-ins receive. An internal error names nothing more than its text.
const CODE_TEXTS = {
  cancelled: () => t('Der Vorgang wurde abgebrochen.'),
  deadline_exceeded: () => t('Der Server hat nicht rechtzeitig geantwortet. Bitte versuchen Sie es erneut.'),
  unavailable: () => t('Der Server ist zurzeit nicht erreichbar. Bitte versuchen Sie es später erneut.'),
  unauthenticated: () => t('Der Server hat die Anmeldung abgelehnt. Bitte prüfen Sie Benutzername und Kennwort.'),
  invalid_argument: () => t('Der Server hat die Angaben nicht angenommen.'),
  not_found: () => t('Das Element wurde nicht gefunden. Vielleicht wurde es inzwischen gelöscht oder verschoben.'),
  conflict: () => t('Das Element wurde inzwischen auf dem Server geändert oder ist dort bereits vorhanden.'),
  too_large: () => t('Das Element ist zu groß, um es hier zu ändern oder zu übertragen.'),
  certificate_refused: () => t('Dem Zertifikat des Servers wird nicht vertraut.'),
  connection_closed: () => t('Der Server hat die Verbindung geschlossen, ohne zu antworten.'),
};

export function errorText(err) {
  const own = err && typeof err.code === 'string' && Object.hasOwn(CODE_TEXTS, err.code) ? CODE_TEXTS[err.code] : null;
  if (own) return own();
  return err && err.message ? err.message : String(err);
}

export async function guarded(action, success) {
  try {
    const result = await action();
    if (success) toast(success);
    return result;
  } catch (err) {
    console.error(err);
    toast(errorText(err), true);
    return undefined;
  }
}

// guarded for calls whose answer does not matter: true when it succeeded.
export async function attempt(action) {
  let ok = false;
  await guarded(async () => { await action(); ok = true; });
  return ok;
}

const FOCUSABLE = 'input:not([type="checkbox"]):not([type="radio"]):not([type="hidden"]):not(:disabled), textarea:not(:disabled), select:not(:disabled)';
// What Tab stops at inside a dialog.
const TABBABLE = 'a[href], button:not(:disabled), input:not([type="hidden"]):not(:disabled), select:not(:disabled), '
  + 'textarea:not(:disabled), [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

let dialogCounter = 0;
// Open dialogs, the newest last: only the newest answers keys.
const openDialogs = [];

const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';

// returnTo: what gets the focus once the dialog has closed (an element, or
// null for the one that had it before), asked at closing.
// beforeClose (optional): asked before the dialog closes other than by a
// button's own action; the dialog stays open unless it resolves true.
export function dialog({ title, body, buttons = [], width, onClose, returnTo, beforeClose } = {}) {
  let closed = false;
  let asking = false;
  let primary = null;
  let fallback = null;
  const foot = buttons.length ? h('div', { class: 'dfoot' }) : null;
  const dbody = h('div', { class: 'dbody' }, body);
  const titleId = `dtitle-${++dialogCounter}`;
  const box = h('div', {
    class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId, tabindex: '-1',
    style: width ? { width: `${width}px` } : null,
  },
    h('div', { class: 'dhead' },
      h('span', { class: 'dtitle', id: titleId }, title),
      h('button', { class: 'dclose', type: 'button', title: t('Schließen'), onClick: () => requestClose() }, icon('close'))),
    dbody, foot);
  const overlay = h('div', { class: 'overlay' }, box);
  const returnFocus = document.activeElement;

  for (const b of buttons) {
    const btn = h('button', { class: 'btn' + (b.primary ? ' primary' : '') + (b.danger ? ' danger' : ''), type: 'button' }, b.label);
    if (b.primary && !primary) primary = btn;
    if (b.danger && !fallback) fallback = btn;
    btn.addEventListener('click', async () => {
      if (!b.onClick) { requestClose(); return; }
      btn.disabled = true;
      try {
        const r = await b.onClick();
        if (r !== false) close();
      } catch (err) {
        toast(errorText(err), true);
      } finally {
        btn.disabled = false;
      }
    });
    foot.appendChild(btn);
  }
  // The default button: the primary one, else the one that confirms a
  // dangerous step.
  const defaultButton = primary || fallback;

  const tabStops = () => Array.from(box.querySelectorAll(TABBABLE)).filter(visible);
  const start = () => {
    const first = Array.from(overlay.querySelectorAll(FOCUSABLE)).find(visible);
    const target = first || defaultButton || tabStops().find((el) => !el.classList.contains('dclose')) || box;
    target.focus();
  };
  // A body taller than the dialog scrolls by keyboard: it takes the focus.
  const scrollable = () => {
    if (dbody.scrollHeight > dbody.clientHeight + 1) {
      dbody.setAttribute('tabindex', '0');
      dbody.setAttribute('role', 'region');
      dbody.setAttribute('aria-labelledby', titleId);
    } else if (dbody.getAttribute('role') === 'region') {
      dbody.removeAttribute('tabindex');
      dbody.removeAttribute('role');
      dbody.removeAttribute('aria-labelledby');
    }
  };
  const sizes = new ResizeObserver(scrollable);

  const onKey = (e) => {
    // An open menu answers every key first, whatever opened it.
    if (openDialogs[openDialogs.length - 1] !== close || menuOpen()) return;
    const inside = e.target instanceof Node && box.contains(e.target);
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      requestClose();
    } else if (e.key === 'Tab') {
      const stops = tabStops();
      if (!stops.length) { e.preventDefault(); box.focus(); return; }
      const at = stops.indexOf(e.target);
      if (!inside || (e.shiftKey && at <= 0) || (!e.shiftKey && at === stops.length - 1)) {
        e.preventDefault();
        (e.shiftKey ? stops[stops.length - 1] : stops[0]).focus();
      }
    } else if (!inside) {
      // Keys never reach the page behind the dialog.
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Enter' && defaultButton && !defaultButton.disabled) defaultButton.click();
      else start();
    } else if (e.key === 'Enter' && !e.isComposing && defaultButton && !defaultButton.disabled
        && ((e.target instanceof HTMLInputElement && !e.target.hasAttribute('data-no-submit'))
          || e.target === box || e.target === dbody)) {
      e.preventDefault();
      defaultButton.click();
    }
  };
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) requestClose(); });

  async function requestClose() {
    if (closed || asking) return;
    if (beforeClose) {
      asking = true;
      let go = false;
      try { go = await beforeClose(); } catch (err) { toast(errorText(err), true); } finally { asking = false; }
      if (!go) return;
    }
    close();
  }

  function close() {
    if (closed) return;
    closed = true;
    sizes.disconnect();
    const at = openDialogs.indexOf(close);
    if (at >= 0) openDialogs.splice(at, 1);
    const hadFocus = overlay.contains(document.activeElement) || document.activeElement === document.body;
    overlay.remove();
    document.removeEventListener('keydown', onKey, true);
    // What had the focus may have been drawn anew meanwhile: its counterpart
    // gets it back.
    const target = (returnTo && returnTo()) || liveFocusTarget(returnFocus);
    if (hadFocus && target) target.focus({ preventScroll: true });
    if (onClose) onClose();
  }

  document.addEventListener('keydown', onKey, true);
  openDialogs.push(close);
  document.body.appendChild(overlay);
  scrollable();
  sizes.observe(dbody);
  start();
  return { el: box, close, body: dbody };
}

export function confirmDialog(message, okLabel = 'OK', danger = false) {
  return new Promise((resolve) => {
    let answer = false;
    dialog({
      title: 'Corvane',
      width: 460,
      body: h('div', { class: 'prewrap' }, message),
      buttons: [
        { label: okLabel, primary: !danger, danger, onClick: () => { answer = true; } },
        { label: t('Abbrechen') },
      ],
      onClose: () => resolve(answer),
    });
  });
}

export function promptDialog(title, label, value = '') {
  return new Promise((resolve) => {
    let answer = null;
    const input = h('input', { class: 'input', type: 'text', value });
    dialog({
      title,
      body: h('label', { class: 'field' }, h('span', null, label), input),
      buttons: [
        { label: t('OK'), primary: true, onClick: () => { answer = input.value.trim(); } },
        { label: t('Abbrechen') },
      ],
      onClose: () => resolve(answer),
    });
    input.select();
  });
}

export function splitter(handle, target, key, done) {
  handle.addEventListener('mousedown', (e) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = target.getBoundingClientRect().width;
    handle.classList.add('dragging');
    const move = (ev) => {
      target.style.width = `${Math.max(150, startW + ev.clientX - startX)}px`;
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      handle.classList.remove('dragging');
      if (done) done(key, target.style.width);
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

