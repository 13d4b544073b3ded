#pragma once
// The body of a request as its headers announce it (Content-Length or
// chunked), handed to the route's sink piece by piece.
// Ownership: runs on the worker serving the request, inside the route that
// asked for the body; it reads through that connection's stream only.
// Ending: returns once the body is read, the sink refuses more, or the peer
// fails; whenever part of the body stays unread it marks the connection to
// close after the answer, so that the rest is never taken for a request.

#include <httplib.h>

#include "api/http.h"
#include "api/listener_stream.h"

namespace corvane::api {

// A body announced longer than limit (its length, or the chunks so far with
// the next one) is not read: *over is set and the answer is false.
bool read_request_body(ConnStream& strm, HttpListener::Conn& c, const httplib::Request& hreq,
                       const Request::BodySink& sink, std::size_t limit, bool* over);

}  // namespace corvane::api
