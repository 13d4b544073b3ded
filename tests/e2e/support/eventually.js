import { WAIT_MS } from './browser.js';

// Polls a condition of the page, the stub or the servers until it holds and
// gives its value; the bound only matters when the test is failing.
export async function eventually(what, fn, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
