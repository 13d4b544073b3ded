#pragma once
// A client of the program's loopback API as the tests use it.

#include <httplib.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace corvane::testing {

// Paths go out as written and every request carries the token. It waits
// minutes for each move: httplib's own 5 s send limit fails a large upload
// whenever a loaded machine holds the reading side back, and bodies of 100 MB
// take the sanitizer build more than a minute there.
inline httplib::Client api_client(int port, const std::string& token) {
  httplib::Client c("127.0.0.1", port);
  c.set_url_encode(false);
  c.set_read_timeout(300, 0);
  c.set_write_timeout(300, 0);
  c.set_default_headers({{"X-Corvane-Token", token}});
  return c;
}

// Sends a large body straight from the caller's buffer. httplib's overloads
// that take the body copy it, once more after connecting: on a loaded machine
// that copy of 100 MB outlasts the server's wait for a new connection's first
// request, which then ends the connection.
inline httplib::Result send_large(httplib::Client& c, const std::string& method, const std::string& path,
                                  std::string_view body, const std::string& content_type,
                                  const httplib::Headers& headers = {}) {
  auto provider = [body](size_t offset, size_t length, httplib::DataSink& sink) {
    constexpr size_t kPiece = size_t{1} << 20;
    return sink.write(body.data() + offset, std::min(length, kPiece));
  };
  if (method == "PUT") return c.Put(path, headers, body.size(), provider, content_type);
  return c.Post(path, headers, body.size(), provider, content_type);
}

}  // namespace corvane::testing
