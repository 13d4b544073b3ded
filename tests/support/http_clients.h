#pragma once
// The HTTP clients of test programs, one of each per program so that tests
// reuse its connections.

#include <chrono>

#include "netutil/tls_options.h"

namespace corvane::testing {

// For stand-ins served by the test program itself.
inline netutil::HttpClient fake_server_http() {
  static netutil::HttpClient c = netutil::TLSOptions{}.http_client(std::chrono::seconds(30));
  return c;
}

// For real servers, which answer slowly on a loaded machine under the sanitizers.
inline netutil::HttpClient real_server_http() {
  static netutil::HttpClient c = netutil::TLSOptions{}.http_client(std::chrono::seconds(90));
  return c;
}

}  // namespace corvane::testing
