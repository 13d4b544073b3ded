// The built-in stroke icons, drawn on a 16 × 16 grid in the current text colour.

const SVG_NS = 'http://www.w3.org/2000/svg';

// Circle as a path: centre x, y and radius.
const c = (x, y, r) => `M${x - r} ${y}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
const envelope = 'M2 4h12v8H2z M2 4l6 5 6-5';
const folder = 'M1.5 4V12.5h13V5.5H7.5L6 4z';

const PATHS = {
  mail: [envelope],
  mailNew: ['M2 5h9 M14 9v3H2V5 M2 5l6 5 3-2.5', 'M13 1v4 M11 3h4'],
  mailOpen: ['M2 7v6h12V7L8 3z', 'M2 7l6 4 6-4'],
  calendar: ['M2 3.5h12v10H2z', 'M2 6.5h12 M5 2v3 M11 2v3'],
  people: [c(6, 5.5, 2.2), 'M2 13c0-2.5 1.8-4 4-4s4 1.5 4 4', c(11.5, 6, 1.8), 'M11 9.2c1.8 0 3.2 1.2 3.2 3.3'],
  user: [c(8, 5.5, 2.6), 'M3 14c0-3 2.2-5 5-5s5 2 5 5'],
  reply: ['M6 4L2 8l4 4', 'M2 8h7c2.5 0 4.5 2 4.5 4.5'],
  replyAll: ['M7 4L3 8l4 4', 'M4 4L0.5 8 4 12', 'M3 8h6.5c2.5 0 4.5 2 4.5 4.5'],
  forward: ['M10 4l4 4-4 4', 'M14 8H7c-2.5 0-4.5 2-4.5 4.5'],
  delete: ['M2.5 4h11 M6 4V2.5h4V4 M4 4l.8 9.5h6.4L12 4', 'M6.5 6.5v5 M9.5 6.5v5'],
  archive: ['M1.5 2.5h13v3h-13z', 'M2.5 5.5v8h11v-8 M6 8.5h4'],
  junk: [c(8, 8, 6), 'M3.8 3.8l8.4 8.4'],
  move: [folder, 'M6 9h4 M8.5 7.5L10 9l-1.5 1.5'],
  copy: ['M5 5h8.5v8.5H5z', 'M3 11H2.5V2.5H11V3'],
  flag: ['M3.5 14.5V2', 'M3.5 2.5h9l-2 3 2 3h-9'],
  unread: [envelope, c(13, 3.5, 1.5)],
  refresh: ['M13.5 8A5.5 5.5 0 1 1 11.7 3.9', 'M13.5 2v3.5H10'],
  sendReceive: ['M2 5.5h10 M9.5 3l2.5 2.5L9.5 8', 'M14 10.5H4 M6.5 8L4 10.5 6.5 13'],
  folder: [folder],
  folderNew: ['M1.5 4v8.5h8 M14.5 8V5.5h-7L6 4H1.5', 'M12.5 10v5 M10 12.5h5'],
  inbox: ['M1.5 8.5l2-6h9l2 6v5h-13z', 'M1.5 8.5h4l1 2h3l1-2h4'],
  sent: ['M14.5 1.5l-13 5.5 5 2 2 5z', 'M14.5 1.5l-8 7.5'],
  drafts: ['M10.5 2.5l3 3-8 8h-3v-3z', 'M9 4l3 3'],
  search: [c(6.5, 6.5, 4.5), 'M10 10l4.5 4.5'],
  attach: ['M13 7.5l-5.2 5.2a3.2 3.2 0 0 1-4.5-4.5L9 2.5a2.1 2.1 0 0 1 3 3L6.5 11a1 1 0 0 1-1.5-1.5L10 4.5'],
  send: ['M1.5 8l13-6-4 12-3-5z', 'M7.5 9l7-7'],
  settings: [c(8, 8, 2.3), 'M8 1v2 M8 13v2 M1 8h2 M13 8h2 M3 3l1.5 1.5 M11.5 11.5L13 13 M3 13l1.5-1.5 M11.5 4.5L13 3'],
  chevronDown: ['M4 6l4 4 4-4'],
  chevronRight: ['M6 4l4 4-4 4'],
  chevronLeft: ['M10 4L6 8l4 4'],
  chevronUp: ['M4 10l4-4 4 4'],
  close: ['M3.5 3.5l9 9 M12.5 3.5l-9 9'],
  maximize: ['M3 3h10v10H3z'],
  minimize: ['M3 8h10'],
  plus: ['M8 2.5v11 M2.5 8h11'],
  important: ['M8 2v8', c(8, 13, 0.6)],
  low: ['M8 2.5v10 M4.5 9L8 12.5 11.5 9'],
  image: ['M2 2.5h12v11H2z', c(5.5, 6, 1.2), 'M2 12l4-4 3 3 2-2 3 3'],
  link: ['M7 9a3 3 0 0 0 4.2 0l2-2a3 3 0 0 0-4.2-4.2l-1 1', 'M9 7a3 3 0 0 0-4.2 0l-2 2a3 3 0 0 0 4.2 4.2l1-1'],
  bold: ['M4.5 2.5h4.5a2.7 2.7 0 0 1 0 5.5H4.5z', 'M4.5 8h5a2.8 2.8 0 0 1 0 5.5h-5z'],
  italic: ['M7 2.5h5 M4 13.5h5 M9.5 2.5l-3 11'],
  clearFormat: ['M3 3h8 M7 3l-2.5 10', 'M10 10l4 4 M14 10l-4 4'],
  underline: ['M4.5 2.5v5a3.5 3.5 0 0 0 7 0v-5', 'M3 14h10'],
  listUl: ['M6 4h8 M6 8h8 M6 12h8', c(3, 4, 0.5), c(3, 8, 0.5), c(3, 12, 0.5)],
  listOl: ['M6.5 4h7.5 M6.5 8h7.5 M6.5 12h7.5', 'M2.5 2.5l1-0.5v3.5', 'M2 9.5a1 1 0 0 1 2 0c0 1-2 1.5-2 2.5h2'],
  signature: ['M1.5 12c2-1 3-6 4.5-6s-1 6 1 6 2-3 3-3 1 2 2 2 2-1 2.5-1', 'M1.5 14.5h13'],
  download: ['M8 2v8.5 M4.5 7.5L8 11l3.5-3.5', 'M2.5 13.5h11'],
  open: ['M9 2.5h4.5V7 M13.5 2.5L7.5 8.5', 'M12 9.5v4H2.5V4h4'],
  rules: ['M2.5 3.5h11 M2.5 8h7 M2.5 12.5h4', 'M12 9.5v5 M9.5 12h5'],
  ooo: ['M2 4h12v8H2z M2 4l6 5 6-5', 'M11 10.5l2 2 M13 10.5l-2 2'],
  clock: [c(8, 8, 6), 'M8 4.5V8l2.5 1.5'],
  today: ['M2 3.5h12v10H2z', 'M2 6.5h12', c(8, 10, 1.5)],
  day: ['M2 3.5h12v10H2z', 'M2 6.5h12 M6 6.5v7 M10 6.5v7'],
  workweek: ['M1.5 3.5h13v10h-13z', 'M1.5 6.5h13 M4.1 6.5v7 M6.7 6.5v7 M9.3 6.5v7 M11.9 6.5v7'],
  week: ['M1.5 3.5h13v10h-13z', 'M1.5 6.5h13 M5.5 6.5v7 M10.5 6.5v7'],
  month: ['M1.5 2.5h13v11h-13z', 'M1.5 6h13 M1.5 9.7h13 M5.8 6v7.5 M10.2 6v7.5'],
  location: ['M8 14.5s-4.5-4.6-4.5-8a4.5 4.5 0 0 1 9 0c0 3.4-4.5 8-4.5 8z', c(8, 6.5, 1.6)],
  repeat: ['M2.5 7V5.5h10 M10.5 3.5l2 2-2 2', 'M13.5 9v1.5h-10 M5.5 12.5l-2-2 2-2'],
  bell: ['M4 11V7a4 4 0 0 1 8 0v4l1.5 1.5h-11z', 'M6.5 14h3'],
  check: ['M2.5 8.5l3.5 3.5 7.5-8'],
  lock: ['M3.5 7h9v7h-9z', 'M5.5 7V5a2.5 2.5 0 0 1 5 0v2'],
  info: [c(8, 8, 6), 'M8 7.5v4', c(8, 5, 0.5)],
  print: ['M4.5 5.5V2h7v3.5', 'M4.5 11.5h-3v-6h13v6h-3', 'M4.5 9.5h7V14h-7z'],
  tag: ['M2 2h6l6 6-6 6-6-6z', c(5, 5, 1)],
  phone: ['M4 1.5h3l1 3.5-2 1.2a7.5 7.5 0 0 0 3.8 3.8L11 8l3.5 1v3A2 2 0 0 1 12.5 14 10.5 10.5 0 0 1 2 3.5 2 2 0 0 1 4 1.5z'],
  building: ['M3 14.5V1.5h7v13', 'M10 6h3.5v8.5', 'M1.5 14.5h13 M5 4h.5 M7.5 4H8 M5 7h.5 M7.5 7H8 M5 10h.5 M7.5 10H8'],
  note: ['M3 1.5h7l3 3v10H3z', 'M10 1.5v3h3 M5.5 8h5 M5.5 11h5'],
  cake: ['M2.5 8.5h11v5h-11z', 'M2.5 11c1.5 1 2.5-1 3.7 0s2.5 1 3.7 0 2.5 1 3.6 0', 'M8 8.5V6 M8 4.5V3'],
  globe: [c(8, 8, 6), 'M2 8h12', 'M8 2c-2 2-2.5 4-2.5 6s.5 4 2.5 6c2-2 2.5-4 2.5-6s-.5-4-2.5-6'],
  plug: ['M5.5 1.5v3 M10.5 1.5v3', 'M3.5 4.5h9V7a4.5 4.5 0 0 1-9 0z', 'M8 11.5v3'],
  readingPane: ['M1.5 2.5h13v11h-13z', 'M8 2.5v11'],
  quota: ['M2 13.5h12', 'M3.5 13.5v-4h2v4 M7 13.5v-7h2v7 M10.5 13.5v-10h2v10'],
  keyboard: ['M1.5 4h13v8h-13z', 'M4 6.5h.5 M6.5 6.5H7 M9 6.5h.5 M11.5 6.5h.5 M4.5 9.5h7'],
  key: [c(5, 10, 3), 'M7.2 7.8L13.5 1.5 M11 4l2 2 M12.5 2.5l1.5 1.5'],
  dark: ['M13.5 9.5A6 6 0 1 1 6.5 2.5a4.8 4.8 0 0 0 7 7z'],
  sort: ['M4.5 2v12 M2 11.5l2.5 2.5L7 11.5', 'M11.5 14V2 M9 4.5L11.5 2 14 4.5'],
  more: [c(3, 8, 0.6), c(8, 8, 0.6), c(13, 8, 0.6)],
  source: ['M5 4L1.5 8 5 12 M11 4l3.5 4-3.5 4 M9.5 2.5l-3 11'],
  cloud: ['M4.5 12.5a3 3 0 0 1-.3-6 4 4 0 0 1 7.7-1 3.5 3.5 0 0 1 .6 7z'],
  upload: ['M8 11V2.5 M4.5 6L8 2.5 11.5 6', 'M2.5 13.5h11'],
  save: ['M2.5 2.5h9l2 2v9h-11z', 'M5 2.5v3.5h5V2.5 M4.5 13.5V9h7v4.5'],
};

export const ICON_NAMES = Object.keys(PATHS);

export function icon(name, extra) {
  const cls = extra ? `icon ${extra}` : 'icon';
  if (name && typeof name === 'object') {
    // A plug-in's image: an img element cannot run scripts in the page.
    const img = document.createElement('img');
    img.className = cls;
    img.src = String(name.src || name.url || '');
    img.alt = '';
    img.draggable = false;
    img.setAttribute('aria-hidden', 'true');
    return img;
  }
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', cls);
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.dataset.icon = PATHS[name] ? name : 'more';
  for (const d of PATHS[name] || PATHS.more) {
    const p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
  }
  return svg;
}

const FOLDER_ICONS = { inbox: 'inbox', sent: 'sent', drafts: 'drafts', trash: 'delete', junk: 'junk', archive: 'archive' };
export const folderIcon = (role) => FOLDER_ICONS[role] || 'folder';
