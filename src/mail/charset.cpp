/*
 * Converts bytes labelled with a character-set name into UTF-8. decode_charset first reduces the
 * name to a canonical spelling through the alias table, then picks the UTF-16 decoder or the
 * single-byte decoder with a mapping function for that set. Any other name leads to a check of the
 * bytes themselves, with windows-1252 as the last choice. charset_reader gathers a stream into
 * memory and hands it to the same path. The tables are constant, so calls share no changing state.
 */
#include "mail/charset.h"

#include <array>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace corvane::mail {

namespace {

// Indexed by the byte minus 0xA0, one entry for each byte from 0xA0 to 0xFF. Byte 0xA1 reads index
// 1, U+0104.
constexpr std::array<char16_t, 96> kLatin2High = {
    0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD,
    0x017D, 0x017B, 0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7, 0x00B8, 0x0161, 0x015F, 0x0165,
    0x017A, 0x02DD, 0x017E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9,
    0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A,
    0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Indexed by the byte minus 0x80 and covers 0x80 to 0x9F. 0xFFFD marks bytes without a character,
// such as 0x81 at index 1.
constexpr std::array<char16_t, 32> kCp1252Low = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

char32_t latin1_rune(unsigned char b) { return b; }

// Bytes below 0xA0 map to themselves, which also keeps the index within 0 to 95.
char32_t latin2_rune(unsigned char b) { return b < 0xA0 ? b : kLatin2High[b - 0xA0]; }

// Differs from Latin-1 in just these eight bytes; the rest keep their own value.
char32_t latin9_rune(unsigned char b) {
  switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
  }
}

struct Alias {
  std::string_view name;
  std::string_view canonical;
};

// Names must be lower case and without quotes, because normalize_charset compares them after
// cleaning. Canonical names must match the spellings tested in decode_charset. ASCII can map to
// utf-8 because it is a subset of it.
constexpr Alias kAliases[] = {
    {"", "utf-8"},
    {"utf8", "utf-8"},
    {"utf-8", "utf-8"},
    {"ascii", "utf-8"},
    {"us-ascii", "utf-8"},
    {"ansi_x3.4-1968", "utf-8"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"utf16", "utf-16"},
    {"utf-16", "utf-16"},
    {"utf-16be", "utf-16be"},
    {"utf-16le", "utf-16le"},
    {"l1", "iso-8859-1"},
    {"latin1", "iso-8859-1"},
    {"cp819", "iso-8859-1"},
    {"iso8859-1", "iso-8859-1"},
    {"iso_8859-1", "iso-8859-1"},
    {"iso-8859-1", "iso-8859-1"},
    {"l2", "iso-8859-2"},
    {"latin2", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso-8859-2", "iso-8859-2"},
    {"latin9", "iso-8859-15"},
    {"latin-9", "iso-8859-15"},
    {"iso8859-15", "iso-8859-15"},
    {"iso_8859-15", "iso-8859-15"},
    {"iso-8859-15", "iso-8859-15"},
    {"cp1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"windows-1252", "windows-1252"},
};

// 67,108,864 bytes. Input past this point is left unread and raises no error.
constexpr std::size_t kCharsetReadLimit = 64u << 20;

}  // namespace

void append_code_point(std::string& out, char32_t cp) { append_utf8(out, cp); }

char32_t cp1252_rune(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) return kCp1252Low[b - 0x80];
  return b;
}

std::string normalize_charset(std::string_view name) {
  std::string s = to_lower(trim_view(name));
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  // Quotes go after the outer blanks, so a quoted name with blanks around it is still found in the
  // table. The b < e bound stops a name made only of quotes from running past its end.
  std::size_t b = 0, e = s.size();
  while (b < e && is_quote(s[b])) ++b;
  while (e > b && is_quote(s[e - 1])) --e;
  s = s.substr(b, e - b);
  for (const auto& a : kAliases) {
    if (a.name == s) return std::string(a.canonical);
  }
  return s;
}

namespace detail {

std::string decode_single_byte(std::string_view bytes, char32_t (*map)(unsigned char)) {
  std::string out;
  // The extra quarter is only an estimate for bytes that grow to two or three in UTF-8; the string
  // still grows when it is too small.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    // char may be signed, and a byte such as 0xE9 would then be negative and pass the ASCII test
    // below.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      append_code_point(out, map(b));
    }
  }
  return out;
}

std::string decode_utf16(std::string_view canonical, std::string_view bytes) {
  // Plain "utf-16" starts out big-endian; a byte-order mark can still change that, and is removed
  // so that it does not appear in the text.
  bool big_endian = canonical != "utf-16le";
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      bytes.remove_prefix(2);
    } else if (b0 == 0xFF && b1 == 0xFE) {
      big_endian = false;
      bytes.remove_prefix(2);
    }
  }
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  // The i + 1 bound drops an odd final byte, so a single byte decodes to nothing.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    units.push_back(static_cast<char16_t>((hi << 8) | lo));
  }
  std::string out;
  out.reserve(units.size() * 3 / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 works out as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i below then
      // steps over the low half.
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_code_point(out, cp);
      ++i;
    } else {
      append_code_point(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

}  // namespace detail

std::string decode_charset(std::string_view charset, std::string_view bytes) {
  const std::string cs = normalize_charset(charset);
  if (cs == "utf-16" || cs == "utf-16be" || cs == "utf-16le") return detail::decode_utf16(cs, bytes);
  if (cs == "iso-8859-1") return detail::decode_single_byte(bytes, latin1_rune);
  if (cs == "iso-8859-2") return detail::decode_single_byte(bytes, latin2_rune);
  if (cs == "iso-8859-15") return detail::decode_single_byte(bytes, latin9_rune);
  if (cs == "windows-1252") return detail::decode_single_byte(bytes, cp1252_rune);
  // The text is judged as a whole: a single invalid sequence sends every byte through
  // windows-1252, including parts that were valid UTF-8.
  if (valid_utf8(bytes)) return std::string(bytes);
  return detail::decode_single_byte(bytes, cp1252_rune);
}

// The input is collected before any decoding, because a multi-byte character or UTF-16 unit could
// otherwise be cut between two reads.
std::string charset_reader(std::string_view charset, std::istream& in) {
  std::string data;
  const auto saved = in.exceptions();
  try {
    // With badbit set, an exception thrown by the stream buffer reaches us as it was.
    in.exceptions(std::ios::badbit);
    char buf[64 * 1024];
    while (data.size() < kCharsetReadLimit) {
      // Shrinks the last request so that the total cannot pass the limit.
      auto want = std::min<std::size_t>(sizeof buf, kCharsetReadLimit - data.size());
      in.read(buf, static_cast<std::streamsize>(want));
      // Must come before the stream test: a short final read sets the fail bit yet still delivers
      // gcount() bytes.
      data.append(buf, static_cast<std::size_t>(in.gcount()));
      if (!in) break;
    }
  } catch (const std::exception& e) {
    in.exceptions(saved);
    throw wrapf(to_error(e), "read charset input: {}", to_error(e));
  }
  in.exceptions(saved);
  return decode_charset(charset, data);
}

}  // namespace corvane::mail
