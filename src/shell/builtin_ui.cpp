#include "shell/builtin_ui.h"

#include <functional>
#include <map>
#include <string>

namespace corvane::shell {

// Generated at build time from ui/web.
std::map<std::string, std::string, std::less<>> embedded_web_files();

std::unique_ptr<api::UiFiles> builtin_ui_files() { return api::embedded_ui_files(embedded_web_files()); }

}  // namespace corvane::shell
