#pragma once
// Runs the service programs of enabled plug-ins that were granted "process":
// starts, initialises and supervises them, restarts them after a crash with
// a growing delay, stops them when their plug-in changes, forwards page calls
// and passes events to the services entitled to them.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "plugins/manager.h"
#include "plugins/rpc.h"

namespace corvane::plugins {

// A user-interface event the page may report for plug-ins.
struct UIEvent {
  bool targeted = false;   // sent to one named plug-in only
  std::string permission;  // needed to receive it
};
const std::map<std::string, UIEvent>& ui_event_table();

// Bus events that reach services, with the permission a plug-in needs for
// each ("" for "any granted permission ending in .read").
const std::map<std::string, std::string>& service_events();

class ServiceHost {
 public:
  // Installs itself as the manager's hook that stops a plug-in's service
  // before its folder is replaced or removed. app_version is sent to each
  // service as "corvaneVersion". call_limit bounds each call of the page.
  ServiceHost(Manager& manager, Dispatcher& dispatcher, EmitFn emit, Logger log, std::string app_version,
              std::chrono::milliseconds call_limit = std::chrono::seconds(60));
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Brings the running services in line with the installed plug-ins.
  void sync();
  // None when the manifest has no service.
  std::optional<ServiceStatus> status(const Plugin& plugin);
  // A page's call to its plug-in's service; throws RpcError.
  Json call(const Context& ctx, const std::string& plugin_id, const std::string& method, const Json& params);
  // Notifies every running service entitled to the event.
  void event(const std::string& type, const std::string& account, const Json& data);
  // Sends an "event" notification to one plug-in's running service.
  void notify_plugin(const std::string& plugin_id, const std::string& event, const Json& data);
  // Starts nothing any more and stops every service, in parallel.
  void close();

  struct Service;

 private:
  void stop_for_replace(const std::string& plugin_id);
  std::shared_ptr<Service> prepare(const Plugin& plugin);

  Manager& m_;
  Dispatcher& d_;
  const EmitFn emit_;
  const Logger log_;
  const std::string app_version_;
  const std::chrono::milliseconds call_limit_;
  std::mutex sync_mu_;  // one synchronisation at a time
  std::mutex mu_;       // guards svcs_ and closed_
  std::map<std::string, std::shared_ptr<Service>> svcs_;
  bool closed_ = false;
};

}  // namespace corvane::plugins
