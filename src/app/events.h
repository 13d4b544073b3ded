#pragma once
// The names of the bus events, as the page and the plug-in services receive
// them; ui/web/js/events.js mirrors them for the page.

namespace corvane::app::events {

inline constexpr char kAccountsChanged[] = "accounts.changed";
inline constexpr char kAccountStatus[] = "account.status";
inline constexpr char kMailChanged[] = "mail.changed";
inline constexpr char kMailSent[] = "mail.sent";
inline constexpr char kOutboxChanged[] = "outbox.changed";
inline constexpr char kCalendarChanged[] = "calendar.changed";
inline constexpr char kContactsChanged[] = "contacts.changed";
inline constexpr char kFilesChanged[] = "files.changed";
inline constexpr char kPluginsChanged[] = "plugins.changed";
inline constexpr char kPluginEvent[] = "plugin.event";
inline constexpr char kPluginToast[] = "plugin.toast";
inline constexpr char kPluginCompose[] = "plugin.compose";
inline constexpr char kPluginComposeUpdate[] = "plugin.composeUpdate";
inline constexpr char kPluginReadingPaneInfo[] = "plugin.readingPaneInfo";
inline constexpr char kUiActivate[] = "ui.activate";
inline constexpr char kUiBackstage[] = "ui.backstage";
inline constexpr char kUiOpenLink[] = "ui.openLink";

// The page's own events that it reports for the plug-ins.
inline constexpr char kReadingPaneMessage[] = "readingPane.message";
inline constexpr char kReadingPaneClick[] = "readingPane.click";
inline constexpr char kComposeClick[] = "compose.click";

}  // namespace corvane::app::events
