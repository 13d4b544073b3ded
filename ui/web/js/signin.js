// The interactive Microsoft sign-in: the server opens the system browser on
// the sign-in page, and the page waits by long polling until it has finished.

import { api } from './api.js';
import { t } from './i18n.js';
import { h, mount } from './util.js';

const spinner = () => h('span', { class: 'spinner' });

export async function microsoftSignIn(params, statusEl, stillOpen) {
  const show = (...children) => { if (statusEl) mount(statusEl, ...children); };
  try {
    return await run(params, show, stillOpen);
  } catch (err) {
    if (stillOpen()) show(h('span', { class: 'error-text' }, err.message));
    throw err;
  }
}

async function run({ email, tenant, clientId, protocol }, show, stillOpen) {
  show(spinner(), ' ', t('Anmeldung bei Microsoft wird gestartet…'));
  const started = await api.post('/api/signin/microsoft', { email, tenant, clientId, protocol });
  const id = started.id;
  if (started.opened) show(spinner(), ' ', t('Bitte melden Sie sich im geöffneten Browserfenster an.'));
  else {
    show(spinner(), ' ', t('Bitte öffnen Sie diese Adresse im Browser und melden Sie sich an:'),
      h('div', { class: 'signin-url selectable' }, started.url || ''));
  }
  const path = '/api/signin/microsoft/' + encodeURIComponent(id);
  for (;;) {
    if (!stillOpen()) {
      api.del(path).catch(() => {});
      throw new Error(t('Anmeldung abgebrochen.'));
    }
    const st = await api.get(path);
    if (!st || !st.done) continue;
    if (st.error) throw new Error(st.error);
    show(t('Angemeldet als {user}.', { user: st.username || st.name || '?' }));
    return { id, username: st.username || '', name: st.name || '' };
  }
}
