// The keyboard focus shows on every kind of control, in every colour scheme
// of both designs: a focused control draws a ring at least 2 px wide whose
// colour keeps 3:1 against what it is drawn on (the control itself for a
// ring inside it, the surface around it for one outside).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './support/browser.js';
import { withApp } from './support/a11y-app.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// How the focused element (or the box around it that draws its ring) shows
// its focus, measured in the page.
function ringOf(focused, box) {
  const el = box ? focused.closest(box) : focused;
  const rgba = (c) => {
    const m = c.match(/[\d.]+/g);
    if (!m) return null;
    const [r, g, b, a = 1] = m.map(Number);
    return { r, g, b, a };
  };
  const lum = ({ r, g, b }) => {
    const [R, G, B] = [r, g, b].map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  };
  // What shows through at an element: its own background, else its
  // parents', mixed over what lies beneath when translucent.
  const backdrop = (start) => {
    const layers = [];
    for (let e = start; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
    }
    let out = { r: 255, g: 255, b: 255 };
    for (const c of layers.reverse()) out = { r: c.r * c.a + out.r * (1 - c.a), g: c.g * c.a + out.g * (1 - c.a), b: c.b * c.a + out.b * (1 - c.a) };
    return out;
  };
  const st = getComputedStyle(el);
  const width = parseFloat(st.outlineWidth) || 0;
  if (st.outlineStyle === 'none' || width < 2) return { ok: false, why: `outline ${st.outlineStyle} ${st.outlineWidth}` };
  const ring = rgba(st.outlineColor);
  const under = parseFloat(st.outlineOffset) < 0 ? backdrop(el) : backdrop(el.parentElement);
  const a = lum(ring), b = lum(under);
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  return { ok: ratio >= 3 && ring.a >= 1, why: `${st.outlineColor} on rgb(${Math.round(under.r)}, ${Math.round(under.g)}, ${Math.round(under.b)}) ${ratio.toFixed(2)}:1` };
}

// Each kind of control, in the state of the page that shows it.
const KINDS = [
  { name: 'File tab', sel: '#tabbar .tab.file' },
  { name: 'ribbon tab', sel: '#tabbar .tab.active' },
  { name: 'ribbon button', sel: '#ribbon .rbtn[aria-label="Neue E-Mail"]' },
  { name: 'folder', sel: '#navtree .tfolder[aria-selected="true"]' },
  { name: 'module button', sel: '#modswitch .modbtn:not(.active)' },
  { name: 'search field', sel: '.msearchbox input' },
  { name: 'filter button', sel: '.mfilter.active' },
  { name: 'message list', sel: '.mlist' },
  { name: 'reader action', sel: '#content .rd-action', before: async (page) => { await page.locator('.mrow').first().click(); } },
  { name: 'attachment', sel: '#content .rd-att' },
  { name: 'menu item', sel: '.menu .mi', before: async (page) => { await page.locator('#ribbon .rbtn[aria-label="Neue Elemente"]').click(); await page.locator('.menu').waitFor(); }, after: (page) => page.keyboard.press('Escape') },
  { name: 'backstage back', sel: '#backstage .bs-back', before: async (page) => { await page.locator('#tabbar .tab.file').click(); await page.locator('#backstage .bs-item').first().waitFor(); } },
  { name: 'backstage section', sel: '#backstage .bs-item:not(.active)' },
  { name: 'active backstage section', sel: '#backstage .bs-item.active' },
  { name: 'primary button', sel: '#backstage .add-account' },
  { name: 'button', sel: '#backstage .acc-buttons .btn:not(.primary)' },
  { name: 'checkbox', sel: '#backstage input[type="checkbox"]', before: async (page) => { await page.locator('#backstage .bs-item[data-section="options"]').click(); await page.locator('#backstage input[type="checkbox"]').first().waitFor(); } },
  { name: 'choice', sel: '#backstage select' },
  { name: 'colour scheme', sel: '#backstage .swatch' },
  { name: 'calendar chip', sel: '.calview .calchip', before: async (page) => { await page.keyboard.press('Escape'); await page.locator('#modswitch .modbtn[data-module="calendar"]').click(); await page.locator('.calview .calchip').first().waitFor(); } },
  { name: 'day of the mini month', sel: '.minigrid .miniday[tabindex="0"]' },
  { name: 'calendar arrow', sel: '.caltitle .icon-btn' },
  { name: 'calendar on/off', sel: '.calrow input[type="checkbox"]' },
  { name: 'window title-bar button', sel: '.cwin .cwin-btn', before: async (page) => { await page.keyboard.press('Control+Shift+M'); await page.locator('.cwin .compose').waitFor(); } },
  // A field inside a box: the box draws the ring.
  { name: 'recipient field', sel: '.cwin .rcpt-input', shownBy: '.rcpt-field' },
];

for (const dark of [false, true]) {
  test(`every kind of control shows its focus in every colour scheme (${dark ? 'dark' : 'light'} design)`, async () => {
    const problems = [];
    await withApp(browser, { dark, prefs: { markReadDelay: -1 } }, async (page) => {
      const accents = await page.evaluate(async () => (await import('/js/accents.js')).ACCENTS.map((a) => a.id));
      for (const kind of KINDS) {
        if (kind.before) await kind.before(page);
        const el = page.locator(kind.sel).first();
        await el.waitFor();
        // A key first: the page then shows focus as it does for the keyboard.
        await page.keyboard.press('Shift');
        await el.focus();
        assert.ok(await el.evaluate((e) => e === document.activeElement && e.matches(':focus-visible')), `${kind.name} not focused`);
        for (const id of accents) {
          await page.evaluate(async (a) => { const m = await import('/js/accents.js'); m.applyAccent(a, m.darkActive()); }, id);
          const r = await el.evaluate(ringOf, kind.shownBy || null);
          if (!r.ok) problems.push(`${id}: ${kind.name}: ${r.why}`);
        }
        if (kind.after) await kind.after(page);
      }
    });
    assert.deepEqual(problems, []);
  });
}

// A filled button's ring: an outer band that keeps 3:1 against the surface
// around the button, and an inner band (its border and an inset shadow of
// one colour) that keeps 3:1 against its fill, each at least 2 px with the
// border and shadow added up.
function filledRingOf(el) {
  const rgba = (c) => {
    const m = String(c).match(/[\d.]+/g);
    if (!m) return null;
    const [r, g, b, a = 1] = m.map(Number);
    return { r, g, b, a };
  };
  const lum = ({ r, g, b }) => {
    const [R, G, B] = [r, g, b].map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  };
  const ratio = (p, q) => { const a = lum(p), b = lum(q); return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };
  const surface = (start) => {
    for (let e = start; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c.a >= 1) return c;
    }
    return { r: 255, g: 255, b: 255, a: 1 };
  };
  const st = getComputedStyle(el);
  const fill = rgba(st.backgroundColor);
  const around = surface(el.parentElement);
  const outer = rgba(st.outlineColor);
  const border = rgba(st.borderTopColor);
  const shadow = /inset/.test(st.boxShadow) ? rgba(st.boxShadow) : null;
  const inner = (parseFloat(st.borderTopWidth) || 0) + (shadow ? parseFloat(st.boxShadow.match(/(\d+(?:\.\d+)?)px inset|inset.*?(\d+(?:\.\d+)?)px\s*$/)?.slice(1).find(Boolean) || 0) : 0);
  const problems = [];
  if (st.outlineStyle === 'none' || parseFloat(st.outlineWidth) < 2 || parseFloat(st.outlineOffset) < 0) problems.push(`outline ${st.outlineStyle} ${st.outlineWidth} offset ${st.outlineOffset}`);
  else if (ratio(outer, around) < 3) problems.push(`outer ${st.outlineColor} on ${JSON.stringify(around)} ${ratio(outer, around).toFixed(2)}:1`);
  if (!shadow || shadow.r !== border.r || shadow.g !== border.g || shadow.b !== border.b || inner < 2) problems.push(`inner band ${st.borderTopColor} ${st.borderTopWidth} / ${st.boxShadow}`);
  else if (ratio(border, fill) < 3) problems.push(`inner ${st.borderTopColor} on fill ${st.backgroundColor} ${ratio(border, fill).toFixed(2)}:1`);
  return { ok: !problems.length, why: problems.join('; ') };
}

// Filled buttons where they stand: on a backstage page and in dialogs.
const FILLED = [
  { name: 'Add Account', sel: '#backstage .add-account', before: async (page) => { await page.locator('#tabbar .tab.file').click(); }, after: (page) => page.keyboard.press('Escape') },
  { name: 'Close of the shortcut overview', sel: '.dialog .dfoot .btn.primary', before: (page) => page.keyboard.press('F1'), after: (page) => page.keyboard.press('Escape') },
  {
    name: 'Save & Close of a new appointment', sel: '.dialog .dfoot .btn.primary',
    before: async (page) => { await page.locator('#modswitch .modbtn[data-module="calendar"]').click(); await page.locator('#ribbon .rbtn[aria-label="Neuer Termin"]').click(); },
  },
];

for (const dark of [false, true]) {
  test(`a focused filled button stands out from the surface around it and from its fill in every colour scheme (${dark ? 'dark' : 'light'} design)`, async () => {
    const problems = [];
    await withApp(browser, { dark, prefs: { markReadDelay: -1 } }, async (page) => {
      const accents = await page.evaluate(async () => (await import('/js/accents.js')).ACCENTS.map((a) => a.id));
      for (const kind of FILLED) {
        await kind.before(page);
        const el = page.locator(kind.sel).first();
        await el.waitFor();
        await page.keyboard.press('Shift');
        await el.focus();
        assert.ok(await el.evaluate((e) => e === document.activeElement && e.matches(':focus-visible')), `${kind.name} not focused`);
        for (const id of accents) {
          await page.evaluate(async (a) => { const m = await import('/js/accents.js'); m.applyAccent(a, m.darkActive()); }, id);
          const r = await el.evaluate(filledRingOf);
          if (!r.ok) problems.push(`${id}: ${kind.name}: ${r.why}`);
        }
        if (kind.after) await kind.after(page);
      }
    });
    assert.deepEqual(problems, []);
  });
}
