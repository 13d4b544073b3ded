/*
 * Runs two threads that tie the plug-in host to the bus. The forwarder receives bus events and
 * passes them to the host, except a plug-in change, which it turns into a flag that wakes the
 * syncer; the syncer then calls the host's sync(). In the other direction, events from services
 * are published on the bus as kPluginEvent. The threads use State through a plain pointer, so
 * close() joins them before State can go.
 */
#include "shell/plugin_services.h"

#include <condition_variable>
#include <mutex>

#include "app/bus.h"
#include "app/events.h"
#include "base/json.h"
#include "base/thread.h"
#include "plugins/manager.h"
#include "plugins/rpc.h"
#include "plugins/service_host.h"

namespace corvane::shell {

struct PluginServices::State {
  State(plugins::Manager& p, plugins::Dispatcher& dispatcher, app::Bus& b, Logger l, std::string version)
      : bus(b),
        log(std::move(l)),
        host(
            p, dispatcher,
            [this](const std::string& id, const std::string& event, const Json& data) {
              Json payload = Json::object();
              payload["plugin"] = id;
              payload["event"] = event;
              payload["data"] = data;
              bus.publish(app::events::kPluginEvent, "", std::move(payload));
            },
            log, std::move(version)) {}

  app::Bus& bus;
  Logger log;
  plugins::ServiceHost host;
  Context tasks;  // ends the two tasks

  std::mutex mu;  // guards resync_wanted
  std::condition_variable cv;
  bool resync_wanted = false;
  OwnedThread syncer, forwarder;
};

PluginServices::PluginServices(plugins::Manager& plugins, plugins::Dispatcher& dispatcher, app::Bus& bus, Logger log,
                               std::string version)
    : s_(std::make_unique<State>(plugins, dispatcher, bus, std::move(log), std::move(version))) {}

plugins::ServiceHost& PluginServices::host() { return s_->host; }

PluginServices::~PluginServices() { close(); }

void PluginServices::start(const Context& ctx) {
  State* s = s_.get();
  s->tasks = ctx.child();
  // Subscribed before the first sync, so that no change is missed between them.
  auto sub = std::make_shared<app::Subscription>(s->bus.subscribe());
  s->syncer = OwnedThread("plugin-sync", [s] {
    // Wakes the syncer when the context ends other than through close(). Taking mu keeps the
    // notice from falling between the check of the wait condition and the sleep.
    auto wake = s->tasks.on_cancel([s] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    bool first = true;
    while (!s->tasks.done()) {
      if (!first) {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [s] { return s->resync_wanted || s->tasks.done(); });
        // Changes that arrive during a run collapse into one more run.
        s->resync_wanted = false;
        if (s->tasks.done()) return;
      }
      first = false;
      try {
        // Runs without mu held, so the forwarder can set resync_wanted meanwhile; the next wait
        // then returns at once.
        s->host.sync();
      } catch (const Error& e) {
        // The loop goes on: a failed sync is tried again at the next change, not before.
        s->log.warn("plug-in services not synchronised", {{"err", e}});
      }
    }
  });
  s->forwarder = OwnedThread("plugin-events", [s, sub] {
    while (auto ev = sub->receive(s->tasks)) {
      if (ev->type == app::events::kPluginsChanged) {
        std::lock_guard lock(s->mu);
        s->resync_wanted = true;
        s->cv.notify_all();
        continue;
      }
      s->host.event(ev->type, ev->account, ev->data ? *ev->data : Json());
    }
  });
}

void PluginServices::close() {
  if (!s_) return;
  s_->tasks.cancel();
  {
    std::lock_guard lock(s_->mu);
    s_->cv.notify_all();
  }
  // Both threads call into the host, so they end before it is closed. The joinable() checks cover
  // a close() without start() and a second one from the destructor.
  if (s_->syncer.joinable()) s_->syncer.join();
  if (s_->forwarder.joinable()) s_->forwarder.join();
  s_->host.close();
}

}  // namespace corvane::shell
