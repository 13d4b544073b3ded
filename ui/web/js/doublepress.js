// Opening a list's row with a double press. The browser sends no dblclick
// when the row first pressed is drawn anew before the second press ends (a
// refresh, a changed flag), so the presses are matched by the row's key.

// keyAt(target) is the key of the row under an event's target, or null;
// open(key) runs once the second press ends on the row the first began on.
export function onDoublePress(list, keyAt, open) {
  let pressed = null;
  list.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const key = keyAt(e.target);
    if (e.detail <= 1) pressed = key;
    else if (key !== pressed) pressed = null;
  });
  list.addEventListener('mouseup', (e) => {
    if (e.button !== 0 || e.detail !== 2 || pressed == null) return;
    if (keyAt(e.target) === pressed) open(pressed);
  });
}
