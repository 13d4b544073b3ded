// Program information, the offline cache and the preferences.

#include <memory>
#include <mutex>

#include "api/json_io.h"
#include "api/server.h"
#include "config/store.h"

namespace corvane::api {
namespace {

constexpr const char* kOs = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::shared_ptr<const app::Account> account(Deps& d, const Request& req) {
  return d.manager.get(req.path_value("acc"));
}

void register_core_routes(Router& r, Deps& d) {
  // Only the keyring in use can change the answer: its text is built again only then.
  struct InfoText {
    // Guards the two strings below as a pair, so that no request gets the text built for one
    // keyring under the name of another.
    std::mutex mu;
    std::string keyring;
    std::string text;
  };
  // The mutex makes InfoText uncopyable, so the handler holds it through a shared pointer; copies
  // of the handler then share one cached text.
  r.json("GET /api/info", [&d, cached = std::make_shared<InfoText>()](Request&) -> JsonResult {
    std::string keyring = d.manager.keyring_name();
    // The keyring's name is fetched before locking, so the manager is not called with the mutex
    // held.
    std::lock_guard lock(cached->mu);
    // The first request finds the text empty and builds it; later ones reuse it until the name
    // differs.
    if (cached->text.empty() || cached->keyring != keyring) {
      Json j = Json::object();
      j["name"] = "Corvane";
      j["version"] = d.build.version;
      j["commit"] = d.build.commit;
      j["os"] = kOs;
      j["arch"] = kArch;
      j["keyring"] = keyring;
      cached->text = json::dump(j);
      cached->keyring = std::move(keyring);
    }
    return json_text(cached->text);
  });
  r.json("GET /api/cache", [&d](Request&) -> JsonResult {
    Json j = Json::object();
    j["enabled"] = d.manager.cache_enabled();
    j["size"] = d.manager.cache_size();
    return j;
  });
  r.json("DELETE /api/cache", [&d](Request&) -> JsonResult {
    d.manager.clear_cache();
    // Clearing the cache also removes the decrypted copies that were opened in other programs.
    d.copies.remove_all();
    return std::nullopt;
  });
  r.json("GET /api/prefs", [&d](Request&) -> JsonResult {
    Json j = Json::object();
    for (auto& [k, v] : d.manager.config().prefs()) j[k] = std::move(v);
    return j;
  });
  r.json("PUT /api/prefs", [&d](Request& req) -> JsonResult {
    config::Prefs changes;
    decode(req, changes);
    // Reached only when the body decodes; if decode throws, the stored preferences stay as they
    // were.
    d.manager.config().set_prefs(changes);
    return std::nullopt;
  });
}

}  // namespace corvane::api
