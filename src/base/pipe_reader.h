#pragma once
// A download read as a stream while its transfer runs on a task of its own:
// the transfer hands the body over through a bounded buffer (it waits while
// the reader is a buffer ahead), and closing the reader stops the transfer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/reader.h"
#include "base/task_group.h"

namespace corvane {

class BytePipe {
 public:
  // Thrown to the writer once the reader closed.
  struct Closed {};

  explicit BytePipe(std::size_t limit) : limit_(limit) {}

  // Writer side. ready() says the head of the answer is in (what it holds is
  // the writer's, published by this call); write() waits while `limit` bytes
  // are unread and throws ctx's error when ctx ends first; finish() ends the
  // stream, with an error the reader gets after the bytes before it.
  void ready();
  void write(const Context& ctx, std::string_view chunk);
  void finish(std::exception_ptr error = nullptr);

  // Reader side. wait_ready() is false when the stream ended before its head;
  // wait_finished() gives the error the stream ended with.
  bool wait_ready();
  std::exception_ptr wait_finished();
  std::size_t read(char* buf, std::size_t n);
  // Drops what is buffered; further reads give the end of the stream.
  void close();

 private:
  const std::size_t limit_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t front_pos_ = 0;
  std::size_t buffered_ = 0;
  bool ready_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::exception_ptr error_;
};

// Reads a pipe fed by `produce`, which runs on a task the reader owns; the
// stream ends when produce returns, with what it threw (but BytePipe::Closed).
// Closing cancels ctx (the transfer's) and waits for the task.
class PipeReader : public Reader {
 public:
  PipeReader(std::shared_ptr<BytePipe> pipe, Context ctx, std::function<void()> produce);
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::size_t read(char* buf, std::size_t n) override { return pipe_->read(buf, n); }
  void close() override;
  BytePipe& pipe() { return *pipe_; }

 private:
  std::shared_ptr<BytePipe> pipe_;
  Context ctx_;
  TaskGroup producer_;
};

}  // namespace corvane
