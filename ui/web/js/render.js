// Message rendering: placeholder until the sanitiser and frames are built.

export function sanitizeHTML(html, { cidMap = {}, allowRemote = false, inlineStyles = false } = {}) {
  void cidMap; void allowRemote; void inlineStyles;
  const doc = new DOMParser().parseFromString('', 'text/html');
  doc.body.textContent = String(html || '');
  return { html: '<!doctype html>' + doc.documentElement.outerHTML, blocked: 0, doc };
}
export function sanitizeFragment(html, opts = {}) {
  return sanitizeHTML(html, { ...opts, inlineStyles: true }).doc.body.innerHTML;
}
export function remoteImagesAllowed() { return false; }
export function markRemoteImagesShown() {}
export function renderHTMLBody(acc, msg) {
  const el = document.createElement('pre');
  el.textContent = (msg && msg.text) || '';
  return { frame: el, blocked: 0 };
}
export function renderTextBody(text) {
  const el = document.createElement('pre');
  el.textContent = text || '';
  return el;
}
export function openLink() {}
export function focusedMessageBody() { return null; }
