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
                         std::function<void(Conn&)> run)
    : tasks_(tasks),
      claim_(std::move(claim)),
      run_(std::move(run)),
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

void HttpListener::Pool::supervise(Clock::time_point now) {
  if (waiting_.load() > 0 || now - Clock::time_point(Clock::duration(last_wait_.load())) < kStuck) return;
  std::lock_guard lock(mu_);
  if (takers() < core_ + kExtra) spawn_locked();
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
    ++waiting_;
    last_wait_ = Clock::now().time_since_epoch().count();
    int n = ::epoll_wait(epoll_fd_, &ev, 1, static_cast<int>(std::chrono::milliseconds(kLinger).count()));
    --waiting_;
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
