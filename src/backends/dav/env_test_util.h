#pragma once
// Shared set-up of the DAV store tests: the HTTP client, discovery against
// the test Radicale, and catching an error's text.

#include <functional>
#include <string>

#include "netutil/tls_options.h"
#include "webdav/discover.h"
#include "support/dav_servers.h"

namespace corvane::dav::testing {

inline netutil::HttpClient http() {
  static netutil::HttpClient c = netutil::TLSOptions{}.http_client(std::chrono::seconds(90));
  return c;
}

inline webdav::Endpoint radicale_endpoint(const std::string& service, const std::string& user = "alice") {
  return webdav::discover(Context(), http(), webdav::testing::radicale().url("/"), service, nullptr,
                          {user, "secret", ""});
}

// A client on the test Radicale for set-up steps the stores do not offer.
inline webdav::Client radicale_client(const std::string& user = "alice") {
  return webdav::Client(http(), webdav::testing::radicale().url("/"), {user, "secret", ""});
}

inline std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

inline bool throws_is(const std::function<void()>& fn, const Error& known) {
  try {
    fn();
  } catch (const Error& e) {
    return is(e, known);
  }
  return false;
}

}  // namespace corvane::dav::testing
