// axe-core in a page of the test stub: moderate, serious and critical findings.

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE = require.resolve('axe-core/axe.min.js');

// axe comes from the page's own origin: the page's policy allows no other script.
export async function serveAxe(context) {
  await context.route((url) => url.pathname === '/axe-under-test.js', (route) => route.fulfill({ path: AXE, contentType: 'text/javascript' }));
}

// Moderate, serious and critical findings inside the element that include selects, as
// "rule: target (summary)" lines.
export async function audit(page, include) {
  if (!await page.evaluate(() => typeof window.axe === 'object')) await page.addScriptTag({ url: '/axe-under-test.js' });
  return page.evaluate(async (sel) => {
    const r = await window.axe.run(sel ? { include: [sel] } : document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
      resultTypes: ['violations'],
    });
    return r.violations.filter((v) => ['moderate', 'serious', 'critical'].includes(v.impact))
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1, 2).join('').trim()})`));
  }, include || null);
}
