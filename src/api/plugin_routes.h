#pragma once
// The plug-in routes (list, install, enable, disable, remove, storage,
// service calls, user-interface events), the files of enabled plug-ins for
// the page's sandboxed frames, and the method table through which plug-in
// services call into the program.

#include <functional>
#include <string>
#include <vector>

#include "api/deps.h"
#include "app/manager.h"
#include "plugins/rpc.h"

namespace corvane::plugins {
class Manager;
class ServiceHost;
}  // namespace corvane::plugins

namespace corvane::api {

class Router;

// Answers the requests of plug-in services. Account methods run the same
// HTTP request the page would send through the route table in process, so
// services get the routes' limits and JSON. Usable once bound to the route
// table (register_plugin_routes binds it).
class PluginDispatcher final : public plugins::Dispatcher {
 public:
  using Statuses = std::function<std::vector<app::Status>()>;
  PluginDispatcher(plugins::Manager& plugins, Statuses statuses) : plugins_(plugins), statuses_(std::move(statuses)) {}

  void bind(const Router& router, Deps& deps) {
    router_ = &router;
    deps_ = &deps;
  }

  Json dispatch(const Context& ctx, const plugins::Plugin& plugin, const std::string& method,
                const Json& params) override;

  // The route's answer bytes of an in-process request; a status of 300 or
  // more throws RpcError -32000 with the route's error text.
  std::string in_process(const Context& ctx, const std::string& method, const std::string& target,
                         const std::string* body = nullptr, const std::string& content_type = {}) const;

  struct Params;

 private:
  std::string account_raw(const Context& ctx, const Params& p, const std::string& cap, const std::string& method,
                          const std::string& route, const std::string* body, const std::string& content_type) const;
  Json account_call(const Context& ctx, const Params& p, const std::string& cap, const std::string& method,
                    const std::string& route, const Json* body = nullptr) const;
  Json run(const Context& ctx, const plugins::Plugin& plugin, const std::string& method, const Params& p) const;

  plugins::Manager& plugins_;
  Statuses statuses_;
  const Router* router_ = nullptr;
  Deps* deps_ = nullptr;
};

// The content security policy of a plug-in's files: origin is "http://" and
// the request's Host.
std::string plugin_file_policy(const std::string& origin, const std::string& plugin_id,
                               const std::vector<std::string>& granted);

// One path segment with everything but unreserved characters escaped, and a
// query component likewise (a blank as "%20").
std::string escape_segment(std::string_view s);

void register_plugin_routes(Router& r, Deps& d, plugins::Manager& plugins, plugins::ServiceHost& host,
                            PluginDispatcher& dispatcher);

inline RouteGroup plugin_routes(plugins::Manager& plugins, plugins::ServiceHost& host, PluginDispatcher& dispatcher) {
  return
      [&plugins, &host, &dispatcher](Router& r, Deps& d) { register_plugin_routes(r, d, plugins, host, dispatcher); };
}

}  // namespace corvane::api
