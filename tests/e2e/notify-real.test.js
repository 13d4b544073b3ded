// New-mail notifications and the options page against the real program and
// a real Dovecot: notifications reach a private D-Bus session, options land in
// config.json, and a mail link given to a second start opens a compose window
// in the running program's real window (under a virtual display).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import dbus from 'dbus-next';
import { launch, nextFrames, ARTIFACTS, WAIT_MS } from './support/browser.js';
import { startCorvane, startDovecot, corvaneBinary } from './support/real-servers.js';
import { startWindow, windowMissing } from './support/real-window.js';
import { prepareMailAccount } from './support/window-account.js';
import {
  startSmtpd, deliverLmtp, addImapAccount, apiCall, mimeMessage, USER, listFolder, eventually,
} from './support/mail-servers.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A session bus of the test's own with a stand-in notification service that
// records what it is asked to show.
async function startBus() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bus-'));
  const out = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1',
    `--address=unix:path=${path.join(dir, 'bus')}`], { encoding: 'utf8' }).trim().split('\n');
  const address = out[0].trim();
  const pid = Number(out[1]);
  const shown = [];
  class Notifications extends dbus.interface.Interface {
    GetCapabilities() { return ['body']; }
    Notify(app, replaces, icon, summary, body) { shown.push([summary, body]); return shown.length; }
  }
  Notifications.configureMembers({
    methods: {
      GetCapabilities: { inSignature: '', outSignature: 'as' },
      Notify: { inSignature: 'susssasa{sv}i', outSignature: 'u' },
    },
  });
  const service = new Notifications('org.freedesktop.Notifications');
  const bus = dbus.sessionBus({ busAddress: address });
  await bus.requestName('org.freedesktop.Notifications', 0);
  bus.export('/org/freedesktop/Notifications', service);
  return {
    address,
    calls: () => shown.slice(),
    stop() {
      bus.disconnect();
      try { process.kill(pid); } catch { /* gone */ }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('two messages arriving together give one desktop notification; options are written to config.json', async () => {
  const cleanups = [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-notify-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  try {
    const bus = await startBus();
    cleanups.push(() => bus.stop());
    const mail = startDovecot();
    cleanups.push(() => mail.stop());
    const smtpd = await startSmtpd();
    cleanups.push(() => smtpd.stop());
    const app = await startCorvane({ dir, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, CORVANE_KEYRING: 'file' } });
    cleanups.push(() => app.stop());
    await addImapAccount(app, mail, smtpd);
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Schon da', text: 'alt' }));
    // Headless Chromium may count as focused; this key also notifies then.
    await apiCall(app, 'PUT', '/api/prefs', { notifyWhenFocused: true });

    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE' });
    cleanups.push(() => context.close());
    const page = await context.newPage();
    // The page's new-mail checks whose answers it has received.
    let checks = 0;
    page.on('requestfinished', (r) => { if (r.url().endsWith('/messages/query') && r.postDataJSON()?.unreadOnly) checks += 1; });
    await page.goto(app.url);
    await page.locator('.mrow', { hasText: 'Schon da' }).first().waitFor({ timeout: WAIT_MS });
    // The first check has seen what was there before.
    await eventually('the first new-mail check', () => checks >= 1);
    await nextFrames(page);

    await Promise.all([
      deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Erste', text: 'eins' })),
      deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Zweite', text: 'zwei' })),
    ]);
    await eventually('the notification', () => bus.calls().length >= 1);
    // A third message later gets a notification of its own, which comes
    // after anything else the first two would have given.
    await deliverLmtp(mail.lmtpPort, USER, mimeMessage({ subject: 'Dritte', text: 'drei' }));
    await eventually('the notification of the third', () => bus.calls().some(([, body]) => body.includes('Dritte')));
    const calls = bus.calls();
    assert.equal(calls.length, 2, JSON.stringify(calls));
    assert.equal(calls[0][0], '2 neue E-Mails');
    assert.deepEqual(calls[0][1].split(' · ').sort(), ['Erste', 'Zweite']);
    assert.equal(calls[1][1], 'Dritte');

    // Options are stored in the configuration file with their types.
    await page.locator('#tabbar .tab.file').click();
    await page.locator('#backstage .bs-item[data-section="options"]').click();
    await page.locator('select[data-pref="markReadDelay"]').selectOption('-1');
    await page.locator('select[data-pref="defaultReminder"]').selectOption('');
    await page.locator('select[data-pref="offlineCacheMB"]').selectOption('1000');
    await page.locator('input[data-pref="spellcheck"]').uncheck();
    const file = path.join(dir, 'config', 'config.json');
    const prefs = await eventually('the options in config.json', () => {
      try {
        const p = JSON.parse(fs.readFileSync(file, 'utf8')).prefs || {};
        return p.spellcheck === false ? p : null;
      } catch {
        return null; // not written yet
      }
    });
    assert.equal(prefs.markReadDelay, -1);
    assert.equal(prefs.defaultReminder, '');
    assert.equal(prefs.offlineCacheMB, 1000);
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});

test('a mail link given to a second start opens compose in the running window', { skip: windowMissing() || false }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-handover-'));
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true })];
  let failed = true;
  let win;
  try {
    // The account is stored by a headless run in the same folder first.
    const { acc } = await prepareMailAccount(dir, cleanups);

    win = await startWindow(dir);
    cleanups.push(() => win.stop());
    cleanups.push(() => { if (failed) console.log(`window program log:\n${win.log().slice(-4000)}`); });
    await eventually('the account connected', async () => (await apiCall(win, 'GET', '/api/accounts')).some((a) => a.id === acc && a.connected));
    await eventually('the window to draw the page', async () => win.drawn(), 240000);

    // The second start hands the link over and ends at once.
    const second = spawn(corvaneBinary(), ['mailto:zoe@example.org?subject=Weitergereicht'], {
      cwd: dir,
      env: { ...process.env, HOME: dir, TMPDIR: dir, CORVANE_CONFIG_DIR: path.join(dir, 'config'), DISPLAY: win.display },
      stdio: 'ignore',
    });
    const code = await new Promise((resolve) => {
      const timer = setTimeout(() => { second.kill('SIGKILL'); resolve('timeout'); }, WAIT_MS);
      second.once('exit', (c) => { clearTimeout(timer); resolve(c); });
    });
    assert.equal(code, 0);

    // The compose window is open in the running program with the link's
    // recipient and subject: saved as a draft (the window may still be busy
    // drawing it, so the click and the key are given again until the draft
    // is on the server).
    const MENU_BAR = 24;
    const drafts = await win.until('the draft of the handed-over link', () => {
      win.xdotool('mousemove', '680', String(560 + MENU_BAR), 'click', '1');
      win.xdotool('key', 'ctrl+s');
    }, async () => {
      const list = await listFolder(win, acc, 'drafts');
      return list.length ? list : null;
    });
    win.screenshot(path.join(ARTIFACTS, 'handover-window-compose.png'));
    assert.equal(drafts[0].subject, 'Weitergereicht');
    const draft = await apiCall(win, 'GET', `/api/accounts/${encodeURIComponent(acc)}/messages/${encodeURIComponent(drafts[0].id)}`);
    assert.deepEqual((draft.to || []).map((a) => a.email), ['zoe@example.org']);
    await win.until('the quit key to end the program', () => win.xdotool('key', 'ctrl+shift+q'), () => !win.running());
    failed = false;
  } finally {
    for (const c of cleanups.reverse()) {
      try { await c(); } catch { /* keep cleaning up */ }
    }
  }
});
