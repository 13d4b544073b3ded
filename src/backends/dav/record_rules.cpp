/*
 * Refuses a record without a server or a user name, and derives a missing address and name.
 */
#include "backends/dav/record_rules.h"

#include "base/error.h"

namespace corvane::dav {

namespace {

void check(config::Account& a) {
  if (a.dav_url.empty() && a.webdav_url.empty()) throw Error("a CalDAV/CardDAV or WebDAV server is required");
  if (a.username.empty()) throw Error("a user name is required");
  // Before the name below, which prefers the address this may fill in.
  if (a.email.empty() && a.username.find('@') != std::string::npos) a.email = a.username;
  if (a.name.empty()) a.name = !a.email.empty() ? a.email : a.username;
}

}  // namespace

config::AccountRules record_rules() { return {.check = check}; }

}  // namespace corvane::dav
