/*
 * Checks the splitting and joining of addresses with tables of inputs and exact results, without
 * opening a connection.
 */
#include "netutil/socket.h"

#include <gtest/gtest.h>

namespace corvane::netutil {
namespace {

TEST(SocketTest, SplitHostPort) {
  struct Case {
    std::string address, host, port;
  } cases[] = {
      {"mail.example.org:993", "mail.example.org", "993"},
      {"127.0.0.1:25", "127.0.0.1", "25"},
      {"[::1]:143", "::1", "143"},
      {"[fe80::1%eth0]:993", "fe80::1%eth0", "993"},
      {":80", "", "80"},
      {"host:", "host", ""},
  };
  for (const auto& c : cases) {
    auto hp = split_host_port(c.address);
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
    // The way back is checked only when both parts are present. For "[::1]:143" it shows that
    // join_host_port restores the brackets that were removed.
    if (!c.host.empty() && !c.port.empty()) {
      EXPECT_EQ(join_host_port(hp.host, hp.port), c.address);
    }
  }
}

// Pins down which reason wins: "::1" has too many colons rather than no port, and "[::1]x:80"
// lacks a port because the colon must directly follow the bracket.
TEST(SocketTest, SplitHostPortErrors) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    try {
      split_host_port(c.address);
      ADD_FAILURE() << c.address;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::netutil
