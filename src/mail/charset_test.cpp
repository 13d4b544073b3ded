/*
 * Checks charset names, decoding and stream reading through the public functions of the charset
 * module. The first three tests run tables of inputs and expected UTF-8, printing the charset name
 * when a row fails. The reader tests use two small stream buffers, one producing more data than
 * the limit and one throwing, so neither a large file nor a real read error is needed.
 */
#include "mail/charset.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "base/error.h"

namespace corvane::mail {
namespace {

TEST(Charset, NormalizeCleansAndResolvesAliases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" \"Latin1\" ", "iso-8859-1"}, {"", "utf-8"},
      {"US-ASCII", "utf-8"},          {"'UTF8'", "utf-8"},
      {"ISO_8859-2", "iso-8859-2"},   {"Latin-9", "iso-8859-15"},
      {"x-cp1252", "windows-1252"},   {"UTF16", "utf-16"},
      {"utf-16LE", "utf-16le"},       {" KOI8-R ", "koi8-r"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_charset(c.in), c.want) << c.in;
}

// The bytes 0xA4 and 0xBE appear under both iso-8859-15 and iso-8859-1 to tell the two maps apart.
// E4 80 is a three-byte UTF-8 sequence cut short, so it must come out as two windows-1252
// characters.
TEST(Charset, DecodesEachTable) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string want;
  } cases[] = {
      {" \"Latin1\" ", "caf\xE9", "caf\u00e9"},
      {"", "\xE4\x80", "\u00e4\u20ac"},  // not UTF-8: windows-1252
      {"", "gr\xC3\xBC\xC3\x9F", "gr\u00fc\u00df"},
      {"iso-8859-1", "\x80", "\u0080"},
      {"windows-1252", "\x80\x81\x9F", "\u20ac\ufffd\u0178"},
      {"iso-8859-15", "\xA4\xBE", "\u20ac\u0178"},
      {"iso-8859-1", "\xA4\xBE", "\u00a4\u00be"},
      {"iso-8859-2", "\xA1\xB1\xFF\x85", "\u0104\u0105\u02d9\u0085"},
      {"shift_jis", "\xE6\x97\xA5", "\u65e5"},  // unknown name, valid UTF-8: unchanged
      {"koi8-r", "\xC1", "\u00c1"},             // unknown name, invalid UTF-8: windows-1252
      {"us-ascii", "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset(c.charset, c.bytes), c.want) << c.charset;
}

TEST(Charset, DecodesUtf16ByNameAndByteOrderMark) {
  using namespace std::string_literals;
  struct Case {
    const char* charset;
    // The rows use the s suffix because they contain zero bytes; built from a plain literal, the
    // string would end at the first one.
    std::string bytes;
    std::string want;
  } cases[] = {
      {"utf-16le", "\xFE\xFF\x00\x41\x00\xE4"s, "A\u00e4"},  // the mark wins over the name
      {"utf-16", "\x00\x41\x00\x42"s, "AB"},                 // no mark: big-endian
      {"utf-16le", "\x41\x00\x42\x00\x43"s, "AB"},           // odd final byte dropped
      {"utf-16be", "\xFF\xFE\x41\x00"s, "A"},
      {"utf-16be", "\xD8\x3D\xDE\x00"s, "\U0001F600"},  // surrogate pair
      {"utf-16be", "\xD8\x3D\x00\x41"s, "\ufffdA"},     // lone high surrogate
      {"utf-16be", "\xDE\x00"s, "\ufffd"},              // lone low surrogate
      {"utf-16", ""s, ""},
      {"utf-16", "\xFE"s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset(c.charset, c.bytes), c.want) << c.charset;
}

// Hands out `size` bytes of 'a' without holding them.
class Generated : public std::streambuf {
 public:
  explicit Generated(std::size_t size) : left_(size) { std::fill(std::begin(buf_), std::end(buf_), 'a'); }

 protected:
  // Called when the buffer is used up. It refills at most 64 KiB and returns the first byte
  // without consuming it, as the streambuf contract asks.
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    auto n = std::min(left_, sizeof buf_);
    left_ -= n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::size_t left_;
  char buf_[1 << 16];
};

// istream catches what a buffer throws and rethrows it only when badbit is in its exception mask,
// so this exercises the mask set by charset_reader.
class Failing : public std::streambuf {
 protected:
  int_type underflow() override { throw Error("disk on fire"); }
};

TEST(Charset, ReaderStopsAt64MiB) {
  // 70 MiB is above the limit, so the cap and not the end of input must stop the reading.
  Generated src(70u << 20);
  std::istream in(&src);
  auto out = charset_reader("utf-8", in);
  // Each "a" stays one byte in UTF-8, so the output size equals the bytes read.
  EXPECT_EQ(out.size(), 64u << 20);
}

TEST(Charset, ReaderDecodesAndReportsReadFailure) {
  std::istringstream latin("\xE9t\xE9");
  EXPECT_EQ(charset_reader("iso-8859-1", latin), "\u00e9t\u00e9");

  Failing src;
  std::istream in(&src);
  try {
    charset_reader("utf-8", in);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The exact text proves that the buffer's own message got through, not a general stream
    // failure.
    EXPECT_STREQ(e.what(), "read charset input: disk on fire");
  }
}

}  // namespace
}  // namespace corvane::mail
