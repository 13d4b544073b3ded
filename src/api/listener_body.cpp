/*
 * Takes a request body off the connection and passes it to a sink, without ever holding it whole.
 * The framing is chosen first: a chunked transfer coding wins and Content-Length is then not
 * looked at. Both paths read through one shared lambda and check the limit before reading the
 * bytes it concerns.
 */
#include "api/listener_body.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace corvane::api {

bool read_request_body(ConnStream& strm, HttpListener::Conn& c, const httplib::Request& hreq,
                       const Request::BodySink& sink, std::size_t limit, bool* over) {
  // Large pieces: each is one hand-over to whoever takes the body (an upload
  // passes it to another task), and a few large reads cost less than many.
  constexpr size_t kPiece = 256 * 1024;
  std::string chunk;
  auto pass = [&](size_t n) {
    while (n > 0) {
      size_t want = std::min(n, kPiece);
      if (chunk.size() < want) chunk.resize(want);
      if (!strm.read_exact(chunk.data(), want)) return false;
      n -= want;
      // The view points into the buffer the next piece overwrites, so it holds only during this
      // call.
      if (!sink(std::string_view(chunk.data(), want))) {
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
    std::size_t taken = 0;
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
        // Digits end at the first other character: "1A;x=y" gives 1 * 16 + 10 = 26.
        if (v < 0) break;
        if (size > (SIZE_MAX >> 4)) return c.close_after = true, false;
        size = size * 16 + static_cast<size_t>(v);
      }
      // Without a digit, size would still be 0 and pass for the closing chunk.
      if (i == 0) return c.close_after = true, false;
      if (size == 0) break;
      // taken never exceeds limit, so the subtraction cannot wrap: with limit 100 and taken 90, a
      // chunk of 11 is refused unread, though earlier chunks have reached the sink.
      if (size > limit - taken) {
        *over = true;
        return c.close_after = true, false;
      }
      taken += size;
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
  // Neither header means no body: success, with the sink never called.
  if (cl.empty()) return true;
  size_t n = 0;
  for (char ch : cl) {
    // The bound on n keeps n * 10 + 9 within size_t; signs, spaces and lists such as "5, 5" fail
    // the digit test.
    if (ch < '0' || ch > '9' || n > (SIZE_MAX - 9) / 10) {
      c.close_after = true;
      return false;
    }
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  if (n > limit) {
    *over = true;
    c.close_after = true;
    return false;
  }
  if (!pass(n)) {
    c.close_after = true;
    return false;
  }
  return true;
}

}  // namespace corvane::api
