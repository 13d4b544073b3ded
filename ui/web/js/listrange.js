// Keyboard selection in the lists that select ranges (mail, files). The
// anchor stays where a range began; only the other end, the lead, moves, so
// repeated Shift+arrows grow or shrink one range. Pure but for pageRows.

const STEPS = { next: 1, prev: -1 };

// The index a move takes the lead to: 'next', 'prev', 'pageDown', 'pageUp',
// 'first' or 'last', clamped to the list. Without a listed lead (-1) every
// move starts at the first entry, or a step up at the last with upFromEnd.
export function leadTarget(count, lead, move, { page = 1, upFromEnd = false } = {}) {
  if (count <= 0) return -1;
  if (move === 'first') return 0;
  if (move === 'last') return count - 1;
  const step = STEPS[move] ?? (move === 'pageDown' ? page : -page);
  if (lead < 0 || lead >= count) return step < 0 && upFromEnd ? count - 1 : 0;
  return Math.max(0, Math.min(count - 1, lead + step));
}

// The selection once the lead is at index `to`: with extend and a listed
// anchor, the range between them, the anchor kept; otherwise that entry
// alone, which becomes the anchor.
export function selectTo(ids, anchor, to, extend) {
  const a = extend && anchor != null ? ids.indexOf(anchor) : -1;
  if (a < 0) return { selection: new Set([ids[to]]), anchor: ids[to], lead: ids[to] };
  return { selection: new Set(ids.slice(Math.min(a, to), Math.max(a, to) + 1)), anchor, lead: ids[to] };
}

// The keys of a range list, each with its move; Shift extends.
export const RANGE_KEYS = [
  ['next', 'ArrowDown'], ['prev', 'ArrowUp'], ['first', 'Home'], ['last', 'End'], ['pageDown', 'PageDown'], ['pageUp', 'PageUp'],
];

// How many rows a page key moves: those the list shows at once, less one
// so that the last row of a page stays in sight.
export function pageRows(listEl, rowEl) {
  const row = rowEl ? rowEl.getBoundingClientRect().height : 0;
  if (!listEl || !row) return 1;
  return Math.max(1, Math.floor(listEl.clientHeight / row) - 1);
}
