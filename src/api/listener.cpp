#include "api/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "api/listener_conn.h"
#include "api/listener_engine.h"
#include "api/listener_pool.h"
#include "api/listener_stream.h"
#include "base/file.h"

namespace corvane::api {

namespace {
// Tags of the loop's own descriptors in the epoll set (connections carry their Conn).
char g_listen_tag;
char g_stop_tag;
char g_wake_tag;
constexpr auto kUntrustedGrace = std::chrono::seconds(1);

// How long the loop may sleep while connections are open: a deadline set
// meanwhile (a request begun, an answer ended) is never sooner than this
// after it was set.
Clock::duration recheck(const ListenerLimits& limits) {
  return std::max<Clock::duration>(std::min(limits.header_timeout, limits.idle_timeout), std::chrono::milliseconds(1));
}
}  // namespace

HttpListener::HttpListener(Serve serve, Logger log, ListenerLimits limits)
    : serve_(std::move(serve)),
      limits_(limits),
      log_(std::move(log)),
      engine_(std::make_unique<Engine>(*this)),
      pool_(std::make_unique<Pool>(
          tasks_, [](const epoll_event& ev) { return take_readable(ev); }, [this](Conn& c) { on_readable(c); },
          [this] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
          })) {}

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
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (conn_epoll_fd_ >= 0) ::close(conn_epoll_fd_);
}

int HttpListener::open() {
  auto fail = [](const std::string& what) {
    return Error(fmt::format("listen on loopback: {}: {}", what, errno_text(errno)));
  };
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0 || wake_fd_ < 0) throw fail("eventfd");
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
  ev.data.ptr = &g_wake_tag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) throw fail("epoll");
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
  // An idle listener sleeps until its earliest deadline, and without one
  // until something comes.
  auto next = Clock::time_point::max();
  for (;;) {
    const int timeout = next == Clock::time_point::max() ? -1 : wait_ms(next - Clock::now());
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      log_.error("server stopped", {{"err", errno_text(errno)}});
      break;
    }
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &g_stop_tag) {
        stop = true;
      } else if (events[i].data.ptr == &g_wake_tag) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        next = std::min(next, pool_->next_look());
      } else if (accept_ready()) {
        next = std::min(next, Clock::now() + recheck(limits_));
      }
    }
    if (stop || stopping_) break;
    if (accept_paused_) next = std::min(next, accept_resume_);
    if (Clock::now() >= next) next = sweep();
  }
  // Idle connections close at once; the others when their requests end.
  // New connections are refused rather than left waiting in the backlog.
  for (auto& c : conns_) {
    if (claim_idle(*c, ConnState::closed)) close_idle(*c);
  }
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  loop_done_ = true;
  cv_.notify_all();
}

bool HttpListener::accept_ready() {
  bool taken = false;
  // A bounded batch, so that the sweep gets its turn.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return taken;
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) {
        log_.error("server stopped", {{"err", errno_text(e)}});
      }
      // Out of descriptors for now (or worse): wait a moment rather than spin.
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      accept_paused_ = true;
      accept_resume_ = Clock::now() + std::chrono::milliseconds(100);
      return taken;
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
    taken = true;
    // A worker takes it from here, the request often being in already.
    // Registered once, edge-triggered: a connection that is held when bytes
    // come is marked (take_readable), so nothing needs arming again.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = conn_key(*c);
    if (::epoll_ctl(conn_epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      c->fd = -1;
      c->state = ConnState::closed;
    }
  }
  return taken;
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
        Clock::now() - oldest_idle->accepted >= kUntrustedGrace && claim_idle(*oldest_idle, ConnState::closed)) {
      close_idle(*oldest_idle);
    }
    return true;
  }
  if (oldest_idle && claim_idle(*oldest_idle, ConnState::closed)) {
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

Clock::time_point HttpListener::sweep() {
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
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
    if (now - c->accepted < kUntrustedGrace) {
      next = std::min(next, c->accepted + kUntrustedGrace);
      break;
    }
    if (claim_idle(*c, ConnState::closed)) close_idle(*c);
    --untrusted_idle;
  }
  for (const auto& conn : conns_) {
    Conn& c = *conn;
    const ConnState st = c.state.load();
    if (st == ConnState::closed) continue;
    next = std::min(next, now + recheck(limits_));
    if (st != ConnState::idle) continue;
    Clock::time_point until = c.header_started ? c.header_start + limits_.header_timeout
                              : c.first        ? c.accepted + limits_.header_timeout
                                               : c.idle_since + limits_.idle_timeout;
    if (now < until) next = std::min(next, until);
    if (now < until || !claim_idle(c, ConnState::queued)) continue;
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
  next = std::min(next, pool_->supervise(now));
  if (accept_paused_ && now >= accept_resume_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &g_listen_tag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0) accept_paused_ = false;
  }
  if (accept_paused_) next = std::min(next, std::max(accept_resume_, now + std::chrono::milliseconds(100)));
  return next;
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
