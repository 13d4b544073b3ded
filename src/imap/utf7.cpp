/*
 * Converts mailbox names between UTF-8 and modified UTF-7 and writes UID lists in compact form.
 * Encoding collects characters outside printable ASCII into a run, which flush_run turns into one
 * base64 group of UTF-16 units between "&" and "-". Decoding walks the raw name group by group and
 * copies what it cannot decode. The functions share no state.
 */
#include "imap/utf7.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::imap {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i] and its length; an invalid byte is U+FFFD of length 1.
char32_t next_code_point(std::string_view s, size_t i, size_t& len) {
  len = utf8_sequence_length(s, i);
  if (len == 0) {
    // A length of at least 1 keeps the loop in encode_mailbox moving past invalid bytes.
    len = 1;
    return kReplacement;
  }
  return code_point_at(s, i, len);
}

// Appends the run as one group and empties it; an empty run writes nothing, so callers need not
// check. For example, U+00FC becomes the bytes 00 FC and then &APw-.
void flush_run(std::string& out, std::vector<char32_t>& run) {
  if (run.empty()) return;
  std::string bytes;
  auto put16 = [&](unsigned unit) {
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    bytes.push_back(static_cast<char>(unit & 0xFF));
  };
  for (char32_t cp : run) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600, which gives the units D83D and DE00.
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      put16(0xD800 + (v >> 10));
      put16(0xDC00 + (v & 0x3FF));
    } else {
      put16(static_cast<unsigned>(cp));
    }
  }
  out.push_back('&');
  out += base64_encode(bytes, Base64Alphabet::imap, false);
  out.push_back('-');
  run.clear();
}

}  // namespace

std::string encode_mailbox(std::string_view name) {
  std::string out;
  std::vector<char32_t> run;
  size_t i = 0;
  while (i < name.size()) {
    size_t len = 0;
    char32_t cp = next_code_point(name, i, len);
    i += len;
    if (cp >= 0x20 && cp <= 0x7E) {
      // The pending run comes before this character in the name, so it must be written first.
      flush_run(out, run);
      if (cp == '&') {
        out += "&-";
      } else {
        out.push_back(static_cast<char>(cp));
      }
    } else {
      run.push_back(cp);
    }
  }
  // Writes the run of a name that ends outside printable ASCII.
  flush_run(out, run);
  return out;
}

std::string decode_mailbox(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t dash = raw.find('-', i + 1);
    if (dash == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    std::string_view group = raw.substr(i + 1, dash - i - 1);
    if (group.empty()) {
      out.push_back('&');
      i = dash + 1;
      continue;
    }
    // Unpadded modified base64 of UTF-16 units.
    auto decoded = base64_decode(group, {.alphabet = Base64Alphabet::imap, .padding = Base64Padding::none});
    // An odd number of bytes cannot form 16-bit units, so the group is copied with its "&" and
    // "-".
    if (!decoded || decoded->size() % 2 != 0) {
      out.append(raw.substr(i, dash - i + 1));
      i = dash + 1;
      continue;
    }
    const std::string& bytes = *decoded;
    std::vector<unsigned> units;
    for (size_t k = 0; k < bytes.size(); k += 2) {
      // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
      // upper bits.
      units.push_back((static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) << 8) |
                      static_cast<unsigned char>(bytes[k + 1]));
    }
    for (size_t k = 0; k < units.size(); ++k) {
      unsigned u = units[k];
      char32_t cp = u;
      if (u >= 0xD800 && u < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
        // Reverses the split made in flush_run: D83D and DE00 give 0x10000 + 0xF600 = U+1F600.
        cp = 0x10000 + (((u - 0xD800) << 10) | (units[k + 1] - 0xDC00));
        ++k;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        cp = kReplacement;
      }
      if (cp != kReplacement) append_utf8(out, cp);
    }
    i = dash + 1;
  }
  return out;
}

std::string format_uid_set(const std::vector<uint32_t>& uids) {
  if (uids.empty()) return {};
  std::vector<uint32_t> sorted = uids;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  // 64 bits keep end + 1 from wrapping to 0 after UID 4294967295.
  uint64_t start = sorted[0];
  uint64_t end = sorted[0];
  auto close = [&] {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(start);
    if (end != start) {
      out.push_back(':');
      out += std::to_string(end);
    }
  };
  for (size_t i = 1; i < sorted.size(); ++i) {
    uint64_t n = sorted[i];
    // Accepting n == end absorbs duplicates: 3,1,2,7,7 becomes 1:3,7.
    if (n == end || n == end + 1) {
      end = n;
    } else {
      close();
      start = end = n;
    }
  }
  close();
  return out;
}

}  // namespace corvane::imap
