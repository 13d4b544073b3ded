/*
 * Pins down what callers rely on when errors pass through layers: identity, network kind and code
 * survive wrapping, equal text does not make equal errors, and quote gives exact output. Most
 * chains are built with wrapf, whose first argument becomes the cause while the remaining ones
 * only fill in the text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Known without a kind or code, so it has an identity but keeps the internal code.
const Error ErrSample = Error::known("sample failure");

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error inner = Error::wrap("imap: select \"INBOX\": sample failure", ErrSample);
  // inner is passed twice: first as the cause to keep, then as text for the placeholder.
  Error outer = wrapf(inner, "connect: {}", inner);
  EXPECT_EQ(outer.text(), "connect: imap: select \"INBOX\": sample failure");
  EXPECT_TRUE(is(outer, ErrSample));
  EXPECT_FALSE(is(outer, ErrCancelled));
  EXPECT_FALSE(is(Error("sample failure"), ErrSample)) << "same text is not the same error";
}

TEST(Error, NetKindSeenThroughWrapping) {
  Error net("dial tcp: connection refused", NetKind::refused);
  // Three links, with the kind only on the innermost; the outer text names net directly and so
  // skips "smtp:".
  Error wrapped = wrapf(wrapf(net, "smtp: {}", net), "send: {}", net);
  EXPECT_EQ(net_kind(wrapped), NetKind::refused);
  EXPECT_EQ(net_kind(Error("plain")), NetKind::none);
  EXPECT_EQ(net_kind(ErrDeadlineExceeded), NetKind::timeout);
}

TEST(Error, CodeStartsWithTheErrorAndTravelsWithWraps) {
  const Error denied = Error::known("denied", ErrorCode::permission_denied);
  // The code climbs one wrap at a time, from denied to the graph link to the settings link.
  Error outer = wrapf(wrapf(denied, "graph: {}", denied), "settings: {}", denied);
  EXPECT_EQ(outer.code(), ErrorCode::permission_denied);
  EXPECT_EQ(Error("plain").code(), ErrorCode::internal);
  EXPECT_EQ(ErrSample.code(), ErrorCode::internal);
  EXPECT_EQ(Error("t", NetKind::timeout).code(), ErrorCode::deadline_exceeded);
  EXPECT_EQ(Error("r", NetKind::refused).code(), ErrorCode::internal);
  EXPECT_EQ(ErrDeadlineExceeded.code(), ErrorCode::deadline_exceeded);
  EXPECT_EQ(ErrCancelled.code(), ErrorCode::cancelled);
  EXPECT_EQ(net_kind(ErrEOF), NetKind::unexpected_eof);
}

// A layer that reads a cause in plain words gives its own code and keeps the
// cause, its identity and its network kind reachable.
TEST(Error, AWrapWithItsOwnCodeKeepsTheChain) {
  const Error net("read: connection reset", NetKind::reset);
  const Error cause = Error::wrap("imap APPEND: NO [OVERQUOTA] full", ErrSample);
  // The chain runs from plain through the "x:" link and cause to ErrSample. net lends only its
  // text here, so the reset kind is checked on separate wraps below.
  const Error plain = Error::wrap("no space left", wrapf(cause, "x: {}", net), ErrorCode::insufficient_storage);
  EXPECT_EQ(plain.code(), ErrorCode::insufficient_storage);
  EXPECT_TRUE(is(plain, ErrSample));
  EXPECT_EQ(Error::wrap("lost", net, ErrorCode::unavailable).code(), ErrorCode::unavailable);
  EXPECT_EQ(net_kind(Error::wrap("lost", net, ErrorCode::unavailable)), NetKind::reset);
  EXPECT_EQ(Error("tls", NetKind::other, ErrorCode::certificate_refused).code(), ErrorCode::certificate_refused);
  EXPECT_EQ(net_kind(Error("tls", NetKind::other, ErrorCode::certificate_refused)), NetKind::other);
}

TEST(Error, CurrentErrorConvertsForeignExceptions) {
  // Both throws are caught with a catch-all, so current_error has to recover the type by itself: a
  // foreign exception keeps its text, an Error its identity.
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(current_error().text(), "boom");
  }
  try {
    throw ErrSample;
  } catch (...) {
    EXPECT_TRUE(is(current_error(), ErrSample));
  }
}

// Covers each path through quote: plain text, short escapes, a control byte in hex, multi-byte
// UTF-8 left as it is, an invalid byte, and empty input, which still gets its two quotes.
TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""}, {"line\nnext\t", "\"line\\nnext\\t\""},
      {"\x01", "\"\\x01\""},  {"Grüße", "\"Grüße\""},
      {"\xff", "\"\\xff\""},  {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane
