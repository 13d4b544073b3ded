// The page of the real program speaks the language of the window's menus,
// which follow the locale the program was started in: a locale without a
// translation (C, POSIX or any other) falls back to English for both, and
// Options shows the language in use. In Chromium set to German, against the
// real program.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { startCorvane } from './support/real-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

for (const [env, want, fileLabel, shown] of [
  [{ LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' }, 'en', 'File', 'English'],
  [{ LC_ALL: 'POSIX', LC_MESSAGES: '', LANG: 'xx_YY.UTF-8' }, 'en', 'File', 'English'],
  [{ LC_ALL: '', LC_MESSAGES: 'fr_FR.UTF-8', LANG: 'C' }, 'fr', 'Fichier', 'Français'],
]) {
  test(`started with ${JSON.stringify(env)} the page is in ${want} and Options says so`, async () => {
    const app = await startCorvane({ env });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
    try {
      const page = await context.newPage();
      await page.goto(app.url);
      const file = page.locator('#tabbar .tab.file');
      await file.waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang.slice(0, 2)), want);
      assert.equal((await file.innerText()).trim(), fileLabel);
      // Without an account the page opens the new account's dialog first.
      await page.locator('.dialog').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached' });
      await page.locator('#backstage .bs-item[data-section="options"]').click();
      const choice = page.locator('select[data-pref="language"]');
      await choice.waitFor();
      assert.equal(await choice.evaluate((el) => el.options[el.selectedIndex].text), shown);
    } finally {
      await context.close();
      await app.stop();
    }
  });
}
