// The mail view. Only its frame exists so far: the shell can mount it, and
// its panes stay empty until the view itself is built.

import { t } from './i18n.js';
import { h, mount } from './util.js';
import { switchModule } from './app.js';

export const mailModule = {
  id: 'mail',
  icon: 'mail',
  label: () => t('E-Mail'),
  mount(nav, content) {
    mount(nav);
    mount(content, h('div', { class: 'pane-empty' }));
  },
  ribbon: () => [{ id: 'start', label: t('Start'), groups: [] }],
  status: () => '',
  newMessage() { switchModule('mail'); },
  goToInbox() { switchModule('mail'); },
  goToFolder() { switchModule('mail'); },
};
