/*
 * Closes an account, hands out its optional abilities as pointers that are null when the part
 * behind them is absent, and helps set up child accounts with ids and a builder.
 */
#include "app/account.h"

#include <cctype>

#include "app/account_type.h"
#include "app/pim_server.h"
#include "base/crypto.h"

namespace corvane::app {

void Account::close() const {
  // Cancelled before the backend closes, so work under the context is told to stop first. A
  // context the account does not own is left running.
  if (owns_ctx) ctx.cancel();
  if (mail) {
    try {
      mail->close();
    } catch (...) {  // close never fails by contract; a broken backend must not end the caller
    }
  }
}

std::string Account::current_secret(const std::string& password) const {
  return current_secret_fn ? current_secret_fn() : password;
}

ChangeWatcher* Account::change_watcher() const { return raw_mail ? raw_mail->change_watcher() : nullptr; }

ServerMail* Account::server_mail() const {
  // raw_mail is asked first; mail answers only when that gives null.
  if (ServerMail* live = raw_mail ? raw_mail->server_mail() : nullptr) return live;
  return mail ? mail->server_mail() : nullptr;
}

PimServerOps* Account::server_ops() const { return pim ? pim->server_ops() : nullptr; }

StoredFileAttacher* Account::file_attacher() const { return stored_files.get(); }

pim::Fingerprinter* Account::calendar_fingerprints() const {
  return raw_calendars ? raw_calendars->calendar_fingerprints() : nullptr;
}

pim::Fingerprinter* Account::contact_fingerprints() const {
  return raw_contacts ? raw_contacts->contact_fingerprints() : nullptr;
}

std::string shared_child_id(const std::string& parent_id, const std::string& server_id) {
  // With parent "acc1", "box-2" gives "acc1~box-2", while "a/b" or an empty id gives "acc1~h" and
  // 32 hex digits of its hash.
  bool plain = !server_id.empty() && server_id.size() <= 255;
  for (char c : server_id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') plain = false;
  }
  return parent_id + "~" + (plain ? server_id : "h" + crypto::sha256_hex(server_id).substr(0, 32));
}

ChildrenBuilder children_bound_by_builder(std::string missing) {
  return [missing = std::move(missing)](const Context& ctx, const Account& parent, const UploadsFor& uploads,
                                        const Logger& log, std::vector<Error>& errors) {
    // Without own_children the result is an empty list and a log entry; nothing is added to
    // errors.
    if (!parent.own_children) {
      log.error(missing, {{"account", parent.config.name}});
      return std::vector<std::shared_ptr<Account>>{};
    }
    return parent.own_children(ctx, parent, uploads, log, errors);
  };
}

}  // namespace corvane::app
