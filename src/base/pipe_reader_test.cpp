/*
 * Runs real producer tasks against small buffers to check how a stream ends: by failure, by the
 * reader closing, by its context, or before its head. Small limits force the writer to wait, and
 * wait_ready and wait_finished order the two sides without sleeping.
 */
#include "base/pipe_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/error.h"

namespace corvane {
namespace {

TEST(PipeReader, GivesTheBytesInOrderThenTheFailure) {
  auto pipe = std::make_shared<BytePipe>(4);
  Context ctx = Context().child();
  PipeReader reader(pipe, ctx, [pipe, ctx] {
    pipe->ready();
    // With a limit of 4, "ab" and "cdef" both go in, making 6 bytes, and "g" waits until the
    // reader has brought that below 4. The 3-byte reads also cut across chunk borders.
    for (const char* chunk : {"ab", "cdef", "g"}) pipe->write(ctx, chunk);
    throw std::runtime_error("cut off");
  });
  ASSERT_TRUE(reader.pipe().wait_ready());
  std::string got;
  char buf[3];
  try {
    while (std::size_t n = reader.read(buf, sizeof buf)) got.append(buf, n);
    ADD_FAILURE() << "no failure after " << got;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cut off");
  }
  EXPECT_EQ(got, "abcdefg");
}

TEST(PipeReader, ClosingStopsAWriterThatWaitsForRoom) {
  auto pipe = std::make_shared<BytePipe>(1);
  Context ctx = Context().child();
  std::atomic<bool> stopped{false};
  auto reader = std::make_unique<PipeReader>(pipe, ctx, [pipe, ctx, &stopped] {
    try {
      for (;;) pipe->write(Context(), "x");  // never cancelled: only closing ends it
    } catch (const BytePipe::Closed&) {
      stopped = true;
      // Thrown on so that PipeReader meets Closed itself and ends the stream without an error.
      throw;
    }
  });
  char c;
  // One byte read proves that the producer is running before the close.
  ASSERT_EQ(reader->read(&c, 1), 1u);
  reader->close();  // returns once the writer has ended
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(reader->read(&c, 1), 0u);
}

TEST(PipeReader, AWriterWaitingForRoomEndsWithItsContext) {
  auto pipe = std::make_shared<BytePipe>(1);
  Context ctx = Context().child();
  PipeReader reader(pipe, ctx, [pipe, ctx] {
    pipe->write(ctx, "a");
    pipe->ready();          // so the test knows "a" is in
    pipe->write(ctx, "b");  // waits: the reader reads nothing until ctx ends
  });
  ASSERT_TRUE(reader.pipe().wait_ready());
  // Whether "b" is already waiting or not yet written, its write finds the buffer full and ctx
  // ended, and throws.
  ctx.cancel();
  EXPECT_TRUE(reader.pipe().wait_finished() != nullptr);
  char buf[4];
  // The byte written before the cancel still arrives; the error comes on the next read.
  EXPECT_EQ(reader.read(buf, sizeof buf), 1u);
  EXPECT_THROW(reader.read(buf, sizeof buf), Error);
}

TEST(PipeReader, AStreamThatEndsBeforeItsHeadIsNotReady) {
  auto pipe = std::make_shared<BytePipe>(16);
  PipeReader reader(pipe, Context().child(), [] { throw Error("refused"); });
  EXPECT_FALSE(reader.pipe().wait_ready());
  EXPECT_THROW(std::rethrow_exception(reader.pipe().wait_finished()), Error);
}

}  // namespace
}  // namespace corvane
