#pragma once
// A thread of the program: started with a name the system shows (top,
// debuggers, core files) and always joined by its owner, at the latest when
// the owner drops it. The program starts threads only this way
// (scripts/check-threads).

#include <functional>
#include <string>
#include <thread>

namespace corvane {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Runs fn on a new thread named name (the system keeps 15 bytes of it).
  // stop, when given, runs before the thread is joined on being dropped or
  // replaced, to ask fn to return.
  OwnedThread(std::string name, std::function<void()> fn, std::function<void()> stop = {});
  OwnedThread(OwnedThread&& other) noexcept = default;
  // Stops and joins the thread held so far, then takes other's.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread();

  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for fn to return; stop is not run.
  void join();

 private:
  void stop_and_join() noexcept;

  std::thread thread_;
  std::function<void()> stop_;
};

}  // namespace corvane
