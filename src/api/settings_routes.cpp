// The settings and directory routes: automatic replies, server-side rules,
// sieve scripts, the organisation's directory and sharing principals. None
// of them announces anything on the bus.

#include <algorithm>

#include "api/account_operations.h"
#include "api/json_io.h"
#include "api/pim_routes.h"
#include "api/route_support.h"
#include "api/router.h"
#include "app/errors.h"
#include "app/manager.h"
#include "app/pim_server.h"
#include "base/text.h"
#include "pim/stores.h"

namespace corvane::api {

namespace settings_body {
struct Rules {
  // The PUT route refuses more than kMaxRules entries before the list goes any further.
  std::vector<pim::Rule> rules;
};
CORVANE_JSON_DECLARE(Rules);
CORVANE_JSON_RECORD(Rules, json::field("rules", &Rules::rules))
struct Sieve {
  // May be empty, in which case the save route skips the id check and passes the empty id on.
  std::string id;
  std::string name;
  std::string content;
  bool activate = false;
};
CORVANE_JSON_DECLARE(Sieve);
CORVANE_JSON_RECORD(Sieve, json::field("id", &Sieve::id), json::field("name", &Sieve::name),
                    json::field("content", &Sieve::content), json::field("activate", &Sieve::activate))
}  // namespace settings_body

namespace {

constexpr std::size_t kMaxRules = 500;
constexpr std::size_t kMaxPrincipalIds = 200;
// Counted in bytes after trimming, so text outside ASCII reaches it with fewer characters.
constexpr std::size_t kMaxPrincipalText = 200;

using Acc = std::shared_ptr<const app::Account>;

}  // namespace

// The handlers keep a reference to d, so it has to outlive the router.
void register_settings_routes(Router& r, Deps& d) {
  // Wraps a route that needs the account itself. Features such as vacation or rules may be absent,
  // and each route checks its own.
  auto settings = [&d](std::function<JsonResult(Request&, const app::Account&)> route) -> JsonRoute {
    return [&d, route = std::move(route)](Request& req) -> JsonResult {
      // Holding the shared pointer for the whole call keeps the account alive while the route uses
      // the reference.
      Acc acc = account(d, req);
      if (acc->offline) throw app::ErrOffline;
      return route(req, *acc);
    };
  };
  // Same steps as settings, but the route gets the server operations by reference and needs no
  // null check of its own.
  auto pim_ops = [&d](std::function<JsonResult(Request&, app::PimServerOps&)> route) -> JsonRoute {
    return [&d, route = std::move(route)](Request& req) -> JsonResult {
      Acc acc = account(d, req);
      // Tested before the operations are looked up, so an offline account reports being offline
      // even if it also lacks the feature.
      if (acc->offline) throw app::ErrOffline;
      auto* ops = acc->server_ops();
      if (ops == nullptr) throw feature_unsupported();
      return route(req, *ops);
    };
  };

  // ---- automatic replies ----
  r.json("GET /api/accounts/{acc}/vacation", settings([](Request& req, const app::Account& acc) -> JsonResult {
           if (!acc.vacation) throw feature_unsupported();
           return json::to_json(acc.vacation->vacation(req.context()));
         }));
  r.json("PUT /api/accounts/{acc}/vacation", settings([](Request& req, const app::Account& acc) -> JsonResult {
           // Comes before the body is decoded: an account without the feature says so whatever was
           // sent.
           if (!acc.vacation) throw feature_unsupported();
           pim::Vacation v;
           decode(req, v);
           acc.vacation->set_vacation(req.context(), v);
           return std::nullopt;
         }));

  // ---- rules ----
  r.json("GET /api/accounts/{acc}/rules", settings([](Request& req, const app::Account& acc) -> JsonResult {
           if (!acc.rules) throw feature_unsupported();
           Json j = Json::object();
           j["rules"] = json::to_json(acc.rules->rules(req.context()));
           // Sent along with the rules for the client to read; the PUT body has no such field.
           j["actions"] = json::to_json(acc.rules->rule_actions());
           return j;
         }));
  r.json("PUT /api/accounts/{acc}/rules", settings([](Request& req, const app::Account& acc) -> JsonResult {
           if (!acc.rules) throw feature_unsupported();
           settings_body::Rules body;
           decode(req, body);
           // 500 rules pass and 501 are refused, before anything reaches the account.
           if (body.rules.size() > kMaxRules) throw bad_request(fmt::format("at most {} rules", kMaxRules));
           acc.rules->set_rules(req.context(), body.rules);
           return std::nullopt;
         }));

  // ---- sieve scripts ----
  r.json("GET /api/accounts/{acc}/sieve", pim_ops([](Request& req, app::PimServerOps& ops) -> JsonResult {
           return json::to_json(ops.sieve_scripts(req.context()));
         }));
  r.json("POST /api/accounts/{acc}/sieve", pim_ops([](Request& req, app::PimServerOps& ops) -> JsonResult {
           settings_body::Sieve body;
           decode(req, body);
           // A name of blanks alone is refused, but an accepted name is saved as sent, untrimmed.
           if (trim(body.name).empty()) throw bad_request("script name missing");
           if (!body.id.empty()) checked_id("sieve script", body.id);
           return id_answer(ops.save_sieve_script(req.context(), body.id, body.name, body.content, body.activate));
         }));
  r.json("POST /api/accounts/{acc}/sieve/{sid}/activate",
         pim_ops([](Request& req, app::PimServerOps& ops) -> JsonResult {
           std::string sid = path_id(req, "sid", "sieve script");
           // The word none becomes the empty id: /sieve/none/activate calls set_sieve_active with
           // an empty string, /sieve/s1/activate with s1.
           if (sid == "none") sid.clear();
           ops.set_sieve_active(req.context(), sid);
           return std::nullopt;
         }));
  r.json("DELETE /api/accounts/{acc}/sieve/{sid}", pim_ops([](Request& req, app::PimServerOps& ops) -> JsonResult {
           ops.delete_sieve_script(req.context(), path_id(req, "sid", "sieve script"));
           return std::nullopt;
         }));

  // ---- directory and principals ----
  r.json("GET /api/accounts/{acc}/directory", [&d](Request& req) -> JsonResult {
    // Uses neither wrapper: the account id and the raw query texts, limit included, go to
    // search_directory as they are.
    return search_directory(d, req.context(), req.path_value("acc"), req.query_value("q"), req.query_value("limit"));
  });
  r.json("GET /api/accounts/{acc}/principals", pim_ops([](Request& req, app::PimServerOps& ops) -> JsonResult {
           // Without the parameter this stays nullopt, while a present but blank ids= gives an
           // empty list; the operation receives the two as different values.
           std::optional<std::vector<std::string>> ids;
           if (auto given = query_values(req, "ids")) {
             ids.emplace();
             // Repeated and comma-separated values may be mixed: ids=a,b&ids=c is joined to a,b,c
             // and split into three. Blank pieces are dropped, duplicates are kept and count
             // towards the limit.
             for (const auto& piece : split(join(*given, ","), ',')) {
               std::string id = trim(piece);
               if (!id.empty()) ids->push_back(checked_id("principal", id));
             }
             if (ids->size() > kMaxPrincipalIds) throw bad_request("too many ids");
           }
           std::string q = trim(req.query_value("q"));
           if (q.size() > kMaxPrincipalText) throw bad_request("search text too long");
           return json::to_json(ops.principals(req.context(), q, ids));
         }));
}

}  // namespace corvane::api
