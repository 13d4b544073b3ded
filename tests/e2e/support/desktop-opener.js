// A stand-in for the desktop's opener (xdg-open), first on the program's
// PATH: it records every address or file the program hands to it and opens
// nothing.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function standInOpener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'opener-e2e-'));
  const bin = path.join(dir, 'bin');
  const log = path.join(dir, 'opened.log');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return {
    env: { PATH: `${bin}:${process.env.PATH}` },
    // What was handed over so far, in order.
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}
