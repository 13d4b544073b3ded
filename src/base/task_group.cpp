#include "base/task_group.h"

#include <thread>

namespace corvane {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    ++state_->running;
  }
  start(std::move(fn));
  return true;
}

void TaskGroup::spawn_always(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  start(std::move(fn));
}

void TaskGroup::finish(State& s) {
  std::lock_guard lock(s.mu);
  if (--s.running == 0) s.idle.notify_all();
}

void TaskGroup::start(std::function<void()> fn) {
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {  // NOLINT(bugprone-empty-catch): a task's failure ends that task only
      }
      // Done before fn's captures go: the last owner of whatever holds the
      // group may be among them, and its destructor may wait for the group.
      finish(*state);
    }).detach();
  } catch (...) {
    finish(*state_);
    throw;
  }
}

void TaskGroup::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
}

bool TaskGroup::stopping() const {
  std::lock_guard lock(state_->mu);
  return state_->stopping;
}

bool TaskGroup::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

void TaskGroup::wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace corvane
