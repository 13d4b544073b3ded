#pragma once
// A client of the program's loopback API as the tests use it.

#include <httplib.h>

#include <string>

namespace corvane::testing {

// Paths go out as written and every request carries the token. It waits as
// long as the server does for each move (60 s): httplib's own 5 s send limit
// fails a large upload whenever a loaded machine holds the reading side back.
inline httplib::Client api_client(int port, const std::string& token) {
  httplib::Client c("127.0.0.1", port);
  c.set_url_encode(false);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  c.set_default_headers({{"X-Corvane-Token", token}});
  return c;
}

}  // namespace corvane::testing
