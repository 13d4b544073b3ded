// Tooltips the page draws itself. The engine's own tooltip for a title
// attribute is a window of the toolkit that can stay on screen over a menu,
// the backstage or a file chooser after the pointer has left; so every title
// becomes a data-tip, its text stays in the accessible name or description,
// and the one tooltip below follows hover and keyboard focus and goes with
// any click, key, scroll, menu, dialog or loss of the window's focus.

import { h } from './util.js';

const DELAY_MS = 500;
const OPENERS = '.menu, [role="menu"], .dialog, [role="dialog"], [role="alertdialog"], .overlay, #backstage';
const NAVIGATION_KEYS = new Set(['Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);
const FORM_CONTROLS = new Set(['INPUT', 'SELECT', 'TEXTAREA']);
const NAMEABLE_TAGS = new Set(['A', 'BUTTON', 'IMG', 'INPUT', 'SELECT', 'TEXTAREA', 'SUMMARY']);
// Marks what this module added for accessibility, so that a changed or
// removed title takes exactly that along.
const ADDED = 'tipAria';

let tip = null;
let owner = null;     // the element whose tip is shown or about to be
let timer = 0;
let suppressed = null; // clicked while hovered: no tip again until the pointer leaves
let keyNavigation = false;
let pointer = { x: 0, y: 0 };
// Told by the window's own events: without a window manager a window may
// never have the focus that document.hasFocus() asks for.
let windowBlurred = false;

function nameOf(el) {
  const label = (el.getAttribute('aria-label') || '').trim();
  if (label) return label;
  if (el.hasAttribute('aria-labelledby')) return null; // named elsewhere; keep the tip as description
  if (el.labels && el.labels.length) return Array.from(el.labels).map((l) => l.textContent.trim()).join(' ') || null;
  if (el.tagName === 'IMG') return (el.getAttribute('alt') || '').trim();
  if (FORM_CONTROLS.has(el.tagName) || !el.textContent.trim()) return '';
  // Text the style hides names nothing (innerText, read only where there is text: it lays the page out).
  return (el.isConnected ? el.innerText : el.textContent).replace(/\s+/g, ' ').trim();
}

function nameable(el) {
  const role = el.getAttribute('role');
  if (role) return !['none', 'presentation', 'generic'].includes(role);
  return NAMEABLE_TAGS.has(el.tagName) || el.isContentEditable;
}

function forgetAccessibleText(el) {
  const added = el.dataset[ADDED];
  if (!added) return;
  if (added === 'description') el.removeAttribute('aria-description');
  else el.removeAttribute('aria-label');
  if (added === 'img') el.removeAttribute('role');
  delete el.dataset[ADDED];
}

// The title's text stays where assistive technology found it: the name of
// an element that has no other, else its description.
function keepAccessibleText(el, text) {
  forgetAccessibleText(el);
  const name = nameOf(el);
  if (name === null || name) {
    if (name !== text) {
      el.setAttribute('aria-description', text);
      el.dataset[ADDED] = 'description';
    }
  } else if (nameable(el)) {
    el.setAttribute('aria-label', text);
    el.dataset[ADDED] = 'label';
  } else if (!el.querySelector('a, button, input, select, textarea, [tabindex], [role]')) {
    // An icon that only its title explained.
    el.setAttribute('role', 'img');
    el.setAttribute('aria-label', text);
    el.dataset[ADDED] = 'img';
  } else {
    el.setAttribute('aria-description', text);
    el.dataset[ADDED] = 'description';
  }
}

function convert(el) {
  // A frame's title is its name; content being edited keeps its own attributes.
  if (el.tagName === 'IFRAME' || (el.parentElement && el.parentElement.isContentEditable)) return;
  const text = el.getAttribute('title');
  el.removeAttribute('title');
  setTip(el, text);
}

// Sets or (with no text) removes an element's tip directly: for a tip that
// changes under the pointer, since removing a title this module has already
// taken would leave no change to observe.
export function setTip(el, text) {
  if (!text || !text.trim()) {
    dropTip(el);
    return;
  }
  el.dataset.tip = text;
  keepAccessibleText(el, text);
  if (el === owner && tip && !tip.hidden) tip.textContent = text;
}

function dropTip(el) {
  delete el.dataset.tip;
  forgetAccessibleText(el);
  if (el === owner) hide();
}

function convertWithin(root) {
  if (!(root instanceof Element)) return;
  if (root.hasAttribute('title')) convert(root);
  for (const el of root.querySelectorAll('[title]')) convert(el);
}

function onMutations(records, observer) {
  for (const r of records) {
    if (r.type === 'attributes') {
      if (r.attributeName !== 'title') continue;
      if (r.target.hasAttribute('title')) convert(r.target);
      else if (r.oldValue !== null) dropTip(r.target); // the page took its title away
      continue;
    }
    for (const node of r.addedNodes) {
      if (!(node instanceof Element)) continue;
      convertWithin(node);
      if (node.matches(OPENERS) || node.querySelector(OPENERS)) hide();
    }
  }
  // The records of this module's own changes.
  observer.takeRecords();
  if (owner && !shown(owner)) hide();
}

const shown = (el) => el.isConnected && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';

function tipOwner(node) {
  if (!(node instanceof Element) || (tip && tip.contains(node))) return null;
  return node.closest('[data-tip]');
}

export function hide() {
  clearTimeout(timer);
  timer = 0;
  owner = null;
  if (!tip) return;
  tip.hidden = true;
  // A hidden tip keeps no text: the page's text is what the views show.
  tip.textContent = '';
}

function schedule(el, byPointer) {
  hide();
  owner = el;
  timer = setTimeout(() => show(el, byPointer), DELAY_MS);
}

// An open menu covers what is under it: no tip for the elements below.
const underMenu = (el) => {
  const menu = document.querySelector('.menu, [role="menu"]');
  return !!menu && !menu.contains(el);
};

function show(el, byPointer) {
  timer = 0;
  if (el !== owner || !shown(el) || windowBlurred || underMenu(el)) {
    hide();
    return;
  }
  tip.textContent = el.dataset.tip;
  tip.hidden = false;
  place(el, byPointer ? pointer : null);
}

// Below the pointer, or below the focused element, inside the window.
function place(el, at) {
  const box = el.getBoundingClientRect();
  const { width, height } = tip.getBoundingClientRect();
  const x = at ? at.x : box.left + box.width / 2;
  const below = at ? at.y + 20 : box.bottom + 6;
  const above = (at ? at.y - 8 : box.top - 6) - height;
  const top = below + height <= innerHeight - 4 || above < 4 ? below : above;
  tip.style.left = `${Math.max(4, Math.min(x - width / 2, innerWidth - width - 4))}px`;
  tip.style.top = `${Math.max(4, top)}px`;
}

function onPointerOver(e) {
  const el = tipOwner(e.target);
  if (el === owner) return;
  if (el !== suppressed) suppressed = null;
  if (!el || el === suppressed) {
    hide();
    return;
  }
  schedule(el, true);
}

function onPointerOut(e) {
  if (e.relatedTarget === null) {
    // Out of the window: coming back is a new hover.
    suppressed = null;
    hide();
  } else if (owner && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) {
    hide();
  }
}

function onPointerDown(e) {
  keyNavigation = false;
  suppressed = tipOwner(e.target);
  hide();
}

function onFocusIn(e) {
  const el = tipOwner(e.target);
  if (!el || !keyNavigation || !e.target.matches(':focus-visible')) return;
  schedule(el, false);
}

function onFocusOut(e) {
  if (owner && owner.contains(e.target) && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) hide();
}

function onKeyDown(e) {
  keyNavigation = NAVIGATION_KEYS.has(e.key);
  if (e.key === 'Escape' || !keyNavigation) hide();
}

export function installTooltips() {
  if (tip) return;
  // The tip repeats the control's name or description, which assistive
  // technology already reads from the control itself.
  tip = h('div', { class: 'tooltip', id: 'tooltip', 'aria-hidden': 'true', hidden: true });
  document.body.appendChild(tip);
  convertWithin(document.body);
  new MutationObserver(onMutations).observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['title', 'class', 'style', 'hidden'], attributeOldValue: true,
  });
  // mouseover after the page's own: a title set while the pointer arrives counts.
  document.addEventListener('mouseover', onPointerOver);
  document.addEventListener('mouseout', onPointerOut);
  document.addEventListener('mousemove', (e) => { pointer = { x: e.clientX, y: e.clientY }; }, { capture: true, passive: true });
  document.addEventListener('pointerdown', onPointerDown, true);
  document.addEventListener('click', hide, true);
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('keyup', () => { keyNavigation = false; }, true);
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', onFocusOut);
  document.addEventListener('scroll', hide, true);
  document.addEventListener('wheel', hide, { capture: true, passive: true });
  document.addEventListener('visibilitychange', hide);
  window.addEventListener('blur', (e) => {
    if (e.target !== window) return;
    windowBlurred = true;
    hide();
  });
  window.addEventListener('focus', (e) => { if (e.target === window) windowBlurred = false; });
}
