// Accessibility of the main views with axe-core, in the light and the dark
// design: mail with the reading pane, compose, account setup, options,
// signatures, automatic replies, rules, plug-ins, calendar, event editor,
// people and files. Serious and critical findings fail; the keyboard reaches
// the folder tree and the lists, and a focused list shows where its focus is.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStub } from './support/stub-server.js';
import { launch } from './support/browser.js';
import { serveAxe, audit } from './support/axe.js';
import { eventually } from './support/eventually.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const ACC = {
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', imapHost: 'imap.example.com', smtpHost: 'smtp.example.com',
  connected: true, capabilities: { mail: true, vacation: true, sieve: true, calendars: true, contacts: true, files: true },
};
const FOLDERS = [
  { id: 'INBOX', name: 'INBOX', role: 'inbox', total: 3, unread: 1, subscribed: true },
  { id: 'Projekte', name: 'Projekte', total: 1, unread: 0, subscribed: true },
  { id: 'Projekte/Alt', name: 'Alt', parentId: 'Projekte', total: 0, unread: 0, subscribed: true },
  { id: 'Sent', name: 'Sent', role: 'sent', total: 0, unread: 0, subscribed: true },
];
const summary = (i) => ({
  id: `m${i}`, folderIds: ['INBOX'], subject: `Betreff ${i}`, preview: `Vorschau ${i}`,
  from: [{ name: `Absender ${i}`, email: `s${i}@example.com` }], to: [{ email: 'me@example.com' }],
  date: new Date(Date.UTC(2026, 10, 30, 12) - i * 3600e3).toISOString(), size: 1000, hasAttachment: i === 0,
  flags: { seen: i > 0, flagged: i === 1, answered: false, forwarded: false, draft: false },
});
// Two overlapping events today and an all-day one.
const today = (h) => { const d = new Date(); d.setHours(h, 0, 0, 0); return d.toISOString(); };
const OCCURRENCES = [
  { eventId: 'e1', calendarId: 'c1', title: 'Planung', start: today(9), end: today(10), allDay: false, recurring: true, recurrenceId: 'x', location: 'Raum 1' },
  { eventId: 'e2', calendarId: 'c1', title: 'Abstimmung', start: today(9), end: today(11), allDay: false, recurring: false },
  { eventId: 'e3', calendarId: 'c1', title: 'Messe', start: today(0), end: new Date(Date.parse(today(0)) + 86400e3).toISOString(), allDay: true, recurring: false },
];
// Lists long enough to scroll: a scrolling region must be reachable by key.
const FILES = [
  { name: 'Berichte', path: '/Berichte', isDir: true, modified: '2026-11-30T10:00:00Z' },
  { name: 'plan.pdf', path: '/plan.pdf', isDir: false, size: 20480, contentType: 'application/pdf', modified: '2026-11-29T09:00:00Z' },
  ...Array.from({ length: 40 }, (_, i) => ({
    name: `notiz-${String(i).padStart(2, '0')}.txt`, path: `/notiz-${String(i).padStart(2, '0')}.txt`, isDir: false, size: 120 + i,
    contentType: 'text/plain', modified: '2026-11-28T08:00:00Z',
  })),
];
const MORE_CONTACTS = Array.from({ length: 30 }, (_, i) => ({
  id: `x${i}`, name: { full: `Zora Weit ${String(i).padStart(2, '0')}` }, addressBookIds: { b1: true },
}));
const ROUTES = {
  'GET /api/accounts/a1/files': () => FILES,
  'GET /api/accounts/a1/calendars': () => [{ id: 'c1', name: 'Kalender', isDefault: true, myRights: { mayWriteAll: true, mayDelete: true } }],
  'GET /api/accounts/a1/occurrences': () => OCCURRENCES,
  'GET /api/accounts/a1/events/e2': () => ({
    title: 'Abstimmung', start: today(9).slice(0, 19), timeZone: 'UTC', duration: 'PT2H',
    participants: { o: { name: 'Me', calendarAddress: 'mailto:me@example.com', roles: { owner: true } }, p: { email: 'ann@example.org', roles: { attendee: true } } },
  }),
  'GET /api/accounts/a1/folders': () => FOLDERS,
  'POST /api/accounts/a1/messages/query': () => ({ total: 3, offset: 0, messages: [0, 1, 2].map(summary) }),
  'GET /api/accounts/a1/messages/m0': () => ({
    ...summary(0), html: '<p>Hallo <b>Welt</b></p>',
    attachments: [{ id: 'p2', name: 'bericht.pdf', type: 'application/pdf', size: 2048 }],
  }),
  'GET /api/accounts/a1/identities': () => [{ id: 'i1', name: 'Me', email: 'me@example.com' }],
  'GET /api/accounts/a1/quota': () => [],
  'GET /api/accounts/a1/vacation': () => ({ isEnabled: true, fromDate: '2026-12-20T08:00:00Z', toDate: null, subject: 'Weg', textBody: 'Bin weg.' }),
  'GET /api/accounts/a1/addressbooks': () => [{ id: 'b1', name: 'Kontakte', isDefault: true, myRights: { mayWrite: true, mayDelete: true } }],
  'GET /api/accounts/a1/contacts': () => [
    { id: 'c1', name: { full: 'Eva Ost' }, emails: { e1: { address: 'eva@example.com', contexts: { work: true } } }, phones: { p1: { number: '+49 30 1' } }, addressBookIds: { b1: true } },
    { id: 'c2', name: { components: [{ kind: 'given', value: 'Jan' }, { kind: 'surname', value: 'Berg' }] }, addressBookIds: { b1: true } },
    ...MORE_CONTACTS,
  ],
  'GET /api/accounts/a1/sieve': () => [
    { id: 's1', name: 'corvane', isActive: false, content: '# corvane-rule: {"name":"Chef","field":"from","value":"boss","action":"move","target":"Projekte","stop":true,"enabled":true}\n' },
    { id: 's2', name: 'eigenes', isActive: true, content: 'keep;' },
  ],
};

async function withApp({ dark = false } = {}, fn) {
  const prefs = dark ? { theme: 'dark' } : {};
  const stub = await startStub({ accounts: [ACC], routes: ROUTES, prefs });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE', colorScheme: dark ? 'dark' : 'light' });
  await serveAxe(context);
  const page = await context.newPage();
  try {
    await page.goto(stub.url);
    await page.waitForSelector('#tabbar .tab.file');
    await page.locator('.mrow').first().waitFor();
    await fn(page, stub);
  } finally {
    await context.close();
    await stub.close();
  }
}

const VIEWS = [
  // The open folder's unread count on the selection's tint.
  { name: 'mail list', open: async () => {} },
  { name: 'mail', open: async (page) => {
    await page.locator('.mrow').first().click();
    await page.locator('#content iframe').first().waitFor();
  } },
  { name: 'compose', open: async (page) => {
    await page.evaluate(async () => { await (await import('/js/compose.js')).openCompose({ acc: 'a1', subject: 'Test', body: 'Hallo' }); });
    await page.locator('.cwin .ceditor').waitFor();
  }, include: '.cwin' },
  { name: 'account setup', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('.add-account').click();
    await page.locator('.dialog .account-form').waitFor();
  } },
  { name: 'options', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item', { hasText: 'Optionen' }).click();
    await page.locator('#backstage .bs-page').first().waitFor();
  } },
  { name: 'automatic replies', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item', { hasText: 'Automatische Antworten' }).click();
    await page.locator('.save-vacation').waitFor();
  } },
  { name: 'signatures', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item[data-section="signatures"]').click();
    await page.locator('.signature-area').first().waitFor();
  } },
  { name: 'plug-ins', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item[data-section="plugins"]').click();
    await page.locator('#backstage .bs-page h1').first().waitFor();
  } },
  { name: 'files', open: async (page) => {
    await page.locator('#modswitch .modbtn[data-module="files"]').click();
    await page.locator('.flist .frow', { hasText: 'plan.pdf' }).click();
  } },
  { name: 'people', open: async (page) => {
    await page.locator('#modswitch .modbtn[data-module="people"]').click();
    await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
    await page.locator('.pcard').waitFor();
  } },
  { name: 'contact editor', open: async (page) => {
    await page.locator('#modswitch .modbtn[data-module="people"]').click();
    await page.locator('.plist .prow', { hasText: 'Eva Ost' }).click();
    await page.locator('.pcard').getByRole('button', { name: 'Bearbeiten' }).click();
    await page.locator('.dialog .pedit').waitFor();
  }, include: '.dialog' },
  { name: 'rules', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item', { hasText: 'Regeln und Benachrichtigungen' }).click();
    await page.locator('.script-card').waitFor();
  } },
  { name: 'calendar week', open: async (page) => {
    await page.locator('#modswitch .modbtn[data-module="calendar"]').click();
    await page.locator('.rbtn[aria-label="Woche"]').click();
    await page.locator('.calview-week .calchip').first().waitFor();
  } },
  { name: 'calendar month', open: async (page) => {
    await page.locator('#modswitch .modbtn[data-module="calendar"]').click();
    await page.locator('.rbtn[aria-label="Monat"]').click();
    await page.locator('.calview-month .calchip').first().waitFor();
  } },
  { name: 'event editor', open: async (page) => {
    await page.locator('#modswitch .modbtn[data-module="calendar"]').click();
    await page.locator('.calchip:has-text("Abstimmung")').dblclick();
    await page.locator('.dialog .calform').waitFor();
  }, include: '.dialog' },
  { name: 'rule dialog', open: async (page) => {
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item', { hasText: 'Regeln und Benachrichtigungen' }).click();
    await page.locator('.rules-table .edit').click();
    await page.locator('.dialog .rule-form').waitFor();
  }, include: '.dialog' },
];

for (const dark of [false, true]) {
  test(`axe finds nothing serious in the main views (${dark ? 'dark' : 'light'} design)`, async () => {
    const problems = [];
    for (const v of VIEWS) {
      await withApp({ dark }, async (page) => {
        await v.open(page);
        for (const p of await audit(page, v.include)) problems.push(`${v.name}: ${p}`);
      });
    }
    assert.deepEqual(problems, []);
  });
}

// axe leaves one-digit texts undecided, so the count is measured here.
test('the open folder\'s unread count keeps 4.5:1 against the selection in both designs', async () => {
  for (const dark of [false, true]) {
    await withApp({ dark }, async (page) => {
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
  await withApp({}, async (page, stub) => {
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
    for (let i = 0; i < 100 && queries().length < 2; i++) await new Promise((r) => setTimeout(r, 20));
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
    await withApp({}, async (page, stub) => {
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

test('Down in the contact search moves into the list', async () => {
  await withApp({}, async (page) => {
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
          ribbonOut: Array.from(document.querySelectorAll('#ribbon .rbtn')).filter((b) => b.getBoundingClientRect().right > innerWidth).length,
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
      if (width >= 800) assert.equal(m.ribbonOut, 0, `${at}: ribbon buttons outside the window`);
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

test('every field of the account dialog has a label of its own, not only a placeholder', async () => {
  await withApp({}, async (page) => {
    await VIEWS.find((v) => v.name === 'account setup').open(page);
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
