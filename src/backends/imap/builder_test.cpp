/*
 * Checks that join_host_port leaves host names and IPv4 addresses as they are and brackets a host
 * with colons, including an IPv6 address with a zone such as "%eth0".
 */
#include "backends/imap/builder.h"

#include <gtest/gtest.h>

namespace corvane::imapacct {
namespace {

TEST(ImapacctBuilder, JoinsHostAndPort) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"imap.example.org", 993, "imap.example.org:993"},
      {"127.0.0.1", 143, "127.0.0.1:143"},
      {"::1", 993, "[::1]:993"},
      {"fe80::1%eth0", 587, "[fe80::1%eth0]:587"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_host_port(c.host, c.port), c.want) << c.host;
}

}  // namespace
}  // namespace corvane::imapacct
