#pragma once
// Runs the services of the installed plug-ins for the life of the program:
// one task keeps them in step with the installed and enabled plug-ins (once
// at start and after every "plugins.changed"), another hands every other bus
// event to them.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"

namespace corvane::app {
class Bus;
}
namespace corvane::plugins {
class Dispatcher;
class Manager;
class ServiceHost;
}  // namespace corvane::plugins

namespace corvane::shell {

class PluginServices {
 public:
  // dispatcher answers the services' calls into the program.
  PluginServices(plugins::Manager& plugins, plugins::Dispatcher& dispatcher, app::Bus& bus, Logger log,
                 std::string version);
  ~PluginServices();
  PluginServices(const PluginServices&) = delete;
  PluginServices& operator=(const PluginServices&) = delete;

  // Starts the two tasks; they end with ctx or close().
  void start(const Context& ctx);
  // Stops every service and the tasks.
  void close();

  plugins::ServiceHost& host();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane::shell
