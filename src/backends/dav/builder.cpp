/*
 * Builds the DAV services that accounts attach and registers them, together with the "dav" account
 * type, at the manager. Calendars and contacts first go through discovery, which turns the
 * configured address and credentials into a client and a home set; file storage takes the address
 * as it is and is tested instead. An error in either step leaves the function before a service is
 * returned.
 */
#include "backends/dav/builder.h"

#include "app/manager.h"
#include "backends/dav/calendars.h"
#include "backends/dav/contacts.h"
#include "backends/dav/files.h"
#include "backends/dav/record_rules.h"
#include "webdav/discover.h"

namespace corvane::dav {

namespace {

webdav::Credentials credentials(const app::DavCredentials& c) { return {c.username, c.password, c.bearer_token}; }

app::CalDavService caldav(const Context& ctx, const netutil::HttpClient& hc, const std::string& url,
                          const app::DavCredentials& creds, const Logger& log) {
  auto ep = webdav::discover(ctx, hc, url, "caldav", nullptr, credentials(creds));
  auto store = std::make_shared<CalendarService>(std::move(ep), log, creds.email);
  app::CalDavService out;
  out.calendars = store;
  // One service object stands behind both pointers. Availability stays empty when the server
  // cannot schedule, which is how the caller learns that free/busy is not to be had.
  if (store->can_schedule()) out.availability = store;
  return out;
}

std::shared_ptr<pim::ContactStore> carddav(const Context& ctx, const netutil::HttpClient& hc, const std::string& url,
                                           const app::DavCredentials& creds, const Logger& log) {
  auto ep = webdav::discover(ctx, hc, url, "carddav", nullptr, credentials(creds));
  return std::make_shared<ContactService>(std::move(ep.client), std::move(ep.home_set), log);
}

std::shared_ptr<files::Store> webdav_files(const Context& ctx, const netutil::HttpClient& hc, const std::string& url,
                                           const app::DavCredentials& creds, const Logger& log) {
  auto store = std::make_shared<FileService>(hc, url, credentials(creds), &log);
  // Tested before it is handed out, so that an error surfaces while the account is being attached.
  store->test(ctx);
  return store;
}

// A "dav" account is nothing but its DAV services, which the manager attaches.
std::shared_ptr<app::Account> build(const Context&, const app::BuildInput& in) {
  auto out = std::make_shared<app::Account>();
  out->config = in.config;
  return out;
}

}  // namespace

bool rejected_credential(const Error& err) {
  // The status comes from the error's chain, not from its text: a message that merely mentions 401
  // does not count.
  auto status = webdav::http_status(err);
  return status == 401 || status == 403;
}

void register_dav_builder(app::Manager& manager) {
  app::AccountType type;
  type.name = "dav";
  type.record_rules = record_rules();
  type.build = build;
  type.dav = app::DavAttachment::all;
  type.dav_services = {caldav, carddav, webdav_files};
  type.rejects_credential = rejected_credential;
  manager.register_type(std::move(type));
}

}  // namespace corvane::dav
