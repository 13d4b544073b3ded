/*
 * Builds a running account from one "jmap" record. Credentials and the record's URL make a client;
 * the mail, calendar and file services and the hook that opens shared accounts all share that
 * client. What the session announces then decides whether availability and file storage are
 * offered. The last function hands this builder and the type's other hooks to the manager.
 */
#include "backends/jmap/builder.h"

#include "app/manager.h"
#include "backends/jmap/file_nodes.h"
#include "backends/jmap/mail_service.h"
#include "backends/jmap/pim_service.h"
#include "backends/jmap/record_rules.h"
#include "backends/jmap/session.h"
#include "backends/jmap/shared_accounts.h"
#include "config/account_part.h"

namespace corvane::jmapmail {

namespace {

std::shared_ptr<app::Account> build(const Context& ctx, const app::BuildInput& in) {
  const config::Account& acc = in.config;
  auto http = acc.tls.http_client(std::chrono::seconds(90));
  jmap::Credentials creds;
  // The secret arrives in the same password field either way; only with "bearer" is it a token,
  // and then no user name is set.
  if (acc.auth_type == "bearer") {
    creds.bearer_token = in.secrets.password;
  } else {
    creds.username = acc.username;
    creds.password = in.secrets.password;
  }
  auto client =
      jmap::Client::make(std::move(http), config::read_part<RecordPart>(acc).jmap_url, std::move(creds), in.log);
  std::shared_ptr<MailService> service;
  // Without a mail service no account is returned that could close the client, so it is closed
  // here before the error goes on.
  try {
    service = MailService::make(ctx, client, true);
  } catch (...) {
    client->close();
    throw;
  }
  auto out = std::make_shared<app::Account>();
  out->config = acc;
  out->mail = service;
  out->session = std::make_shared<Session>(client, acc.id, service->account_id(), in.log);
  auto pim = std::make_shared<PimService>(client, "", in.log);
  out->pim = pim;
  auto session = client->session(ctx);
  // One PimService object serves both fields, but availability needs both capabilities in the
  // session.
  if (session->has(jmap::kPrincipals) && session->has(jmap::kAvailability)) out->availability = pim;
  // A WebDAV folder of the account's own record wins over the server's
  // file nodes.
  out->own_children = [client, client_log = in.log](const Context& c, const app::Account& parent,
                                                    const app::UploadsFor&, const Logger& log, std::vector<Error>&) {
    return shared_accounts(c, parent, client, client_log, log);
  };
  if (acc.webdav_url.empty() && session->has(jmap::kFileNode)) {
    // Both file fields are set only after test() has loaded the nodes. If that throws, the account
    // is still returned, just without file storage.
    auto files = std::make_shared<FileNodeService>(client);
    try {
      files->test(ctx);
      out->files = files;
      out->stored_files = files;
    } catch (...) {
      in.log.info("JMAP file storage not available", {{"account", acc.name}, {"err", current_error()}});
    }
  }
  return out;
}

}  // namespace

void register_jmap_builder(app::Manager& manager) {
  app::AccountType type;
  type.name = "jmap";
  type.record_rules = record_rules();
  type.build = build;
  type.children =
      app::children_bound_by_builder("JMAP account without its session client: its shared accounts are not opened");
  type.dav = app::DavAttachment::files;  // the server has calendars and contacts itself
  type.rejects_credential = [](const Error& e) { return is(e, jmap::ErrJMAPAuthFailed); };
  manager.register_type(std::move(type));
}

}  // namespace corvane::jmapmail
