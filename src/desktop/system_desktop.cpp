/*
 * Forwards each call on the interface object to the free function of the same name in this
 * namespace, with no logic, state or error handling of its own, so what those functions throw
 * reaches the caller.
 */
#include "desktop/system_desktop.h"

#include "desktop/desktop.h"

namespace corvane::desktop {

// The desktop:: prefix is needed throughout: a bare open_url(url) would find this member first and
// call itself without end.
void SystemDesktop::open_url(const std::string& url) { desktop::open_url(url); }
void SystemDesktop::open_file(const std::string& path) { desktop::open_file(path); }
void SystemDesktop::reveal(const std::string& path) { desktop::reveal(path); }
// The result is turned into the string the interface deals in, as in unique_path.
std::string SystemDesktop::downloads_dir() { return desktop::downloads_dir().string(); }
std::string SystemDesktop::safe_file_name(const std::string& name) { return desktop::safe_file_name(name); }
std::string SystemDesktop::unique_path(const std::string& dir, const std::string& name) {
  return desktop::unique_path(dir, name).string();
}
bool SystemDesktop::is_dangerous(const std::string& name) { return desktop::is_dangerous(name); }
void SystemDesktop::mark_downloaded(const std::string& path) { desktop::mark_downloaded(path); }
void SystemDesktop::notify(const std::string& title, const std::string& body) { desktop::notify(title, body); }
void SystemDesktop::set_default_mail() { desktop::set_default_mail(); }
bool SystemDesktop::default_mail_supported() { return desktop::default_mail_supported(); }
bool SystemDesktop::is_default_mail() { return desktop::is_default_mail(); }
std::vector<std::string> SystemDesktop::installed_fonts() { return desktop::installed_fonts(); }

}  // namespace corvane::desktop
