#pragma once
// The HTTP/1.1 front of the API server: a listener on 127.0.0.1 with a port
// the system picks, and one thread per connection (event streams and long
// requests must never keep others waiting). cpp-httplib parses requests and
// writes answers; accepting, keep-alive, time limits, request bodies and the
// orderly stop are ours, so that idle connections close at once on stop and
// requests in progress get until the caller's deadline. Connections are
// bounded (ListenerLimits); only those that showed the token or session
// cookie are kept between requests.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "api/http.h"
#include "base/context.h"
#include "base/log.h"

namespace corvane::api {

class HttpListener {
 public:
  using Serve = std::function<void(Request&, Response&)>;

  HttpListener(Serve serve, Logger log, ListenerLimits limits = {});
  ~HttpListener();  // aborts what still runs and joins every thread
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

 private:
  void accept_loop();
  void serve_conn(Conn& c);
  void reap_locked();
  // Makes room for one more connection; false when there is none.
  bool make_room_locked();

  class Engine;
  Serve serve_;
  ListenerLimits limits_;
  Logger log_;
  std::unique_ptr<Engine> engine_;
  Context base_ctx_;  // every request's context; cancelled by abort()
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once stopping
  std::thread accept_thread_;

  std::mutex mu_;  // guards conns_, stopping_ and every Conn's active flag
  std::condition_variable cv_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool stopping_ = false;
};

}  // namespace corvane::api
