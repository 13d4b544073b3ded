/*
 * Builds a child account for each account the session lists, on the parent's client. Capabilities
 * start as claims by the server and the listed account, then a real read of folders, calendars and
 * address books tests them. A failed read is logged at debug level and withdraws what it tested,
 * so one child's failed read does not stop the next. Network errors are the exception for mail,
 * and a child left with none of the three is dropped.
 */
#include "backends/jmap/shared_accounts.h"

#include "app/errors.h"
#include "backends/jmap/mail_service.h"
#include "backends/jmap/pim_service.h"

namespace corvane::jmapmail {

std::vector<std::shared_ptr<app::Account>> shared_accounts(const Context& ctx, const app::Account& parent,
                                                           const jmap::ClientPtr& client, const Logger& client_log,
                                                           const Logger& log) {
  std::map<std::string, jmap::Account> listed;
  try {
    listed = client->shared_mail_accounts(ctx);
  } catch (...) {
    log.warn("could not list shared accounts", {{"account", parent.config.name}, {"err", current_error()}});
    return {};
  }
  // What the server offers besides the accounts' own capabilities.
  app::Capabilities server;
  if (parent.pim) {
    try {
      server = parent.pim->capabilities(ctx);
    } catch (...) {  // the children then show none of these
    }
  }
  std::vector<std::shared_ptr<app::Account>> out;
  for (const auto& [server_id, shared] : listed) {
    auto offers = [&](const char* uri) { return shared.account_capabilities.count(uri) > 0; };
    auto child = std::make_shared<app::Account>();
    // The whole parent record is copied first, so the child's own id, name and email have to be
    // set after it.
    child->config = parent.config;
    child->config.id = app::shared_child_id(parent.config.id, server_id);
    child->config.name = shared.name;
    child->config.email = shared.name;
    child->parent_id = parent.config.id;
    child->caps = {{"mail", true},
                   {"calendars", offers(jmap::kCalendars)},
                   {"contacts", offers(jmap::kContacts)},
                   {"principals", false}};
    // These come from the parent's server, not from the shared account; a name the server did not
    // report counts as false.
    for (const char* name : {"submission", "quota", "sieve"}) {
      auto it = server.find(name);
      child->caps[name] = it != server.end() && it->second;
    }
    if (child->caps["calendars"] || child->caps["contacts"]) {
      child->pim = std::make_shared<PimService>(client, server_id, client_log);
    }
    if (!child->pim) child->caps["calendars"] = child->caps["contacts"] = false;
    child->mail = MailService::make_for(client, server_id);
    if (!child->mail) child->caps["mail"] = false;
    if (child->mail) {
      try {
        child->mail->folders(ctx);
      } catch (...) {
        Error e = current_error();
        // A network error does not show that the mail is closed to this user, so the child keeps
        // it.
        if (!app::is_network_error(e)) {
          log.debug("shared mail not usable", {{"account", shared.name}, {"err", e}});
          child->caps["mail"] = false;
          child->mail.reset();
        }
      }
    }
    const bool principals = offers(jmap::kPrincipals);
    if (child->caps["calendars"]) {
      // Unlike mail, calendars are withdrawn on a network error too. The service is published in
      // child->calendars only once the read has succeeded.
      try {
        child->pim->calendars(ctx);
        child->calendars = child->pim;
        child->caps["principals"] = principals;
      } catch (...) {
        log.debug("shared calendars not usable", {{"account", shared.name}, {"err", current_error()}});
        child->caps["calendars"] = false;
      }
    }
    if (child->caps["contacts"]) {
      try {
        child->pim->address_books(ctx);
        child->contacts = child->pim;
        // Sets true but not false, as the calendars step may already have turned principals on.
        if (principals) child->caps["principals"] = true;
      } catch (...) {
        log.debug("shared address books not usable", {{"account", shared.name}, {"err", current_error()}});
        child->caps["contacts"] = false;
      }
    }
    if (child->caps["mail"] || child->caps["calendars"] || child->caps["contacts"]) out.push_back(std::move(child));
  }
  return out;
}

}  // namespace corvane::jmapmail
