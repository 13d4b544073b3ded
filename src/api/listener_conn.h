#pragma once
// One accepted connection of the HTTP listener and who may touch it.
// Ownership: a connection is held by exactly one party at a time, told by its
// state: the workers' epoll set while it waits for a request (idle), the
// sweep's own thread for a request whose headers ran out of time (queued), a
// worker while it serves one (busy; busy_missed when bytes came meanwhile,
// whose readiness the worker must not miss). Only the holder reads or writes
// its session fields; taking it from idle is a compare-and-swap (claim).
// Ending: whoever holds it closes it (state closed, descriptor closed under the
// listener's lock); the loop alone then moves the record to its spares.
// Records are reused and freed only with the listener: an event a worker took
// just before its connection closed still points at a live record, whose
// `use` then tells it apart from the connection that has it now.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http.h"
#include "api/listener.h"
#include "base/context.h"

namespace corvane::api {

using Clock = std::chrono::steady_clock;

enum class ConnState { idle, queued, busy, busy_missed, closed };

// What one accepted connection holds; a fresh one each time its record is reused.
struct ConnSession {
  int fd = -1;  // closed and set to -1 under the listener's lock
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

// The connection the calling worker serves a request of, for the engine's hooks.
extern constinit thread_local HttpListener::Conn* t_serving_conn;

// A connection's key in the epoll set: its record and the record's use, in
// the 16 bits above a user-space address.
std::uint64_t conn_key(const HttpListener::Conn& c);

// Takes an idle connection for the caller (its state becomes `to`); false
// when another thread was first.
bool claim_idle(HttpListener::Conn& c, ConnState to);

// A worker saw the connection readable: it takes it when idle, and otherwise
// tells its holder, who reads again before letting it go. A peer that hung up
// while its request is served ends that request's context.
HttpListener::Conn* take_readable(const epoll_event& ev);

}  // namespace corvane::api
