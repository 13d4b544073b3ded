#include "api/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/text.h"

namespace corvane::api {

using Clock = std::chrono::steady_clock;

namespace {

// Who holds a connection: the loop while it waits for a request, the queue,
// a worker while it serves one (busy_missed: bytes came meanwhile, whose
// readiness the worker must not miss); closed ones wait for the loop to drop them.
enum class ConnState { idle, queued, busy, busy_missed, closed };

constexpr size_t kReadChunk = 16 * 1024;

// What one accepted connection holds; a fresh one each time its record is reused.
struct ConnSession {
  int fd = -1;  // closed and set to -1 under mu_
  const ListenerLimits* limits = nullptr;
  Clock::time_point accepted = Clock::now();
  // Written by whoever holds the connection:
  bool first = true;               // no request served yet
  bool header_started = false;     // bytes of the next request are in
  Clock::time_point header_start;  // when they came (the accept for the first)
  Clock::time_point idle_since;
  bool detached = false;     // a streamed answer took this worker out of the pool
  bool hold_header = false;  // the next write waits to go out with the body
  // The last read emptied the socket: with edge-triggered readiness, bytes
  // left in it would never be reported again.
  bool drained = true;
  std::string held;                           // the written head that waits
  std::optional<Clock::time_point> deadline;  // for reads of the headers
  bool in_headers = false;
  size_t header_budget = 0;  // header bytes the request may still send
  bool close_after = false;  // part of a body was left unread
  size_t drain = 0;          // body bytes to drop after the answer
  std::string in;            // received, not yet parsed: in[pos..]
  size_t pos = 0;
  // The two ends' addresses, looked up at the first request that asks.
  std::optional<std::pair<std::string, int>> peer_addr, local_addr;
};

}  // namespace

// Records are reused and freed only with the listener: an event a worker took
// just before its connection closed still points at a live record, whose
// `use` then tells it apart from the connection that has it now.
struct HttpListener::Conn : ConnSession {
  std::atomic<ConnState> state{ConnState::closed};
  std::atomic<std::uint16_t> use{0};  // bumped each time the record is reused
  std::atomic<bool> trusted{false};   // a request showed the token or session cookie
  std::atomic<bool> evicted{false};   // pushed out by newer connections
  // Every request's context on this connection; cancelled when the peer hangs
  // up while a request is served. Replaced (under ctx_mu) only while closed.
  std::mutex ctx_mu;
  Context ctx;

  size_t pending() const { return in.size() - pos; }
  // A whole header block is in (or more than a header may hold).
  bool request_ready() const {
    if (pending() > limits->max_header_bytes) return true;
    std::string_view p(in.data() + pos, pending());
    return p.find("\n\r\n") != std::string_view::npos || p.find("\n\n") != std::string_view::npos;
  }
};

namespace {

thread_local HttpListener::Conn* t_conn = nullptr;

// A connection's key in the epoll set: its record and the record's use, in
// the 16 bits above a user-space address.
std::uint64_t key_of(const HttpListener::Conn& c) {
  return reinterpret_cast<std::uintptr_t>(&c) | (std::uint64_t{c.use.load()} << 48);
}
HttpListener::Conn* conn_of(std::uint64_t key) {
  return reinterpret_cast<HttpListener::Conn*>(static_cast<std::uintptr_t>(key & ((std::uint64_t{1} << 48) - 1)));
}

// Takes an idle connection for the caller (its state becomes `to`); false
// when another thread was first.
bool claim(HttpListener::Conn& c, ConnState to) {
  ConnState idle = ConnState::idle;
  return c.state.compare_exchange_strong(idle, to);
}

// A worker saw the connection readable: it takes it when idle, and otherwise
// tells its holder, who reads again before letting it go. A peer that hung up
// while its request is served ends that request's context.
HttpListener::Conn* take_readable(const epoll_event& ev) {
  HttpListener::Conn& c = *conn_of(ev.data.u64);
  if (c.use.load() != ev.data.u64 >> 48) return nullptr;  // the event of a connection closed since
  if ((ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && c.state.load() != ConnState::idle) {
    std::lock_guard lock(c.ctx_mu);
    // Checked again under the lock: a record reused meanwhile holds another
    // connection's context.
    if (c.use.load() == ev.data.u64 >> 48) c.ctx.cancel();
  }
  ConnState s = c.state.load();
  for (;;) {
    if (s == ConnState::idle) {
      if (c.state.compare_exchange_weak(s, ConnState::busy)) return &c;
    } else if (s == ConnState::busy) {
      if (c.state.compare_exchange_weak(s, ConnState::busy_missed)) return nullptr;
    } else {
      return nullptr;
    }
  }
}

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

// The sockets do not block: a read or write waits only when the socket has
// nothing for it now.
ssize_t recv_until(int fd, char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_fd(fd, POLLIN, deadline)) return -1;
  }
}

ssize_t send_until(int fd, const char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_fd(fd, POLLOUT, deadline)) return -1;
  }
}

// Sends head and then body whole, in one call when the socket takes them.
bool send_both(int fd, std::string_view head, std::string_view body, Clock::time_point deadline) {
  while (!head.empty()) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    auto sent = static_cast<size_t>(n);
    const size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  while (!body.empty()) {
    ssize_t n = send_until(fd, body.data(), body.size(), deadline);
    if (n < 0) return false;
    body.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(HttpListener::Conn& c) : c_(c) {}

  bool is_readable() const override {
    if (c_.pos < c_.in.size()) return true;
    // A held answer head (a "100 Continue") must be out before the peer sends more.
    if (!const_cast<ConnStream*>(this)->flush()) return true;  // let the read report it
    return wait_fd(c_.fd, POLLIN, read_deadline());
  }
  // Writes wait on their own (write()).
  bool is_writable() const override { return c_.fd >= 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.in_headers) {
      // The header reader keeps whatever it is given: cut it off at the limit.
      if (c_.header_budget == 0) {
        c_.close_after = true;
        return -1;
      }
      size = std::min(size, c_.header_budget);
    }
    if (c_.pos == c_.in.size()) {
      if (!flush()) return -1;
      c_.in.resize(kReadChunk);
      c_.pos = 0;
      ssize_t n = recv_until(c_.fd, c_.in.data(), kReadChunk, read_deadline());
      c_.drained = n < static_cast<ssize_t>(kReadChunk);
      if (n <= 0) {
        c_.in.clear();
        return n;
      }
      c_.in.resize(static_cast<size_t>(n));
    }
    size_t n = std::min(size, c_.in.size() - c_.pos);
    std::memcpy(ptr, c_.in.data() + c_.pos, n);
    c_.pos += n;
    if (c_.in_headers) c_.header_budget -= n;
    return static_cast<ssize_t>(n);
  }

  // The head of a whole answer waits for its body, so that both leave in
  // one system call (and one packet when small).
  ssize_t write(const char* ptr, size_t size) override {
    if (c_.hold_header) {
      c_.hold_header = false;
      c_.held.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    const auto deadline = Clock::now() + c_.limits->io_timeout;
    if (c_.held.empty()) return send_until(c_.fd, ptr, size, deadline);
    bool ok = send_both(c_.fd, c_.held, std::string_view(ptr, size), deadline);
    c_.held.clear();
    return ok ? static_cast<ssize_t>(size) : -1;
  }

  // Sends a held head that no body followed; false when the peer is gone.
  bool flush() {
    c_.hold_header = false;
    if (c_.held.empty()) return true;
    bool ok = send_both(c_.fd, c_.held, {}, Clock::now() + c_.limits->io_timeout);
    c_.held.clear();
    return ok;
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
    auto& known = peer ? c_.peer_addr : c_.local_addr;
    if (!known) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int rc = peer ? ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &len)
                    : ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len);
      if (rc != 0 || a.sin_family != AF_INET) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      known.emplace(text, ntohs(a.sin_port));
    }
    ip = known->first;
    port = known->second;
  }

  HttpListener::Conn& c_;
};

}  // namespace

// Workers that wait on the connections themselves (one epoll set, each
// connection registered once, edge-triggered), so that a request is read and
// answered on the thread that saw it come in. `core` of them stay; more
// start, up to `core + kExtra`, when none has been free to wait for longer
// than kStuck (they are held up, not merely busy), and leave after kLinger
// without work. A worker writing a streamed answer is out of the pool until
// the answer ends, and a replacement starts at once.
class HttpListener::Pool {
 public:
  Pool(TaskGroup& tasks, std::function<Conn*(const epoll_event&)> claim, std::function<void(Conn&)> run)
      : tasks_(tasks),
        claim_(std::move(claim)),
        run_(std::move(run)),
        core_(std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16)) {}

  // Starts the core workers on the epoll set; stop_tag marks the stop.
  void start(int epoll_fd, const void* stop_tag) {
    epoll_fd_ = epoll_fd;
    stop_tag_ = stop_tag;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < core_; ++i) spawn_locked();
  }

  void detach() {
    std::lock_guard lock(mu_);
    ++detached_;
    if (takers() < core_) spawn_locked();
  }
  void reattach() {
    std::lock_guard lock(mu_);
    --detached_;
  }

  void supervise(Clock::time_point now) {
    if (waiting_.load() > 0 || now - Clock::time_point(Clock::duration(last_wait_.load())) < kStuck) return;
    std::lock_guard lock(mu_);
    if (takers() < core_ + kExtra) spawn_locked();
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }

 private:
  static constexpr auto kStuck = std::chrono::milliseconds(100);
  static constexpr auto kLinger = std::chrono::seconds(10);
  static constexpr size_t kExtra = 64;

  size_t takers() const { return threads_ - detached_; }

  void spawn_locked() {
    if (stopping_) return;
    ++threads_;
    bool ok = false;
    try {
      ok = tasks_.spawn([this] { work(); });
    } catch (const std::exception&) {  // no thread now: the ones there take the work
    }
    if (!ok) --threads_;
  }

  void work() {
    for (;;) {
      epoll_event ev{};
      ++waiting_;
      last_wait_ = Clock::now().time_since_epoch().count();
      int n = ::epoll_wait(epoll_fd_, &ev, 1, static_cast<int>(std::chrono::milliseconds(kLinger).count()));
      --waiting_;
      if (n < 0 && errno != EINTR) break;
      if (n == 0) {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        if (takers() > core_) break;
        continue;
      }
      if (n < 0) continue;
      if (ev.data.ptr == stop_tag_) break;
      Conn* c = claim_(ev);
      if (c == nullptr) continue;
      try {
        run_(*c);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the connection reports its own failures
      }
    }
    std::lock_guard lock(mu_);
    --threads_;
  }

  TaskGroup& tasks_;
  std::function<Conn*(const epoll_event&)> claim_;
  std::function<void(Conn&)> run_;
  const size_t core_;
  int epoll_fd_ = -1;
  const void* stop_tag_ = nullptr;
  std::atomic<int> waiting_{0};
  std::atomic<Clock::rep> last_wait_{0};
  mutable std::mutex mu_;  // guards the fields below
  size_t threads_ = 0;
  size_t detached_ = 0;
  bool stopping_ = false;
};

namespace {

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
        int v = (ch >= '0' && ch <= '9')   ? ch - '0'
                : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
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
    req.set_context(c.ctx);
    bool trusted = c.trusted.load();
    req.on_trusted = [&c, &trusted] {
      trusted = true;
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
      c.hold_header = false;  // the head goes out before the producer runs
      // The answer may take long (the event stream has no end): this thread
      // leaves the pool while it is written.
      if (!c.detached) {
        owner_.pool_->detach();
        c.detached = true;
      }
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

namespace {
// Tags of the loop's own descriptors in the epoll set (connections carry their Conn).
char g_listen_tag;
char g_stop_tag;
constexpr auto kSweep = std::chrono::milliseconds(100);
constexpr auto kUntrustedGrace = std::chrono::seconds(1);
}  // namespace

HttpListener::HttpListener(Serve serve, Logger log, ListenerLimits limits)
    : serve_(std::move(serve)),
      limits_(limits),
      log_(std::move(log)),
      engine_(std::make_unique<Engine>(*this)),
      pool_(std::make_unique<Pool>(
          tasks_, [](const epoll_event& ev) { return take_readable(ev); }, [this](Conn& c) { on_readable(c); })) {}

HttpListener::~HttpListener() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pool_->stop();
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return loop_done_ || !started_; });
  }
  abort();
  tasks_.stop();
  tasks_.wait();
  for (auto& c : conns_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (conn_epoll_fd_ >= 0) ::close(conn_epoll_fd_);
}

int HttpListener::open() {
  auto fail = [](const std::string& what) {
    return Error(fmt::format("listen on loopback: {}: {}", what, errno_text(errno)));
  };
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) throw fail("eventfd");
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  conn_epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0 || conn_epoll_fd_ < 0) throw fail("epoll");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw fail("bind 127.0.0.1:0");
  if (::listen(listen_fd_, SOMAXCONN) != 0) throw fail("listen");
  socklen_t len = sizeof a;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw fail("getsockname");
  max_open_ = limits_.max_connections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    max_open_ = std::min<size_t>(max_open_, std::max<size_t>(files.rlim_cur / 16 * 7, 16));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &g_listen_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) throw fail("epoll");
  // The stop stays readable: it wakes the loop and every worker.
  ev.data.ptr = &g_stop_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) throw fail("epoll");
  if (::epoll_ctl(conn_epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) throw fail("epoll");
  return ntohs(a.sin_port);
}

void HttpListener::start() {
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  try {
    tasks_.spawn([this] { loop(); });
  } catch (...) {
    std::lock_guard lock(mu_);
    started_ = false;
    throw;
  }
  pool_->start(conn_epoll_fd_, &g_stop_tag);
}

void HttpListener::loop() {
  constexpr int kMaxEvents = 16;
  epoll_event events[kMaxEvents];
  auto next_sweep = Clock::now() + kSweep;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, static_cast<int>(std::max<long long>(left, 0)));
    if (n < 0 && errno != EINTR) {
      log_.error("server stopped", {{"err", errno_text(errno)}});
      break;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &g_stop_tag) {
        stop = true;
      } else {
        accept_ready();
      }
    }
    if (stop || stopping_) break;
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + kSweep;
    }
  }
  // Idle connections close at once; the others when their requests end.
  // New connections are refused rather than left waiting in the backlog.
  for (auto& c : conns_) {
    if (claim(*c, ConnState::closed)) close_idle(*c);
  }
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  loop_done_ = true;
  cv_.notify_all();
}

void HttpListener::accept_ready() {
  // A bounded batch, so that the sweep gets its turn.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) {
        log_.error("server stopped", {{"err", errno_text(e)}});
      }
      // Out of descriptors for now (or worse): wait a moment rather than spin.
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      accept_paused_ = true;
      accept_resume_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (stopping_ || !make_room()) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<Conn> conn;
    if (spare_.empty()) {
      conn = std::make_unique<Conn>();
    } else {
      conn = std::move(spare_.back());
      spare_.pop_back();
      static_cast<ConnSession&>(*conn) = ConnSession{};
      conn->use = static_cast<std::uint16_t>(conn->use.load() + 1);
      conn->trusted = false;
      conn->evicted = false;
    }
    conn->fd = fd;
    conn->limits = &limits_;
    conn->header_start = conn->accepted;
    {
      std::lock_guard ctx_lock(conn->ctx_mu);
      conn->ctx = base_ctx_.child();
    }
    conn->state = ConnState::idle;
    Conn* c = conn.get();
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
    // A worker takes it from here, the request often being in already.
    // Registered once, edge-triggered: a connection that is held when bytes
    // come is marked (take_readable), so nothing needs arming again.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key_of(*c);
    if (::epoll_ctl(conn_epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      c->fd = -1;
      c->state = ConnState::closed;
    }
  }
}

bool HttpListener::make_room() {
  size_t open = 0;
  size_t untrusted_idle = 0;
  Conn* oldest_idle = nullptr;
  Conn* oldest_busy = nullptr;
  for (const auto& c : conns_) {
    ConnState st = c->state.load();
    if (st == ConnState::closed || c->evicted) continue;
    ++open;
    if (c->trusted) continue;
    // A connection that sent a request without the token is closed after its
    // answer: only the silent ones can hold places.
    if (st == ConnState::idle) {
      ++untrusted_idle;
      if (!oldest_idle) oldest_idle = c.get();
    } else if (!oldest_busy) {
      oldest_busy = c.get();
    }
  }
  if (open < max_open_) {
    // Over the untrusted limit the oldest silent connection goes, once it
    // had its moment to send (a burst of new connections of the page is not
    // pushed out before its requests arrive).
    if (untrusted_idle >= limits_.max_untrusted && oldest_idle &&
        Clock::now() - oldest_idle->accepted >= kUntrustedGrace && claim(*oldest_idle, ConnState::closed)) {
      close_idle(*oldest_idle);
    }
    return true;
  }
  if (oldest_idle && claim(*oldest_idle, ConnState::closed)) {
    close_idle(*oldest_idle);
    return true;
  }
  if (oldest_idle) oldest_busy = oldest_idle;  // taken by a worker meanwhile
  if (!oldest_busy) return false;              // every place is the page's
  oldest_busy->evicted = true;
  std::lock_guard lock(mu_);
  if (oldest_busy->fd >= 0) ::shutdown(oldest_busy->fd, SHUT_RDWR);
  return true;
}

// On a worker that claimed the connection: reads what came; a whole request
// is served at once, anything less waits for more.
void HttpListener::on_readable(Conn& c) {
  for (;;) {
    switch (read_some(c)) {
      case Read::request:
        if (serve_conn(c)) continue;  // bytes came while it was held
        return;
      case Read::ended: finish_conn(c); return;
      case Read::partial: break;
    }
    switch (release(c)) {
      case Release::idle: return;
      case Release::again: continue;
      case Release::refused: finish_conn(c); return;
    }
  }
}

HttpListener::Read HttpListener::read_some(Conn& c) {
  if (c.pos > 0) {
    c.in.erase(0, c.pos);
    c.pos = 0;
  }
  char buf[4 * kReadChunk];
  bool eof = false;
  bool failed = false;
  while (c.in.size() <= limits_.max_header_bytes) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    c.drained = n != static_cast<ssize_t>(sizeof buf);
    if (n > 0) {
      if (!c.header_started) {
        c.header_started = true;
        c.header_start = c.first ? c.accepted : Clock::now();
      }
      c.in.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
    } else if (n == 0) {
      eof = true;
      break;
    } else if (errno != EINTR) {
      failed = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
  }
  if (!failed && c.pending() > 0 && (eof || c.request_ready())) return Read::request;
  if (eof || failed) return Read::ended;
  return Read::partial;
}

HttpListener::Release HttpListener::release(Conn& c) {
  if (stopping_ || c.evicted || c.fd < 0) return Release::refused;
  ConnState held = ConnState::busy;
  if (!c.state.compare_exchange_strong(held, ConnState::idle)) {
    // Bytes came while it was held: their readiness was reported to no one.
    c.state = ConnState::busy;
    return Release::again;
  }
  // A stop that began meanwhile passed this connection by: close it here.
  if (stopping_ && claim(c, ConnState::closed)) close_idle(c);
  return Release::idle;
}

void HttpListener::close_idle(Conn& c) {
  std::lock_guard lock(mu_);
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = ConnState::closed;
}

void HttpListener::sweep() {
  Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->state.load() == ConnState::closed) {
        spare_.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Silent untrusted connections over their limit, oldest first, once past
  // their moment to send.
  size_t untrusted_idle = 0;
  for (const auto& c : conns_) {
    if (!c->trusted && c->state.load() == ConnState::idle) ++untrusted_idle;
  }
  for (const auto& c : conns_) {
    if (untrusted_idle <= limits_.max_untrusted) break;
    if (c->trusted || c->state.load() != ConnState::idle) continue;
    if (now - c->accepted < kUntrustedGrace) break;
    if (claim(*c, ConnState::closed)) close_idle(*c);
    --untrusted_idle;
  }
  for (const auto& conn : conns_) {
    Conn& c = *conn;
    if (c.state.load() != ConnState::idle) continue;
    Clock::time_point until = c.header_started ? c.header_start + limits_.header_timeout
                              : c.first        ? c.accepted + limits_.header_timeout
                                               : c.idle_since + limits_.idle_timeout;
    if (now < until || !claim(c, ConnState::queued)) continue;
    if (c.header_started && c.pending() > 0) {
      // Headers begun but not finished in time get the parser's answer, on
      // a thread of their own (the stop may have begun).
      Conn* p = &c;
      try {
        tasks_.spawn_always([this, p] {
          if (serve_conn(*p)) on_readable(*p);
        });
      } catch (const std::exception&) {
        close_idle(c);
      }
    } else {
      close_idle(c);
    }
  }
  pool_->supervise(now);
  if (accept_paused_ && now >= accept_resume_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &g_listen_tag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) accept_paused_ = false;
  }
}

bool HttpListener::serve_conn(Conn& c) {
  ++busy_;
  if (stopping_ || c.evicted) {
    finish_conn(c);
    end_busy();
    return false;
  }
  ConnState queued = ConnState::queued;
  c.state.compare_exchange_strong(queued, ConnState::busy);
  t_conn = &c;
  ConnStream strm(c);
  for (;;) {
    c.deadline = c.header_start + limits_.header_timeout;
    c.hold_header = true;
    c.in_headers = true;
    c.header_budget = limits_.max_header_bytes;
    bool closed = false;
    bool ok = false;
    try {
      ok = engine_->run_one(strm, false, closed);
    } catch (const std::exception& e) {
      log_.error("connection failed", {{"err", e}});
    }
    if (!strm.flush()) ok = false;
    c.deadline.reset();
    c.in_headers = false;
    if (ok && c.drain > 0) {
      ok = strm.discard(c.drain);
      c.drain = 0;
    }
    if (c.detached) {
      pool_->reattach();
      c.detached = false;
    }
    c.first = false;
    if (!ok || closed || c.close_after || stopping_ || c.evicted) break;
    Clock::time_point now = Clock::now();
    if (c.request_ready()) {  // pipelined
      c.header_start = now;
      continue;
    }
    if (c.pending() == 0) {
      std::string().swap(c.in);  // an idle connection holds no buffer
      c.pos = 0;
    }
    std::string().swap(c.held);
    // Wait for the next request.
    c.idle_since = now;
    c.header_started = c.pending() > 0;
    c.header_start = now;
    if (!c.drained) {
      t_conn = nullptr;
      end_busy();
      return true;
    }
    Release r = release(c);
    if (r == Release::refused) break;
    t_conn = nullptr;
    end_busy();
    return r == Release::again;
  }
  finish_conn(c);
  t_conn = nullptr;
  end_busy();
  return false;
}

void HttpListener::finish_conn(Conn& c) {
  if (c.close_after && c.fd >= 0) {
    // The answer is out but the peer may still be sending: stop writing and
    // read a little away, so that closing with unread bytes does not reset
    // the connection before the peer has read the answer.
    ::shutdown(c.fd, SHUT_WR);
    Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    size_t left = 1u << 20;
    char buf[8192];
    while (left > 0) {
      ssize_t n = recv_until(c.fd, buf, std::min(left, sizeof buf), until);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
  }
  std::lock_guard lock(mu_);
  if (c.fd >= 0) {
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
  }
  c.state = ConnState::closed;
}

void HttpListener::end_busy() {
  if (--busy_ == 0 && stopping_) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

bool HttpListener::stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pool_->stop();
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return loop_done_ || !started_; });
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  auto reg = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return busy_ == 0 || ctx.done(); });
  return busy_ == 0;
}

void HttpListener::abort() {
  base_ctx_.cancel();
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

}  // namespace corvane::api
