// Accessibility of the main views with axe-core, in German, English and
// French, in the light and the dark design: mail with the reading pane,
// compose, account setup, options, signatures, automatic replies, rules,
// plug-ins, calendar, event editor, people and files, and the dialogs and
// menus they open. Moderate, serious and critical findings fail; every field
// of the account dialog has a label of its own.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { audit } from './support/axe.js';
import { withApp, ROUTES } from './support/a11y-app.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The views in chains: each chain starts from a freshly loaded page and
// every later view is opened from the one before, so that a design's audit
// loads the page five times instead of once per view. A chain finds its
// way in every language: by ids and data attributes, or by the page's own
// translation of a German label.
const tr = (page, text) => page.evaluate(async (s) => (await import('/js/i18n.js')).t(s), text);
const fileTab = (page) => page.locator('#tabbar .tab.file').click();
const backstageItem = (page, section) => page.locator(`#backstage .bs-item[data-section="${section}"]`).click();
const module = (page, id) => page.locator(`#modswitch .modbtn[data-module="${id}"]`).click();
const ribbonButton = async (page, label) => page.locator(`#ribbon .rbtn[aria-label="${await tr(page, label)}"]`).click();
const closeDialog = async (page) => {
  await page.locator('.dialog .dclose').last().click();
  await page.locator('.dialog').waitFor({ state: 'detached' });
};
const CHAINS = [
  [
    // The open folder's unread count on the selection's tint.
    { name: 'mail list', open: async () => {} },
    { name: 'mail', open: async (page) => {
      await page.locator('.mrow').first().click();
      await page.locator('#content iframe').first().waitFor();
    } },
    { name: 'hovered attachment', open: async (page) => {
      await page.locator('.rd-att').first().hover();
    } },
    { name: 'mail move picker', open: async (page) => {
      // The picker's promise ends only with the dialog: it is not awaited.
      await page.evaluate(async () => { const m = await import('/js/mailactions.js'); m.moveDialog(false); });
      await page.locator('.dialog .fpick-list .fpick-item').first().waitFor();
    }, include: '.dialog', close: closeDialog },
    { name: 'shortcut overview', open: async (page) => {
      await page.locator('.mlist').focus();
      await page.keyboard.press('F1');
      await page.locator('.dialog .shortcut-table').first().waitFor();
    }, include: '.dialog', close: closeDialog },
    { name: 'inline reply', open: async (page) => {
      await page.locator('.mrow').first().click();
      await page.keyboard.press('Control+R');
      await page.locator('#content .ceditor').first().waitFor();
    } },
    { name: 'compose', open: async (page) => {
      await page.evaluate(async () => { await (await import('/js/compose.js')).openCompose({ acc: 'a1', subject: 'Test', body: 'Hallo' }); });
      await page.locator('.cwin .ceditor').waitFor();
    }, include: '.cwin' },
    // Lists that find nothing.
    { name: 'mail move picker without a match', open: async (page) => {
      await page.evaluate(async () => { const m = await import('/js/mailactions.js'); m.moveDialog(false); });
      await page.locator('.dialog .fpick-list .fpick-item').first().waitFor();
      await page.keyboard.type('zzz');
      await page.locator('.dialog .mempty:not(.hidden)').waitFor();
    }, include: '.dialog', close: closeDialog },
    { name: 'mail search without hits', open: async (page) => {
      await page.locator('.msearchbox input').fill('zzz');
      await page.locator('.mlistpane .mempty:not(.hidden)').waitFor();
    } },
  ],
  [
    { name: 'account setup', open: async (page) => {
      await fileTab(page);
      await page.locator('.add-account').click();
      await page.locator('.dialog .account-form').waitFor();
    } },
  ],
  [
    { name: 'options', open: async (page) => {
      await fileTab(page);
      await backstageItem(page, 'options');
      await page.locator('#backstage .bs-page').first().waitFor();
    } },
    { name: 'automatic replies', open: async (page) => {
      await backstageItem(page, 'vacation');
      await page.locator('.save-vacation').waitFor();
    } },
    { name: 'signatures', open: async (page) => {
      await backstageItem(page, 'signatures');
      await page.locator('.signature-area').first().waitFor();
    } },
    { name: 'plug-ins', open: async (page) => {
      await backstageItem(page, 'plugins');
      await page.locator('#backstage .bs-page h1', { hasText: await tr(page, 'Erweiterungen') }).first().waitFor();
    } },
    { name: 'rules', open: async (page) => {
      await backstageItem(page, 'rules');
      await page.locator('.script-card').waitFor();
    } },
    { name: 'rule dialog', open: async (page) => {
      await page.locator('.rules-table .edit').click();
      await page.locator('.dialog .rule-form').waitFor();
    }, include: '.dialog' },
  ],
  [
    { name: 'files', open: async (page) => {
      await module(page, 'files');
      await page.locator('.flist .frow', { hasText: 'plan.pdf' }).click();
    } },
    { name: 'files menu with disabled items', open: async (page) => {
      await page.locator('.flist .frow', { hasText: 'Berichte' }).click({ button: 'right' });
      await page.locator('.menu .mi.disabled').first().waitFor();
    }, include: '.menu', close: async (page) => { await page.keyboard.press('Escape'); } },
    { name: 'files move picker', open: async (page) => {
      await page.locator('.flist .frow', { hasText: 'plan.pdf' }).click();
      await ribbonButton(page, 'Verschieben');
      await page.locator('.dialog .fpick-list .fpick-item').first().waitFor();
    }, include: '.dialog', close: closeDialog },
    { name: 'people', open: async (page) => {
      await module(page, 'people');
      await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
      await page.locator('.pcard').waitFor();
    } },
    { name: 'contact editor', open: async (page) => {
      await page.locator('.pcard').getByRole('button', { name: await tr(page, 'Bearbeiten') }).click();
      await page.locator('.dialog .pedit').waitFor();
    }, include: '.dialog' },
  ],
  [
    { name: 'calendar week', open: async (page) => {
      await module(page, 'calendar');
      await ribbonButton(page, 'Woche');
      await page.locator('.calview-week .calchip').first().waitFor();
    } },
    { name: 'calendar month', open: async (page) => {
      await ribbonButton(page, 'Monat');
      await page.locator('.calview-month .calchip').first().waitFor();
    } },
    { name: 'new calendar', open: async (page) => {
      await ribbonButton(page, 'Neuer Kalender');
      await page.locator('.dialog input').first().waitFor();
    }, include: '.dialog', close: closeDialog },
    { name: 'event editor', open: async (page) => {
      await page.locator('.calchip:has-text("Abstimmung")').first().dblclick();
      await page.locator('.dialog .calform').waitFor();
    }, include: '.dialog' },
  ],
];

// A search for "zzz" finds nothing.
const NO_HITS = {
  'POST /api/accounts/a1/messages/query': (body, req, state) => (body && body.text === 'zzz'
    ? { total: 0, offset: 0, messages: [] } : ROUTES['POST /api/accounts/a1/messages/query'](body, req, state)),
};

for (const language of ['de', 'en', 'fr']) {
  for (const dark of [false, true]) {
    test(`axe finds nothing moderate, serious or critical in the views, dialogs and menus (${language}, ${dark ? 'dark' : 'light'} design)`, async () => {
      const problems = [];
      for (const chain of CHAINS) {
        await withApp(browser, { dark, prefs: language === 'de' ? {} : { language }, routes: NO_HITS }, async (page) => {
          for (const v of chain) {
            await v.open(page);
            for (const p of await audit(page, v.include)) problems.push(`${v.name}: ${p}`);
            if (v.close) await v.close(page);
          }
        });
      }
      assert.deepEqual(problems, []);
    });
  }
}

test('a selected unread message keeps its subject readable in every colour scheme and design', async () => {
  const problems = [];
  for (const dark of [false, true]) {
    await withApp(browser, { dark, prefs: { markReadDelay: -1 } }, async (page) => {
      await page.locator('.mrow.unread').first().click();
      await page.locator('.mrow.unread.selected').waitFor();
      const accents = await page.evaluate(async () => (await import('/js/accents.js')).ACCENTS.map((a) => a.id));
      for (const id of accents) {
        await page.evaluate(async (a) => { const m = await import('/js/accents.js'); m.applyAccent(a, m.darkActive()); }, id);
        for (const p of await audit(page, '.mrow.selected')) problems.push(`${dark ? 'dark' : 'light'} ${id}: ${p}`);
      }
    });
  }
  assert.deepEqual(problems, []);
});

// axe leaves one-digit texts undecided, so the count is measured here.
test('the open folder\'s unread count keeps 4.5:1 against the selection in both designs', async () => {
  for (const dark of [false, true]) {
    await withApp(browser, { dark }, async (page) => {
      const ratio = await page.locator('#navtree .tfolder.active .tcount').evaluate((el) => {
        const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
        const lum = (c) => {
          const [r, g, b] = rgb(c).map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        let bg = el;
        while (bg && getComputedStyle(bg).backgroundColor === 'rgba(0, 0, 0, 0)') bg = bg.parentElement;
        const a = lum(getComputedStyle(el).color), b = lum(getComputedStyle(bg).backgroundColor);
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      });
      assert.ok(ratio >= 4.5, `${dark ? 'dark' : 'light'}: ${ratio.toFixed(2)}:1`);
    });
  }
});

test('every field of the account dialog has a label of its own, not only a placeholder', async () => {
  await withApp(browser, {}, async (page) => {
    await CHAINS.flat().find((v) => v.name === 'account setup').open(page);
    for (const type of ['imap', 'jmap', 'dav', 'exchange']) {
      await page.locator('.account-form select').first().selectOption(type);
      const unlabelled = await page.locator('.account-form').evaluate((form) => Array.from(form.querySelectorAll('input, select, textarea'))
        .filter((el) => el.offsetParent !== null)
        .filter((el) => !(el.labels && el.labels.length && el.labels[0].textContent.trim()) && !el.getAttribute('aria-label'))
        .map((el) => el.outerHTML.slice(0, 80)));
      assert.deepEqual(unlabelled, [], type);
    }
  });
});
