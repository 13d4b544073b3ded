// The named events and queries offered to plug-ins. Built-in modules publish
// here for plug-ins only; between themselves they import each other.

const listeners = new Map();
const answerers = new Map();

export function onUIEvent(type, listener) {
  if (!listeners.has(type)) listeners.set(type, new Set());
  listeners.get(type).add(listener);
  return () => listeners.get(type).delete(listener);
}

export function emitUIEvent(type, data) {
  for (const fn of Array.from(listeners.get(type) || [])) {
    try { fn(data); } catch (err) { console.error(err); }
  }
}

export function provide(name, answerer) {
  answerers.set(name, answerer);
}

export function query(name, ...args) {
  const fn = answerers.get(name);
  return fn ? fn(...args) : undefined;
}
