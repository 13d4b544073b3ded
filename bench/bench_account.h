#pragma once
// The IMAP account record the API benchmarks serve, stored with its password.

#include <string>

#include "backends/imap/record_rules.h"
#include "config/account_part.h"
#include "config/store.h"
#include "keyring/store.h"

namespace corvane::bench {

inline void put_bench_account(config::Store& cfg, keyring::Store& keys, const std::string& id,
                              const std::string& name = "Bench") {
  config::Account a;
  a.id = id;
  a.type = "imap";
  a.name = name;
  a.email = "alice@example.org";
  config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
    p.imap_host = "127.0.0.1";
    p.smtp_host = "127.0.0.1";
  });
  a.validate();
  cfg.put_account(a);
  keys.set(a.secret_key(), "secret");
}

}  // namespace corvane::bench
