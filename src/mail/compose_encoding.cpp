/*
 * Turns text, attachment bytes, header parameters and dates into the forms a mail message carries.
 * Quoted-printable runs through a local encoder that holds back the current line, since whether a
 * blank must be encoded or a soft break inserted depends on what follows. The base64 writer keeps
 * up to two bytes and its column between writes, so its output does not depend on how the input is
 * cut up. The form of a header parameter follows from its bytes, its length and in_pieces.
 */
#include "mail/compose_encoding.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::mail {

namespace {

constexpr char kComposeUpperHex[] = "0123456789ABCDEF";
constexpr size_t kLineMax = 76;

bool is_parameter_tspecial(unsigned char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=': return true;
    default: return false;
  }
}

bool is_token(std::string_view s) {
  // An empty string is no token, so format_media_type writes an empty value as "" in quotes and
  // rejects a type such as "text/".
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || is_parameter_tspecial(c)) return false;
  }
  return true;
}

bool parameter_needs_encoding(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// Quoted-printable encoder that keeps the current line until it is complete.
class QuotedPrintable {
 public:
  explicit QuotedPrintable(std::string& out) : out_(out) {}

  void write(std::string_view text) {
    for (char ch : text) {
      auto b = static_cast<unsigned char>(ch);
      if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t' || b == '\r' || b == '\n') {
        put_literal(b);
      } else {
        encode(b);
        // encode() leaves cr_ alone because encode_trailing_blank() also calls it between the CR
        // and the LF of one break. Here a real byte stands between them, so in CR 0xFF LF the LF
        // must count as a second break.
        cr_ = false;
      }
    }
  }

  void close() {
    encode_trailing_blank();
    flush();
  }

 private:
  void put_literal(unsigned char b) {
    if (b == '\r' || b == '\n') {
      // A CR LF pair is one line break.
      if (cr_ && b == '\n') {
        cr_ = false;
        return;
      }
      cr_ = b == '\r';
      encode_trailing_blank();
      insert_crlf();
      return;
    }
    // Column 76 stays free for the "=" of a soft break. The test runs before the character is
    // added, so a line of 76 characters breaks after 75 although it would have fitted.
    if (line_.size() == kLineMax - 1) soft_break();
    line_.push_back(static_cast<char>(b));
    cr_ = false;
  }

  void encode(unsigned char b) {
    // The three characters of an escape must stay together. With 72 characters held, 75 - 72 = 3
    // and it still fits; with 73 it goes on the next line.
    if (kLineMax - 1 - line_.size() < 3) soft_break();
    line_.push_back('=');
    line_.push_back(kComposeUpperHex[b >> 4]);
    line_.push_back(kComposeUpperHex[b & 0x0F]);
  }

  // A blank or tab at the end of a line would be lost in transport.
  void encode_trailing_blank() {
    if (line_.empty()) return;
    char last = line_.back();
    // Only the last blank needs this, since those before it are then followed by "=20". After 75
    // blanks one is taken off, the remaining 74 leave room for one character, and "=20" moves
    // behind a soft break.
    if (last == ' ' || last == '\t') {
      line_.pop_back();
      encode(static_cast<unsigned char>(last));
    }
  }

  void soft_break() {
    line_.push_back('=');
    insert_crlf();
  }

  void insert_crlf() {
    line_.append("\r\n");
    flush();
  }

  void flush() {
    out_.append(line_);
    line_.clear();
  }

  std::string& out_;
  std::string line_;
  bool cr_ = false;
};

}  // namespace

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append("\r\n");
    } else if (c == '\n') {
      out.append("\r\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encode_quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  QuotedPrintable qp(out);
  qp.write(text);
  qp.close();
  return out;
}

void Base64LineWriter::emit(std::string_view chars) {
  while (!chars.empty()) {
    // The break is written only once another character is due, which is why a full last line has
    // none after it.
    if (column_ == kLineMax) {
      out_.append("\r\n");
      column_ = 0;
    }
    size_t n = std::min(kLineMax - column_, chars.size());
    out_.append(chars.substr(0, n));
    column_ += n;
    chars.remove_prefix(n);
  }
}

void Base64LineWriter::write(std::string_view bytes) {
  std::string chunk;
  chunk.reserve((bytes.size() + npending_) / 3 * 4 + 4);
  // Completes the group left by an earlier write first. With one byte pending, a write of four
  // gives two to that group and leaves two pending.
  while (npending_ > 0 && npending_ < 3 && !bytes.empty()) {
    pending_[npending_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
  }
  if (npending_ == 3) {
    base64_append(chunk, std::string_view(reinterpret_cast<const char*>(pending_), 3));
    npending_ = 0;
  }
  size_t whole = bytes.size() / 3 * 3;
  base64_append(chunk, bytes.substr(0, whole));
  for (char ch : bytes.substr(whole)) pending_[npending_++] = static_cast<unsigned char>(ch);
  emit(chunk);
}

void Base64LineWriter::close() {
  if (npending_ == 0) return;
  std::string group = base64_encode(std::string_view(reinterpret_cast<const char*>(pending_), npending_));
  npending_ = 0;
  emit(group);
}

namespace {

// A parameter value longer than this would not fit on one header line of
// 998 characters; it is written in pieces of kParameterPiece characters.
constexpr size_t kLongestParameter = 900;
constexpr size_t kParameterPiece = 60;

}  // namespace

std::string format_media_type(std::string_view type, const std::map<std::string, std::string>& params, bool in_pieces) {
  std::string out;
  if (size_t slash = type.find('/'); slash == std::string_view::npos) {
    if (!is_token(type)) return "";
    out = to_lower(type);
  } else {
    std::string_view major = type.substr(0, slash);
    std::string_view sub = type.substr(slash + 1);
    if (!is_token(major) || !is_token(sub)) return "";
    out = to_lower(major) + "/" + to_lower(sub);
  }
  for (const auto& [name, value] : params) {
    if (!is_token(name)) return "";
    out.append("; ");
    out.append(to_lower(name));
    if (parameter_needs_encoding(value)) {
      // RFC 2231 extended value, every byte outside attribute-char as %XX,
      // in pieces that each hold whole characters.
      std::vector<std::string> pieces(1);
      size_t total = 0;
      for (size_t i = 0; i < value.size();) {
        size_t len = utf8_sequence_length(value, i);
        if (len == 0) len = 1;
        std::string encoded;
        for (char ch : std::string_view(value).substr(i, len)) {
          auto c = static_cast<unsigned char>(ch);
          if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || is_parameter_tspecial(c)) {
            encoded.push_back('%');
            encoded.push_back(kComposeUpperHex[c >> 4]);
            encoded.push_back(kComposeUpperHex[c & 0x0F]);
          } else {
            encoded.push_back(ch);
          }
        }
        // A character such as € encodes to nine characters, so six of them make 54, and the
        // seventh would reach 63 and opens a new piece.
        if (!pieces.back().empty() && pieces.back().size() + encoded.size() > kParameterPiece) pieces.emplace_back();
        pieces.back().append(encoded);
        total += encoded.size();
        i += len;
      }
      // total counts encoded characters without name and charset: 100 characters of nine each come
      // to 900 and stay whole, 101 are cut up.
      if (!in_pieces || total <= kLongestParameter) {
        out.append("*=utf-8''");
        for (const auto& piece : pieces) out.append(piece);
        continue;
      }
      // Too long for one header line: RFC 2231 continuations, each a word
      // of its own that the header folds between.
      for (size_t n = 0; n < pieces.size(); ++n) {
        // The name of piece 0 already stands in out, and the charset belongs to piece 0 alone.
        if (n > 0) out.append("; ").append(to_lower(name));
        out.append(fmt::format("*{}*=", n));
        if (n == 0) out.append("utf-8''");
        out.append(pieces[n]);
      }
      continue;
    }
    if (in_pieces && value.size() > kLongestParameter) {
      // Only tabs and printable ASCII get here, so a cut at any byte splits no character. Cutting
      // before escaping keeps each backslash with the character it protects; a piece may therefore
      // grow past 60 characters.
      for (size_t at = 0, n = 0; at < value.size(); at += kParameterPiece, ++n) {
        if (n > 0) out.append("; ").append(to_lower(name));
        out.append(fmt::format("*{}=\"", n));
        for (char ch : std::string_view(value).substr(at, kParameterPiece)) {
          if (ch == '"' || ch == '\\') out.push_back('\\');
          out.push_back(ch);
        }
        out.push_back('"');
      }
      continue;
    }
    out.push_back('=');
    if (is_token(value)) {
      out.append(value);
      continue;
    }
    out.push_back('"');
    for (char ch : value) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  return out;
}

std::string format_message_date(const Instant& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  std::int64_t local = t.unix_seconds() + t.offset_seconds();
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Division truncates towards zero, so local times before 1970 need a correction: -1 gives day 0
  // and second -1, which become day -1 and second 86399, 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  sys_days day{std::chrono::days{days}};
  year_month_day ymd{day};
  weekday wd{day};
  // The sign is taken before abs(), as both printed fields need a positive number: -12600 seconds
  // are -210 minutes, printed as -0330.
  int offset_minutes = t.offset_seconds() / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  offset_minutes = std::abs(offset_minutes);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60, sign, offset_minutes / 60,
                     offset_minutes % 60);
}

}  // namespace corvane::mail
