#include "api/upload_body.h"

#include <charconv>
#include <exception>

#include "base/text.h"

namespace corvane::api {
namespace {

// Chunks the connection reads ahead of the receiver.
constexpr std::size_t kUploadBuffer = 1024 * 1024;

}  // namespace

UploadBody::UploadBody(Request& req, std::size_t limit) {
  const std::string announced = trim(req.header("Content-Length"));
  std::uint64_t length = 0;
  if (!announced.empty()) {
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > limit)) throw ErrUploadTooLarge;
  }
  req.limit_body(limit);
  auto pipe = std::make_shared<BytePipe>(kUploadBuffer);
  Context ctx = req.context().child();
  reader_ = std::make_unique<PipeReader>(pipe, ctx, [&req, pipe, ctx, limit, over = over_] {
    std::size_t total = 0;
    bool stopped = false;
    std::exception_ptr ended;
    const bool whole = req.read_body([&](std::string_view chunk) {
      total += chunk.size();
      if (total > limit) {
        over->store(true);
        return false;
      }
      try {
        pipe->write(ctx, chunk);
      } catch (const BytePipe::Closed&) {
        // The receiver is gone: the rest of the body stays unread.
        stopped = true;
        return false;
      } catch (...) {
        // The request ended (the client left): what came so far must not
        // pass for the whole body.
        ended = std::current_exception();
        return false;
      }
      return true;
    });
    if (req.body_over_limit()) over->store(true);
    if (over->load()) throw ErrUploadTooLarge;
    if (ended) std::rethrow_exception(ended);
    if (!whole && !stopped) throw Error("http: reading the request body failed");
  });
}

}  // namespace corvane::api
