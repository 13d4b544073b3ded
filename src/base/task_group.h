#pragma once
// A group of background tasks, each on a thread of its own, that can be
// stopped (no new tasks) and waited for with a limit. The threads share the
// group's state, so a task may outlive a wait that gave up, and even the
// group itself; what the task refers to is its own affair. An exception that
// leaves a task ends that task only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane {

class TaskGroup {
 public:
  TaskGroup();
  // Does not wait: call wait() first where the tasks must have ended.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; false, and fn is not run, once stop() was
  // called. Throws when no thread can be started.
  bool spawn(std::function<void()> fn);
  // Runs fn on a new thread even while stopping (closing, cleaning up).
  void spawn_always(std::function<void()> fn);

  // Refuses spawn() from now on.
  void stop();
  bool stopping() const;

  // Waits until no task runs (a task counts until its function returned;
  // what it captured goes right after); false when the limit passed first.
  bool wait_for(std::chrono::milliseconds limit);
  void wait();
  std::size_t running() const;

 private:
  struct State {
    mutable std::mutex mu;  // guards the fields below
    std::condition_variable idle;
    bool stopping = false;
    std::size_t running = 0;
  };
  void start(std::function<void()> fn);
  static void finish(State& s);
  std::shared_ptr<State> state_;
};

}  // namespace corvane
