// A stand-in for the desktop's opener (xdg-open), first on the program's
// PATH: it records every address or file the program hands to it and opens
// nothing.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { apiCall, eventually } from './mail-servers.js';

export function standInOpener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'opener-e2e-'));
  const bin = path.join(dir, 'bin');
  const log = path.join(dir, 'opened.log');
  fs.mkdirSync(bin);
  const handed = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  // The test's own addresses, left out of what the program opened.
  const marks = new Set();
  const opened = () => handed().filter((u) => !marks.has(u));
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return {
    env: { PATH: `${bin}:${process.env.PATH}` },
    // What was handed over so far, in order.
    opened,
    // What the program app handed over before now: an address handed over
    // through its API comes after everything asked for earlier.
    async openedBefore(app) {
      const last = `https://www.example.org/zuletzt-${marks.size}`;
      marks.add(last);
      await apiCall(app, 'POST', '/api/open-url', { url: last });
      await eventually('the last address handed over', () => handed().includes(last));
      return opened();
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}
