#pragma once
// The one native window with its web view, the application menu, quit
// handling and the remembered window size.

#include <filesystem>
#include <string>

namespace corvane {
class Error;
namespace api {
class AppEventSink;
}
}  // namespace corvane

namespace corvane::shell {

// Builds the application and its menu, opens the window on start_url (the
// web inspector on when debug), runs the UI loop until the window is closed
// or a quit is requested, then saves the window size into config_dir and
// destroys the window. Call once, on the main thread. The sink receives the
// menu's Settings and About commands and handed-over URLs; it may be null.
// Throws Error when no display can be opened. In the program these open the
// window module first (shell/window_module.h); open_window throws when it
// cannot be loaded, show_fatal then shows nothing.
void open_window(const std::string& start_url, bool debug, api::AppEventSink* sink,
                 const std::filesystem::path& config_dir);

// Asks the window to close and the UI loop to end (menu Quit, SIGTERM).
// Safe from any thread; a request before the loop runs stops it at once.
void request_quit();

// A URL handed over from outside (a mail link): passed to the sink's
// open_urls, then the window is restored and raised. Empty URLs are
// ignored. Safe from any thread.
void url_event(const std::string& url);

// The start-failure alert with the lead-in in the native-text language;
// returns when dismissed. Without a display it does nothing (the caller
// writes the error to standard error).
void show_fatal(const Error& err);

// The menu commands of the native menu: 1 Settings, 2 About.
void menu_command(int command);

}  // namespace corvane::shell
