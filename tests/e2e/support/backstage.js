// Helpers of the page tests of backstage sections against the test stub.

import { startStub } from './stub-server.js';
import { openPage, WAIT_MS } from './browser.js';

export { eventually } from './eventually.js';

// Runs fn with a page on a fresh stub. The backstage opens on the account
// page, which asks for quotas: every account gets an empty answer.
export async function withStubPage(browser, stubOpts, fn, pageOpts = {}) {
  const quotas = Object.fromEntries((stubOpts.accounts || []).map((a) => [`GET /api/accounts/${a.id}/quota`, () => []]));
  const stub = await startStub({ ...stubOpts, routes: { ...quotas, ...stubOpts.routes } });
  const { page, context, errors } = await openPage(browser, stub, pageOpts);
  try {
    await fn(page, stub, errors);
  } finally {
    await context.close();
    await stub.close();
  }
}

export async function openSection(page, id) {
  await page.locator('#tabbar .tab.file').click();
  await page.locator(`#backstage .bs-item[data-section="${id}"]`).click();
}

// The first account added leads on to the mail view; its card, once
// connected, is on the account page.
export async function firstAccountCard(page) {
  await page.locator('#backstage').waitFor({ state: 'detached', timeout: WAIT_MS });
  await page.locator('#tabbar .tab.file').click();
  const card = page.locator('.acc-card');
  await card.locator('.acc-state', { hasText: 'Verbunden' }).waitFor({ timeout: WAIT_MS });
  return card;
}
