#include "imap/utf7.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace corvane::imap {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The base64 alphabet with "," in place of "/", and its reverse table.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kReverse = make_reverse();

// The code point at s[i] and its length; an invalid byte is U+FFFD of length 1.
char32_t next_code_point(std::string_view s, size_t i, size_t& len) {
  len = utf8_sequence_length(s, i);
  if (len == 0) {
    len = 1;
    return kReplacement;
  }
  return code_point_at(s, i, len);
}

std::string base64_encode(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = u(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Unpadded modified base64; false on a foreign character or an impossible length.
bool base64_decode(std::string_view s, std::string& out) {
  if (s.size() % 4 == 1) return false;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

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
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      put16(0xD800 + (v >> 10));
      put16(0xDC00 + (v & 0x3FF));
    } else {
      put16(static_cast<unsigned>(cp));
    }
  }
  out.push_back('&');
  out += base64_encode(bytes);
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
    std::string bytes;
    if (!base64_decode(group, bytes) || bytes.size() % 2 != 0) {
      out.append(raw.substr(i, dash - i + 1));
      i = dash + 1;
      continue;
    }
    std::vector<unsigned> units;
    for (size_t k = 0; k < bytes.size(); k += 2) {
      units.push_back((static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) << 8) |
                      static_cast<unsigned char>(bytes[k + 1]));
    }
    for (size_t k = 0; k < units.size(); ++k) {
      unsigned u = units[k];
      char32_t cp = u;
      if (u >= 0xD800 && u < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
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
