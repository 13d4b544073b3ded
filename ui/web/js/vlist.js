// A windowed list: only the rows in sight are in the document, so that lists
// of tens of thousands of rows redraw at the speed of a key press. Layout is
// pure arithmetic; the view places the rows it is given.

import { h, mount } from './util.js';

// Row tops for the given heights: offsets[i] is the top of row i and
// offsets[n] the total height.
export function layout(rows, heightOf) {
  const offsets = new Float64Array(rows.length + 1);
  for (let i = 0; i < rows.length; i++) offsets[i + 1] = offsets[i] + heightOf(rows[i]);
  return offsets;
}

// The first row whose bottom lies below y.
function rowAt(offsets, y) {
  let lo = 0, hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// [start, end) of the rows that meet the band [top, top + height], widened by
// `extra` rows on each side.
export function visibleRange(offsets, top, height, extra = 0) {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const start = Math.max(0, rowAt(offsets, Math.max(0, top)) - extra);
  const end = Math.min(n, rowAt(offsets, top + Math.max(0, height)) + 1 + extra);
  return [start, end];
}

// The scroll position that brings row i fully into a view of `height` at `top`.
export function scrollFor(offsets, i, top, height) {
  const a = offsets[i], b = offsets[i + 1];
  if (a < top) return a;
  if (b > top + height) return Math.max(0, b - height);
  return top;
}

const OVERSCAN = 8;

// A scrolling element showing rows made by render(row, index); set() swaps
// the rows, reveal(i) scrolls row i into sight.
export function windowedList({ className, attrs, heightOf, render }) {
  const sizer = h('div', { class: 'vsizer' });
  const el = h('div', { class: className, ...(attrs || {}) }, sizer);
  let rows = [];
  let offsets = layout(rows, heightOf);
  let drawn = '';

  const draw = (force) => {
    const [start, end] = visibleRange(offsets, el.scrollTop, el.clientHeight || 600, OVERSCAN);
    const key = `${start}:${end}`;
    if (!force && key === drawn) return;
    drawn = key;
    const out = [];
    for (let i = start; i < end; i++) {
      const node = render(rows[i], i);
      node.style.position = 'absolute';
      node.style.top = `${offsets[i]}px`;
      node.style.left = '0';
      node.style.right = '0';
      node.style.height = `${offsets[i + 1] - offsets[i]}px`;
      out.push(node);
    }
    mount(sizer, out);
  };

  el.addEventListener('scroll', () => draw(false));
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => draw(false)).observe(el);
  return {
    el,
    set(next) {
      rows = next;
      offsets = layout(rows, heightOf);
      sizer.style.height = `${offsets[rows.length]}px`;
      draw(true);
    },
    redraw: () => draw(true),
    reveal(i) {
      if (i < 0 || i >= rows.length) return;
      const top = scrollFor(offsets, i, el.scrollTop, el.clientHeight);
      if (top !== el.scrollTop) el.scrollTop = top;
      draw(false);
    },
  };
}
