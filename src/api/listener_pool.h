#pragma once
// The listener's workers, waiting on the connections themselves (one epoll
// set, each connection registered once, edge-triggered), so that a request is
// read and answered on the thread that saw it come in. `core` of them stay,
// one per processor the process may run on (2 to 16): more would only take
// turns on them, leaving requests half-served while another runs. More
// start, up to `core + kExtra`, when none has been free to wait for longer
// than kStuck (they are held up, not merely busy): one, then twice as many
// at each look that finds them still held up, so that a burst of waiting
// requests does not hold a quick one back for a look each. They leave after
// kLinger without work. A worker writing a streamed answer is out of the pool
// until the answer ends, and a replacement starts at once.
// Ownership: the pool owns no connection; `claim` decides whether an event
// hands one to the worker that saw it, and `run` serves it. Its threads run
// in the listener's TaskGroup.
// Ending: after stop() no worker starts; a worker leaves when it sees the
// stop's descriptor readable in the epoll set, and the TaskGroup's wait
// outlasts them all.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "api/listener_conn.h"
#include "base/task_group.h"

namespace corvane::api {

class HttpListener::Pool {
 public:
  // wake: asks the loop for a look at the pool, when the last free worker
  // has taken work.
  Pool(TaskGroup& tasks, std::function<Conn*(const epoll_event&)> claim, std::function<void(Conn&)> run,
       std::function<void()> wake);

  // Starts the core workers on the epoll set; stop_tag marks the stop.
  void start(int epoll_fd, const void* stop_tag);

  // A worker leaves the pool for a streamed answer, and comes back after it.
  void detach();
  void reattach();

  // Called by the loop: starts a worker when all are held up. Both give
  // when the loop must look again, time_point::max() while a worker is free.
  Clock::time_point supervise(Clock::time_point now);
  Clock::time_point next_look() const;

  void stop();

 private:
  static constexpr auto kStuck = std::chrono::milliseconds(100);
  static constexpr auto kLinger = std::chrono::seconds(10);
  static constexpr size_t kExtra = 64;

  size_t takers() const { return threads_ - detached_; }
  void spawn_locked();
  void work();

  TaskGroup& tasks_;
  std::function<Conn*(const epoll_event&)> claim_;
  std::function<void(Conn&)> run_;
  std::function<void()> wake_;
  const size_t core_;
  int epoll_fd_ = -1;
  const void* stop_tag_ = nullptr;
  std::atomic<int> waiting_{0};
  std::atomic<Clock::rep> last_wait_{0};
  mutable std::mutex mu_;  // guards the fields below
  size_t threads_ = 0;
  size_t detached_ = 0;
  size_t ramp_ = 1;                 // workers the next held-up look starts
  Clock::time_point last_spawn_{};  // of a held-up look
  bool stopping_ = false;
};

}  // namespace corvane::api
