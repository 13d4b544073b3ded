#pragma once
// A running API server on loopback for tests, with a fake account manager
// (a real bus and configuration store), a recording desktop and UI files in
// memory; plus a raw connection for answers that do not end on their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "support/stub_manager.h"
#include "support/recording_desktop.h"
#include "app/bus.h"
#include "app/errors.h"
#include "config/store.h"
#include "support/temp_dir.h"

namespace corvane::api::testing {

class FakeManager final : public StubManager {
 public:
  explicit FakeManager(const std::filesystem::path& dir) : cfg_(config::open(dir)) {}
  app::Bus& bus() override { return bus_; }
  config::Store& config() override { return *cfg_; }
  std::string keyring_name() override { return "Secret file"; }
  bool cache_enabled() override { return true; }
  std::int64_t cache_size() override { return 5'000'000'000; }
  void clear_cache() override {
    ++clears;
    if (clear_error) throw *clear_error;
  }
  std::shared_ptr<const app::Account> get(const std::string& id) override {
    if (auto it = accounts.find(id); it != accounts.end()) return it->second;
    throw wrapf(app::ErrNotConnected, "{}: {}", app::ErrNotConnected, "last error of " + id);
  }
  // The connected accounts; any other is not connected. Set before serving.
  std::map<std::string, std::shared_ptr<const app::Account>> accounts;

  std::atomic<int> clears{0};
  std::optional<Error> clear_error;

 private:
  app::Bus bus_;
  std::unique_ptr<config::Store> cfg_;
};

inline std::map<std::string, std::string, std::less<>> default_ui() {
  return {
      {"index.html", "<meta name=\"corvane-token\" content=\"{{TOKEN}}\">{{TOKEN}}"},
      {"css/app.css", "body{}"},
      {"js/app.js", "let x;"},
  };
}

struct Harness {
  explicit Harness(std::vector<RouteGroup> groups = {},
                   std::map<std::string, std::string, std::less<>> ui_files = default_ui(),
                   std::chrono::milliseconds ping = std::chrono::seconds(30), Logger log = Logger(),
                   ListenerLimits limits = {})
      : manager(dir.path()), ui(embedded_ui_files(std::move(ui_files))) {
    server = std::make_unique<Server>(Server::Options{manager, desktop, *ui, std::move(log),
                                                      BuildInfo{"1.2.3", "abc1234"}, std::move(groups), ping, limits});
    url = server->listen();
    port = std::stoi(server->host().substr(server->host().rfind(':') + 1));
  }

  // A client with the right Host header (and the token unless told not to).
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_url_encode(false);
    c.set_read_timeout(180, 0);
    c.set_write_timeout(180, 0);
    return c;
  }
  httplib::Headers with_token(httplib::Headers h = {}) const {
    h.emplace("X-Corvane-Token", server->token());
    return h;
  }
  httplib::Headers with_cookie(httplib::Headers h = {}) const {
    h.emplace("Cookie", "corvane_session=" + server->token());
    return h;
  }

  corvane::testing::TempDir dir;
  FakeManager manager;
  RecordingDesktop desktop;
  std::unique_ptr<UiFiles> ui;
  std::unique_ptr<Server> server;
  std::string url;
  int port = 0;
};

// A plain TCP connection for requests whose answers stay open.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw Error("test: connect failed");
  }
  ~RawConn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw Error("test: send failed");
      off += static_cast<size_t>(n);
    }
  }
  // Reads until the text received so far contains what; false when the
  // connection ended first or nothing came for a long while (a hang).
  bool read_until(const std::string& what) {
    while (received.find(what) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  // Reads until what appears n times in the text received so far.
  bool read_until_count(const std::string& what, size_t n) {
    auto seen = [&] {
      size_t k = 0;
      for (size_t at = received.find(what); at != std::string::npos; at = received.find(what, at + 1)) ++k;
      return k;
    };
    while (seen() < n) {
      if (!read_some()) return false;
    }
    return true;
  }
  // Reads until the peer closes; false on a hang.
  bool read_to_end() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  std::string received;

 private:
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
};

// An event-stream request as a browser's event source sends it.
inline std::string events_request(const Harness& h, const std::string& auth) {
  return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n" + auth +
         "Accept: text/event-stream\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
}

}  // namespace corvane::api::testing
