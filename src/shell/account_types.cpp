/*
 * Connects each backend to the rest of the program in two passes. The first hands over the record
 * rules under the type names "imap", "jmap", "exchange" and "dav" and needs no manager; the second
 * passes the manager to each backend's own registration function.
 */
#include "shell/account_types.h"

#include "backends/dav/builder.h"
#include "backends/dav/record_rules.h"
#include "backends/exchange/builder.h"
#include "backends/exchange/record_rules.h"
#include "backends/imap/builder.h"
#include "backends/imap/record_rules.h"
#include "backends/jmap/builder.h"
#include "backends/jmap/record_rules.h"

namespace corvane::shell {

// A backend under src/backends registers its account type with one line in
// each list here.
void register_account_records() {
  config::register_account_rules("imap", imapacct::record_rules());
  config::register_account_rules("jmap", jmapmail::record_rules());
  config::register_account_rules("exchange", exchange::record_rules());
  config::register_account_rules("dav", dav::record_rules());
}

// Needs a live manager, unlike the pass above, so it cannot take that one's place.
void register_account_types(app::Manager& manager) {
  imapacct::register_imap_builder(manager);
  jmapmail::register_jmap_builder(manager);
  exchange::register_exchange_builder(manager);
  dav::register_dav_builder(manager);
}

}  // namespace corvane::shell
