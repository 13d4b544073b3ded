// Path, name, type and selection rules of the file browser, without a page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { joinPath, parentPath, pathWithin, normalPath, breadcrumbs } from '../../ui/web/js/filepaths.js';
import { validFileName } from '../../ui/web/js/filenames.js';
import { isImageFile, imageType, isPdfFile, entryIcon } from '../../ui/web/js/filetypes.js';
import { clickSelect, keepListed, listingSums } from '../../ui/web/js/fileselect.js';

test('joining puts exactly one slash between folder and name; the parent drops the last segment', () => {
  for (const [dir, name, want] of [['/', 'a', '/a'], ['/x', 'a', '/x/a'], ['/x/', 'a', '/x/a'], ['', 'a', '/a'], ['/x//', '/a', '/x/a']]) {
    assert.equal(joinPath(dir, name), want, `${dir} + ${name}`);
  }
  for (const [path, want] of [['/a/b', '/a'], ['/a/b/', '/a'], ['/a', '/'], ['/', '/'], ['', '/']]) {
    assert.equal(parentPath(path), want, path);
  }
  assert.equal(normalPath('/a/./b/../c//'), '/a/c');
  assert.equal(normalPath('/../..'), '/');
  assert.deepEqual(breadcrumbs('/a/b'), [{ name: 'a', path: '/a' }, { name: 'b', path: '/a/b' }]);
});

test('a path lies within a folder only on whole segments', () => {
  const cases = [
    ['/a', '/a', true], ['/a/b', '/a', true], ['/a/b/c', '/a/', true], ['/anything', '/', true],
    ['/ab', '/a', false], ['/ab/c', '/a', false], ['/a', '/a/b', false], ['/b/a', '/a', false],
    ['/a/../ab', '/a', false], ['/a/x/../b', '/a/b', true],
  ];
  for (const [path, folder, want] of cases) assert.equal(pathWithin(path, folder), want, `${path} in ${folder}`);
});

test('names follow the server rules for uploads: one segment, no dot names, at most 255 bytes', () => {
  const good = ['a.txt', 'Bericht 2024.pdf', 'ü'.repeat(127), 'x'.repeat(255), '100%.txt', '..a', '%zz'];
  const bad = ['', '.', '..', 'a/b', '../x', 'a\\b', 'a\0b', 'x'.repeat(256), 'ü'.repeat(128), '%2e%2e', '%2E', 'a%2Fb', 'a%5cb', undefined, 7];
  for (const n of good) assert.equal(validFileName(n), true, JSON.stringify(n));
  for (const n of bad) assert.equal(validFileName(n), false, JSON.stringify(n));
});

test('the image test trusts known types, refuses other types and falls back to the extension', () => {
  const cases = [
    [{ name: 'FOTO.JPG', contentType: 'application/octet-stream' }, true, 'image/jpeg'],
    [{ name: 'a.svg', contentType: 'image/svg+xml' }, false, ''],
    [{ name: 'a.png', contentType: 'text/plain' }, false, 'image/png'],
    [{ name: 'x', type: 'image/PNG; charset=binary' }, true, 'image/png'],
    [{ name: 'pic.webp' }, true, 'image/webp'],
    [{ name: 'pic.svg' }, false, ''],
    [{ name: 'noext' }, false, ''],
  ];
  for (const [f, want, type] of cases) {
    assert.equal(isImageFile(f), want, JSON.stringify(f));
    if (want) assert.equal(imageType(f), type, JSON.stringify(f));
  }
  assert.equal(isPdfFile({ name: 'a.PDF', contentType: '' }), true);
  assert.equal(isPdfFile({ name: 'a.pdf', contentType: 'text/html' }), false);
  assert.deepEqual([{ isDir: true }, { contentType: 'image/gif' }, { contentType: 'text/plain' }, { contentType: '' }].map(entryIcon),
    ['folder', 'image', 'note', 'attach']);
});

test('clicks select alone, toggle with Ctrl and take ranges from the anchor with Shift', () => {
  const entries = ['/a', '/b', '/c', '/d'].map((path) => ({ path }));
  let s = clickSelect(entries, new Set(), null, '/b');
  assert.deepEqual([...s.selected], ['/b']);
  s = clickSelect(entries, s.selected, s.anchor, '/d', { range: true });
  assert.deepEqual([...s.selected], ['/b', '/c', '/d']);
  // A second Shift+click ranges from the same start, not from the last click.
  const again = clickSelect(entries, s.selected, s.anchor, '/a', { range: true });
  assert.deepEqual([again.anchor, ...again.selected], ['/b', '/a', '/b']);
  s = clickSelect(entries, s.selected, s.anchor, '/c', { toggle: true });
  assert.deepEqual([...s.selected].sort(), ['/b', '/d']);
  s = clickSelect(entries, s.selected, '/gone', '/a', { range: true });
  assert.deepEqual([...s.selected], ['/a']);
  assert.deepEqual([...keepListed(entries, new Set(['/a', '/z']))], ['/a']);
  assert.deepEqual(listingSums([{ isDir: true, size: 4096 }, { size: 10 }, { size: 5 }, { size: -1 }]), { folders: 1, files: 3, size: 15 });
});
