#pragma once
// The account types the program offers: the one place that knows every
// backend.

namespace corvane::app {
class Manager;
}

namespace corvane::shell {

// The rules of each type's record, which reading config.json needs before
// the account manager exists; register_account_types registers them again.
void register_account_records();

void register_account_types(app::Manager& manager);

}  // namespace corvane::shell
