#pragma once
// The user-interface files built into the program (the "web" tree).

#include <memory>

#include "api/ui_files.h"

namespace corvane::shell {

std::unique_ptr<api::UiFiles> builtin_ui_files();

}  // namespace corvane::shell
