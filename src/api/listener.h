#pragma once
// The HTTP/1.1 front of the API server: a listener on 127.0.0.1 with a port
// the system picks. One thread accepts connections and keeps their time
// limits; a pool of workers waits on every idle connection at once (epoll)
// and serves a request on the worker that saw it come in. The pool grows for
// a while when its workers are held up (long polls, slow backends), and
// streamed answers (the event stream, downloads) leave the pool for as long
// as they last, so that they never keep other requests waiting.
// cpp-httplib parses requests and writes answers; accepting, keep-alive,
// time limits, request bodies and the orderly stop are ours, so that idle
// connections close at once on stop and requests in progress get until the
// caller's deadline. Connections are bounded (ListenerLimits); only those
// that showed the token or session cookie are kept between requests. A
// request's context ends when its client hangs up, so that work done for a
// page that has gone (paging through a search) stops.
// Ownership: the loop thread (this file) alone adds and drops connection
// records, keeps their time limits and makes room when full; a worker holds
// a connection while it serves it (listener_conn.h); records live as long as
// the listener. The parts: listener_pool.h (workers), listener_conn.h (a
// connection's states), listener_stream.h and listener_body.h (its bytes),
// listener_engine.h (cpp-httplib).
// Ending: stop() ends the loop, which closes the listening socket and the idle
// connections, then waits for requests in progress up to the caller's
// deadline; abort() cancels their contexts and shuts their sockets down; the
// destructor does both and waits for every thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "api/http.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"

namespace corvane::api {

class HttpListener {
 public:
  using Serve = std::function<void(Request&, Response&)>;

  HttpListener(Serve serve, Logger log, ListenerLimits limits = {});
  ~HttpListener();  // aborts what still runs and waits for every thread
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds 127.0.0.1:0 and returns the port. Throws "listen on loopback: ...".
  int open();
  // Starts accepting connections.
  void start();

  // Stops accepting, closes idle connections at once and waits until the
  // requests in progress have ended or ctx ends. False when some still run.
  bool stop(const Context& ctx);
  // Gives up on what still runs: cancels the request contexts and shuts the
  // remaining sockets down.
  void abort();

  struct Conn;
  class Pool;

 private:
  enum class Read { request, partial, ended };
  enum class Release { idle, again, refused };

  void loop();
  void on_readable(Conn& c);
  Read read_some(Conn& c);
  // Hands a connection that waits for bytes back to the workers' epoll set;
  // `again` when bytes came while it was held (the caller reads on).
  Release release(Conn& c);
  // True when a connection was taken.
  bool accept_ready();
  // Gives when the loop must look again: the earliest deadline it keeps, or
  // none (time_point::max()).
  std::chrono::steady_clock::time_point sweep();
  void close_idle(Conn& c);
  bool make_room();
  // True when bytes came while it was held: the caller reads on.
  bool serve_conn(Conn& c);
  void finish_conn(Conn& c);
  void end_busy();

  class Engine;
  Serve serve_;
  ListenerLimits limits_;
  Logger log_;
  std::unique_ptr<Engine> engine_;
  Context base_ctx_;  // every request's context; cancelled by abort()
  int listen_fd_ = -1;
  int stop_fd_ = -1;        // eventfd, readable once stopping
  int wake_fd_ = -1;        // eventfd: wakes the loop to look at the workers
  int epoll_fd_ = -1;       // the loop's: the listener, the stop and the wake
  int conn_epoll_fd_ = -1;  // the workers': connections waiting for a request
  TaskGroup tasks_;         // the loop and the workers
  std::unique_ptr<Pool> pool_;

  // Guards conns_ (the loop alone adds and removes; others walk it under
  // the lock), closing of connection sockets, loop_done_ and the hand-back of
  // connections to the loop.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> spare_;  // the loop's: records of closed connections
  bool started_ = false;
  bool loop_done_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};  // connections whose request a worker serves
  // The loop's own:
  size_t max_open_ = 0;         // open connections at most
  bool accept_paused_ = false;  // out of descriptors: accepting waits a moment
  std::chrono::steady_clock::time_point accept_resume_;
};

}  // namespace corvane::api
