// The table-driven decoders against plain reference decoders written the
// straightforward way (filter, then quanta; line by line), on tricky inputs
// and on many random ones from a small alphabet of the bytes that matter.

#include "mail/transfer_decoding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "base/error.h"
#include "base/text.h"

namespace corvane::mail {
namespace {

// Gives the six-bit value of a base64 character and -1 for anything else. '=' gives -1 too, so
// callers have to test for padding apart from the value.
int ref_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Drops what is neither base64 nor '=' first, then walks the rest in groups of four. Positions in
// the error texts therefore count kept characters, not input bytes: "Q U=I" fails at 3, the place
// of 'I' in "QU=I". Data decoded before an error stays in the result.
DecodeResult ref_base64(std::string_view in) {
  std::string chars;
  for (char c : in) {
    if (ref_value(c) >= 0 || c == '=') chars.push_back(c);
  }
  auto illegal = [](std::size_t pos) { return fmt::format("illegal base64 data at input byte {}", pos); };
  DecodeResult r;
  std::size_t i = 0;
  while (i < chars.size()) {
    std::size_t n = std::min<std::size_t>(4, chars.size() - i);
    int v[4] = {0, 0, 0, 0};
    // Counts the values in front of the first '='; this, not n, decides how many bytes come out.
    std::size_t have = 0;
    for (; have < n && chars[i + have] != '='; ++have) v[have] = ref_value(chars[i + have]);
    // Six bits do not make a byte. A single character left at the very end, as in "QUJDQ", is
    // dropped without an error, while "Q=UI" is refused at the '=', position 1.
    if (have < 2) {
      if (have == 1 && n == 1) break;
      r.error = illegal(i + have);
      return r;
    }
    // Four values fill 24 bits, so the top byte needs no mask, and missing values count as zero.
    // "QUI=" has 16, 20 and 8, which make 0x414200, so the bytes are "AB".
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    r.data.push_back(static_cast<char>(bits >> 16));
    if (have >= 3) r.data.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (have == 4) {
      r.data.push_back(static_cast<char>(bits & 0xFF));
      i += 4;
      continue;
    }
    // From the first '=' on, the group may hold nothing else: "QU=I" has given 'A' by now and
    // fails at 3. "QUI" without padding passes, since there is nothing to check.
    for (std::size_t k = have; k < n; ++k) {
      if (chars[i + k] != '=') {
        r.error = illegal(i + k);
        return r;
      }
    }
    i += (have == 2 && n == 3) ? 3 : n;
    // A padded group ends the data, so whatever is kept after it is refused at its first
    // character: "QU==QU==" gives 'A' and an error at 4.
    if (i < chars.size()) r.error = illegal(i);
    return r;
  }
  return r;
}

// For each line the ending is set aside, trailing blanks go, a soft break is looked for, and only
// then are escapes decoded. The order matters: in "a= \r\n" the '=' ends the line only once the
// blank is gone.
std::string ref_quoted_printable(std::string_view in) {
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto nl = in.find('\n', pos);
    std::string_view line;
    std::string_view line_end;
    if (nl == std::string_view::npos) {
      line = in.substr(pos);
      pos = in.size();
    } else {
      line = in.substr(pos, nl - pos);
      line_end = "\n";
      // One '\r' belongs to the ending; those before it go with the trailing blanks, so "a\r\r\nb"
      // becomes "a\r\nb".
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        line_end = "\r\n";
      }
      pos = nl + 1;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // A '=' that ends the input counts as well, so "a=" gives "a". Of "==" one stays as text.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      // An escape that is cut short or not hexadecimal is copied as it stands. "==41" gives "=A":
      // the first '=' has no digits after it, the second reads 4 * 16 + 1 = 65.
      if (line[i] == '=' && i + 2 < line.size() && hex_value(line[i + 1]) >= 0 && hex_value(line[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2])));
        i += 2;
        continue;
      }
      out.push_back(line[i]);
    }
    if (!soft) out.append(line_end);
  }
  return out;
}

// Both decodings get the whole table, so base64 text also runs through quoted-printable and the
// other way round. The entries are read as C strings, so none can hold a NUL.
const char* const kTricky[] = {
    "",
    "=",
    "==",
    "===",
    "====",
    "Q",
    "QU",
    "QUI",
    "QUJD",
    "QUJDRA",
    "QUJDRA=",
    "QUJDRA==",
    "QUJDRA===",
    "QUJDRA==QUJD",
    "QUJDREU=",
    "QUJDREU=x",
    "QUJDREU==",
    "QU=I",
    "Q=UI",
    "QUI=\r\n",
    "QU\r\nJD\r\n",
    "Q U J D",
    "QUJD\x80\xff"
    "QUJD",
    "*QUJD*",
    "QUJD=\r\n=",
    "QU==QU==",
    "QUJ=",
    "QUJ==",
    "QUJDQ",
    "QUJDQ=",
    "QUJDQ==",
    "QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUI=\r\n",
    "a=3D",
    "a=3",
    "a=",
    "=\n",
    "=\r\n",
    "a=\r\nb",
    "a =\r\n",
    "a= \r\n",
    "a=3d=3D",
    "=zz=ZZ",
    "=0a=A0",
    "line \t\r\nnext",
    "\r\n\r\n",
    "\n\n",
    "\r",
    "a\rb\r\n",
    "x=\r",
    "=3D=3D=\n=3",
    "a\r\r\nb",
    "ends with =",
    "=4=",
    "=4=\n",
    "tab\t=\t\n",
    "==41",
    "=41=",
    "=\r=41\n",
};

// Errors are compared as text, so the decoder has to agree on the position of the fault as well as
// on the bytes before it.
TEST(TransferDecoding, TrickyInputsMatchTheReference) {
  for (const char* c : kTricky) {
    std::string_view in(c);
    auto want = ref_base64(in);
    auto got = decode_base64_lenient(in);
    EXPECT_EQ(got.data, want.data) << quote(in);
    EXPECT_EQ(got.error, want.error) << quote(in);
    EXPECT_EQ(decode_quoted_printable(in), ref_quoted_printable(in)) << quote(in);
  }
}

TEST(TransferDecoding, RandomInputsMatchTheReference) {
  // Runs of the alphabet make whole quanta; the rest is what breaks them.
  static constexpr std::string_view kBytes = "QUJDa9+/=\r\n \t*\x80=3DAf";
  // The fixed seed and plain remainders, with no standard distribution, repeat the same inputs on
  // every run and platform.
  std::mt19937 rng(2045);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    std::size_t len = rng() % 40;
    for (std::size_t i = 0; i < len; ++i) {
      if (rng() % 3 == 0) {
        in += "QUJD";  // a whole quantum
      } else {
        in.push_back(kBytes[rng() % kBytes.size()]);
      }
    }
    auto want = ref_base64(in);
    auto got = decode_base64_lenient(in);
    ASSERT_EQ(got.data, want.data) << quote(in);
    ASSERT_EQ(got.error, want.error) << quote(in);
    ASSERT_EQ(base64_decoded_size(in), want.data.size()) << quote(in);
    ASSERT_EQ(decode_quoted_printable(in), ref_quoted_printable(in)) << quote(in);
  }
}

// The measured size is the decoder's, whatever the input: valid, cut
// short, padded early, with data after the padding or stray bytes; also
// when the input comes in two pieces split anywhere.
TEST(TransferDecoding, Base64SizeIsWhatTheDecoderGives) {
  const std::string cases[] = {"",      "QQ==",        "QUI=",  "QUJD",         "QUJDRA",   "QUJDRA=",     "QUJDRA==",
                               "QUJDR", "Q",           "=QUJD", "QUJD\r\nRA==", "QU JD!RA", "QUJD=RA==",   "QQ==QUJD",
                               "Q=",    "QUJ\tD-RA\n", "====",  "QUJDRA===QQ",  "\r\n\r\n", "QUJDRAQUJDRA"};
  for (const auto& in : cases) {
    // An error does not make the size zero: "QQ==QUJD" counts the one byte decoded before the data
    // after the padding is refused.
    const std::size_t want = decode_base64_lenient(in).data.size();
    EXPECT_EQ(base64_decoded_size(in), want) << in;
    for (std::size_t at = 0; at <= in.size(); ++at) {
      Base64Measure m;
      m.add(std::string_view(in).substr(0, at));
      m.add(std::string_view(in).substr(at));
      EXPECT_EQ(m.decoded_size(), want) << in << " split at " << at;
    }
  }
}

// Long inputs are measured in blocks: every byte value, at every place in a
// block, counts as the decoder takes it.
TEST(TransferDecoding, LongBase64SizeIsWhatTheDecoderGives) {
  for (std::size_t len : {4079u, 4080u, 4081u, 8191u, 12247u}) {
    for (std::size_t shift : {0u, 1u, 7u, 15u}) {
      std::string in;
      for (std::size_t i = 0; in.size() < len; ++i) {
        // 7 is odd, so 256 steps visit all 256 byte values. Leaving out '=' makes the pattern 255
        // bytes long, which moves a value by one place against a block of 16 on each repeat.
        const auto c = static_cast<char>((i * 7 + shift) % 256);
        if (c != '=') in.push_back(c);
      }
      EXPECT_EQ(base64_decoded_size(in), decode_base64_lenient(in).data.size()) << len << " " << shift;
      in += "==" + in;
      // Depending on how many base64 characters came before, the "==" completes a group or breaks
      // one; either way nothing after it may count.
      EXPECT_EQ(base64_decoded_size(in), decode_base64_lenient(in).data.size()) << len << " " << shift << " padded";
    }
  }
}

// Pieces of any size decode to what the whole decodes to: split at every
// place (and in pieces of one byte) for the tricky inputs, at random places
// for random ones.
TEST(TransferDecoding, PiecesDecodeAsTheWhole) {
  // The cuts have to rise and stay within the input; an equal pair feeds an empty piece. finish
  // comes last and gives out what the decoder still held back.
  auto in_pieces = [](std::string_view enc, std::string_view in, const std::vector<std::size_t>& cuts) {
    TransferDecoder d(enc);
    std::string out;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      d.add(in.substr(at, cut - at), out);
      at = cut;
    }
    d.add(in.substr(at), out);
    d.finish(out);
    return out;
  };
  for (std::string_view enc : {"base64", " Quoted-Printable", "7bit", ""}) {
    for (const char* c : kTricky) {
      const std::string_view in(c);
      const std::string want = decode_transfer(enc, in).data;
      for (std::size_t at = 0; at <= in.size(); ++at) {
        EXPECT_EQ(in_pieces(enc, in, {at}), want) << enc << " " << quote(in) << " split at " << at;
      }
      // The first cut is 0, so an empty piece comes before the single bytes.
      std::vector<std::size_t> every(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) every[i] = i;
      EXPECT_EQ(in_pieces(enc, in, every), want) << enc << " " << quote(in) << " byte by byte";
    }
    static constexpr std::string_view kBytes = "QUJDa9+/=\r\n \t*\x80=3DAf";
    // Seeded again for each encoding, so that all of them see the same inputs and cuts.
    std::mt19937 rng(2045);
    for (int round = 0; round < 5000; ++round) {
      std::string in;
      const std::size_t len = rng() % 60;
      for (std::size_t i = 0; i < len; ++i) {
        if (rng() % 3 == 0) {
          in += "QUJD";
        } else {
          in.push_back(kBytes[rng() % kBytes.size()]);
        }
      }
      std::vector<std::size_t> cuts;
      // A step may be 0, which repeats a cut, and a cut may lie at the very end; both feed empty
      // pieces. An empty input takes no cuts, since the remainder by its size would be undefined.
      for (std::size_t at = 0; !in.empty() && cuts.size() < 4;) {
        at += rng() % in.size();
        if (at > in.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(in_pieces(enc, in, cuts), decode_transfer(enc, in).data) << enc << " " << quote(in);
    }
  }
}

// A quoted-printable line longer than what is held between pieces is
// decoded as it comes, wherever its escapes, blanks and soft break fall
// against the pieces, and the decoder does not hold the whole line.
TEST(TransferDecoding, LongQuotedPrintableLinesDecodeInPieces) {
  // The closing '=' meets the "ab" of the next unit, so a sequence also runs across each joint.
  const std::string unit = "ab=3Dc =\t=41  x=";
  std::string line;
  while (line.size() < (300u << 10)) line += unit;
  for (const std::string& in : {line, line + "=\r\nend", line + " \t\r\nnext", std::string(200u << 10, ' ') + "z"}) {
    const std::string want = decode_quoted_printable(in);
    // 65536 is a multiple of the 16-byte unit and cuts it at the same place each time; the odd
    // sizes cut it at changing places.
    for (std::size_t piece : {1000u, 4093u, 65536u, 100003u}) {
      TransferDecoder d("quoted-printable");
      std::string out;
      std::size_t most = 0;
      for (std::size_t at = 0; at < in.size(); at += piece) {
        d.add(std::string_view(in).substr(at, piece), out);
        // Looks at the output only while more than 150 KB remained at the start of the piece, so
        // what comes out near the end cannot satisfy the check below.
        if (in.size() - at > (150u << 10)) most = std::max(most, out.size());
      }
      d.finish(out);
      EXPECT_TRUE(out == want) << in.size() << " in pieces of " << piece;
      // In the input ending in 'z', the blanks before it could still turn out to be trailing ones,
      // so no early output is asked for.
      if (in.back() != 'z') {
        EXPECT_GT(most, 0u) << "nothing came out before the end, pieces of " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::mail
