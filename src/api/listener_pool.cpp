#include "api/listener_pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

namespace corvane::api {

namespace {

// The processors this process may run on, fewer than the machine's when it
// is confined to some: workers beyond them only take turns, and one put aside
// in the middle of a request holds that request up while the others run.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

HttpListener::Pool::Pool(TaskGroup& tasks, std::function<Conn*(const epoll_event&)> claim,
                         std::function<void(Conn&)> run, std::function<void()> wake)
    : tasks_(tasks),
      claim_(std::move(claim)),
      run_(std::move(run)),
      wake_(std::move(wake)),
      core_(std::clamp<size_t>(usable_processors(), 2, 16)) {}

void HttpListener::Pool::start(int epoll_fd, const void* stop_tag) {
  epoll_fd_ = epoll_fd;
  stop_tag_ = stop_tag;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < core_; ++i) spawn_locked();
}

void HttpListener::Pool::detach() {
  std::lock_guard lock(mu_);
  ++detached_;
  if (takers() < core_) spawn_locked();
}

void HttpListener::Pool::reattach() {
  std::lock_guard lock(mu_);
  --detached_;
}

Clock::time_point HttpListener::Pool::supervise(Clock::time_point now) {
  if (waiting_.load() > 0) return Clock::time_point::max();
  const Clock::time_point stuck_at = Clock::time_point(Clock::duration(last_wait_.load())) + kStuck;
  if (now < stuck_at) return stuck_at;
  std::lock_guard lock(mu_);
  // Looks a kStuck apart belong to one burst; a later one starts anew.
  if (now - last_spawn_ > 2 * kStuck) ramp_ = 1;
  last_spawn_ = now;
  for (size_t n = 0; n < ramp_ && takers() < core_ + kExtra; ++n) spawn_locked();
  ramp_ = std::min(ramp_ * 2, kExtra);
  return now + kStuck;
}

Clock::time_point HttpListener::Pool::next_look() const {
  if (waiting_.load() > 0) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(last_wait_.load())) + kStuck;
}

void HttpListener::Pool::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

void HttpListener::Pool::spawn_locked() {
  if (stopping_) return;
  ++threads_;
  bool ok = false;
  try {
    ok = tasks_.spawn([this] { work(); });
  } catch (const std::exception&) {  // no thread now: the ones there take the work
  }
  if (!ok) --threads_;
}

void HttpListener::Pool::work() {
  for (;;) {
    epoll_event ev{};
    // The core wait without end: an idle program does not wake for them.
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (takers() > core_) timeout = static_cast<int>(std::chrono::milliseconds(kLinger).count());
    }
    ++waiting_;
    last_wait_ = Clock::now().time_since_epoch().count();
    int n = ::epoll_wait(epoll_fd_, &ev, 1, timeout);
    if (--waiting_ == 0 && n > 0 && wake_) wake_();
    if (n < 0 && errno != EINTR) break;
    if (n == 0) {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (takers() > core_) break;
      continue;
    }
    if (n < 0) continue;
    if (ev.data.ptr == stop_tag_) break;
    Conn* c = claim_(ev);
    if (c == nullptr) continue;
    try {
      run_(*c);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the connection reports its own failures
    }
  }
  std::lock_guard lock(mu_);
  --threads_;
}

}  // namespace corvane::api
