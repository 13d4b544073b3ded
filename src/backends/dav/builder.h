#pragma once
// Registers the "dav" account type with the account manager: its accounts,
// the CalDAV, CardDAV and WebDAV services that accounts of every type with a
// DAV or WebDAV address attach, and the HTTP refusals (401, 403) that mean
// a rejected credential.

#include "base/error.h"

namespace corvane::app {
class Manager;
}

namespace corvane::dav {

void register_dav_builder(app::Manager& manager);

// A DAV server refused the credential: an HTTP 401 or 403 in the chain.
bool rejected_credential(const Error& err);

}  // namespace corvane::dav
