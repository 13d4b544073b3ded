// Adding an "exchange" account in the page by the real sign-in flow: the
// account dialog starts it and a second page of the browser context plays the
// user's browser, which the identity-platform stand-in sends back to the
// program's loopback listener.

import { screenshot, WAIT_MS } from './browser.js';
import { firstAccountCard } from './backstage.js';

const field = (page, label) => page.locator('.account-form .frow:not(.hidden)').filter({ has: page.locator(`label:text-is("${label}")`) }).first().locator('.fctl > :is(input, select, textarea)').first();

// Opens the program's page, signs in as alice@example.com and connects; with
// `shots` the sign-in and backstage pages are saved as artifacts. Resolves
// with the sign-in URL the program handed out.
export async function addExchangeAccount(context, page, app, { shots = false } = {}) {
  await page.goto(app.url);
  await page.locator('.dialog .dtitle', { hasText: 'Konto hinzufügen' }).waitFor();
  await page.locator('.account-form select').first().selectOption('exchange');
  await field(page, 'Kontoname').fill('Arbeit');
  await field(page, 'E-Mail-Adresse').fill('alice@example.com');
  const started = page.waitForResponse((r) => r.url().endsWith('/api/signin/microsoft') && r.request().method() === 'POST');
  await page.locator('.dialog .btn', { hasText: 'Mit Microsoft anmelden…' }).click();
  const { url } = await (await started).json();

  const signInPage = await context.newPage();
  await signInPage.goto(url);
  await signInPage.getByText('The sign-in was successful').waitFor();
  if (shots) await screenshot(signInPage, 'exchange-signin-done.png');
  await signInPage.close();

  await page.locator('.ms-status', { hasText: 'Angemeldet als alice@example.com.' }).waitFor({ timeout: WAIT_MS });
  await page.locator('.dialog .btn.primary', { hasText: 'Verbinden' }).click();
  await firstAccountCard(page);
  if (shots) await screenshot(page, 'exchange-backstage.png');
  await page.keyboard.press('Escape');
  await page.locator('#backstage').waitFor({ state: 'detached' });
  return url;
}
