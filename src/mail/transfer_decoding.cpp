#include "mail/transfer_decoding.h"

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::mail {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}


std::string illegal_at(std::size_t pos) { return fmt::format("illegal base64 data at input byte {}", pos); }

}  // namespace

DecodeResult decode_base64_lenient(std::string_view in) {
  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (base64_value(c) >= 0 || c == '=') chars.push_back(c);
  }
  DecodeResult r;
  r.data.reserve(chars.size() / 4 * 3 + 3);
  std::size_t i = 0;
  while (i < chars.size()) {
    std::size_t n = std::min<std::size_t>(4, chars.size() - i);
    int v[4] = {0, 0, 0, 0};
    std::size_t have = 0;  // characters before any padding in this quantum
    for (; have < n && chars[i + have] != '='; ++have) v[have] = base64_value(chars[i + have]);
    if (have < 2) {
      // A quantum needs two characters for one byte; one alone carries no byte.
      if (have == 1 && n == 1) break;
      r.error = illegal_at(i + have);
      return r;
    }
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    r.data.push_back(static_cast<char>(bits >> 16));
    if (have >= 3) r.data.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (have == 4) r.data.push_back(static_cast<char>(bits & 0xFF));
    if (have == 4) {
      i += 4;
      continue;
    }
    // Padding (or the end): what follows the padding must be padding up to
    // the end of the quantum, and nothing may follow the quantum.
    for (std::size_t k = have; k < n; ++k) {
      if (chars[i + k] != '=') {
        r.error = illegal_at(i + k);
        return r;
      }
    }
    if (have == 2 && n == 3) {  // "xx=" lacks its second "="
      i += 3;
      if (i < chars.size()) r.error = illegal_at(i);
      return r;
    }
    i += n;
    if (i < chars.size()) r.error = illegal_at(i);
    return r;
  }
  return r;
}

std::string decode_quoted_printable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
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
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        line_end = "\r\n";
      }
      pos = nl + 1;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=' && i + 2 < line.size()) {
        int hi = hex_value(line[i + 1]);
        int lo = hex_value(line[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      out.push_back(line[i]);
    }
    if (!soft) out.append(line_end);
  }
  return out;
}

DecodeResult decode_transfer(std::string_view encoding, std::string_view content) {
  std::string enc = to_lower(trim_view(encoding));
  if (enc == "base64") return decode_base64_lenient(content);
  if (enc == "quoted-printable") return {decode_quoted_printable(content), {}};
  return {std::string(content), {}};
}

}  // namespace corvane::mail
