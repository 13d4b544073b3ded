#include "shell/account_types.h"

#include "backends/dav/builder.h"
#include "backends/exchange/builder.h"
#include "backends/imap/builder.h"
#include "backends/jmap/builder.h"

namespace corvane::shell {

// A backend under src/backends registers its account type with one line here.
void register_account_types(app::Manager& manager) {
  imapacct::register_imap_builder(manager);
  jmapmail::register_jmap_builder(manager);
  exchange::register_exchange_builder(manager);
  dav::register_dav_builder(manager);
}

}  // namespace corvane::shell
