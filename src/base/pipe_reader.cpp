/*
 * Joins a producing task to a reader through a queue of chunks under one mutex and one condition
 * variable, which all waits share, so each change of state wakes everyone to test their own
 * condition. PipeReader runs the producer and turns its end, normal or thrown, into finish().
 */
#include "base/pipe_reader.h"

#include <algorithm>
#include <cstring>

namespace corvane {

void BytePipe::ready() {
  std::lock_guard lock(mu_);
  ready_ = true;
  cv_.notify_all();
}

void BytePipe::write(const Context& ctx, std::string_view chunk) {
  // Needs mu_ held. Closed is tested before the context, so a writer stopped by the reader's close
  // sees Closed even if ctx has ended too.
  auto push = [&] {
    if (closed_) throw Closed{};
    if (ctx.done()) throw *ctx.err();
    chunks_.emplace_back(chunk);
    buffered_ += chunk.size();
    cv_.notify_all();
  };
  {
    std::lock_guard lock(mu_);
    // The limit is tested before adding, not after: with a limit of 4 and 2 bytes held, a chunk of
    // 4 still goes in and leaves 6.
    if (buffered_ < limit_ || closed_) return push();
  }
  // Registered outside the lock: the callback takes it, at once when ctx has ended.
  auto wake = ctx.on_cancel([this] {
    { std::lock_guard woken(mu_); }
    // Taking the lock first means a writer that has just tested its condition is already waiting,
    // so it cannot miss this wake-up.
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return buffered_ < limit_ || closed_ || ctx.done(); });
  push();
}

void BytePipe::finish(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  finished_ = true;
  error_ = std::move(error);
  cv_.notify_all();
}

bool BytePipe::wait_ready() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_ || finished_; });
  return ready_;
}

std::exception_ptr BytePipe::wait_finished() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
  return error_;
}

std::size_t BytePipe::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return buffered_ > 0 || finished_ || closed_; });
  if (closed_) return 0;
  // Reached only once finished, so buffered bytes are handed out before the error.
  if (buffered_ == 0) {
    if (error_) std::rethrow_exception(error_);
    return 0;
  }
  std::size_t got = 0;
  while (got < n && !chunks_.empty()) {
    std::string& front = chunks_.front();
    std::size_t take = std::min(n - got, front.size() - front_pos_);
    std::memcpy(buf + got, front.data() + front_pos_, take);
    got += take;
    front_pos_ += take;
    if (front_pos_ == front.size()) {
      chunks_.pop_front();
      front_pos_ = 0;
    }
  }
  buffered_ -= got;
  cv_.notify_all();
  return got;
}

void BytePipe::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  chunks_.clear();
  front_pos_ = 0;
  buffered_ = 0;
  cv_.notify_all();
}

PipeReader::PipeReader(std::shared_ptr<BytePipe> pipe, Context ctx, std::function<void()> produce)
    : pipe_(std::move(pipe)), ctx_(std::move(ctx)) {
  producer_.spawn_always([pipe = pipe_, produce = std::move(produce)] {
    try {
      produce();
    } catch (const BytePipe::Closed&) {
    } catch (...) {
      pipe->finish(std::current_exception());
      return;
    }
    pipe->finish();
  });
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  // Closing first frees a writer waiting for room; cancelling then reaches a producer busy
  // elsewhere, and only after both can the wait end.
  pipe_->close();
  ctx_.cancel();
  producer_.wait();
}

}  // namespace corvane
