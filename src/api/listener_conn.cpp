#include "api/listener_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "api/listener_engine.h"
#include "api/listener_pool.h"
#include "api/listener_stream.h"

namespace corvane::api {

constinit thread_local HttpListener::Conn* t_serving_conn = nullptr;

namespace {

HttpListener::Conn* conn_of(std::uint64_t key) {
  return reinterpret_cast<HttpListener::Conn*>(static_cast<std::uintptr_t>(key & ((std::uint64_t{1} << 48) - 1)));
}

}  // namespace

std::uint64_t conn_key(const HttpListener::Conn& c) {
  return reinterpret_cast<std::uintptr_t>(&c) | (std::uint64_t{c.use.load()} << 48);
}

bool claim_idle(HttpListener::Conn& c, ConnState to) {
  ConnState idle = ConnState::idle;
  return c.state.compare_exchange_strong(idle, to);
}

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
  if (stopping_ && claim_idle(c, ConnState::closed)) close_idle(c);
  return Release::idle;
}

void HttpListener::close_idle(Conn& c) {
  std::lock_guard lock(mu_);
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = ConnState::closed;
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
  t_serving_conn = &c;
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
      t_serving_conn = nullptr;
      end_busy();
      return true;
    }
    Release r = release(c);
    if (r == Release::refused) break;
    t_serving_conn = nullptr;
    end_busy();
    return r == Release::again;
  }
  finish_conn(c);
  t_serving_conn = nullptr;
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
}  // namespace corvane::api
