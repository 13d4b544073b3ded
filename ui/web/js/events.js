// The names of the events the program sends on /api/events, as the server's
// bus spells them: the mirror of src/app/events.h.

export const SERVER_EVENTS = Object.freeze({
  accountsChanged: 'accounts.changed',
  accountStatus: 'account.status',
  mailChanged: 'mail.changed',
  mailSent: 'mail.sent',
  outboxChanged: 'outbox.changed',
  calendarChanged: 'calendar.changed',
  contactsChanged: 'contacts.changed',
  filesChanged: 'files.changed',
  pluginsChanged: 'plugins.changed',
  pluginEvent: 'plugin.event',
  pluginToast: 'plugin.toast',
  pluginCompose: 'plugin.compose',
  pluginComposeUpdate: 'plugin.composeUpdate',
  pluginReadingPaneInfo: 'plugin.readingPaneInfo',
  uiActivate: 'ui.activate',
  uiBackstage: 'ui.backstage',
  uiOpenLink: 'ui.openLink',
});
