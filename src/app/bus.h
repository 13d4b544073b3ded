#pragma once
// The event bus: the one channel through which the back end tells the page
// and the plug-in services that something changed. It keeps no history: an
// event reaches the subscriptions that exist when it is published. Each
// subscription has a queue of 64 events; publishing never waits, and a
// subscriber whose queue is full misses the event.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_fwd.h"

namespace corvane::app {

// One notice. JSON: {"type", "account" (left out when empty), "data" (left
// out when absent)}.
struct Event {
  std::string type;                  // "mail.changed", ...
  std::string account;               // the account or child account; empty for none
  std::shared_ptr<const Json> data;  // absent for most types
};
CORVANE_JSON_DECLARE(Event);

struct BusCore;
struct BusQueue;

// The receiving side of one subscription. Ending it (end() or destruction)
// removes its queue from the bus and closes it.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Waits for the next event. Nothing when the queue is closed (and empty)
  // or ctx ended first; tell the two apart with ctx.done().
  std::optional<Event> receive(const Context& ctx);
  // The next event if one is queued; never waits.
  std::optional<Event> try_receive();

  // Removes the queue from the bus and closes it; calling it again does
  // nothing. Events already queued can still be received.
  void end();
  bool closed() const;

 private:
  friend class Bus;
  Subscription(std::shared_ptr<BusCore> core, std::shared_ptr<BusQueue> queue);
  std::shared_ptr<BusCore> core_;
  std::shared_ptr<BusQueue> queue_;
};

class Bus {
 public:
  static constexpr std::size_t kQueueSize = 64;

  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  Subscription subscribe();

  // Offers the event to every queue without waiting; a full queue misses it.
  void publish(std::string type, std::string account = {});
  void publish(std::string type, std::string account, Json data);

 private:
  void publish_event(std::shared_ptr<const Event> ev);
  std::shared_ptr<BusCore> core_;
};

}  // namespace corvane::app
