#pragma once
// Registers the DAV backend with the account manager: the builder of "dav"
// accounts, the CalDAV, CardDAV and WebDAV services that accounts with a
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
