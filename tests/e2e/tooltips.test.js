// The page's own tooltips: a hovered or keyboard-focused control shows its
// tip, and the tip goes with a click, a menu, the backstage, a file chooser,
// Escape and the window losing focus, never lingering over what opened. No
// element keeps a title the engine would draw a tooltip of its own for.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, nextFrames } from './support/browser.js';
import { withApp } from './support/a11y-app.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const tooltip = (page) => page.locator('#tooltip');
// The page's clock moved on longer than any hover delay: a tip that would
// come back has come back.
async function settle(page) {
  await nextFrames(page);
  await page.clock.runFor(1500);
  await nextFrames(page);
}

async function assertTipGone(page, what) {
  await settle(page);
  assert.equal(await tooltip(page).isVisible(), false, `a tip is still shown ${what}: ${await tooltip(page).textContent().catch(() => '')}`);
}

async function hoverShowsTip(page, control, text) {
  await control.hover();
  await tooltip(page).filter({ hasText: text }).waitFor({ state: 'visible' });
  // Beside the control, not over it.
  const [tip, box] = [await tooltip(page).boundingBox(), await control.boundingBox()];
  assert.ok(tip.y >= box.y + box.height / 2 || tip.y + tip.height <= box.y, `the tip ${JSON.stringify(tip)} covers ${JSON.stringify(box)}`);
}

const ribbon = (page, label) => page.locator(`#ribbon .rbtn[aria-label="${label}"]`);

const CASES = [
  {
    name: 'the Move button, on to the menu it opens',
    run: async (page) => {
      await page.locator('.mrow').first().click();
      await hoverShowsTip(page, ribbon(page, 'Verschieben'), 'Verschieben');
      await ribbon(page, 'Verschieben').click();
      const other = page.locator('.menu .mi', { hasText: 'Anderer Ordner…' });
      await other.hover();
      await assertTipGone(page, 'over the menu');
    },
  },
  {
    name: 'Back, after leaving the backstage',
    run: async (page) => {
      await page.locator('#tabbar .tab.file').click();
      await hoverShowsTip(page, page.locator('#backstage .bs-back'), 'Zurück');
      await page.locator('#backstage .bs-back').click();
      await page.locator('#backstage').waitFor({ state: 'detached' });
      await assertTipGone(page, 'after the backstage closed');
    },
  },
  {
    name: 'Upload, after the file chooser',
    run: async (page) => {
      await page.locator('#modswitch .modbtn[data-module="files"]').click();
      await page.locator('.flist .frow').first().waitFor();
      await hoverShowsTip(page, ribbon(page, 'Hochladen'), 'Hochladen');
      const chooser = page.waitForEvent('filechooser');
      await ribbon(page, 'Hochladen').click();
      await (await chooser).setFiles([]);
      await assertTipGone(page, 'after the file chooser, with the pointer still on Upload');
    },
  },
  {
    name: 'a button reached by Tab, and Escape',
    run: async (page) => {
      await ribbon(page, 'Neue E-Mail').focus();
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => document.activeElement.dataset.tip);
      assert.ok(focused, 'Tab reached no control with a tip');
      await tooltip(page).filter({ hasText: focused }).waitFor({ state: 'visible' });
      await page.keyboard.press('Escape');
      await assertTipGone(page, 'after Escape');
    },
  },
  {
    name: 'the window losing its focus',
    run: async (page) => {
      await hoverShowsTip(page, ribbon(page, 'Neue E-Mail'), 'Neue E-Mail');
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await assertTipGone(page, 'after the window lost its focus');
    },
  },
];

for (const c of CASES) {
  test(`a tip shows and goes: ${c.name}`, async () => {
    await withApp(browser, {}, async (page) => {
      await page.clock.install();
      await c.run(page);
    });
  });
}

test('no element keeps a title of its own, and the title\'s text stays the accessible name', async () => {
  await withApp(browser, {}, async (page) => {
    await page.locator('.mrow').first().click();
    await page.locator('.mrow.selected').waitFor();
    const titled = () => page.evaluate(() => Array.from(document.querySelectorAll('[title]:not(iframe)')).map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(await titled(), []);
    // A title set later goes the same way.
    await page.locator('#tabbar .tab.file').click();
    await page.locator('.add-account').click();
    assert.deepEqual(await titled(), []);
    // A button that only its title named keeps that name.
    await page.locator('.dialog').getByRole('button', { name: 'Schließen', exact: true }).click();
    await page.locator('.dialog').waitFor({ state: 'detached' });
  });
});
