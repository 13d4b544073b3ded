// Paths of a file storage as the page handles them: absolute, "/"-separated.
// Whether one path lies inside another is decided on whole segments, so that
// "/a" never counts as holding "/ab". Pure: no page, no requests.

// The segments of a path, resolved lexically the way the server resolves
// them ("." dropped, ".." going up but never above the top).
export function pathSegments(path) {
  const out = [];
  for (const seg of String(path ?? '').split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') out.pop();
    else out.push(seg);
  }
  return out;
}

export const normalPath = (path) => '/' + pathSegments(path).join('/');

// One "/" between folder and name, whatever either brings along.
export function joinPath(dir, name) {
  const d = String(dir ?? '').replace(/\/+$/, '');
  const n = String(name ?? '').replace(/^\/+/, '');
  return `${d}/${n}`;
}

export function parentPath(path) {
  const p = String(path ?? '').replace(/\/+$/, '');
  const slash = p.lastIndexOf('/');
  return slash <= 0 ? '/' : p.slice(0, slash);
}

// True when path is folder itself or lies somewhere below it.
export function pathWithin(path, folder) {
  const inner = pathSegments(path);
  const outer = pathSegments(folder);
  if (outer.length > inner.length) return false;
  return outer.every((seg, i) => seg === inner[i]);
}

// The folders on the way to path, top first, each {name, path}; the top
// folder itself is not among them.
export function breadcrumbs(path) {
  const segs = pathSegments(path);
  return segs.map((name, i) => ({ name, path: '/' + segs.slice(0, i + 1).join('/') }));
}
