#pragma once
// Registers the "jmap" account type with the account manager: the JMAP
// backend builds its accounts and their children, the other accounts of the
// session.

namespace corvane::app {
class Manager;
}

namespace corvane::jmapmail {

void register_jmap_builder(app::Manager& manager);

}  // namespace corvane::jmapmail
