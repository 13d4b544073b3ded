// Where the keyboard focus goes when what held it is drawn anew. An element
// drawn with a data-focus key is found again by that key; one whose key is
// gone (its item was deleted) hands the focus to its group (data-focus-group),
// at the group's Tab stop.

const stopOf = (group) => group.querySelector('[data-focus][tabindex="0"]')
  || (group.hasAttribute('tabindex') ? group : null);

const byAttr = (name, value) => document.querySelector(`[${name}="${CSS.escape(value)}"]`);

// The live counterpart of el: itself while it is in the page, else the
// element drawn with its key, else its group's Tab stop; null when none.
export function liveFocusTarget(el) {
  if (!(el instanceof HTMLElement)) return null;
  if (el.isConnected) return el;
  const key = el.dataset.focus;
  const twin = key ? byAttr('data-focus', key) : null;
  if (twin && !twin.disabled) return twin;
  const group = el.closest('[data-focus-group]');
  const live = group ? byAttr('data-focus-group', group.dataset.focusGroup) : null;
  return live ? stopOf(live) : null;
}

// Runs draw(); when the focus was inside root and draw() took its element
// away, the focus goes to that element's counterpart.
export function keepFocus(root, draw) {
  const before = document.activeElement;
  const had = before instanceof HTMLElement && before !== document.body && !!root && root.contains(before);
  draw();
  if (!had || before.isConnected) return;
  const target = liveFocusTarget(before);
  if (target) target.focus({ preventScroll: true });
}

const TABBABLE = 'a[href], area[href], button, input:not([type="hidden"]), select, textarea, iframe, summary, '
  + '[contenteditable="true"], [tabindex]';

// The page's Tab stops in their order (the page sets no positive tabindex).
export function tabStops(root = document.body) {
  return Array.from(root.querySelectorAll(TABBABLE)).filter((el) => el.tabIndex >= 0 && !el.disabled
    && !el.closest('[inert]') && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
}

// Puts the focus on the page's first control, or its last.
export function focusEdge(last) {
  const stops = tabStops();
  const el = last ? stops[stops.length - 1] : stops[0];
  if (el) el.focus();
}

// Tab past the page's last control goes round to its first, Shift+Tab
// before its first to its last: the keys never leave the page (in the
// window they would reach the toolkit's own widgets, where what is typed
// is lost).
export function wrapTab(e) {
  if (e.key !== 'Tab' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey || e.isComposing) return;
  const stops = tabStops();
  if (!stops.length) return;
  const from = document.activeElement;
  const edge = e.shiftKey ? stops[0] : stops[stops.length - 1];
  if (from !== edge && !(from === document.body && e.shiftKey)) return;
  e.preventDefault();
  focusEdge(e.shiftKey);
}
