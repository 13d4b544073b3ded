// The files view and the storage pickers against the real program, a real
// Apache WebDAV folder, Dovecot and the SMTP server: managing files, attaching
// a stored file to a message, saving an attachment to the storage, and how a
// folder of 5,000 entries lists (timings reported only).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, failWithPageState, doubleClickRedrawnBetween, WAIT_MS } from './support/browser.js';
import { startCorvane, startDovecot, startApacheDav } from './support/real-servers.js';
import {
  startSmtpd, addImapAccount, apiCall, deliverLmtp, mimeMessage, mimeParts, listFolder, eventually, USER, PNG_1PX,
} from './support/mail-servers.js';

let browser, dav, mail, smtpd, app, davAcc, mailAcc;

before(async () => {
  browser = await launch();
  dav = startApacheDav();
  mail = startDovecot();
  smtpd = await startSmtpd();
  app = await startCorvane();
  const status = await addImapAccount(app, mail, smtpd);
  mailAcc = status.id;
  await apiCall(app, 'POST', '/api/accounts', {
    account: { type: 'dav', name: 'Ablage', email: 'alice@example.org', username: dav.user, webdavUrl: dav.url },
    password: dav.password,
  });
  const st = await eventually('the storage account', async () => (await apiCall(app, 'GET', '/api/accounts'))
    .find((a) => a.name === 'Ablage' && a.connected && a.capabilities && a.capabilities.files));
  davAcc = st.id;
});

after(async () => {
  for (const stop of [() => browser && browser.close(), () => app && app.stop(), () => smtpd && smtpd.stop(),
    () => mail && mail.stop(), () => dav && dav.stop()]) {
    try { await stop(); } catch { /* keep stopping */ }
  }
});

// ---- the storage on disk -----------------------------------------------------

const onDisk = (...p) => path.join(dav.files, ...p);
const readDisk = (...p) => fs.readFileSync(onDisk(...p), 'utf8');
// Apache works as www-data: what the test puts there must be its own.
function putOnDisk(rel, content) {
  const full = onDisk(rel);
  if (content === undefined) fs.mkdirSync(full, { recursive: true });
  else {
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, content);
  }
  execFileSync('chown', ['-R', 'www-data:www-data', onDisk(rel.split('/')[0])]);
}

// ---- page helpers ----------------------------------------------------------

const toast = (page, text) => page.locator('.toast', { hasText: text }).first();
const ribbonButton = (page, label) => page.locator('#ribbon .rbtn', { hasText: label }).first();
const fileRow = (page, name) => page.locator('.fbody .frow').filter({ has: page.locator('.ftext', { hasText: new RegExp(`^${name.replace(/[.]/g, '\\.')}$`) }) });
const dialogBox = (page, title) => page.locator('.dialog').filter({ has: page.locator('.dtitle', { hasText: title }) }).last();
const pickItem = (dlg, name) => dlg.locator('.fpick-item').filter({ has: dlg.page().locator('.fpick-path', { hasText: new RegExp(`^${name.replace(/[.]/g, '\\.')}$`) }) });

async function withPage(fn) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'de-DE' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  try {
    await page.goto(app.url);
    await page.waitForSelector('#tabbar .tab.file');
    await fn(page, errors);
  } catch (err) {
    await failWithPageState(page, 'files', errors, err);
  } finally {
    await context.close();
  }
}

async function showModule(page, id) {
  await page.locator(`#modswitch [data-module="${id}"]`).click();
}

// The files view at the top of the storage. The view reopens the last place
// once it knows the account, which a loaded machine may tell it only after
// the first click: the top is asked for again until it shows.
async function showStorageTop(page) {
  await showModule(page, 'files');
  const top = page.locator('.fcrumbs .fcrumb').first();
  await top.filter({ hasText: 'Ablage' }).waitFor();
  await eventually('the top of the storage', async () => {
    await top.click();
    return page.locator('.fcrumbs .fsep').waitFor({ state: 'detached', timeout: 5000 }).then(() => true, () => false);
  });
}

async function openFolderOf(page, name) {
  await showStorageTop(page);
  await fileRow(page, name).first().dblclick();
  await page.locator('.fcrumbs', { hasText: name }).waitFor();
}

// Walks a picker down the given folders from the top.
async function pickerWalk(dlg, folders) {
  for (const f of folders) {
    await pickItem(dlg, f).dblclick();
    await dlg.locator('.fpick-crumbs', { hasText: f }).waitFor();
  }
}

async function chooseFiles(page, trigger, files) {
  const chooser = page.waitForEvent('filechooser');
  await trigger();
  await (await chooser).setFiles(files.map(([name, text]) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) })));
}

// An inline picture's upload shows no mark, so Send may still answer that
// uploads are running: then, as a user would, wait for the hint to go and
// press Send again.
async function sendOnceUploaded(page, form) {
  const wait = toast(page, 'Bitte warten, bis alle Anlagen hochgeladen sind.');
  const sent = toast(page, 'Nachricht gesendet.');
  const shows = (loc, value) => loc.waitFor({ timeout: WAIT_MS }).then(() => value, () => null);
  for (;;) {
    await form.getByRole('button', { name: /^Senden/ }).first().click();
    const outcome = await Promise.race([shows(sent, 'sent'), shows(wait, 'wait')]);
    if (outcome === 'sent') return;
    if (outcome === null) throw new Error('Send gave neither the sent note nor the hint to wait');
    await wait.waitFor({ state: 'detached', timeout: WAIT_MS });
  }
}

// ---- tests -----------------------------------------------------------------

test('files are uploaded, replaced, renamed, moved and deleted in the storage', async () => {
  putOnDisk('t1');
  await withPage(async (page, errors) => {
    await openFolderOf(page, 't1');
    await page.getByText('Dieser Ordner ist leer.', { exact: false }).waitFor();

    await chooseFiles(page, () => ribbonButton(page, 'Hochladen').click(), [['notiz.txt', 'eins']]);
    await fileRow(page, 'notiz.txt').waitFor();
    assert.equal(readDisk('t1', 'notiz.txt'), 'eins');

    // One of two exists: refusing the replacement uploads only the other.
    await chooseFiles(page, () => ribbonButton(page, 'Hochladen').click(), [['notiz.txt', 'zwei'], ['neu.txt', 'neu']]);
    const ask = page.locator('.dialog', { hasText: '„notiz.txt“ ist bereits vorhanden. Ersetzen?' });
    await ask.getByRole('button', { name: 'Abbrechen' }).click();
    await toast(page, 'Datei hochgeladen.').waitFor();
    await fileRow(page, 'neu.txt').waitFor();
    // The progress note of the finished upload goes, not left beside it.
    await eventually('the progress note gone', async () => (await toast(page, 'wird hochgeladen').count()) === 0);
    assert.equal(readDisk('t1', 'notiz.txt'), 'eins');
    assert.equal(readDisk('t1', 'neu.txt'), 'neu');

    // Dropped from the computer and replaced after asking.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['zwei'], 'notiz.txt', { type: 'text/plain' }));
      const target = document.querySelector('.fview');
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.locator('.dialog', { hasText: 'bereits vorhanden' }).getByRole('button', { name: 'Ersetzen' }).click();
    await eventually('the replaced file', () => readDisk('t1', 'notiz.txt') === 'zwei');

    // A new name that names another folder is refused, not turned into a move.
    for (const [name, accepted] of [['../draussen.txt', false], ['a/b.txt', false], ['umbenannt.txt', true]]) {
      await fileRow(page, 'neu.txt').click();
      await page.keyboard.press('F2');
      const prompt = dialogBox(page, 'Umbenennen');
      await prompt.locator('input').fill(name);
      await prompt.locator('input').press('Enter');
      if (accepted) {
        await fileRow(page, 'umbenannt.txt').waitFor();
      } else {
        await toast(page, `„${name}“ ist kein gültiger Name.`).waitFor();
      }
    }
    assert.deepEqual(fs.readdirSync(onDisk('t1')).sort(), ['notiz.txt', 'umbenannt.txt']);
    assert.equal(fs.existsSync(onDisk('draussen.txt')), false);

    // "a" holds "b"; "ab" only shares the first letter.
    await ribbonButton(page, 'Neuer Ordner').click();
    const prompt = dialogBox(page, 'Neuer Ordner');
    await prompt.locator('input').fill('a');
    await prompt.locator('input').press('Enter');
    await fileRow(page, 'a').waitFor();
    putOnDisk('t1/a/b');
    putOnDisk('t1/ab');
    await ribbonButton(page, 'Aktualisieren').click();
    await fileRow(page, 'ab').waitFor();

    const moveTo = async (folders) => {
      await fileRow(page, 'a').click();
      await ribbonButton(page, 'Verschieben').click();
      const dlg = dialogBox(page, 'Verschieben nach');
      await pickerWalk(dlg, folders);
      await dlg.getByRole('button', { name: 'Verschieben', exact: true }).click();
    };
    await moveTo(['t1', 'a', 'b']);
    await toast(page, '„a“ kann nicht in sich selbst verschoben werden.').waitFor();
    assert.ok(fs.existsSync(onDisk('t1/a/b')));
    // The server refuses it as well, for callers other than this page.
    await assert.rejects(apiCall(app, 'POST', `/api/accounts/${davAcc}/files/move`, { from: '/t1/a', to: '/t1/a/b/a' }));
    assert.deepEqual(fs.readdirSync(onDisk('t1/a')), ['b']);
    await moveTo(['t1', 'ab']);
    await toast(page, 'Verschoben.').waitFor();
    assert.ok(fs.existsSync(onDisk('t1/ab/a/b')));
    await eventually('the moved folder gone from the list', async () => await fileRow(page, 'a').count() === 0);

    await fileRow(page, 'notiz.txt').click();
    await fileRow(page, 'umbenannt.txt').click({ modifiers: ['Control'] });
    await page.keyboard.press('Delete');
    await page.locator('.dialog', { hasText: '2 Elemente endgültig löschen?' }).getByRole('button', { name: 'Löschen' }).click();
    await eventually('the deleted files', () => fs.readdirSync(onDisk('t1')).join(',') === 'ab');
    await eventually('the list without them', async () => await page.locator('.fbody .frow').count() === 1);
    assert.match(await page.locator('#statusbar').innerText(), /1 Ordner, 0 Dateien/);
    assert.deepEqual(errors, []);
  });
});

test('Shift with the arrows, Home and End selects a range from where it began, Delete takes it all, and a renamed entry stays selected', async () => {
  const names = ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt', 'f.txt'];
  for (const n of names) putOnDisk(`t2/${n}`, n);
  await withPage(async (page, errors) => {
    await openFolderOf(page, 't2');
    const selected = () => page.locator('.fbody .frow.selected .ftext').allTextContents();
    await fileRow(page, 'b.txt').click();
    for (const [keys, want] of [
      [['Shift+ArrowDown', 'Shift+ArrowDown'], ['b.txt', 'c.txt', 'd.txt']],
      [['Shift+ArrowUp'], ['b.txt', 'c.txt']],
      [['Shift+ArrowUp', 'Shift+ArrowUp'], ['a.txt', 'b.txt']],
      [['Shift+End'], ['b.txt', 'c.txt', 'd.txt', 'e.txt', 'f.txt']],
      [['Shift+Home'], ['a.txt', 'b.txt']],
      [['ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowDown'], ['b.txt', 'c.txt', 'd.txt']],
    ]) {
      for (const key of keys) await page.keyboard.press(key);
      assert.deepEqual(await selected(), want, keys.join(', '));
    }
    await page.keyboard.press('Delete');
    await page.locator('.dialog', { hasText: '3 Elemente endgültig löschen?' }).getByRole('button', { name: 'Löschen' }).click();
    await eventually('the deleted range', () => fs.readdirSync(onDisk('t2')).sort().join(',') === 'a.txt,e.txt,f.txt');

    // F2 renames; the new name is selected, so Delete next acts on it.
    await fileRow(page, 'e.txt').click();
    await page.keyboard.press('F2');
    const prompt = dialogBox(page, 'Umbenennen');
    await prompt.locator('input').fill('neu.txt');
    await prompt.locator('input').press('Enter');
    await fileRow(page, 'neu.txt').waitFor();
    await eventually('the renamed entry selected', async () => (await selected()).join() === 'neu.txt');
    await page.keyboard.press('Delete');
    await page.locator('.dialog', { hasText: '„neu.txt“ endgültig löschen?' }).getByRole('button', { name: 'Löschen' }).click();
    await eventually('the renamed file deleted', () => fs.readdirSync(onDisk('t2')).sort().join(',') === 'a.txt,f.txt');
    assert.deepEqual(errors, []);
  });
});

test('stored files sent from the files view, attached and inserted as picture in the compose form are delivered with the same bytes', async () => {
  const first = crypto.randomBytes(3000);
  const second = crypto.randomBytes(2000);
  putOnDisk('anlagen/bericht.bin', first);
  putOnDisk('anlagen/zweite.bin', second);
  putOnDisk('anlagen/bild.png', Buffer.from(PNG_1PX, 'base64'));
  await withPage(async (page, errors) => {
    await openFolderOf(page, 'anlagen');
    await fileRow(page, 'bericht.bin').click();
    await ribbonButton(page, 'Per E-Mail senden').click();
    const form = page.locator('#cwins > *').last();
    await form.locator('.catt:not(.uploading)', { hasText: 'bericht.bin' }).waitFor();
    const to = form.locator('.rcpt-field input').first();
    await to.fill('bob@example.com');
    await to.press('Enter');
    await form.getByLabel('Betreff').fill('Bericht aus der Ablage');
    await form.getByText('Aus Ablage', { exact: true }).click();
    const dlg = dialogBox(page, 'Datei aus Ablage anfügen');
    await pickerWalk(dlg, ['anlagen']);
    // Without a chosen file the picker stays open.
    await dlg.getByRole('button', { name: 'Anfügen' }).click();
    await toast(page, 'Bitte mindestens eine Datei auswählen.').waitFor();
    await pickItem(dlg, 'zweite.bin').click();
    await dlg.getByRole('button', { name: 'Anfügen' }).click();
    await form.locator('.catt:not(.uploading)', { hasText: 'zweite.bin' }).waitFor();

    // A picture from the storage goes inline; the picker offers pictures only.
    await form.locator('[contenteditable="true"]').first().click();
    await form.getByRole('button', { name: 'Bild', exact: true }).click();
    await page.locator('.menu .mi', { hasText: 'Aus Ablage…' }).click();
    const pics = dialogBox(page, 'Bild aus Ablage einfügen');
    await pickerWalk(pics, ['anlagen']);
    await pickItem(pics, 'bild.png').waitFor();
    assert.equal(await pickItem(pics, 'bericht.bin').count(), 0);
    await pickItem(pics, 'bild.png').click();
    await pics.getByRole('button', { name: 'Einfügen' }).click();
    await form.locator('[contenteditable="true"] img[data-cid]').waitFor();
    await sendOnceUploaded(page, form);

    const sent = await eventually('the message at the SMTP server',
      () => smtpd.messages().find((m) => m.raw.includes('Bericht aus der Ablage')));
    const parts = mimeParts(sent.raw);
    for (const [name, bytes] of [['bericht.bin', first], ['zweite.bin', second]]) {
      const part = parts.find((p) => p.filename === name);
      assert.ok(part, `${name} missing`);
      assert.ok(part.bytes.equals(bytes), `${name}: bytes differ`);
    }
    const picture = parts.find((p) => p.type === 'image/png');
    assert.ok(picture && picture.bytes.equals(Buffer.from(PNG_1PX, 'base64')), 'inline picture missing or changed');
    await eventually('the copy in Sent', async () => (await listFolder(app, mailAcc, 'sent')).some((m) => m.subject === 'Bericht aus der Ablage'));
    assert.deepEqual(errors, []);
  });
});

test('an attachment saved to the storage reads back by WebDAV with the same bytes', async () => {
  putOnDisk('ablage');
  const bytes = crypto.randomBytes(5000);
  await deliverLmtp(mail.lmtpPort, USER, mimeMessage({
    subject: 'Daten im Anhang', text: 'Siehe Anhang.',
    attachments: [{ name: 'daten.bin', type: 'application/octet-stream', base64: bytes.toString('base64') }],
  }));
  await withPage(async (page, errors) => {
    await showModule(page, 'mail');
    await page.locator('#navtree').getByText('Posteingang', { exact: true }).first().click();
    await page.locator('.mrow', { hasText: 'Daten im Anhang' }).click();
    await page.locator('.rd-att', { hasText: 'daten.bin' }).click();
    await page.locator('.menu .mi', { hasText: 'In Ablage speichern…' }).click();
    const dlg = dialogBox(page, 'In Ablage speichern');
    await pickerWalk(dlg, ['ablage']);
    await dlg.getByRole('button', { name: 'Hier speichern' }).click();
    await toast(page, '„daten.bin“ in der Ablage gespeichert.').waitFor();

    const res = await fetch(`${dav.url}ablage/daten.bin`, {
      headers: { Authorization: 'Basic ' + Buffer.from(`${dav.user}:${dav.password}`).toString('base64') },
    });
    assert.equal(res.status, 200);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(bytes), 'stored bytes differ');
    assert.deepEqual(errors, []);
  });
});

test('a stored file downloads with its bytes, and a stored picture previews in the page', async () => {
  const bytes = crypto.randomBytes(1500);
  putOnDisk('bilder/daten.bin', bytes);
  putOnDisk('bilder/FOTO.JPG', Buffer.from(PNG_1PX, 'base64'));
  await withPage(async (page, errors) => {
    await openFolderOf(page, 'bilder');
    await fileRow(page, 'daten.bin').click();
    await ribbonButton(page, 'Herunterladen').click();
    const saved = page.locator('.toast', { hasText: 'Gespeichert: ' }).first();
    await saved.waitFor();
    const where = (await saved.innerText()).replace('Gespeichert: ', '').trim();
    assert.ok(fs.readFileSync(where).equals(bytes), `downloaded bytes differ (${where})`);

    // The entry menu offers the preview for pictures only.
    await fileRow(page, 'daten.bin').click({ button: 'right' });
    await page.locator('.menu').waitFor();
    assert.equal(await page.locator('.menu .mi', { hasText: 'Vorschau' }).count(), 0);
    await page.keyboard.press('Escape');
    await fileRow(page, 'FOTO.JPG').click({ button: 'right' });
    await page.locator('.menu .mi', { hasText: 'Vorschau' }).click();
    const img = dialogBox(page, 'FOTO.JPG').locator('img.fpreview');
    await img.waitFor();
    await page.waitForFunction((el) => el.complete && el.naturalWidth === 1, await img.elementHandle());
    assert.deepEqual(errors, []);
  });
});

test('a folder of 5,000 entries lists without holding the page (timings reported)', async (t) => {
  const COUNT = 5000;
  fs.mkdirSync(onDisk('gross'), { recursive: true });
  for (let i = 0; i < COUNT; i++) fs.writeFileSync(onDisk('gross', `datei-${String(i).padStart(5, '0')}.txt`), 'x');
  execFileSync('chown', ['-R', 'www-data:www-data', onDisk('gross')]);
  await withPage(async (page, errors) => {
    await showStorageTop(page);
    await fileRow(page, 'gross').waitFor();
    await page.evaluate(() => {
      window.filesLongTasks = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.filesLongTasks.push(e.duration); })
        .observe({ type: 'longtask' });
      window.filesStart = performance.now();
    });
    await fileRow(page, 'gross').dblclick();
    await page.waitForFunction(() => document.querySelectorAll('.fbody .frow').length > 0, null, { timeout: 120000 });
    const firstRows = await page.evaluate(() => performance.now() - window.filesStart);
    await page.waitForFunction((n) => document.querySelectorAll('.fbody .frow').length === n, COUNT, { timeout: 120000 });
    const figures = await page.evaluate(() => ({
      all: performance.now() - window.filesStart,
      longest: Math.max(0, ...window.filesLongTasks),
      longTasks: window.filesLongTasks.length,
    }));
    t.diagnostic(`5,000 entries: first rows after ${firstRows.toFixed(0)} ms, all rows after ${figures.all.toFixed(0)} ms; `
      + `longest task ${figures.longest.toFixed(0)} ms, ${figures.longTasks} tasks over 50 ms`);
    console.log(`files: 5,000 entries: first rows ${firstRows.toFixed(0)} ms, all ${figures.all.toFixed(0)} ms, longest task ${figures.longest.toFixed(0)} ms`);
    assert.match(await page.locator('#statusbar').innerText(), /0 Ordner, 5\.000 Dateien/);
    // The page still answers while and after the rows arrive.
    await fileRow(page, 'datei-04999.txt').click();
    assert.equal(await page.locator('.fbody .frow.selected').count(), 1);
    assert.deepEqual(errors, []);
  });
});

test('a double-click whose row is drawn again between its presses opens the folder', async () => {
  putOnDisk('neu gezeichnet/innen.txt', 'x');
  await withPage(async (page, errors) => {
    await showStorageTop(page);
    await fileRow(page, 'neu gezeichnet').waitFor();
    const i = await fileRow(page, 'neu gezeichnet').getAttribute('data-i');
    await doubleClickRedrawnBetween(page, `.fbody .frow[data-i="${i}"]`);
    await fileRow(page, 'innen.txt').waitFor();
    assert.deepEqual(errors, []);
  });
});

// Last: it removes the storage account the tests above use.
test('when the last storage account goes, the shown files view empties and names what to set up', async () => {
  await withPage(async (page, errors) => {
    await showStorageTop(page);
    await fileRow(page, 't1').waitFor();
    await apiCall(app, 'DELETE', `/api/accounts/${davAcc}`);
    await page.getByText('Kein Konto mit Dateiablage verbunden. Tragen Sie', { exact: false }).waitFor();
    await page.getByText('Keine Dateiablage verfügbar.').waitFor();
    assert.equal(await page.locator('.fbody .frow').count(), 0);
    assert.equal(await page.locator('#statusbar').innerText().then((s) => /Dateien \(/.test(s)), false);
    assert.deepEqual(errors, []);
  });
});
