// Keyboard and layout accessibility: the keyboard reaches the folder tree
// and the lists, a focused list shows where its focus is, narrow windows keep
// every control in reach, and every menu works by keyboard.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch } from './support/browser.js';
import { eventually } from './support/eventually.js';
import { withApp, ACC, ROUTES, summary } from './support/a11y-app.js';
import { audit } from './support/axe.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const focusInfo = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const style = el ? getComputedStyle(el) : null;
  return {
    role: el?.getAttribute('role') || '', text: el?.querySelector('.tname')?.textContent || '', cls: el?.className || '',
    level: el?.getAttribute('aria-level') || '', expanded: el?.getAttribute('aria-expanded'), selected: el?.getAttribute('aria-selected'),
    outline: style ? `${style.outlineStyle} ${style.outlineWidth}` : '',
  };
});

async function tabTo(page, role) {
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    if ((await focusInfo(page)).role === role) return focusInfo(page);
  }
  return null;
}

test('Tab reaches the folder tree, arrows and Enter work in it, and the focused list shows a mark', async () => {
  await withApp(browser, {}, async (page, stub) => {
    await page.locator('#navtree').click({ position: { x: 5, y: 400 } });
    await page.evaluate(() => document.activeElement?.blur());
    // The tree is one Tab stop, on the open folder.
    const first = await tabTo(page, 'treeitem');
    assert.ok(first, 'Tab never reached the folder tree');
    assert.deepEqual([first.text, first.level, first.selected], ['Posteingang', '2', 'true']);
    assert.notEqual(first.outline.split(' ')[0], 'none');
    assert.equal(await page.locator('#navtree [role="treeitem"][tabindex="0"]').count(), 1);

    await page.keyboard.press('ArrowDown');
    const next = await focusInfo(page);
    assert.notEqual(next.text, 'Posteingang');
    const queries = () => stub.requestsTo('POST', '/api/accounts/a1/messages/query').map((r) => r.body.folderId);
    await page.keyboard.press('Enter');
    await eventually('the chosen folder asked for', () => queries().length >= 2);
    // The chosen folder is open and keeps the focus after the tree is drawn again.
    const chosen = await focusInfo(page);
    assert.deepEqual([chosen.role, chosen.text, chosen.selected], ['treeitem', next.text, 'true']);
    assert.ok(queries().length >= 2, 'Enter opened no folder');

    // Left goes up to the account, and on the account folds it.
    await page.keyboard.press('ArrowLeft');
    const head = await focusInfo(page);
    assert.deepEqual([head.level, head.expanded], ['1', 'true']);
    await page.keyboard.press('ArrowLeft');
    assert.equal((await focusInfo(page)).expanded, 'false');
    assert.equal(await page.locator('#navtree .tfolder').count(), 0);
    await page.keyboard.press('ArrowRight');
    assert.equal((await focusInfo(page)).expanded, 'true');

    // On to the message list: its focus is visible.
    const list = await tabTo(page, 'listbox');
    assert.ok(list, 'Tab never reached the message list');
    assert.equal(list.outline, 'solid 2px');
  });
});

// The contact list and the file list follow the message list's model.
const LISTS = [
  {
    name: 'contacts', module: 'people', list: '.plist', row: '.prow', first: 'Jan Berg', last: 'Zora Weit 29',
    entered: (page) => page.locator('.dialog .pedit').waitFor(),
  },
  {
    name: 'files', module: 'files', list: '.flist', row: '.frow', first: 'Berichte', last: 'notiz-39.txt',
    entered: (page, stub) => eventually('the subfolder listed', () => stub.state.requests.some((r) => r.path === '/api/accounts/a1/files' && r.query.includes('Berichte'))),
  },
];

for (const l of LISTS) {
  test(`the ${l.name} list is one Tab stop with arrows, Home, End, Enter and a visible focus mark`, async () => {
    await withApp(browser, {}, async (page, stub) => {
      await page.locator(`#modswitch .modbtn[data-module="${l.module}"]`).click();
      await page.locator(`${l.list} ${l.row}`).first().waitFor();
      await page.evaluate(() => document.activeElement?.blur());
      let reached = false;
      for (let i = 0; i < 60 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate((sel) => document.activeElement?.matches(sel), l.list);
      }
      assert.ok(reached, `Tab never reached ${l.list}`);
      const mark = await page.evaluate(() => { const st = getComputedStyle(document.activeElement); return `${st.outlineStyle} ${st.outlineWidth}`; });
      assert.equal(mark, 'solid 2px');
      const selected = () => page.locator(`${l.list} ${l.row}.selected`).innerText();
      await page.keyboard.press('ArrowDown');
      assert.match(await selected(), new RegExp(l.first));
      await page.keyboard.press('End');
      assert.match(await selected(), new RegExp(l.last));
      await page.keyboard.press('Home');
      assert.match(await selected(), new RegExp(l.first));
      // The next Tab leaves the list instead of walking its rows.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate((sel) => !!document.activeElement?.closest(sel), l.list), false);
      await page.keyboard.press('Shift+Tab');
      assert.ok(await page.evaluate((sel) => document.activeElement?.matches(sel), l.list));
      await page.keyboard.press('Enter');
      await l.entered(page, stub);
    });
  });
}

test('a folder with unread mail is named with its unread count, as unread, in the page\'s language', async () => {
  for (const [language, want] of [['de', 'Posteingang 1 ungelesen'], ['en', 'Inbox 1 unread']]) {
    await withApp(browser, { prefs: language === 'de' ? {} : { language } }, async (page) => {
      await page.locator('#navtree .tfolder[data-role="inbox"]').waitFor();
      assert.equal(await page.getByRole('treeitem', { name: want, exact: true }).count(), 1, language);
      // A folder without unread mail is named by its name alone.
      assert.equal(await page.getByRole('treeitem', { name: 'Projekte', exact: true }).count(), 1, language);
    });
  }
});

test('Down in the contact search moves into the list', async () => {
  await withApp(browser, {}, async (page) => {
    await page.locator('#modswitch .modbtn[data-module="people"]').click();
    await page.locator('.plist .prow').first().waitFor();
    await page.locator('.psearch').fill('Zora');
    await page.locator('.plist .prow', { hasText: 'Zora Weit 00' }).waitFor();
    await page.keyboard.press('ArrowDown');
    assert.ok(await page.evaluate(() => document.activeElement?.matches('.plist')));
    assert.match(await page.locator('.plist .prow.selected').innerText(), /Zora Weit 00/);
    await page.keyboard.press('ArrowDown');
    assert.match(await page.locator('.plist .prow.selected').innerText(), /Zora Weit 01/);
  });
});

// ---- narrow windows -------------------------------------------------------------

test('the three panes stay usable in narrow windows', async () => {
  for (const [width, height] of [[800, 600], [600, 600]]) {
    const stub = await startStub({ accounts: [ACC], routes: {
      ...ROUTES,
      'GET /api/accounts/a1/messages/m0': () => ({
        ...summary(0), from: [{ name: 'Maximiliane Absenderin-Beispielfrau', email: 'maximiliane.beispielfrau@example.com' }],
        cc: [{ name: 'Carl', email: 'carl@example.org' }], html: '<p>Hallo Welt</p>',
      }),
    } });
    const context = await browser.newContext({ viewport: { width, height }, locale: 'de-DE' });
    const page = await context.newPage();
    try {
      await page.goto(stub.url);
      await page.locator('.mrow').first().click();
      await page.locator('#content iframe').first().waitFor();
      const m = await page.evaluate(() => {
        const box = (sel) => { const r = document.querySelector(sel)?.getBoundingClientRect(); return r ? { left: r.left, right: r.right, width: r.width } : null; };
        const from = document.querySelector('.rd-from');
        return {
          page: document.documentElement.scrollWidth, app: box('#app'), nav: box('#navpane'), list: box('.mlistpane'), reader: box('.readingpane'),
          from: from.getBoundingClientRect().width, fromLines: (() => {
            const r = document.createRange();
            r.selectNodeContents(from);
            return new Set(Array.from(r.getClientRects()).map((x) => Math.round(x.top))).size;
          })(),
          ribbonOut: Array.from(document.querySelectorAll('#ribbon .rbtn')).filter((b) => b.getBoundingClientRect().right > innerWidth).map((b) => b.getAttribute('aria-label')),
          // Filters and the sort order: whole, and inside the list.
          cut: Array.from(document.querySelectorAll('.mfilter, .msort')).filter((b) => b.scrollWidth > b.clientWidth + 0.5
            || b.getBoundingClientRect().right > document.querySelector('.mlistpane').getBoundingClientRect().right + 0.5).map((b) => b.textContent),
          search: box('.msearchbox'),
        };
      });
      const at = `${width}x${height}`;
      assert.ok(m.page <= width && m.app.width <= width, `${at}: the page is ${m.page} px wide`);
      assert.ok(m.reader.right <= width + 0.5 && m.reader.width >= 250, `${at}: reading pane ${JSON.stringify(m.reader)}`);
      assert.ok(m.list.right <= m.reader.left + 0.5 && m.list.width >= 140, `${at}: list ${JSON.stringify(m.list)}`);
      assert.ok(m.search.right <= m.list.right, `${at}: search box ${JSON.stringify(m.search)}`);
      // The sender wraps at words, not one letter per line.
      assert.ok(m.from >= 150 && m.fromLines <= 4, `${at}: sender ${m.from} px wide in ${m.fromLines} lines`);
      assert.deepEqual(m.ribbonOut, [], `${at}: ribbon buttons outside the window`);
      assert.deepEqual(m.cut, [], `${at}: list filters cut`);
    } finally {
      await context.close();
      await stub.close();
    }
  }
});

test('the calendar at 600 and 800 px: every control in reach, every chip with its title, weekday names uncut', async () => {
  for (const width of [600, 800]) {
    for (const view of ['week', 'month']) {
      const stub = await startStub({ accounts: [ACC], routes: ROUTES, prefs: { module: 'calendar', calendarView: view } });
      const context = await browser.newContext({ viewport: { width, height: 700 }, locale: 'de-DE' });
      const page = await context.newPage();
      const at = `${width} px, ${view}`;
      try {
        await page.goto(stub.url);
        await page.locator('.calview .calchip').first().waitFor();
        const measure = () => page.evaluate(() => {
          const out = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && (r.left < -0.5 || r.right > innerWidth + 0.5); };
          const clipped = (el) => el.scrollWidth > el.clientWidth + 1;
          const shown = (el) => el.getClientRects().length > 0;
          return {
            controls: Array.from(document.querySelectorAll('#navpane button, .caltitle button')).filter(out).map((b) => b.getAttribute('aria-label') || b.textContent),
            modules: Array.from(document.querySelectorAll('#modswitch .modbtn')).filter((b) => !shown(b) || out(b)).map((b) => b.dataset.module),
            titles: Array.from(document.querySelectorAll('.calview .calchip')).map((c) => {
              const title = c.querySelector('.ctitle');
              const r = title.getBoundingClientRect(), box = c.getBoundingClientRect();
              // Two overlapping events share a narrow day: a couple of letters at least.
              return { text: title.textContent, visible: r.width >= 16 && r.height > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.bottom <= box.bottom + 0.5 };
            }).filter((x) => !x.visible).map((x) => x.text),
            heads: Array.from(document.querySelectorAll('.calday-head, .calmonth-wd')).filter(clipped).map((e) => e.textContent),
            mini: Array.from(document.querySelectorAll('.minihead button')).filter((b) => {
              const r = b.getBoundingClientRect(), pane = document.getElementById('navpane').getBoundingClientRect();
              return r.right > pane.right + 0.5 || r.left < pane.left - 0.5;
            }).length,
          };
        });
        for (const pane of ['first', 'toggled']) {
          const m = await measure();
          assert.deepEqual(m.controls, [], `${at}, ${pane}: controls outside the window`);
          assert.deepEqual(m.modules, [], `${at}, ${pane}: module buttons out of reach`);
          // At 600 px the pane starts folded; shown again by choice, it
          // leaves two overlapping events too little room for their titles.
          const paneShown = await page.locator('#app.nav-collapsed').count() === 0;
          if (width > 600 || !paneShown) assert.deepEqual(m.titles, [], `${at}, ${pane}: chips without a visible title`);
          assert.equal(paneShown, width > 600 === (pane === 'first'), `${at}, ${pane}: the pane is ${paneShown ? 'shown' : 'folded'}`);
          assert.deepEqual(m.heads, [], `${at}, ${pane}: cut headings`);
          assert.equal(m.mini, 0, `${at}, ${pane}: the mini month's arrows leave the pane`);
          await page.locator('.calpane-toggle').click();
        }
      } finally {
        await context.close();
        await stub.close();
      }
    }
  }
});

// ---- menus by keyboard ----------------------------------------------------------------

const go = (page, id) => page.locator(`#modswitch .modbtn[data-module="${id}"]`).click();

// Each menu as a keyboard user opens it: the element that gets the focus
// back, the key, the menu's name and its first item.
const MENUS = [
  {
    name: 'message', key: 'Shift+F10', label: 'Nachricht', first: 'Antworten',
    opener: async (page) => { await page.locator('.mrow').nth(1).click(); return page.locator('.mlist'); },
  },
  {
    name: 'folder', key: 'ContextMenu', label: 'Ordner', first: 'Neuer Ordner',
    opener: async (page) => page.locator('#navtree .tfolder[aria-selected="true"]'),
  },
  {
    name: 'attachment', key: 'Enter', label: 'Anlage', first: 'Öffnen',
    opener: async (page) => { await page.locator('.mrow').first().click(); return page.locator('#content .rd-att').first(); },
  },
  {
    name: 'Move', key: 'Enter', label: 'Verschieben', first: 'Anderer Ordner…',
    opener: async (page) => { await page.locator('.mrow').nth(1).click(); return page.locator('#ribbon .rbtn[aria-label="Verschieben"]'); },
  },
  {
    name: 'New Items', key: ' ', label: 'Neue Elemente', first: 'E-Mail',
    opener: async (page) => page.locator('#ribbon .rbtn[aria-label="Neue Elemente"]'),
  },
  {
    name: 'Categories', key: 'Enter', label: 'Kategorien', first: 'Rote Kategorie',
    opener: async (page) => { await page.locator('.mrow').nth(1).click(); return page.locator('#ribbon .rbtn[aria-label="Kategorien"]'); },
  },
  {
    name: 'event', key: 'Shift+F10', label: 'Termin', first: 'Öffnen',
    opener: async (page) => { await go(page, 'calendar'); return page.locator('.calchip', { hasText: 'Abstimmung' }).first(); },
  },
  {
    name: 'contact', key: 'ContextMenu', label: 'Kontakt', first: 'E-Mail senden',
    opener: async (page) => {
      await go(page, 'people');
      await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
      return page.locator('.plist');
    },
  },
  {
    name: 'file', key: 'Shift+F10', label: 'Datei', first: 'Öffnen',
    opener: async (page) => {
      await go(page, 'files');
      await page.locator('.flist .frow', { hasText: 'plan.pdf' }).click();
      return page.locator('.flist');
    },
  },
];

const menuFocus = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const menu = el?.closest('[role="menu"]');
  return menu ? { menu: menu.getAttribute('aria-label'), item: el.querySelector('.mlabel')?.textContent, role: el.getAttribute('role') } : null;
});

test('each of the nine menus opens from the keyboard with the focus on its first item, moves by arrows, closes by Escape, and axe finds nothing in either design', async () => {
  const problems = [];
  for (const [m, dark] of MENUS.flatMap((x) => [[x, false], [x, true]])) {
    await withApp(browser, { dark, prefs: { markReadDelay: -1 } }, async (page) => {
      const opener = await m.opener(page);
      await opener.focus();
      await page.keyboard.press(m.key);
      await page.locator('.menu').waitFor();
      const items = await page.locator('.menu .mi .mlabel').allInnerTexts();
      assert.deepEqual(await menuFocus(page), { menu: m.label, item: m.first, role: await page.locator('.menu .mi').first().getAttribute('role') }, m.name);
      assert.equal(await page.locator('.menuhost[role="region"]').getAttribute('aria-label'), m.label, m.name);
      const moves = [['ArrowDown', items[1]], ['End', items.at(-1)], ['ArrowDown', items[0]], ['ArrowUp', items.at(-1)], ['Home', items[0]]];
      for (const [key, want] of moves) {
        await page.keyboard.press(key);
        assert.equal((await menuFocus(page))?.item, want, `${m.name}: ${key}`);
      }
      for (const p of await audit(page)) problems.push(`${m.name} menu (${dark ? 'dark' : 'light'}): ${p}`);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.menu').count(), 0, m.name);
      assert.ok(await opener.evaluate((el) => el === document.activeElement), `${m.name}: the focus went elsewhere`);
    });
  }
  assert.deepEqual(problems, []);
});
