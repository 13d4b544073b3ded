/*
 * Carries cancellation, deadlines and a read meter down a tree of contexts. finish() ends a
 * ContextState once, stores the reason, wakes its waiters and runs the registered callbacks. A
 * child registers such a callback on its parent, so an end travels down the tree and not up. One
 * detached timer thread calls finish() for deadlines that come due. Releasing a Registration
 * removes its callback or, from another thread, waits for running ones.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/read_gate.h"

namespace corvane {

struct ContextState {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  // Starts at 1 because a Registration with id 0 holds nothing.
  unsigned long next_id = 1;
  std::map<unsigned long, std::function<void()>> callbacks;
  bool running_callbacks = false;  // finish() is running callbacks, on running_thread
  std::thread::id running_thread;
  Context::Registration parent_link;  // unregisters from the parent when this state goes
  std::shared_ptr<ReadMeter> meter;   // set before the context is handed out, never changed after

  // The first reason stays: a later call returns at once. Callbacks are taken out under mu but run
  // without it, since a child's callback locks this same mutex to read err.
  void finish(const Error& why) {
    std::map<unsigned long, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      to_run.swap(callbacks);
      // Set in the same locked section as the swap, so a release() that no longer finds its id can
      // tell that callbacks are still running.
      running_callbacks = !to_run.empty();
      running_thread = std::this_thread::get_id();
    }
    // Wakes wait() and sleep_for() before the callbacks run; the second notify is for a release()
    // waiting on them.
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
    if (!to_run.empty()) {
      {
        std::lock_guard lock(mu);
        running_callbacks = false;
      }
      cv.notify_all();
    }
  }
};

namespace {

// One thread fires every deadline; contexts that went away are skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static auto* timer = new DeadlineTimer();  // lives until exit, thread detached
    return *timer;
  }

  void add(Context::Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, state});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    // Weak, so that a distant deadline does not keep a context alive until it is due.
    std::weak_ptr<ContextState> state;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        // add() may wake this early for a nearer deadline, so the loop looks at the top again.
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // finish() runs callbacks, which may set a new deadline and so need mu_ in add().
      lock.unlock();
      state->finish(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace

Context::Registration::Registration(std::weak_ptr<ContextState> state, unsigned long id)
    : state_(std::move(state)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    // An id still in the map was not taken by finish(), so erasing it is enough.
    std::unique_lock lock(s->mu);
    // A callback that is already running may use what its owner is about to
    // destroy: wait for it, unless it is this very thread that runs it.
    if (s->callbacks.erase(id_) == 0 && s->running_callbacks && s->running_thread != std::this_thread::get_id()) {
      s->cv.wait(lock, [&] { return !s->running_callbacks; });
    }
  }
  id_ = 0;
  state_.reset();
}

Context::Context() : state_(std::make_shared<ContextState>()) {}
Context::Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}

Context Context::child() const {
  auto state = std::make_shared<ContextState>();
  {
    std::lock_guard lock(state_->mu);
    state->deadline = state_->deadline;
  }
  state->meter = state_->meter;
  std::weak_ptr<ContextState> weak = state;
  // The weak pointers keep parent and child from holding each other alive. If the parent is
  // already done, on_cancel() runs this at once and the child starts out finished.
  state->parent_link = on_cancel([weak, parent = std::weak_ptr<ContextState>(state_)] {
    // Keeps the child's state alive through finish(). If this is the last owner, its parent_link
    // is released on the thread running the callbacks, which release() does not make wait.
    auto s = weak.lock();
    auto p = parent.lock();
    if (!s) return;
    Error why = ErrCancelled;
    // A parent that ran out of time ends its children with that error, not as cancelled.
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->err) why = *p->err;
    }
    s->finish(why);
  });
  return Context(state);
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context c = child();
  {
    std::lock_guard lock(c.state_->mu);
    // No timer entry is needed: with the parent due in 5 seconds and 10 asked for, the parent's
    // end reaches this child first.
    if (c.state_->deadline && *c.state_->deadline <= deadline) return c;  // parent's is earlier
    c.state_->deadline = deadline;
  }
  // A deadline already past ends the context before it is returned, without waiting for the timer
  // thread.
  if (Clock::now() >= deadline) {
    c.state_->finish(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::instance().add(deadline, c.state_);
  }
  return c;
}

Context Context::with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }

Context Context::with_meter(std::shared_ptr<ReadMeter> meter) const {
  Context c = child();
  // Written without the lock, which holds because c is not handed out yet. Children made from c
  // copy this pointer.
  c.state_->meter = std::move(meter);
  return c;
}

ReadMeter* Context::meter() const { return state_->meter.get(); }

void Context::cancel() const { state_->finish(ErrCancelled); }

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::check() const {
  if (auto e = err()) throw *e;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  // Past deadlines give zero, not a negative time; nothing means there is no deadline.
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

// True when the full time went by, false when the context ended first or was already done.
bool Context::sleep_for(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

// Before the end, fn is stored and later runs on the thread that calls finish(). After it, fn runs
// right here, with the lock let go, and the Registration returned is empty.
Context::Registration Context::on_cancel(std::function<void()> fn) const {
  unsigned long id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace corvane
