// The outbox routes: what an account's outbox holds, one queued message,
// removing one, and sending now.

#include "api/json_io.h"
#include "api/mail_routes.h"
#include "api/router.h"
#include "app/bus.h"
#include "app/events.h"
#include "app/outbox.h"

namespace corvane::api {
namespace outbox_body {
// Body of the send route; an empty id names no message for retry.
struct SendNow {
  std::string id;
};
CORVANE_JSON_DECLARE(SendNow);
CORVANE_JSON_RECORD(SendNow, json::field("id", &SendNow::id))
}  // namespace outbox_body
using outbox_body::SendNow;

void register_outbox_routes(Router& r, Deps& d) {
  // mail_account runs first, so an account it refuses never gets to the outbox lookup. An Error
  // from the lookup itself is answered as a bad request with its own text kept.
  auto find = [&d](const Request& req) {
    mail_account(d, req);
    try {
      return d.manager.outbox(req.path_value("acc"));
    } catch (const Error& err) {
      throw wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, err);
    }
  };
  r.json("GET /api/accounts/{acc}/outbox",
         [find](Request& req) -> JsonResult { return json::to_json(find(req)->list()); });
  r.json("GET /api/accounts/{acc}/outbox/{id}",
         [find](Request& req) -> JsonResult { return json::to_json(find(req)->get(req.path_value("id"))); });
  r.json("DELETE /api/accounts/{acc}/outbox/{id}", [&d, find](Request& req) -> JsonResult {
    // The event follows the removal, so a removal that throws announces nothing.
    find(req)->remove(req.path_value("id"));
    d.manager.bus().publish(app::events::kOutboxChanged, req.path_value("acc"));
    return std::nullopt;
  });
  r.json("POST /api/accounts/{acc}/outbox/send", [&d, find](Request& req) -> JsonResult {
    auto outbox = find(req);
    SendNow body;
    try {
      decode(req, body);
    } catch (const Error&) {
      // A decode that failed halfway may have set the id already, hence the reset.
      body = {};  // no usable body: send everything
    }
    const std::string& acc = req.path_value("acc");
    if (!body.id.empty()) {
      try {
        // Before the flush, so that the flush finds the message ready again; a retry that throws
        // ends the request with nothing flushed or announced.
        outbox->retry(body.id);
      } catch (const Error& err) {
        throw wrapf(ErrBadRequest, "{}: {}", ErrBadRequest, err);
      }
    }
    // Flushes the account's outbox even when the body named one message.
    d.manager.flush_outbox(acc);
    d.manager.bus().publish(app::events::kOutboxChanged, acc);
    return std::nullopt;
  });
}

}  // namespace corvane::api
