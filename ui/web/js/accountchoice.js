// The choice of one connected own account with a capability, for the
// backstage pages that work on one account.

import { t } from './i18n.js';
import { h } from './util.js';
import { connectedAccounts } from './store.js';

export function accountChoice(capability, onChange) {
  const list = connectedAccounts(capability).filter((a) => !a.shared && !a.parentId);
  const el = h('select', { class: 'input', style: { width: '320px' }, 'aria-label': t('Konto'), onChange: () => onChange && onChange(el.value) },
    list.map((a) => h('option', { value: a.id }, `${a.name} (${a.email || ''})`)));
  return { el, empty: list.length === 0, value: () => el.value };
}

