#pragma once
// Cancellation and deadlines for blocking work. A Context is a cheap handle;
// copies share one state. Cancelling a context cancels every context derived
// from it; a deadline cancels it with ErrDeadlineExceeded when it passes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace corvane {

struct ContextState;
class ReadMeter;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Registration of a cancel callback; unregisters when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void release();

   private:
    friend class Context;
    Registration(std::weak_ptr<ContextState> state, unsigned long id);
    std::weak_ptr<ContextState> state_;
    unsigned long id_ = 0;
  };

  // A context that is never cancelled on its own.
  Context();
  static Context background() { return Context(); }

  // A child that can be cancelled alone and ends when this one ends.
  Context child() const;
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const;

  // A child whose heavy reads count on meter (base/read_gate.h); its own
  // children carry it too.
  Context with_meter(std::shared_ptr<ReadMeter> meter) const;
  // The meter of the call this context belongs to; none outside of one.
  ReadMeter* meter() const;

  void cancel() const;
  bool done() const;
  // ErrCancelled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> err() const;
  // Throws err() when done.
  void check() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nothing when there is none; zero once past).
  std::optional<Clock::duration> remaining() const;

  // Waits for the duration; false when the context ended first.
  bool sleep_for(Clock::duration d) const;
  // Waits until the context ends.
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it
  // already has). Keep the registration alive for as long as fn may run.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> state);
  std::shared_ptr<ContextState> state_;
};

}  // namespace corvane
