#pragma once
// Registers the JMAP mail backend as the account manager's builder of "jmap"
// accounts.

namespace corvane::app {
class Manager;
}

namespace corvane::jmapmail {

void register_jmap_builder(app::Manager& manager);

}  // namespace corvane::jmapmail
