/*
 * Wraps HttpClient::send with callbacks that count the body against a bound as it arrives. The
 * head picks the bound and the buffer, by whether the status is 2xx, and a body past the bound
 * ends the transfer through StopReading. send rethrows that exception and it is swallowed here, so
 * the caller learns of the cut from out.truncated.
 */
#include "netutil/bounded_answer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/read_gate.h"

namespace corvane::netutil {

namespace {
struct StopReading {};
bool success(int status) { return status >= 200 && status <= 299; }
}  // namespace

void send_bounded(const HttpClient& http, const Context& ctx, HttpRequest req, std::size_t limit,
                  std::size_t error_limit, BoundedAnswer& out) {
  // A call already past its light share waits for its turn before it asks,
  // rather than in the middle of the answer.
  if (auto* meter = ctx.meter()) meter->draw(ctx, 0);
  req.on_response = [&](const HttpResponse& head) {
    out.answered = true;
    out.head = head;
    if (!success(head.status)) return;
    const auto length = announced_length(head.headers);
    if (length && *length > limit) {
      out.truncated = true;
      throw StopReading{};
    }
  };
  req.on_body = [&](std::string_view chunk) {
    const bool ok = success(out.head.status);
    const std::size_t cap = ok ? limit : error_limit;
    const std::size_t kept = ok ? out.text.size() : out.error_text.size();
    // With a limit of 10 and 8 bytes kept, a chunk of 5 yields 2 and the transfer stops.
    const std::string_view taken = chunk.substr(0, cap - std::min(cap, kept));
    if (ok) {
      if (auto* meter = ctx.meter()) meter->draw(ctx, taken.size());
      out.text.append(taken);
    } else {
      out.error_text.append(taken);
    }
    if (taken.size() < chunk.size()) {
      out.truncated = true;
      throw StopReading{};
    }
  };
  try {
    HttpResponse resp = http.send(ctx, req);
    resp.body.clear();
    out.head = std::move(resp);
  } catch (const StopReading&) {
  }
}

}  // namespace corvane::netutil
