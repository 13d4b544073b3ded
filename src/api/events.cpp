// The server-sent event stream: every bus event to the page, one record per
// event, with a keep-alive comment while nothing happens.

#include <memory>

#include "api/json_io.h"
#include "api/server.h"
#include "app/bus.h"

namespace corvane::api {

void register_event_routes(Router& r, Deps& d, std::chrono::milliseconds ping_interval) {
  r.handle("GET /api/events", [&d, ping_interval](Request&, Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // Subscribed before the headers go out: a page that sees the stream open
    // and then asks what is pending cannot miss an event published between.
    auto sub = std::make_shared<app::Subscription>(d.manager.bus().subscribe());
    res.stream("text/event-stream", [&d, ping_interval, sub](StreamWriter& w) {
      // Ends with the connection, or when the server begins to shut down.
      Context ctx = w.context().child();
      auto stop = d.stopping.on_cancel([ctx] { ctx.cancel(); });
      w.write(": connected\n\n");
      auto next_ping = Context::Clock::now() + ping_interval;
      while (!ctx.done()) {
        Context wait = ctx.with_deadline(next_ping);
        if (auto ev = sub->receive(wait)) {
          w.write("data: " + json::encode(*ev) + "\n\n");
          continue;
        }
        if (ctx.done()) break;
        if (!wait.done()) break;  // the subscription was closed
        w.write(": ping\n\n");
        next_ping = Context::Clock::now() + ping_interval;
      }
      sub->end();
    });
  });
}

}  // namespace corvane::api
