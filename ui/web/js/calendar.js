// The calendar view. Only its frame exists so far: the shell can mount it, and
// its panes stay empty until the view itself is built.

import { t } from './i18n.js';
import { h, mount } from './util.js';

export const calendarModule = {
  id: 'calendar',
  icon: 'calendar',
  label: () => t('Kalender'),
  mount(nav, content) {
    mount(nav);
    mount(content, h('div', { class: 'pane-empty' }));
  },
  ribbon: () => [{ id: 'start', label: t('Start'), groups: [] }],
  status: () => '',
};
