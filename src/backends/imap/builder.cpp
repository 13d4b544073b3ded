/*
 * Builds a mail account from a stored record and its secrets, and registers this with the manager
 * under the type name "imap". build fills one Config from the record's IMAP part, its general
 * settings and the passwords, makes the service from it and tests that service before any account
 * is handed out.
 */
#include "backends/imap/builder.h"

#include "app/manager.h"
#include "backends/imap/record_rules.h"
#include "backends/imap/service.h"
#include "config/account_part.h"
#include "imap/client.h"

namespace corvane::imapacct {

std::string join_host_port(const std::string& host, int port) {
  // The brackets keep the colons of the address apart from the one before the port. The host must
  // come without brackets, as "[::1]" would get a second pair.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

namespace {

std::shared_ptr<app::Account> build(const Context& ctx, const app::BuildInput& in) {
  const config::Account& acc = in.config;
  const RecordPart fields = config::read_part<RecordPart>(acc);
  Config cfg;
  cfg.tls = acc.tls.config();
  cfg.imap_addr = join_host_port(fields.imap_host, fields.imap_port);
  cfg.imap_security = fields.imap_security;
  cfg.smtp_addr = join_host_port(fields.smtp_host, fields.smtp_port);
  cfg.smtp_security = fields.smtp_security;
  cfg.username = acc.username;
  cfg.password = in.secrets.password;
  cfg.smtp_username = fields.smtp_username;
  cfg.smtp_password = in.secrets.smtp;
  cfg.identities = acc.identities;
  // The manager keeps the upload store across reconnects and clears it itself.
  cfg.uploads = in.uploads();
  cfg.log = in.log;
  auto service = make_service(std::move(cfg));
  // A service that fails its test goes into no account, so it is closed here; the caller then gets
  // the original exception.
  try {
    service->test(ctx);
  } catch (...) {
    service->close();
    throw;
  }
  auto out = std::make_shared<app::Account>();
  out->config = acc;
  out->mail = service;
  return out;
}

}  // namespace

void register_imap_builder(app::Manager& manager) {
  app::AccountType type;
  type.name = "imap";
  type.record_rules = record_rules();
  type.build = build;
  type.dav = app::DavAttachment::all_later;
  type.record_identities = true;
  // Only a failed IMAP login counts as a rejected credential, so other errors do not put the
  // password in question.
  type.rejects_credential = [](const Error& e) { return is(e, imap::ErrIMAPAuthFailed); };
  manager.register_type(std::move(type));
}

}  // namespace corvane::imapacct
