#pragma once
// The account types the program offers: the one place that knows every
// backend.

namespace corvane::app {
class Manager;
}

namespace corvane::shell {

void register_account_types(app::Manager& manager);

}  // namespace corvane::shell
