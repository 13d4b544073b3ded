// The files view. Only its frame exists so far: the shell can mount it, and
// its panes stay empty until the view itself is built.

import { t } from './i18n.js';
import { h, mount } from './util.js';
import { connectedAccounts } from './store.js';

export const filesModule = {
  id: 'files',
  icon: 'cloud',
  label: () => t('Dateien'),
  available: () => connectedAccounts('files').length > 0,
  mount(nav, content) {
    mount(nav);
    mount(content, h('div', { class: 'pane-empty' }));
  },
  ribbon: () => [{ id: 'start', label: t('Start'), groups: [] }],
  status: () => '',
};
