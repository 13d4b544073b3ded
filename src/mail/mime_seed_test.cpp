// The parser over a corpus of hostile inputs: every input either parses or
// fails with an Error, and what parses is consistent with extract_part.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/text.h"
#include "mail/mime_parse.h"

namespace corvane::mail {
namespace {

// Reserving the full length first lets the largest seeds, such as 100,000 copies of a six-byte
// piece, be appended without regrowing the string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. The same seed gives
// the same bytes on each run, so a failing input can be made again. Each byte is the top eight
// bits of the state, because the low bits of such a generator repeat after short periods.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Each level opens the next with its own boundary; none is ever closed.
std::string deep(int levels) {
  // With levels = 1, the top header names b0, "--b0" opens a part that names b1, and "--b1" opens
  // the leaf. So there is one multipart more than levels.
  std::string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 0; i < levels; ++i) {
    m += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
         "\r\n\r\n";
  }
  return m + "--b" + std::to_string(levels) + "\r\n\r\nleaf\r\n";
}

// The input is built by a function rather than stored, so a large one, up to 4 MiB of body, exists
// only while its own turn of the test loop runs.
struct Seed {
  const char* name;
  std::function<std::string()> make;
};

// Lambdas that use mp capture it by copy, since they are called after this function has returned.
// Names must be unique because the test files its results under them.
std::vector<Seed> corpus() {
  const std::string mp = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  return {
      {"empty", [] { return std::string(); }},
      {"blank line only", [] { return std::string("\r\n"); }},
      {"blank lines", [] { return std::string("\n\n\n\n"); }},
      {"header without body", [] { return std::string("Subject: x"); }},
      {"huge header line", [] { return "Subject: " + std::string(1 << 20, 'a') + "\r\n\r\nbody"; }},
      {"many header fields", [] { return repeat("X-A: b\r\n", 20000) + "\r\nbody"; }},
      {"long folded header", [] { return "Subject: a" + repeat("\r\n b", 50000) + "\r\n\r\n"; }},
      {"unclosed comments",
       [] { return "From: " + std::string(50000, '(') + "a@b\r\nDate: " + std::string(5000, '(') + "\r\n\r\n"; }},
      {"address storm", [] { return "To: " + repeat("a@b, \"x,\" <c@d>, ,", 30000) + "\r\n\r\n"; }},
      {"encoded word false starts", [] { return "Subject: " + repeat("=?a?Q?", 100000) + "\r\n\r\n"; }},
      {"encoded word storm", [] { return "Subject: " + repeat("=?utf-8?b?w6Q?= ", 50000) + "\r\n\r\n"; }},
      {"deep nesting", [] { return deep(3000); }},
      {"same boundary at every level",
       [] { return repeat("--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n", 3000); }},
      {"boundary look-alikes",
       [mp] { return mp + "--b\r\n\r\n" + repeat("\r\n--bb\r\n--b-\r\n--", 20000) + "\r\n--b--"; }},
      {"many parts",
       [mp] { return mp + repeat("--b\r\nContent-Type: image/png\r\nContent-ID: <x>\r\n\r\nx\r\n", 2000) + "--b--"; }},
      {"random bytes", [] { return random_bytes(1 << 16, 7); }},
      {"random body", [] { return "Content-Type: text/html; charset=utf-16\r\n\r\n" + random_bytes(1 << 16, 11); }},
      {"random multipart", [mp] { return mp + "--b\r\n" + random_bytes(1 << 16, 13) + "\r\n--b--"; }},
      {"NUL bytes", [] { return std::string("Subject: a\0b\r\nTo: \0@\0\r\n\r\n\0\0\0", 28); }},
      {"broken base64", [mp] { return mp + "--b\r\nContent-Transfer-Encoding: base64\r\n\r\n====\r\n--b--"; }},
      {"base64 after padding",
       [mp] {
         // QQ== alone decodes to "A" and QUJD to "ABC", so more data follows the padding. The
         // attachment disposition gets the part listed, and its listed size is then compared with
         // what extract_part returns.
         return mp +
                "--b\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\nQQ==QUJD\r\n--b--";
       }},
      {"cut quoted-printable", [] { return std::string("Content-Transfer-Encoding: quoted-printable\r\n\r\nabc=4"); }},
      {"parameter continuations",
       [] {
         std::string ct = "Content-Type: application/x";
         // Builds name*0*=%41; name*1*=%41 and so on up to section 4999, one parameter split into
         // 5000 percent-encoded pieces.
         for (int i = 0; i < 5000; ++i) ct += "; name*" + std::to_string(i) + "*=%41";
         return ct + "\r\nContent-Disposition: attachment; filename*=bogus'\r\n\r\nx";
       }},
      {"blank boundary",
       [] { return std::string("Content-Type: multipart/mixed; boundary=\" \"\r\n\r\n-- \r\n\r\nx\r\n--  --"); }},
      {"boundary inside body",
       [] { return std::string("Content-Type: multipart/mixed; boundary=ab\r\n\r\n--ab\r\n\r\nx--abx\r\n--ab--"); }},
      {"junk dates", [] { return std::string("Date: 99 Dec 99999 99:99:99 +9999\r\nX-Priority: \r\n\r\n"); }},
      {"broken embedded message",
       [mp] { return mp + "--b\r\nContent-Type: message/rfc822\r\n\r\nno header\r\n--b--"; }},
      {"long body line", [] { return "Subject: x\r\n\r\n" + std::string(4 << 20, 'x'); }},
      {"CR line ends",
       [] { return std::string("Subject: x\rContent-Type: multipart/mixed; boundary=b\r\r--b\r\rx\r--b--\r"); }},
      {"html bomb",
       [] { return "Content-Type: text/html\r\n\r\n" + repeat("<script><style>&#99999999999;<br", 20000); }},
      {"only delimiters", [mp] { return mp + repeat("--b\r\n", 20000); }},
  };
}

// Counts one for each sequence. A reported length of 0 still moves on by one byte and counts as
// one, so the loop ends on malformed text too.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto len = utf8_sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

TEST(MimeSeedCorpus, EveryInputParsesOrFailsCleanly) {
  // Looking up a name that no seed has gives an empty string here, so a misspelled name in the
  // checks at the end fails instead of passing unnoticed.
  std::map<std::string, std::string> outcome;
  for (const auto& seed : corpus()) {
    SCOPED_TRACE(seed.name);
    const std::string raw = seed.make();
    // Declared before the try so that only parse is covered by the catch. An Error from
    // extract_part further down then fails the test instead of passing for a refused input.
    Message m;
    try {
      m = parse(raw);
    } catch (const Error& e) {
      outcome[seed.name] = e.text();
      // extract_part must refuse the same input too.
      EXPECT_THROW(extract_part(raw, "1"), Error);
      continue;
    }
    outcome[seed.name] = "ok " + std::to_string(m.attachments.size());
    EXPECT_EQ(m.size, static_cast<std::int64_t>(raw.size()));
    // The bound is in code points, not bytes: 256 two-byte letters take 512 bytes and still pass.
    EXPECT_LE(code_points(m.preview), 256u);
    bool any_outside = false;
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      const auto& a = m.attachments[i];
      EXPECT_FALSE(a.name.empty());
      // Must come before the skip below, since has_attachment is checked against all attachments,
      // not just the extracted ones.
      any_outside = any_outside || !a.inline_image;
      // Each extraction walks the whole message: check the first and last few.
      if (i >= 4 && i + 4 < m.attachments.size()) continue;
      // Of 2000 attachments, indexes 0 to 3 and 1996 to 1999 get here. The skip adds 4 to i
      // instead of subtracting it from the unsigned size, which would wrap for short lists.
      auto p = extract_part(raw, a.id);
      EXPECT_EQ(static_cast<std::int64_t>(p.body.size()), a.size);
      EXPECT_EQ(p.content_type, a.type);
    }
    EXPECT_EQ(m.has_attachment, any_outside);
  }
  // These pin single results, as the loop alone would accept a refusal of any seed. Error texts
  // are compared whole, so rewording one means changing it here.
  EXPECT_EQ(outcome["deep nesting"], "ok 0");
  EXPECT_EQ(outcome["empty"], "parse message header: unexpected end of input");
  // All 2000 parts carry the same Content-ID, and each must still be listed on its own.
  EXPECT_EQ(outcome["many parts"], "ok 2000");
  EXPECT_EQ(outcome["broken base64"], "ok 0");
  EXPECT_EQ(outcome["base64 after padding"], "ok 1");
  EXPECT_EQ(outcome["html bomb"], "ok 0");
  // That seed passes its length, 28, to the string constructor. Without it the text would end at
  // the first NUL, right after "Subject: a".
  EXPECT_EQ(outcome["NUL bytes"], "ok 0");
}

}  // namespace
}  // namespace corvane::mail
