// A hostile server that answers a command with a response that never ends:
// every line and command bound ends the connection with an error that names
// the bound, long before memory grows.

#include <gtest/gtest.h>

#include <functional>

#include "imap/client.h"
#include "support/flooding_peer.h"
#include "support/imap_log.h"
#include "support/temp_dir.h"

namespace corvane::imap {
namespace {

using namespace std::chrono_literals;

using corvane::testing::FloodingPeer;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

struct FloodCase {
  std::string name;
  std::function<std::string(size_t)> chunk;
  std::string error;  // the bound the error must name
};

TEST(ClientHostileServerTest, EveryResponseBoundEndsTheConnection) {
  ReaderLimits limits;
  limits.line_bytes = 4 << 20;
  limits.line_tokens = 100'000;
  limits.command_bytes = 16 << 20;
  limits.command_tokens = 200'000;
  limits.command_lines = 50'000;
  limits.command_numbers = 1'000'000;
  const std::string mib(1 << 20, 'x');
  const std::vector<FloodCase> cases = {
      {"list of atoms that never ends",
       [](size_t i) { return (i == 0 ? std::string("* FLAGS (") : std::string()) + repeat(" a", 4096); },
       "imap: response line exceeds 100000 tokens"},
      {"SEARCH that never ends",
       [](size_t i) { return (i == 0 ? std::string("* SEARCH") : std::string()) + repeat(" 1", 4096); },
       "imap: response exceeds 1000000 numbers for one command"},
      {"SEARCH lines without end", [](size_t) { return "* SORT" + repeat(" 4294967295", 4000) + "\r\n"; },
       "imap: response exceeds 1000000 numbers for one command"},
      {"one line that never ends", [&](size_t i) { return (i == 0 ? "* OK " : "") + mib; },
       "imap: response line exceeds 4194304 bytes"},
      {"1 MiB lines that never complete the command", [&](size_t) { return "* OK " + mib + "\r\n"; },
       "imap: response exceeds 16777216 bytes for one command"},
      {"small lines without end", [](size_t) { return repeat("* 1 EXISTS\r\n", 1000); },
       "imap: response exceeds 50000 lines for one command"},
      {"many lines of many tokens", [](size_t) { return "* CAPABILITY" + repeat(" a", 4000) + "\r\n"; },
       "imap: response exceeds 200000 tokens for one command"},
      {"literal after literal in one FETCH",
       [&](size_t i) { return (i == 0 ? "* 1 FETCH (UID 1" : "") + std::string(" BODY[] {1048576}\r\n") + mib; },
       "imap: response line exceeds 4194304 bytes"},
      {"literal announced beyond the line bound",
       [](size_t i) { return i == 0 ? std::string("* 1 FETCH (BODY[] {200000000}\r\n") : std::string(65536, 'x'); },
       "imap: response line exceeds 4194304 bytes"},
      {"list nested without end", [](size_t) { return std::string(65536, '('); },
       "imap: response line exceeds 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::TempDir dir;
    testing::CapturedLog log(dir / "log");
    FloodingPeer peer(c.chunk);
    DialOptions opts;
    opts.timeout = 30s;
    opts.limits = limits;
    opts.logger = log.logger();
    auto client = Client::dial(Context(), peer.address(), "none", nullptr, opts);
    try {
      client->noop();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrResponseTooLarge)) << e.text();
      EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
    }
    EXPECT_TRUE(client->closed());
    client.reset();
    // The peer stopped long before its own cap: the client hung up near the bound.
    EXPECT_LT(peer.sent(), size_t{48} << 20);
  }
}

// What the lines of one response hold is bounded apart from the message
// sources they carry: status lines of 1 MiB end at the bound, a larger
// message source reads whole.
TEST(ClientHostileServerTest, LinesHoldAtMostTheirBoundWhileMessageSourcesGoBeyondIt) {
  ReaderLimits limits;
  limits.command_held = 8 << 20;
  const std::string mib(1 << 20, 'x');
  corvane::testing::TempDir dir;
  testing::CapturedLog log(dir / "log");
  DialOptions opts;
  opts.timeout = 30s;
  opts.limits = limits;
  opts.logger = log.logger();
  {
    FloodingPeer peer([&](size_t) { return "* OK " + mib + "\r\n"; });
    auto client = Client::dial(Context(), peer.address(), "none", nullptr, opts);
    try {
      client->noop();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrResponseTooLarge)) << e.text();
      EXPECT_TRUE(e.text().starts_with("imap: response holds more than 8388608 bytes of lines for one command"))
          << e.text();
    }
    EXPECT_TRUE(client->closed());
    client.reset();
    EXPECT_LT(peer.sent(), size_t{24} << 20);
  }
  const std::string source = repeat("0123456789abcd\r\n", 12 << 16);  // 12 MiB
  FloodingPeer peer([&](size_t i) {
    if (i == 0) return "* 1 FETCH (UID 7 BODY[] {" + std::to_string(source.size()) + "}\r\n" + source + ")\r\n";
    return i == 1 ? std::string("A1 OK done\r\n") : std::string();
  });
  auto client = Client::dial(Context(), peer.address(), "none", nullptr, opts);
  auto items = client->uid_fetch("7", "(UID BODY.PEEK[])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].uid, 7u);
  EXPECT_TRUE(items[0].item("BODY[]").text == source);
  EXPECT_FALSE(client->closed());
}

TEST(ClientHostileServerTest, ResponseThatTricklesForeverHitsTheCommandTimeLimit) {
  corvane::testing::TempDir dir;
  testing::CapturedLog log(dir / "log");
  // Each line comes well within the time allowed per line.
  FloodingPeer peer([](size_t) { return std::string("* OK still here\r\n"); }, 50ms);
  DialOptions opts;
  opts.timeout = 5s;
  opts.command_timeout = 1500ms;
  opts.logger = log.logger();
  auto client = Client::dial(Context(), peer.address(), "none", nullptr, opts);
  const auto start = std::chrono::steady_clock::now();
  try {
    client->noop();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("time limit of 1.5 s for one command"), std::string::npos) << e.text();
    EXPECT_EQ(net_kind(e), NetKind::timeout);
  }
  EXPECT_TRUE(client->closed());
  // Ended by the command's own limit, not by the five seconds per line.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClientHostileServerTest, GenerousDefaultsReadLargeRealResponses) {
  // A SEARCH over a folder of 3,000,000 messages, as large servers send.
  std::string search = "* SEARCH";
  for (int i = 1; i <= 3'000'000; ++i) search += " " + std::to_string(i);
  search += "\r\n";
  FloodingPeer peer([&](size_t i) {
    // Nothing after the reply: sending nothing ends the peer.
    return i == 0 ? search + "A1 OK done\r\n" : std::string();
  });
  corvane::testing::TempDir dir;
  testing::CapturedLog log(dir / "log");
  DialOptions opts;
  opts.logger = log.logger();
  auto client = Client::dial(Context(), peer.address(), "none", nullptr, opts);
  auto uids = client->uid_search("ALL");
  ASSERT_EQ(uids.size(), 3'000'000u);
  EXPECT_EQ(uids.front(), 1u);
  EXPECT_EQ(uids.back(), 3'000'000u);
  EXPECT_FALSE(client->closed());
}

}  // namespace
}  // namespace corvane::imap
