// The mail view of page tests against the real program, a real Dovecot and a
// real SMTP submission server: a fresh set-up per test and the page's parts.

import { startCorvane, startDovecot } from './real-servers.js';
import { failWithPageState, WAIT_MS } from './browser.js';
import { startSmtpd, addImapAccount } from './mail-servers.js';

// Runs fn with a fresh program, Dovecot, SMTP server and the IMAP account
// "Test"; the page (a new context of browser) shows the mail view.
// Everything is stopped afterwards. env adds to the program's environment;
// with dir the program lives in that folder, which stays.
export async function withMail(browser, { before: prepare, clock = false, env, dir } = {}, fn) {
  const cleanups = [];
  try {
    const mail = startDovecot();
    cleanups.push(() => mail.stop());
    const smtpd = await startSmtpd();
    cleanups.push(() => smtpd.stop());
    const app = await startCorvane({ env, dir });
    cleanups.push(() => app.stop());
    if (prepare) await prepare({ mail, smtpd, app });
    const status = await addImapAccount(app, mail, smtpd);
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE', acceptDownloads: true });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    if (clock) await page.clock.install();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');
    const acc = status.id;
    try {
      await fn({ app, mail, smtpd, page, context, errors, acc });
    } catch (err) {
      await failWithPageState(page, 'mail-real', errors, err);
    }
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
}

// ---- page helpers ----------------------------------------------------------

export const treeFolder = (page, name) => page.locator('#navtree').getByText(name, { exact: true }).first();
export const row = (page, subject) => page.locator('.mrow', { hasText: subject });
export const ribbonButton = (page, label) => page.locator('#ribbon .rbtn', { hasText: label }).first();
export const toast = (page, text) => page.locator('.toast', { hasText: text }).first();
export const messageFrame = (page) => page.locator('#content iframe[title="Nachricht"]').first();
export const readerButton = (page, label) => page.locator('#content').getByRole('button', { name: label, exact: true }).first();
export const composeWindow = (page) => page.locator('#cwins > *').last();
export const menuItem = (page, label) => page.locator('.menu .mi', { hasText: label }).first();

export async function openInbox(page) {
  await treeFolder(page, 'Posteingang').waitFor({ timeout: WAIT_MS });
  await treeFolder(page, 'Posteingang').click();
}

// Fills a compose form: recipients (committed with Enter), subject, text.
export async function fillCompose(form, { to = [], subject, text }) {
  for (const addr of to) {
    const input = form.locator('.rcpt-field input').first();
    await input.fill(addr);
    await input.press('Enter');
  }
  if (subject !== undefined) await form.getByLabel('Betreff').fill(subject);
  if (text !== undefined) {
    const editor = form.locator('[contenteditable="true"]').first();
    await editor.click();
    await editor.pressSequentially(text);
  }
}
