// The selection of a file list: clicks with Shift and Ctrl, and the sums the status bar shows. Pure: entries are
// {path, isDir, size} in the order shown.

// A click on `path`: range from the anchor with Shift (the anchor stays),
// toggle with Ctrl/Cmd, else that entry alone. Answers the new selection and
// anchor.
export function clickSelect(entries, selected, anchor, path, { range = false, toggle = false } = {}) {
  const paths = entries.map((e) => e.path);
  if (range && anchor && paths.includes(anchor)) {
    const a = paths.indexOf(anchor);
    const b = paths.indexOf(path);
    const [from, to] = a < b ? [a, b] : [b, a];
    return { selected: new Set(paths.slice(from, to + 1)), anchor };
  }
  if (toggle) {
    const next = new Set(selected);
    if (next.has(path)) next.delete(path); else next.add(path);
    return { selected: next, anchor: path };
  }
  return { selected: new Set([path]), anchor: path };
}

// Drops selected paths that are no longer listed.
export function keepListed(entries, selected) {
  const listed = new Set(entries.map((e) => e.path));
  return new Set([...selected].filter((p) => listed.has(p)));
}

export function listingSums(entries) {
  let folders = 0, files = 0, size = 0;
  for (const e of entries) {
    if (e.isDir) folders++;
    else {
      files++;
      size += typeof e.size === 'number' && e.size > 0 ? e.size : 0;
    }
  }
  return { folders, files, size };
}
