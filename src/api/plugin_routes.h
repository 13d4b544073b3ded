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

// Answers the requests of plug-in services. Account methods run the
// operations the page's routes run, so services get the routes' limits, JSON
// and error codes. Usable once bound (register_plugin_routes binds it).
class PluginDispatcher final : public plugins::Dispatcher {
 public:
  using Statuses = std::function<std::vector<app::Status>()>;
  PluginDispatcher(plugins::Manager& plugins, Statuses statuses) : plugins_(plugins), statuses_(std::move(statuses)) {}

  void bind(Deps& deps) { deps_ = &deps; }

  Json dispatch(const Context& ctx, const plugins::Plugin& plugin, const std::string& method,
                const Json& params) override;

  struct Params;

 private:
  plugins::Manager& plugins_;
  Statuses statuses_;
  Deps* deps_ = nullptr;
};

// The content security policy of a plug-in's files: origin is "http://" and
// the request's Host.
std::string plugin_file_policy(const std::string& origin, const std::string& plugin_id,
                               const std::vector<std::string>& granted);

// The methods services may call, each with the permission it needs ("" none,
// "*.read" any read permission), in the order of the method table.
std::vector<std::pair<std::string_view, std::string_view>> plugin_method_permissions();

void register_plugin_routes(Router& r, Deps& d, plugins::Manager& plugins, plugins::ServiceHost& host,
                            PluginDispatcher& dispatcher);

inline RouteGroup plugin_routes(plugins::Manager& plugins, plugins::ServiceHost& host, PluginDispatcher& dispatcher) {
  return
      [&plugins, &host, &dispatcher](Router& r, Deps& d) { register_plugin_routes(r, d, plugins, host, dispatcher); };
}

}  // namespace corvane::api
