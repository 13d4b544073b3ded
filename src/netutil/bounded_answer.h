#pragma once
// An answer read within a bound, for the clients whose answers are parsed
// whole (JMAP, Graph). A success's body is kept in blocks up to the bound
// (never one buffer grown by copies) and refused unread when its length
// announces more; any other answer's body is kept up to a small bound, for
// its message.

#include <cstddef>
#include <string>

#include "base/chunked_text.h"
#include "base/context.h"
#include "netutil/http_client.h"

namespace corvane::netutil {

struct BoundedAnswer {
  HttpResponse head;       // status and headers (its body stays empty)
  ChunkedText text;        // the body of a 2xx answer
  std::string error_text;  // the body of any other answer
  bool answered = false;   // the head arrived (a later failure broke off the answer)
  bool truncated = false;  // the body was longer than its bound, and is cut there
};

// Sends the request keeping at most `limit` bytes of a 2xx answer's body
// and `error_limit` of any other's. A body beyond its bound ends the
// transfer there and sets truncated; a failure of the transfer throws as
// HttpClient::send does, with out.answered telling whether the head came.
void send_bounded(const HttpClient& http, const Context& ctx, HttpRequest req, std::size_t limit,
                  std::size_t error_limit, BoundedAnswer& out);

}  // namespace corvane::netutil
