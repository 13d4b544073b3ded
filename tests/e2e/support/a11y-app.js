// The page of the accessibility tests: one account with mail, calendar,
// contacts and files on the test stub, axe served into every page.

import { startStub } from './stub-server.js';
import { serveAxe } from './axe.js';

export const ACC = {
  id: 'a1', type: 'imap', name: 'Arbeit', email: 'me@example.com', imapHost: 'imap.example.com', smtpHost: 'smtp.example.com',
  connected: true, capabilities: { mail: true, vacation: true, sieve: true, calendars: true, contacts: true, files: true },
};
const FOLDERS = [
  { id: 'INBOX', name: 'INBOX', role: 'inbox', total: 3, unread: 1, subscribed: true },
  { id: 'Projekte', name: 'Projekte', total: 1, unread: 0, subscribed: true },
  { id: 'Projekte/Alt', name: 'Alt', parentId: 'Projekte', total: 0, unread: 0, subscribed: true },
  { id: 'Sent', name: 'Sent', role: 'sent', total: 0, unread: 0, subscribed: true },
];
export const summary = (i) => ({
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
export const ROUTES = {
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

// routes add to or replace the answers above.
export async function withApp(browser, { dark = false, prefs: more = {}, routes = {} } = {}, fn) {
  const prefs = { ...(dark ? { theme: 'dark' } : {}), ...more };
  const stub = await startStub({ accounts: [ACC], routes: { ...ROUTES, ...routes }, prefs });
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
