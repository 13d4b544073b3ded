#include "api/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/text.h"

namespace corvane::api {

using Clock = std::chrono::steady_clock;

struct HttpListener::Conn {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  Clock::time_point accepted = Clock::now();
  const ListenerLimits* limits = nullptr;
  // Guarded by mu_:
  bool active = false;   // a request is being served
  bool trusted = false;  // a request showed the token or session cookie
  bool evicted = false;  // pushed out by newer connections; its socket is shut down
  // Only the connection's thread uses these:
  std::optional<Clock::time_point> deadline;  // for reads of the headers
  bool in_headers = false;
  size_t header_budget = 0;  // header bytes the request may still send
  bool close_after = false;  // part of a body was left unread
  size_t drain = 0;          // body bytes to drop after the answer
  char buf[8192];
  size_t pos = 0;
  size_t len = 0;
};

namespace {

thread_local HttpListener::Conn* t_conn = nullptr;

// Waits for events on fd; false on time-out (a shut-down socket wakes the wait).
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int timeout = static_cast<int>(std::min<long long>(left, 60'000));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read or write report it
  }
}

class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(HttpListener::Conn& c) : c_(c) {}

  bool is_readable() const override { return c_.pos < c_.len || wait_fd(c_.fd, POLLIN, read_deadline()); }
  bool is_writable() const override { return wait_fd(c_.fd, POLLOUT, Clock::now() + c_.limits->io_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.in_headers) {
      // The header reader keeps whatever it is given: cut it off at the limit.
      if (c_.header_budget == 0) {
        c_.close_after = true;
        return -1;
      }
      size = std::min(size, c_.header_budget);
    }
    if (c_.pos == c_.len) {
      if (!wait_fd(c_.fd, POLLIN, read_deadline())) return -1;
      ssize_t n;
      do {
        n = ::recv(c_.fd, c_.buf, sizeof c_.buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      c_.pos = 0;
      c_.len = static_cast<size_t>(n);
    }
    size_t n = std::min(size, c_.len - c_.pos);
    std::memcpy(ptr, c_.buf + c_.pos, n);
    c_.pos += n;
    if (c_.in_headers) c_.header_budget -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_fd(c_.fd, POLLOUT, Clock::now() + c_.limits->io_timeout)) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addr(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addr(false, ip, port); }
  socket_t socket() const override { return c_.fd; }

  // Reads and drops n bytes; false when the connection ended first.
  bool discard(size_t n) {
    char chunk[8192];
    while (n > 0) {
      ssize_t got = read(chunk, std::min(n, sizeof chunk));
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Reads exactly n bytes; false when the connection ended first.
  bool read_exact(char* out, size_t n) {
    while (n > 0) {
      ssize_t got = read(out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool read_line(std::string& line, size_t max) {
    line.clear();
    char ch;
    while (line.size() < max) {
      if (read(&ch, 1) != 1) return false;
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.push_back(ch);
    }
    return false;
  }

 private:
  Clock::time_point read_deadline() const { return c_.deadline.value_or(Clock::now() + c_.limits->io_timeout); }

  void addr(bool peer, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  HttpListener::Conn& c_;
};

// The request body as announced by its headers, handed out piece by piece.
bool read_request_body(ConnStream& strm, HttpListener::Conn& c, const httplib::Request& hreq,
                       const Request::BodySink& sink) {
  char chunk[65536];
  auto pass = [&](size_t n) {
    while (n > 0) {
      size_t want = std::min(n, sizeof chunk);
      if (!strm.read_exact(chunk, want)) return false;
      n -= want;
      if (!sink(std::string_view(chunk, want))) {
        if (n > 0) c.close_after = true;
        return false;
      }
    }
    return true;
  };
  std::string te = to_lower(hreq.get_header_value("Transfer-Encoding"));
  if (!te.empty() && te != "identity") {
    if (te != "chunked") {
      c.close_after = true;
      return false;
    }
    std::string line;
    for (;;) {
      if (!strm.read_line(line, 1024)) return c.close_after = true, false;
      size_t size = 0;
      size_t i = 0;
      for (; i < line.size(); ++i) {
        char ch = line[i];
        int v = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'F')   ? ch - 'A' + 10
                                             : -1;
        if (v < 0) break;
        if (size > (SIZE_MAX >> 4)) return c.close_after = true, false;
        size = size * 16 + static_cast<size_t>(v);
      }
      if (i == 0) return c.close_after = true, false;
      if (size == 0) break;
      if (!pass(size)) {
        c.close_after = true;
        return false;
      }
      if (!strm.read_line(line, 2) || !line.empty()) return c.close_after = true, false;
    }
    do {  // trailers up to the empty line
      if (!strm.read_line(line, 8192)) return c.close_after = true, false;
    } while (!line.empty());
    return true;
  }
  std::string cl = hreq.get_header_value("Content-Length");
  if (cl.empty()) return true;
  size_t n = 0;
  for (char ch : cl) {
    if (ch < '0' || ch > '9' || n > (SIZE_MAX - 9) / 10) {
      c.close_after = true;
      return false;
    }
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  if (!pass(n)) {
    c.close_after = true;
    return false;
  }
  return true;
}

// Stream writer of one answer; a watcher thread ends its context when the
// peer hangs up, so that a producer waiting for data notices at once.
class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, int fd, const Context& parent) : sink_(sink), ctx_(parent.child()) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ >= 0) {
      watcher_ = std::thread([this, fd] {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
        for (;;) {
          int n = ::poll(p, 2, -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 || (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) ctx_.cancel();
          return;
        }
      });
    }
  }
  ~SinkWriter() override {
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      watcher_.join();
      ::close(wake_);
    }
  }

  bool write(std::string_view data) override {
    if (!ok_) return false;
    if (data.empty()) return true;
    ok_ = sink_.write(data.data(), data.size());
    if (!ok_) ctx_.cancel();
    return ok_;
  }
  const Context& context() const override { return ctx_; }

 private:
  httplib::DataSink& sink_;
  Context ctx_;
  bool ok_ = true;
  int wake_ = -1;
  std::thread watcher_;
};

// Runs a body producer; a failure cuts the answer off (its status is out).
bool run_stream(const Response::StreamFn& fn, StreamWriter& w) {
  try {
    fn(w);
    return true;
  } catch (const std::exception& e) {
    default_logger().with({{"component", "api"}}).error("streamed answer failed", {{"err", e}});
    return false;
  }
}

}  // namespace

// cpp-httplib's request parsing and answer writing, driven by our loop. Its
// own routing is not used: the pre-routing hook answers every request.
class HttpListener::Engine final : public httplib::Server {
 public:
  explicit Engine(HttpListener& owner) : owner_(owner) {
    // Writers of streamed answers give up once this reads as invalid; we
    // never let it, since stopping is ours.
    svr_sock_ = 0;
    // Only the header text of kept-alive answers; the loop is ours.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(owner.limits_.idle_timeout).count());
    set_keep_alive_max_count(1'000'000);
    set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
      handle(hreq, hres);
      return HandlerResponse::Handled;
    });
  }

  bool run_one(ConnStream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, [](httplib::Request& req) {
      // Headers are in: the header limits no longer apply.
      if (t_conn) {
        t_conn->deadline.reset();
        t_conn->in_headers = false;
      }
      // Answers are never compressed (event streams must flow) nor cut to
      // ranges here: a route that honours "Range" cuts its own answer.
      req.headers.erase("Accept-Encoding");
      req.ranges.clear();
    });
  }

 private:
  void handle(const httplib::Request& hreq, httplib::Response& hres) {
    Conn& c = *t_conn;
    Request req;
    req.method = hreq.method;
    req.set_target(hreq.target);
    for (const auto& [k, v] : hreq.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.emplace_back(k, v);
    }
    req.set_context(owner_.base_ctx_);
    bool trusted;
    {
      std::lock_guard lock(owner_.mu_);
      trusted = c.trusted;
    }
    req.on_trusted = [this, &c, &trusted] {
      trusted = true;
      std::lock_guard lock(owner_.mu_);
      c.trusted = true;
    };
    ConnStream strm(c);
    req.body_source = [&strm, &c, &hreq](const Request::BodySink& sink) {
      return read_request_body(strm, c, hreq, sink);
    };
    Response res;
    try {
      owner_.serve_(req, res);
    } catch (const std::exception& e) {
      owner_.log_.error("request failed", {{"path", req.path}, {"err", e}});
      res = Response{};
      res.text(500, "internal error\n");
    }
    req.on_trusted = nullptr;
    // A body left unread (the answer came first) would be taken for the next
    // request: a small one is read away after the answer, anything else goes
    // with the connection. A connection that never showed the token is not
    // kept, so nothing of its body is read.
    if (!trusted) {
      c.close_after = true;
    } else if (!req.body_taken()) {
      constexpr size_t kDrainLimit = 1u << 20;
      std::string cl = hreq.get_header_value("Content-Length");
      if (!hreq.get_header_value("Transfer-Encoding").empty()) {
        c.close_after = true;
      } else if (!cl.empty()) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
        if (*end != '\0' || n > kDrainLimit) {
          c.close_after = true;
        } else {
          c.drain = static_cast<size_t>(n);
        }
      }
    }
    if (c.close_after) hres.set_header("Connection", "close");
    hres.status = res.status;
    for (auto& [k, v] : res.headers) {
      if (iequals(k, "Content-Type") && res.streamer) continue;
      hres.headers.emplace(k, v);
    }
    if (res.streamer) {
      std::string type = res.header("Content-Type");
      int fd = c.fd;
      auto fn = std::make_shared<Response::StreamFn>(std::move(res.streamer));
      Context parent = owner_.base_ctx_;
      if (res.stream_length >= 0) {
        auto ran = std::make_shared<bool>(false);
        hres.set_content_provider(static_cast<size_t>(res.stream_length), type,
                                  [fn, fd, parent, ran](size_t, size_t, httplib::DataSink& sink) {
                                    if (*ran) return false;  // the producer wrote less than announced
                                    *ran = true;
                                    SinkWriter w(sink, fd, parent);
                                    return run_stream(*fn, w);
                                  });
      } else {
        hres.set_chunked_content_provider(type, [fn, fd, parent](size_t, httplib::DataSink& sink) {
          bool ok;
          {
            SinkWriter w(sink, fd, parent);
            ok = run_stream(*fn, w);
          }
          if (ok) sink.done();
          return ok;
        });
      }
    } else {
      hres.body = std::move(res.body);
    }
  }

  HttpListener& owner_;
};

HttpListener::HttpListener(Serve serve, Logger log, ListenerLimits limits)
    : serve_(std::move(serve)), limits_(limits), log_(std::move(log)), engine_(std::make_unique<Engine>(*this)) {}

HttpListener::~HttpListener() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  abort();
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

int HttpListener::open() {
  auto fail = [](const std::string& what) {
    return Error(fmt::format("listen on loopback: {}: {}", what, errno_text(errno)));
  };
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) throw fail("eventfd");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw fail("bind 127.0.0.1:0");
  if (::listen(listen_fd_, SOMAXCONN) != 0) throw fail("listen");
  socklen_t len = sizeof a;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw fail("getsockname");
  return ntohs(a.sin_port);
}

void HttpListener::start() {
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void HttpListener::reap_locked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HttpListener::make_room_locked() {
  size_t open = 0;
  size_t untrusted = 0;
  Conn* oldest = nullptr;
  for (const auto& c : conns_) {
    if (c->done || c->evicted) continue;
    ++open;
    if (!c->trusted) {
      ++untrusted;
      if (!oldest) oldest = c.get();
    }
  }
  if (untrusted < limits_.max_untrusted && open < limits_.max_connections) return true;
  if (!oldest) return false;  // every place is the page's
  oldest->evicted = true;
  if (oldest->fd >= 0) ::shutdown(oldest->fd, SHUT_RDWR);
  return true;
}

void HttpListener::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.error("server stopped", {{"err", errno_text(errno)}});
      return;
    }
    if (p[1].revents) return;  // stopping
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors for now: wait a moment rather than spin.
        pollfd s{stop_fd_, POLLIN, 0};
        if (::poll(&s, 1, 100) > 0) return;
        continue;
      }
      log_.error("server stopped", {{"err", errno_text(e)}});
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    reap_locked();
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (!make_room_locked()) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->limits = &limits_;
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    c->thread = std::thread([this, c] { serve_conn(*c); });
  }
}

void HttpListener::serve_conn(Conn& c) {
  t_conn = &c;
  ConnStream strm(c);
  bool first = true;
  for (;;) {
    // The first request's headers are due from the accept on.
    Clock::time_point header_start = first ? c.accepted : Clock::now();
    // Wait for the next request, or for the stop.
    if (c.pos == c.len) {
      Clock::time_point until = first ? c.accepted + limits_.header_timeout : Clock::now() + limits_.idle_timeout;
      pollfd p[2] = {{c.fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n;
      do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        n = left <= 0 ? 0 : ::poll(p, 2, static_cast<int>(left));
      } while (n < 0 && errno == EINTR);
      if (n <= 0 || p[1].revents) break;
      if (!first) header_start = Clock::now();
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ || c.evicted) break;
      c.active = true;
    }
    c.deadline = header_start + limits_.header_timeout;
    c.in_headers = true;
    c.header_budget = limits_.max_header_bytes;
    bool closed = false;
    bool ok = false;
    try {
      ok = engine_->run_one(strm, false, closed);
    } catch (const std::exception& e) {
      log_.error("connection failed", {{"err", e}});
    }
    c.deadline.reset();
    c.in_headers = false;
    if (ok && c.drain > 0) {
      ok = strm.discard(c.drain);
      c.drain = 0;
    }
    bool stop;
    {
      std::lock_guard lock(mu_);
      c.active = false;
      stop = stopping_ || c.evicted;
    }
    cv_.notify_all();
    first = false;
    if (!ok || closed || c.close_after || stop) break;
  }
  if (c.close_after) {
    // The answer is out but the peer may still be sending: stop writing and
    // read a little away, so that closing with unread bytes does not reset
    // the connection before the peer has read the answer.
    ::shutdown(c.fd, SHUT_WR);
    Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    size_t left = 1u << 20;
    while (left > 0 && wait_fd(c.fd, POLLIN, until)) {
      ssize_t n = ::recv(c.fd, c.buf, std::min(left, sizeof c.buf), 0);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
  }
  ::shutdown(c.fd, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
  }
  cv_.notify_all();
  t_conn = nullptr;
}

bool HttpListener::stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  // Refuse new connections rather than leave them waiting in the backlog.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto busy = [&] {
    for (const auto& c : conns_) {
      if (c->active && !c->done) return true;
    }
    return false;
  };
  cv_.wait(lock, [&] { return !busy() || ctx.done(); });
  return !busy();
}

void HttpListener::abort() {
  base_ctx_.cancel();
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

}  // namespace corvane::api
