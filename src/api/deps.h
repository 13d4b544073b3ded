#pragma once
// What every route group gets besides the route table. Groups register in
// functions of their own, one per file:
//   void register_mail_routes(Router& r, Deps& d);
// and are handed to the server in the order they register.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/account_manager.h"
#include "api/desktop.h"
#include "api/errors.h"
#include "api/http.h"
#include "api/temp_copies.h"
#include "api/ui_files.h"
#include "base/context.h"
#include "base/log.h"

namespace corvane::api {

class Router;

struct BuildInfo {
  std::string version;  // the program's version number
  std::string commit;   // the short source revision
};

struct Deps {
  AccountManager& manager;
  Desktop& desktop;
  const UiFiles& ui;
  Logger log;  // carries component=api
  BuildInfo build;

  // Set by the server before any request is served; read-only afterwards.
  std::string token;  // the API token (64 hex digits)
  std::string host;   // "127.0.0.1:<port>", once listening
  Context stopping;   // ends when the server begins to shut down (long-lived answers end with it)
  // Set by the shell before listening: the language its menus use, which the
  // page takes while the user has chosen none.
  std::string language;

  // The status of a route's error.
  int err_status(const Error& err) const { return api::err_status(err); }

  // Steps that run first when the server shuts down, in registration order
  // (the plug-in service host registers its stop here).
  std::vector<std::function<void()>> on_shutdown;

  // The decrypted copies handed to other programs; removed at shutdown.
  TempCopies copies;
};

// The connected account named by the path value "acc" (503 when there is none).
std::shared_ptr<const app::Account> account(Deps& d, const Request& req);

using RouteGroup = std::function<void(Router&, Deps&)>;

}  // namespace corvane::api
