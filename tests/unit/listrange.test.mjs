// Keyboard ranges in the mail and file lists: the anchor stays where the
// range began and the keys move only the other end.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { leadTarget, selectTo } from '../../ui/web/js/listrange.js';

test('a move takes the lead one step, a page or to an end, clamped to the list', () => {
  const cases = [
    // [count, lead, move, options, index]
    [10, 4, 'next', {}, 5],
    [10, 4, 'prev', {}, 3],
    [10, 9, 'next', {}, 9],
    [10, 0, 'prev', {}, 0],
    [10, 4, 'first', {}, 0],
    [10, 4, 'last', {}, 9],
    [10, 4, 'pageDown', { page: 3 }, 7],
    [10, 8, 'pageDown', { page: 3 }, 9],
    [10, 2, 'pageUp', { page: 3 }, 0],
    [10, -1, 'next', {}, 0],
    [10, -1, 'prev', {}, 0],
    [10, -1, 'prev', { upFromEnd: true }, 9],
    [10, -1, 'next', { upFromEnd: true }, 0],
    [0, -1, 'next', {}, -1],
  ];
  for (const [count, lead, move, options, want] of cases) {
    assert.equal(leadTarget(count, lead, move, options), want, `${move} from ${lead} of ${count}`);
  }
});

// Presses keys from a start the way a list does and answers the selection.
function press(ids, start, keys) {
  let s = { selection: new Set([start]), anchor: start, lead: start };
  for (const key of keys) {
    const extend = key.startsWith('Shift+');
    const move = extend ? key.slice(6) : key;
    s = selectTo(ids, s.anchor, leadTarget(ids.length, ids.indexOf(s.lead), move, { page: 3 }), extend);
  }
  return { selection: [...s.selection].sort(), anchor: s.anchor, lead: s.lead };
}

test('Shift with a move selects from where the range began; a plain move starts anew', () => {
  const ids = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'];
  const cases = [
    ['a', ['Shift+next', 'Shift+next', 'Shift+next'], ['a', 'b', 'c', 'd'], 'a', 'd'],
    ['h', ['Shift+prev', 'Shift+prev'], ['f', 'g', 'h'], 'h', 'f'],
    ['d', ['Shift+next', 'Shift+next', 'Shift+prev'], ['d', 'e'], 'd', 'e'],
    ['d', ['Shift+next', 'Shift+prev', 'Shift+prev'], ['c', 'd'], 'd', 'c'],
    ['c', ['Shift+last'], ['c', 'd', 'e', 'f', 'g', 'h'], 'c', 'h'],
    ['c', ['Shift+first'], ['a', 'b', 'c'], 'c', 'a'],
    ['b', ['Shift+pageDown', 'Shift+pageDown'], ['b', 'c', 'd', 'e', 'f', 'g', 'h'], 'b', 'h'],
    ['g', ['Shift+pageUp'], ['d', 'e', 'f', 'g'], 'g', 'd'],
    ['b', ['Shift+next', 'next'], ['d'], 'd', 'd'],
    ['b', ['Shift+next', 'Shift+next', 'last', 'Shift+prev'], ['g', 'h'], 'h', 'g'],
  ];
  for (const [start, keys, selection, anchor, lead] of cases) {
    assert.deepEqual(press(ids, start, keys), { selection, anchor, lead }, `${keys.join(', ')} from ${start}`);
  }
});

test('an anchor no longer listed makes the reached entry the new start', () => {
  assert.deepEqual(selectTo(['a', 'b', 'c'], 'gone', 1, true), { selection: new Set(['b']), anchor: 'b', lead: 'b' });
  assert.deepEqual(selectTo(['a', 'b', 'c'], null, 2, true), { selection: new Set(['c']), anchor: 'c', lead: 'c' });
});
