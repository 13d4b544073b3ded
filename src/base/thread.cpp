/*
 * Runs a function on a named std::thread and joins it before the handle lets go. The destructor
 * and move assignment share stop_and_join, which asks the function to return first; join() only
 * waits.
 */
#include "base/thread.h"

#include <pthread.h>

#include <utility>

namespace corvane {

OwnedThread::OwnedThread(std::string name, std::function<void()> fn, std::function<void()> stop)
    : stop_(std::move(stop)) {
  // Linux refuses a longer name outright instead of cutting it.
  if (name.size() > 15) name.resize(15);
  thread_ = std::thread([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.c_str());
    fn();
  });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable would terminate the program.
    stop_and_join();
    thread_ = std::move(other.thread_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { stop_and_join(); }

void OwnedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void OwnedThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  if (stop_) stop_();
  thread_.join();
}

}  // namespace corvane
