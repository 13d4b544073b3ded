// A hostile server that answers a command with a response that never ends:
// every line and command bound ends the connection with an error that names
// the bound, long before memory grows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "imap/client.h"
#include "support/imap_log.h"
#include "support/temp_dir.h"

namespace corvane::imap {
namespace {

using namespace std::chrono_literals;

// Greets, reads one command line, then sends what `chunk` makes (the first
// call gets 0, then 1, 2, ...) until the client hangs up or `cap` bytes went.
class FloodingPeer {
 public:
  FloodingPeer(std::function<std::string(size_t)> chunk, std::chrono::milliseconds pause = 0ms)
      : chunk_(std::move(chunk)), pause_(pause) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { play(); });
  }
  ~FloodingPeer() {
    thread_.join();
    ::close(listen_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t sent() const { return sent_; }

 private:
  static constexpr size_t kCap = size_t{2} << 30;

  void play() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 40000) <= 0) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    std::string greeting = "* OK [CAPABILITY IMAP4rev1] hostile\r\n";
    ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string in;
    while (in.find("\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      char tmp[4096];
      ssize_t n = ::poll(&q, 1, 40000) > 0 ? ::recv(fd, tmp, sizeof tmp, 0) : 0;
      if (n <= 0) break;
      in.append(tmp, static_cast<size_t>(n));
    }
    for (size_t i = 0; sent_ < kCap; ++i) {
      std::string c = chunk_(i);
      ssize_t n = ::send(fd, c.data(), c.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<size_t>(n);
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    ::close(fd);
  }

  std::function<std::string(size_t)> chunk_;
  std::chrono::milliseconds pause_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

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
  limits.command_tokens = 300'000;
  limits.command_lines = 50'000;
  const std::string mib(1 << 20, 'x');
  const std::vector<FloodCase> cases = {
      {"SEARCH that never ends",
       [](size_t i) { return (i == 0 ? std::string("* SEARCH") : std::string()) + repeat(" 1", 4096); },
       "imap: response line exceeds 100000 tokens"},
      {"one line that never ends", [&](size_t i) { return (i == 0 ? "* OK " : "") + mib; },
       "imap: response line exceeds 4194304 bytes"},
      {"1 MiB lines that never complete the command", [&](size_t) { return "* OK " + mib + "\r\n"; },
       "imap: response exceeds 16777216 bytes for one command"},
      {"small lines without end", [](size_t) { return repeat("* 1 EXISTS\r\n", 1000); },
       "imap: response exceeds 50000 lines for one command"},
      {"many lines of many tokens", [](size_t) { return "* SEARCH" + repeat(" 1", 4000) + "\r\n"; },
       "imap: response exceeds 300000 tokens for one command"},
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
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
    EXPECT_TRUE(client->closed());
    client.reset();
    // The peer stopped long before its own cap: the client hung up near the bound.
    EXPECT_LT(peer.sent(), size_t{48} << 20);
  }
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
  // A SEARCH over a mailbox of 500,000 messages, as large servers send.
  std::string search = "* SEARCH";
  for (int i = 1; i <= 500'000; ++i) search += " " + std::to_string(i);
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
  auto lines = client->execute("UID SEARCH ALL");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].fields.size(), 500'001u);
  EXPECT_FALSE(client->closed());
}

}  // namespace
}  // namespace corvane::imap
