#include "app/bus.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/json.h"

namespace corvane::app {

void write_json_value(Json& j, const Event& v) {
  j = Json::object();
  j["type"] = v.type;
  if (!v.account.empty()) j["account"] = v.account;
  if (v.data && !v.data->is_null()) j["data"] = *v.data;
}

void read_json_value(const Json& j, Event& v) {
  json::expect_object(j);
  v = Event{};
  for (const auto& [key, value] : j.items()) {
    if (key == "type") {
      json::read_value(value, v.type, "type");
    } else if (key == "account") {
      json::read_value(value, v.account, "account");
    } else if (key == "data" && !value.is_null()) {
      v.data = std::make_shared<const Json>(value);
    }
  }
}

// A bounded FIFO of one subscription. Events are shared between all queues,
// so an offer copies a pointer and allocates nothing.
struct BusQueue {
  std::mutex mu;  // guards ring, head, count and closed
  std::condition_variable cv;
  std::array<std::shared_ptr<const Event>, Bus::kQueueSize> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  bool closed = false;

  // Puts the event in if there is room; never waits.
  void offer(const std::shared_ptr<const Event>& ev) {
    {
      std::lock_guard lock(mu);
      if (closed || count == ring.size()) return;
      ring[(head + count) % ring.size()] = ev;
      ++count;
    }
    cv.notify_one();
  }

  // Takes the oldest event; the caller holds mu and has checked count > 0.
  Event take_locked() {
    std::shared_ptr<const Event> ev = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --count;
    return *ev;
  }
};

struct BusCore {
  // Held for the whole offer loop of a publication, so that publications are
  // serialised and no event is put into a queue after it was closed.
  std::mutex mu;
  std::vector<std::shared_ptr<BusQueue>> subs;  // guarded by mu
};

Bus::Bus() : core_(std::make_shared<BusCore>()) {}
Bus::~Bus() = default;

Subscription Bus::subscribe() {
  auto queue = std::make_shared<BusQueue>();
  {
    std::lock_guard lock(core_->mu);
    core_->subs.push_back(queue);
  }
  return Subscription(core_, std::move(queue));
}

void Bus::publish(std::string type, std::string account) {
  publish_event(std::make_shared<const Event>(Event{std::move(type), std::move(account), nullptr}));
}

void Bus::publish(std::string type, std::string account, Json data) {
  auto shared = data.is_null() ? nullptr : std::make_shared<const Json>(std::move(data));
  publish_event(std::make_shared<const Event>(Event{std::move(type), std::move(account), std::move(shared)}));
}

void Bus::publish_event(std::shared_ptr<const Event> ev) {
  std::lock_guard lock(core_->mu);
  for (const auto& q : core_->subs) q->offer(ev);
}

Subscription::Subscription(std::shared_ptr<BusCore> core, std::shared_ptr<BusQueue> queue)
    : core_(std::move(core)), queue_(std::move(queue)) {}

Subscription::Subscription(Subscription&& other) noexcept = default;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    end();
    core_ = std::move(other.core_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Subscription::~Subscription() { end(); }

void Subscription::end() {
  if (!core_ || !queue_) return;
  {
    std::lock_guard lock(core_->mu);
    auto& subs = core_->subs;
    auto it = std::find(subs.begin(), subs.end(), queue_);
    if (it == subs.end()) return;  // already ended
    subs.erase(it);
    std::lock_guard qlock(queue_->mu);
    queue_->closed = true;
  }
  queue_->cv.notify_all();
}

bool Subscription::closed() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mu);
  return queue_->closed;
}

std::optional<Event> Subscription::try_receive() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mu);
  if (queue_->count == 0) return std::nullopt;
  return queue_->take_locked();
}

std::optional<Event> Subscription::receive(const Context& ctx) {
  if (!queue_) return std::nullopt;
  // The wake-up takes the queue's lock, so it cannot slip in between the
  // check of ctx and the wait below. Registered before locking: it runs at
  // once when ctx has already ended.
  auto wake = ctx.on_cancel([q = queue_] {
    std::lock_guard lock(q->mu);
    q->cv.notify_all();
  });
  std::unique_lock lock(queue_->mu);
  queue_->cv.wait(lock, [&] { return queue_->count > 0 || queue_->closed || ctx.done(); });
  if (queue_->count == 0) return std::nullopt;
  return queue_->take_locked();
}

}  // namespace corvane::app
