#pragma once
// An upload's request body as a stream: read from the connection on a task of
// its own at most a small buffer ahead of where it goes, so that an upload
// costs the same memory whatever its size.

#include <atomic>
#include <cstddef>
#include <memory>

#include "api/errors.h"
#include "api/http.h"
#include "base/pipe_reader.h"
#include "base/reader.h"

namespace corvane::api {

// What the upload routes take; more answers 413 (ErrUploadTooLarge).
inline constexpr std::size_t kMaxUploadBytes = std::size_t{100} << 20;

class UploadBody final : public Reader {
 public:
  // Throws ErrUploadTooLarge when the announced length is over limit.
  explicit UploadBody(Request& req, std::size_t limit = kMaxUploadBytes);

  // Throws ErrUploadTooLarge once more than limit bytes came, and
  // "http: reading the request body failed" when the body ended early.
  std::size_t read(char* buf, std::size_t n) override { return reader_->read(buf, n); }
  void close() override { reader_->close(); }

  // Runs the upload: a failure after the body went over the limit becomes
  // ErrUploadTooLarge, whatever the receiver made of it.
  template <class F>
  auto send(F&& upload) -> decltype(upload(*this)) {
    try {
      return upload(*this);
    } catch (...) {
      if (over_->load()) throw ErrUploadTooLarge;
      throw;
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PipeReader> reader_;
};

}  // namespace corvane::api
