/*
 * Connects a JMAP client to the account manager's session interface, mostly by forwarding calls.
 * Push takes the longer path: watch gives each change from the client to push_events, which turns
 * server account ids and data types into local ids and bus events, and on_event is then called
 * once per pair. push_events keeps no state, so repeats are dropped within one change but not
 * between two.
 */
#include "backends/jmap/session.h"

#include <algorithm>

#include "app/events.h"

namespace corvane::jmapmail {

Session::Session(jmap::ClientPtr client, std::string account_id, std::string mail_account, Logger log)
    : client_(std::move(client)),
      account_id_(std::move(account_id)),
      mail_account_(std::move(mail_account)),
      log_(std::move(log)) {}

void Session::refresh_session(const Context& ctx) { client_->refresh_session(ctx); }

void Session::watch(const Context& ctx,
                    const std::function<void(const std::string& event, const std::string& account)>& on_event) {
  // The callback holds copies of the ids and of on_event, so it does not refer back to this
  // Session.
  client_->watch(ctx, {}, [account_id = account_id_, mail_account = mail_account_, on_event](const PushChange& change) {
    for (const auto& [event, account] : push_events(account_id, mail_account, change)) on_event(event, account);
  });
}

void Session::on_accounts_changed(std::function<void()> callback) { client_->on_accounts_changed(std::move(callback)); }

std::vector<std::pair<std::string, std::string>> push_events(const std::string& account_id,
                                                             const std::string& mail_account,
                                                             const PushChange& change) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [server_id, types] : change) {
    // The account behind the own mail service maps to the account itself, any other server id to a
    // child id derived from both.
    const std::string target = server_id == mail_account ? account_id : app::shared_child_id(account_id, server_id);
    for (const auto& [type, state] : types) {
      // Stays null for a data type without a bus event, and such a type is skipped below.
      const char* event = nullptr;
      if (type == "Email" || type == "Thread" || type == "Mailbox" || type == "EmailDelivery") {
        event = app::events::kMailChanged;
      } else if (type == "Calendar" || type == "CalendarEvent") {
        event = app::events::kCalendarChanged;
      } else if (type == "AddressBook" || type == "ContactCard") {
        event = app::events::kContactsChanged;
      }
      // Several types stand for one event: it goes out once.
      std::pair<std::string, std::string> e{event ? event : "", target};
      // Email and Mailbox changed in one account give a single kMailChanged; the same types in two
      // accounts give two, as the target differs.
      if (event && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace corvane::jmapmail
