// Debian's Chromium driven by playwright-core, and a page that keeps every
// script error so that tests can require a clean run.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../artifacts');

// How long one wait for a state may take. Playwright's 30 s fits a quiet
// machine; a sanitizer build beside a full test run needs more. A wait still
// ends as soon as its state shows.
export const WAIT_MS = 120000;

export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(WAIT_MS);
    context.setDefaultNavigationTimeout(WAIT_MS);
    return context;
  };
  return browser;
}

// Opens the start page; errors collects uncaught exceptions and console errors.
export async function openPage(browser, stub, { viewport = { width: 1280, height: 800 }, colorScheme = 'light', userAgent, locale = 'de-DE', timezoneId } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, userAgent, locale, timezoneId });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  await page.goto(stub.url);
  await page.waitForSelector('#tabbar .tab.file');
  return { page, context, errors };
}

// Resolves once the page has drawn two more frames: what it was handed
// before (answers, events, input) has been handled and drawn.
export function nextFrames(page) {
  return page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(() => r())); }));
}

// A double-click on the element `selector` names, which is drawn anew (a
// refresh, a changed flag) between the second press and its release.
export async function doubleClickRedrawnBetween(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.down({ clickCount: 2 });
  await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    el.replaceWith(el.cloneNode(true));
  }, selector);
  await page.mouse.up({ clickCount: 2 });
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file });
  return file;
}

// What the page showed helps more than a timeout alone: adds a screenshot,
// the toasts and the page errors to a failure's message and throws it.
export async function failWithPageState(page, name, errors, err) {
  const shot = await screenshot(page, `${name}-failed-${Date.now()}.png`).catch(() => '');
  const toasts = await page.locator('.toast').allInnerTexts().catch(() => []);
  err.message += `\n(screenshot ${shot}; toasts ${JSON.stringify(toasts)}; page errors ${JSON.stringify(errors)})`;
  throw err;
}
