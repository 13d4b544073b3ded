#pragma once
// A scripted HTTP/1.1 server for what the real DAV servers cannot be made to
// do: cross-host and 303 redirects, chains of redirects, error bodies,
// oversized answers, connections dropped mid-answer. Every connection gets
// one answer and is then closed. Listens on a loopback address of choice
// (127.0.0.1, 127.0.0.2) so that two "hosts" can run side by side.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace corvane::webdav::testing {

// Sends one piece of a streamed answer; false once the client has gone.
using PieceWriter = std::function<bool(std::string_view)>;

struct FakeRequest {
  std::string method;
  std::string target;                          // as sent, still encoded
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t generated = 0;   // instead of body: this many bytes of 'x'
  std::size_t drop_after = 0;  // when set: close after this many body bytes
  std::size_t declared = 0;    // Content-Length to announce when dropping
  bool stall = false;          // with drop_after: wait (until the server stops) instead of closing
  // When set: the body goes out one byte per pause, until the client hangs up.
  std::chrono::milliseconds trickle{0};
  // When set instead of body: writes the body piece by piece, sent chunked as
  // it is made, so that the head of a large answer goes out at once. `write`
  // returns false once the client has gone.
  std::function<void(const PieceWriter& write)> pieces;
};

// Certificate and key files for a FakeDav that speaks TLS.
struct FakeTls {
  std::string cert;
  std::string key;
};

class FakeDav {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeDav(Handler handler, const char* address = "127.0.0.1", const FakeTls* tls = nullptr)
      : handler_(std::move(handler)) {
    if (tls != nullptr) {
      ssl_ctx_ = SSL_CTX_new(TLS_server_method());
      if (ssl_ctx_ == nullptr || SSL_CTX_use_certificate_file(ssl_ctx_, tls->cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ssl_ctx_, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("fake dav: TLS set-up");
      }
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("fake dav: bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    address_ = address;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDav() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  }
  FakeDav(const FakeDav&) = delete;
  FakeDav& operator=(const FakeDav&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& host = "") const {
    return std::string(ssl_ctx_ != nullptr ? "https://" : "http://") + (host.empty() ? address_ : host) + ":" +
           std::to_string(port_);
  }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // A client quiet for 30 s is dropped; the listening socket waits until the
  // server stops (a test may spend minutes between two connections on a
  // loaded machine).
  bool readable(int fd, bool forever = false) {
    constexpr int kPollMs = 100;
    for (int waited = 0; !stop_; waited += kPollMs) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0) return true;
      if (!forever && waited > 30000) return false;
    }
    return false;
  }

  struct Conn {
    int fd;
    SSL* ssl = nullptr;
  };

  void serve() {
    while (readable(fd_, /*forever=*/true)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] {
        Conn conn{c};
        if (ssl_ctx_ != nullptr) {
          conn.ssl = SSL_new(ssl_ctx_);
          SSL_set_fd(conn.ssl, c);
          if (SSL_accept(conn.ssl) != 1) {
            SSL_free(conn.ssl);
            ERR_clear_error();
            ::close(c);
            return;
          }
        }
        talk(conn);
        if (conn.ssl != nullptr) {
          SSL_shutdown(conn.ssl);
          SSL_free(conn.ssl);
        }
        ::close(c);
      });
    }
  }

  static bool send_all(const Conn& c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = c.ssl != nullptr ? SSL_write(c.ssl, s.data(), static_cast<int>(s.size()))
                                   : ::send(c.fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void send_pieces(const Conn& c, const decltype(FakeReply::pieces)& pieces) {
    constexpr std::size_t kChunk = 1 << 16;
    std::string chunk;
    bool open = true;
    auto flush = [&] {
      if (open && !chunk.empty()) {
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        open = send_all(c, std::string_view(size, static_cast<std::size_t>(n))) && send_all(c, chunk) &&
               send_all(c, "\r\n");
      }
      chunk.clear();
      return open;
    };
    pieces([&](std::string_view piece) {
      if (stop_) open = false;
      if (!open) return false;
      chunk += piece;
      return chunk.size() < kChunk || flush();
    });
    if (flush()) send_all(c, "0\r\n\r\n");
  }

  bool fill(const Conn& c, std::string& buf) {
    if ((c.ssl == nullptr || SSL_pending(c.ssl) == 0) && !readable(c.fd)) return false;
    char tmp[65536];
    ssize_t n = c.ssl != nullptr ? SSL_read(c.ssl, tmp, sizeof tmp) : ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void talk(const Conn& fd) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buf)) return;
    }
    FakeRequest req;
    auto lines = split(buf.substr(0, end), '\n');
    buf.erase(0, end + 4);
    auto first = split(trim(lines[0]), ' ');
    if (first.size() < 2) return;
    req.method = first[0];
    req.target = first[1];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      req.headers[to_lower(trim(lines[i].substr(0, colon)))] = trim(lines[i].substr(colon + 1));
    }
    if (auto cl = req.header("content-length"); !cl.empty()) {
      std::size_t want = std::stoull(cl);
      while (buf.size() < want) {
        if (!fill(fd, buf)) return;
      }
      req.body = buf.substr(0, want);
    } else if (iequals(req.header("transfer-encoding"), "chunked")) {
      std::size_t pos = 0;
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
          if (!fill(fd, buf)) return;
        }
        std::size_t size = std::stoull(buf.substr(pos, eol - pos), nullptr, 16);
        while (buf.size() < eol + 2 + size + 2) {
          if (!fill(fd, buf)) return;
        }
        if (size == 0) break;
        req.body.append(buf, eol + 2, size);
        pos = eol + 2 + size + 2;
      }
    }
    FakeReply reply = handler_(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    std::size_t length = reply.generated > 0 ? reply.generated : reply.body.size();
    if (reply.drop_after > 0) length = reply.declared;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += reply.pieces ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                         : "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!send_all(fd, head)) return;
    if (req.method == "HEAD") return;
    if (reply.pieces) {
      send_pieces(fd, reply.pieces);
      return;
    }
    if (reply.drop_after > 0) {
      send_all(fd, std::string(reply.drop_after, 'x'));
      for (int i = 0; reply.stall && !stop_ && i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (reply.generated > 0) {
      std::string block(1 << 16, 'x');
      for (std::size_t sent = 0; sent < reply.generated;) {
        std::size_t n = std::min(block.size(), reply.generated - sent);
        if (!send_all(fd, std::string_view(block).substr(0, n))) return;
        sent += n;
      }
      return;
    }
    if (reply.trickle.count() > 0) {
      for (char c : reply.body) {
        if (stop_ || !send_all(fd, std::string_view(&c, 1))) return;
        std::this_thread::sleep_for(reply.trickle);
      }
      return;
    }
    send_all(fd, reply.body);
  }

  Handler handler_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched only by the accept thread, then by the destructor
  mutable std::mutex mu_;             // guards requests_
  std::vector<FakeRequest> requests_;
};

}  // namespace corvane::webdav::testing
