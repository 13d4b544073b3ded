#pragma once
// cpp-httplib's request parsing and answer writing, driven by the listener's
// workers. Its own routing is not used: the pre-routing hook hands every
// request to the listener's Serve and turns the Response into httplib's.
// Ownership: one per listener, shared by all workers; a call works on the
// connection the calling worker holds (t_serving_conn). A streamed answer
// takes that worker out of the pool while it is written.
// Ending: run_one() returns once the request is answered or the connection
// failed; the producer of a streamed answer ends with its context, which the
// peer's hang-up and the listener's abort both cancel.

#include <httplib.h>

#include "api/listener_conn.h"
#include "api/listener_stream.h"

namespace corvane::api {

class HttpListener::Engine final : public httplib::Server {
 public:
  explicit Engine(HttpListener& owner);

  // Reads one request from strm and answers it.
  bool run_one(ConnStream& strm, bool close_connection, bool& connection_closed);

 private:
  void handle(const httplib::Request& hreq, httplib::Response& hres);

  HttpListener& owner_;
};

}  // namespace corvane::api
