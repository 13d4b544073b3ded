#include "mail/transfer_decoding.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::mail {

namespace {

constexpr unsigned char kSkip = 0xFF;  // outside the alphabet: dropped
constexpr unsigned char kPad = 64;     // "="

const auto kBase64 = [] {
  std::array<unsigned char, 256> t{};
  const Base64Values& values = base64_values();
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = values[c] < 0 ? kSkip : static_cast<unsigned char>(values[c]);
  t['='] = kPad;
  return t;
}();

constexpr auto kHex = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();

std::string illegal_at(std::size_t pos) { return fmt::format("illegal base64 data at input byte {}", pos); }

// The last quantum: the one holding padding or cut short by the end. `v`
// holds the kept values from the quantum's start to the end of the input
// (kPad for "="); `base` is the count of kept characters before it. Error
// positions count kept characters only.
char* decode_base64_tail(const std::vector<unsigned char>& v, std::size_t base, char* o, std::string& error) {
  const std::size_t size = v.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t n = std::min<std::size_t>(4, size - i);
    unsigned q[4] = {0, 0, 0, 0};
    std::size_t have = 0;  // characters before any padding in this quantum
    for (; have < n && v[i + have] != kPad; ++have) q[have] = v[i + have];
    if (have < 2) {
      // A quantum needs two characters for one byte; one alone carries no byte.
      if (have == 1 && n == 1) break;
      error = illegal_at(base + i + have);
      return o;
    }
    unsigned bits = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    *o++ = static_cast<char>(bits >> 16);
    if (have >= 3) *o++ = static_cast<char>((bits >> 8) & 0xFF);
    if (have == 4) {
      *o++ = static_cast<char>(bits & 0xFF);
      i += 4;
      continue;
    }
    // Padding (or the end): what follows the padding must be padding up to
    // the end of the quantum, and nothing may follow the quantum.
    for (std::size_t k = have; k < n; ++k) {
      if (v[i + k] != kPad) {
        error = illegal_at(base + i + k);
        return o;
      }
    }
    i += (have == 2 && n == 3) ? 3 : n;  // "xx=" lacks its second "="
    if (i < size) error = illegal_at(base + i);
    return o;
  }
  return o;
}

}  // namespace

DecodeResult decode_base64_lenient(std::string_view in) {
  DecodeResult r;
  r.data.resize(in.size() / 4 * 3 + 3);
  char* const out = r.data.data();
  char* o = out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = p + in.size();
  std::size_t kept = 0;  // characters of the alphabet and "=" so far
  unsigned char q[4];
  std::size_t qn = 0;  // characters of the current quantum
  while (p < end) {
    // Whole quanta of the alphabet, as lines mostly are.
    if (qn == 0) {
      while (end - p >= 4) {
        unsigned a = kBase64[p[0]], b = kBase64[p[1]], c = kBase64[p[2]], d = kBase64[p[3]];
        if ((a | b | c | d) >= 64) break;
        unsigned bits = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(bits >> 16);
        o[1] = static_cast<char>((bits >> 8) & 0xFF);
        o[2] = static_cast<char>(bits & 0xFF);
        o += 3;
        p += 4;
        kept += 4;
      }
      if (p == end) break;
    }
    unsigned v = kBase64[*p];
    if (v == kSkip) {
      ++p;
      continue;
    }
    if (v == kPad) break;
    q[qn++] = v;
    ++kept;
    ++p;
    if (qn == 4) {
      unsigned bits = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
      o[0] = static_cast<char>(bits >> 16);
      o[1] = static_cast<char>((bits >> 8) & 0xFF);
      o[2] = static_cast<char>(bits & 0xFF);
      o += 3;
      qn = 0;
    }
  }
  if (qn > 0 || p < end) {
    std::vector<unsigned char> rest(q, q + qn);
    for (; p < end; ++p) {
      if (unsigned char v = kBase64[*p]; v != kSkip) rest.push_back(v);
    }
    o = decode_base64_tail(rest, kept - qn, o, r.error);
  }
  r.data.resize(static_cast<std::size_t>(o - out));
  return r;
}

// The decoder keeps whole quanta of the alphabet up to the first "=" (or the
// end), and of a last quantum cut short two characters give one byte and
// three give two; every other byte is dropped.
void Base64Measure::add(std::string_view in) {
  if (ended_) return;
  const std::size_t end = std::min(in.find('='), in.size());
  ended_ = end < in.size();
  std::size_t kept = 0;
  std::size_t i = 0;
  // Sixteen bytes at a time (a table lookup per byte took a third of opening
  // a 50 MB attachment); each lane counts at most 255 before it is summed.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr std::size_t kRun = 16 * 255;
  for (; end - i >= kRun;) {
    Bytes lanes{};
    for (const std::size_t stop = i + kRun; i < stop; i += 16) {
      Bytes c;
      std::memcpy(&c, in.data() + i, sizeof c);
      const Bytes letter = (c | 0x20) - 'a', digit = c - '0';
      lanes -= reinterpret_cast<Bytes>((letter < 26) | (digit < 10) | (c == '+') | (c == '/'));
    }
    for (int lane = 0; lane < 16; ++lane) kept += lanes[lane];
  }
  for (; i < end; ++i) kept += kBase64[static_cast<unsigned char>(in[i])] < 64 ? 1 : 0;
  symbols_ += kept;
}

std::size_t Base64Measure::decoded_size() const {
  constexpr std::size_t kTail[4] = {0, 0, 1, 2};
  return symbols_ / 4 * 3 + kTail[symbols_ % 4];
}

std::size_t base64_decoded_size(std::string_view in) {
  Base64Measure m;
  m.add(in);
  return m.decoded_size();
}

std::string decode_quoted_printable(std::string_view in) {
  std::string out;
  out.resize(in.size());
  char* const begin = out.data();
  char* o = begin;
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = nl ? nl : end;
    const char* next = nl ? nl + 1 : end;
    // The line break as it came: "\r\n" when a "\r" stands before the "\n".
    const bool crlf = nl && line_end > p && line_end[-1] == '\r';
    while (line_end > p && (line_end[-1] == ' ' || line_end[-1] == '\t' || line_end[-1] == '\r')) --line_end;
    const bool soft = line_end > p && line_end[-1] == '=';
    if (soft) --line_end;
    while (p < line_end) {
      const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(line_end - p)));
      const char* run_end = eq ? eq : line_end;
      std::memcpy(o, p, static_cast<std::size_t>(run_end - p));
      o += run_end - p;
      p = run_end;
      if (!eq) break;
      if (line_end - eq > 2) {
        int hi = kHex[static_cast<unsigned char>(eq[1])];
        int lo = kHex[static_cast<unsigned char>(eq[2])];
        if (hi >= 0 && lo >= 0) {
          *o++ = static_cast<char>(hi * 16 + lo);
          p = eq + 3;
          continue;
        }
      }
      *o++ = '=';
      p = eq + 1;
    }
    if (nl && !soft) {
      if (crlf) *o++ = '\r';
      *o++ = '\n';
    }
    p = next;
  }
  out.resize(static_cast<std::size_t>(o - begin));
  return out;
}

TransferDecoder::TransferDecoder(std::string_view encoding) {
  const std::string enc = to_lower(trim_view(encoding));
  if (enc == "base64") kind_ = Kind::base64;
  if (enc == "quoted-printable") kind_ = Kind::quoted_printable;
}

void TransferDecoder::add(std::string_view piece, std::string& out) {
  switch (kind_) {
    case Kind::base64: return add_base64(piece, out);
    case Kind::quoted_printable: return add_quoted_printable(piece, out);
    case Kind::other: out.append(piece); return;
  }
}

void TransferDecoder::add_base64(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = p + in.size();
  if (!padded_) {
    const std::size_t at = out.size();
    out.resize(at + (in.size() + held_.size()) / 4 * 3 + 3);
    char* const start = out.data() + at;
    char* o = start;
    auto emit = [&](unsigned a, unsigned b, unsigned c, unsigned d) {
      unsigned bits = (a << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<char>(bits >> 16);
      o[1] = static_cast<char>((bits >> 8) & 0xFF);
      o[2] = static_cast<char>(bits & 0xFF);
      o += 3;
    };
    while (p < end) {
      if (held_.empty()) {
        while (end - p >= 4) {
          unsigned a = kBase64[p[0]], b = kBase64[p[1]], c = kBase64[p[2]], d = kBase64[p[3]];
          if ((a | b | c | d) >= 64) break;
          emit(a, b, c, d);
          p += 4;
        }
        if (p == end) break;
      }
      unsigned char v = kBase64[*p];
      if (v == kPad) {
        padded_ = true;
        break;
      }
      ++p;
      if (v == kSkip) continue;
      held_.push_back(v);
      if (held_.size() == 4) {
        emit(held_[0], held_[1], held_[2], held_[3]);
        held_.clear();
      }
    }
    out.resize(at + static_cast<std::size_t>(o - start));
  }
  // The padded quantum decides the last bytes; whatever follows it only
  // makes an error.
  constexpr std::size_t kDeciding = 8;
  for (; p < end && held_.size() < kDeciding; ++p) {
    if (unsigned char v = kBase64[*p]; v != kSkip) held_.push_back(v);
  }
}

void TransferDecoder::add_quoted_printable(std::string_view in, std::string& out) {
  // Lines decode on their own: whole lines now, the unfinished one later.
  const std::size_t nl = in.rfind('\n');
  if (nl != std::string_view::npos) {
    line_.append(in.substr(0, nl + 1));
    out += decode_quoted_printable(line_);
    line_.clear();
    in.remove_prefix(nl + 1);
  }
  line_.append(in);
  // A long line is decoded up to a place its end cannot reach back over: a
  // byte that the trimming of the line's end would keep, with no "=" in the
  // two bytes before the cut (an escape is never split).
  constexpr std::size_t kLongLine = 64 << 10;
  if (line_.size() < kLongLine) return;
  std::size_t cut = line_.size();
  auto safe = [&](std::size_t at) {
    const char last = line_[at - 1];
    return last != ' ' && last != '\t' && last != '\r' && last != '=' && line_[at - 2] != '=';
  };
  while (cut > 2 && !safe(cut)) --cut;
  if (cut <= 2) return;
  out += decode_quoted_printable(std::string_view(line_).substr(0, cut));
  line_.erase(0, cut);
}

void TransferDecoder::finish(std::string& out) {
  if (kind_ == Kind::quoted_printable) {
    out += decode_quoted_printable(line_);
    line_.clear();
  } else if (kind_ == Kind::base64 && !held_.empty()) {
    char last[8];
    std::string error;
    char* o = decode_base64_tail(held_, 0, last, error);
    out.append(last, static_cast<std::size_t>(o - last));
    held_.clear();
  }
}

DecodeResult decode_transfer(std::string_view encoding, std::string_view content) {
  std::string enc = to_lower(trim_view(encoding));
  if (enc == "base64") return decode_base64_lenient(content);
  if (enc == "quoted-printable") return {decode_quoted_printable(content), {}};
  return {std::string(content), {}};
}

}  // namespace corvane::mail
