// Compose window: placeholder.

export function floatingWindow(title) {
  const el = document.createElement('div');
  return { el, setTitle() { void title; }, close() { el.remove(); }, minimize() {} };
}
export async function openCompose() { return undefined; }
