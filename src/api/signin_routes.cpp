// The Microsoft sign-in routes: start a sign-in (the system browser opens
// the sign-in page), wait for its outcome by long polls, cancel it.

#include "api/json_io.h"
#include "api/account_routes.h"
#include "api/router.h"

namespace corvane::api {

std::pair<std::string, std::string> AccountManager::start_microsoft_sign_in(const app::SignInRequestBody&) {
  throw Error("the Microsoft sign-in is not available");
}

app::SignInStatus AccountManager::microsoft_sign_in_status(const Context&, const std::string&,
                                                           std::chrono::milliseconds) {
  throw Error("this sign-in has expired, please sign in again");
}

void AccountManager::cancel_microsoft_sign_in(const std::string&) {}

void register_sign_in_routes(Router& r, Deps& d) {
  r.json("POST /api/signin/microsoft", [&d](Request& req) -> JsonResult {
    app::SignInRequestBody body;
    decode(req, body);
    auto [id, url] = d.manager.start_microsoft_sign_in(body);
    bool opened = true;
    try {
      d.desktop.open_url(url);
    } catch (const std::exception&) {
      // The page offers the address itself. The error names the address with
      // its state value, which stays out of the log.
      d.log.info("could not open the browser for the sign-in");
      opened = false;
    }
    Json j = Json::object();
    j["id"] = id;
    j["url"] = url;
    j["opened"] = opened;
    return j;
  });
  r.json("GET /api/signin/microsoft/{id}", [&d](Request& req) -> JsonResult {
    return json::to_json(
        d.manager.microsoft_sign_in_status(req.context(), req.path_value("id"), std::chrono::seconds(25)));
  });
  r.json("DELETE /api/signin/microsoft/{id}", [&d](Request& req) -> JsonResult {
    d.manager.cancel_microsoft_sign_in(req.path_value("id"));
    return std::nullopt;
  });
}

}  // namespace corvane::api
