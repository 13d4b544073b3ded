/*
 * Counts each call's bytes on its own meter and makes the heavy ones queue at a shared gate.
 * draw() is lock-free while the total is light or the turn is held; otherwise take_turn() waits by
 * ticket, and the meter's destructor gives the turn back.
 */
#include "base/read_gate.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/context.h"

namespace corvane {

struct ReadMeter::Gate {
  Gate(std::size_t light_bytes, int turns) : light(light_bytes), turns(turns) {}

  const std::size_t light;
  const int turns;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  int taken = 0;
  int most_taken = 0;
  std::uint64_t next_ticket = 0;
  std::deque<std::uint64_t> queue;  // tickets of the calls waiting, first come first
};

ReadMeter::ReadMeter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

ReadMeter::~ReadMeter() {
  if (!turn_.load()) return;
  {
    std::lock_guard lock(gate_->mu);
    --gate_->taken;
  }
  gate_->cv.notify_all();
}

void ReadMeter::draw(const Context& ctx, std::size_t bytes) {
  // fetch_add returns the old count, so bytes are added again; a total equal to the light share
  // still passes.
  const std::size_t total = drawn_.fetch_add(bytes) + bytes;
  if (total <= gate_->light || turn_.load()) return;
  take_turn(ctx);
}

void ReadMeter::take_turn(const Context& ctx) {
  Gate& g = *gate_;
  // Registered before the lock: a context already ended runs it at once.
  auto wake = ctx.on_cancel([&g] {
    { std::lock_guard lock(g.mu); }
    g.cv.notify_all();
  });
  std::unique_lock lock(g.mu);
  // Another thread of the same call may have won the turn since draw() looked; a meter takes just
  // one.
  if (turn_.load()) return;
  const std::uint64_t ticket = g.next_ticket++;
  g.queue.push_back(ticket);
  // A free turn goes only to the front ticket, so a late call cannot overtake.
  g.cv.wait(lock, [&] { return ctx.done() || turn_.load() || (g.taken < g.turns && g.queue.front() == ticket); });
  // Searched for, as a cancelled call may leave from the middle of the queue. A ticket left behind
  // would block those after it.
  g.queue.erase(std::find(g.queue.begin(), g.queue.end(), ticket));
  if (!ctx.done() && !turn_.load()) {
    ++g.taken;
    g.most_taken = std::max(g.most_taken, g.taken);
    turn_ = true;
  }
  lock.unlock();
  // The next in line may have a turn too, or be first now.
  g.cv.notify_all();
  // Without a turn the wait can only have ended through the context, whose error is thrown here.
  if (!turn_.load()) ctx.check();
}

ReadGate::ReadGate(std::size_t light_bytes, int turns) : gate_(std::make_shared<ReadMeter::Gate>(light_bytes, turns)) {}

ReadGate& ReadGate::program() {
  static ReadGate gate(kLightReadBytes, kHeavyReadTurns);
  return gate;
}

std::shared_ptr<ReadMeter> ReadGate::meter() const { return std::make_shared<ReadMeter>(gate_); }

int ReadGate::turns_taken() const {
  std::lock_guard lock(gate_->mu);
  return gate_->taken;
}

int ReadGate::most_turns_taken() const {
  std::lock_guard lock(gate_->mu);
  return gate_->most_taken;
}

int ReadGate::waiting() const {
  std::lock_guard lock(gate_->mu);
  return static_cast<int>(gate_->queue.size());
}

}  // namespace corvane
