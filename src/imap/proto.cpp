#include "imap/proto.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace corvane::imap {

const Error ErrUnexpectedParen = Error::known("imap: unexpected ')'");
const Error ErrResponseTooLarge = Error::known("imap: response too large");

namespace {

const Token kMissing{};
const List kEmptyList{};

// Parses optional sign and decimal digits; false on anything else or overflow.
bool parse_int64(std::string_view s, int64_t& out, bool& overflow) {
  overflow = false;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  // Accumulate negatively so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v < (kMin + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  if (overflow) {
    out = neg ? kMin : std::numeric_limits<int64_t>::max();
    return false;
  }
  if (!neg) {
    if (v == kMin) {
      overflow = true;
      out = std::numeric_limits<int64_t>::max();
      return false;
    }
    v = -v;
  }
  out = v;
  return true;
}

bool ends_atom(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '(' || c == ')' || c == '{'; }

bool is_status_word(std::string_view s) {
  return iequals(s, "OK") || iequals(s, "NO") || iequals(s, "BAD") || iequals(s, "BYE") || iequals(s, "PREAUTH");
}

}  // namespace

std::string token_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::none: return "<nil>";
    case TokenKind::atom:
    case TokenKind::quoted:
    case TokenKind::literal: return t.text;
    case TokenKind::list: {
      std::string out = "[";
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += token_text(t.items[i]);
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

const Token& Line::field(size_t i) const { return i < fields.size() ? fields[i] : kMissing; }

size_t StringSource::read_some(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Reader::Reader(ByteSource& src, size_t buffer_size, ReaderLimits limits)
    : src_(src), buf_(std::max<size_t>(buffer_size, 16)), limits_(limits) {}

namespace {
[[noreturn]] void too_large(const std::string& what) {
  throw Error::wrap("imap: response " + what, ErrResponseTooLarge);
}
}  // namespace

void Reader::begin_command(uint64_t expected_numbers) {
  expected_numbers_ = expected_numbers;
  command_start_ = consumed();
  command_tokens_ = 0;
  command_lines_ = 0;
  command_numbers_ = 0;
  command_held_ = 0;
  command_bulk_ = 0;
  if (scratch_.capacity() > (64 << 10)) std::string().swap(scratch_);
}

// Bytes are counted as they are consumed; the bounds are checked whenever the
// buffer runs dry, after every token and before a literal is read, so no loop
// (however long the element) runs past them by more than one buffer.
void Reader::check_bytes(uint64_t more) const {
  const uint64_t now = consumed() + more;
  if (now - line_start_ > limits_.line_bytes) {
    too_large(fmt::format("line exceeds {} bytes", limits_.line_bytes));
  }
  if (now - command_start_ > limits_.command_bytes) {
    too_large(fmt::format("exceeds {} bytes for one command", limits_.command_bytes));
  }
}

namespace {
// What a kept token costs beyond the bytes that made it: its own size and
// its text when that does not fit inside the string.
uint64_t held_by(const Token& t) {
  constexpr size_t kInline = 15;
  return sizeof(Token) + (t.text.capacity() > kInline ? t.text.capacity() : 0);
}
}  // namespace

void Reader::hold(uint64_t bytes, bool bulk) {
  command_held_ += bytes;
  if (bulk) command_bulk_ += bytes;
  if (command_held_ > limits_.command_bytes) {
    too_large(fmt::format("exceeds {} bytes for one command", limits_.command_bytes));
  }
  if (command_held_ - command_bulk_ > limits_.command_held) {
    too_large(fmt::format("holds more than {} bytes of lines for one command", limits_.command_held));
  }
}

void Reader::count_token(const Token& t) {
  if (t.kind == TokenKind::literal) {
    hold(sizeof(Token));
    hold(held_by(t) - sizeof(Token), true);
  } else {
    hold(held_by(t));
  }
  if (++line_tokens_ > limits_.line_tokens) {
    too_large(fmt::format("line exceeds {} tokens", limits_.line_tokens));
  }
  if (++command_tokens_ > limits_.command_tokens) {
    too_large(fmt::format("exceeds {} tokens for one command", limits_.command_tokens));
  }
  check_bytes();
}

void Reader::fill() {
  check_bytes();
  size_t n = src_.read_some(buf_.data(), buf_.size());
  if (n == 0) throw ErrEOF;
  base_ += end_;
  pos_ = 0;
  end_ = n;
}

char Reader::read_byte() {
  if (pos_ == end_) fill();
  return buf_[pos_++];
}

// Only ever called right after read_byte, so the byte is still in the buffer.
void Reader::unread_byte() { --pos_; }

std::optional<Token> Reader::read_token() {
  for (;;) {
    char c = read_byte();
    switch (c) {
      case '\n': return std::nullopt;
      case '\r':
        if (read_byte() != '\n') unread_byte();
        return std::nullopt;
      case ' ': continue;
      case '"': return read_quoted();
      case '(': return read_list();
      case ')': throw ErrUnexpectedParen;
      case '{': return read_literal(true);
      default: unread_byte(); return read_atom();
    }
  }
}

Token Reader::read_list() {
  if (depth_ >= kMaxDepth) return skip_list();
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth_);
  List items;
  for (;;) {
    char c = read_byte();
    switch (c) {
      case ' ': continue;
      case ')': return Token::list(std::move(items));
      case '\r':
      case '\n': throw Error("imap: unterminated list");
      case '"': items.push_back(read_quoted()); break;
      case '(': items.push_back(read_list()); break;
      case '{': items.push_back(read_literal(true)); break;
      default:
        unread_byte();
        items.push_back(read_atom());
        break;
    }
    count_token(items.back());
  }
}

// A list below the kept depth: read to its end (without recursion, however
// deep it goes) and dropped, keeping the line in step with the stream.
Token Reader::skip_list() {
  line_cut_ = true;
  uint64_t open = 1;
  while (open > 0) {
    char c = read_byte();
    switch (c) {
      case ' ': continue;
      case '(': ++open; break;
      case ')': --open; break;
      case '\r':
      case '\n': throw Error("imap: unterminated list");
      case '"': read_quoted(); break;
      case '{': read_literal(false); break;
      default:
        unread_byte();
        read_atom();
        break;
    }
  }
  Token t = Token::list({});
  t.cut = true;
  return t;
}

std::string Reader::kept_copy() const { return std::string(scratch_); }

Token Reader::read_atom() {
  Token t = Token::atom({});
  scratch_.clear();
  int brackets = 0;
  for (;;) {
    char c = read_byte();
    if (brackets == 0 && ends_atom(c)) {
      unread_byte();
      t.text = kept_copy();
      return t;
    }
    if (c == '[') {
      ++brackets;
    } else if (c == ']' && brackets > 0) {
      --brackets;
    }
    if (scratch_.size() < kMaxElement) {
      scratch_.push_back(c);
    } else {
      t.cut = line_cut_ = true;
    }
  }
}

Token Reader::read_quoted() {
  Token t = Token::quoted({});
  scratch_.clear();
  for (;;) {
    char c = read_byte();
    if (c == '"') {
      t.text = kept_copy();
      return t;
    }
    if (c == '\\') {
      c = read_byte();
    } else if (c == '\r' || c == '\n') {
      throw Error("imap: newline in quoted string");
    }
    if (scratch_.size() < kMaxElement) {
      scratch_.push_back(c);
    } else {
      t.cut = line_cut_ = true;
    }
  }
}

namespace {
// Large pages for a message source: its pages are then made a few dozen
// times instead of once per 4 KiB, which costs more than reading it on
// virtual machines. Whole pages inside the room only; a hint the kernel may
// ignore.
void advise_huge_pages(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = 2 << 20;
  const auto first = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto last = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}
}  // namespace

Token Reader::read_literal(bool keep) {
  std::string header;
  for (;;) {
    char c = read_byte();
    if (c == '}') break;
    if (header.size() >= kMaxLiteralHeader) throw Error("imap: bad literal length");
    header.push_back(c);
  }
  std::string_view digits = header;
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  int64_t n = 0;
  bool overflow = false;
  if (!parse_int64(digits, n, overflow) || n < 0) {
    throw errorf("imap: bad literal length {}", corvane::quote(digits));
  }
  if (n > kMaxLiteral) throw errorf("imap: literal of {} bytes exceeds limit", n);
  if (read_byte() != '\r' || read_byte() != '\n') throw Error("imap: malformed literal");
  const auto size = static_cast<size_t>(n);
  check_bytes(size);

  // The text is made at the size the server announced (within the literal
  // and command bounds), so a large message is not copied again and again as
  // it grows: up to kLiteralReserveAhead first, and the whole size once that
  // much has come, so that a literal announced and never sent holds little.
  Token t = Token::literal({});
  LiteralSink* sink = keep && literal_sink_ != nullptr && literal_sink_->begin(size) ? literal_sink_ : nullptr;
  if (sink) keep = false;
  if (keep) t.text.reserve(std::min(size, kLiteralReserveAhead));
  auto take = [&](const char* bytes, size_t n) {
    if (keep) {
      if (t.text.size() + n > t.text.capacity()) {
        // A fresh string, so the room is the size exactly (growing in place
        // would at least double it).
        std::string whole;
        whole.reserve(size);
        advise_huge_pages(whole.data(), size);
        whole.append(t.text);
        t.text.swap(whole);
      }
      t.text.append(bytes, n);
    }
    if (sink && n > 0) sink->write(std::string_view(bytes, n));
  };
  size_t got = std::min(size, end_ - pos_);
  take(buf_.data() + pos_, got);
  pos_ += got;
  while (got < size) {
    // The rest goes through the buffer.
    base_ += end_;
    pos_ = 0;
    end_ = src_.read_some(buf_.data(), std::min(size - got, buf_.size()));
    if (end_ == 0) throw ErrEOF;
    take(buf_.data(), end_);
    got += end_;
    pos_ = end_;
  }
  return t;
}

std::string Reader::read_rest() {
  scratch_.clear();
  for (;;) {
    char c = read_byte();
    if (c == '\n') return trim(scratch_);
    if (scratch_.size() < kMaxElement) {
      scratch_.push_back(c);
    } else {
      line_cut_ = true;
    }
  }
}

namespace {
// The value of a run of digits that ends a number: none when it is beyond
// 32 bits, which no message number or UID is.
std::optional<uint32_t> number_value(const char* first, const char* last) {
  uint64_t v = 0;
  for (const char* p = first; p != last; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void number_out_of_range() { throw Error("imap: number beyond 32 bits in a search or sort result"); }

// Makes the pages of the room the numbers of `bytes` of input can take at
// most (a digit and a blank each) in one call, where the first write to each
// would fault on its own: on virtual machines those faults cost more than
// reading the numbers. Never beyond the capacity; a hint the kernel may ignore.
void populate_room(std::vector<uint32_t>& numbers, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr size_t kWorthACall = 16 << 10;
  const size_t room = std::min(numbers.capacity() - numbers.size(), bytes / 2) * sizeof(uint32_t);
  if (room < kWorthACall) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages inside the room only: the pages at its edges may hold what others use.
  const auto first = reinterpret_cast<uintptr_t>(numbers.data() + numbers.size());
  const uintptr_t start = (first + page - 1) & ~(page - 1);
  const uintptr_t stop = (first + room) & ~(page - 1);
  if (stop > start) ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE);
#else
  (void)numbers;
  (void)bytes;
#endif
}
}  // namespace

// Plain numbers become entries of line.numbers, anything else a field. The
// numbers whose digits lie whole in the buffer are read from there in one
// pass, without the token a string would make for each (folders of
// millions of messages).
void Reader::read_numbers(Line& line) {
  std::vector<uint32_t>& numbers = line.numbers;
  uint64_t populated_for = UINT64_MAX;  // the buffer (by its stream offset) whose room was made
  for (;;) {
    if (pos_ == end_) fill();
    if (base_ != populated_for) {
      populated_for = base_;
      populate_room(numbers, end_ - pos_);
    }
    const char* const data = buf_.data();
    const char* const end = data + end_;
    const char* p = data + pos_;
    for (;;) {
      while (p != end && *p == ' ') ++p;
      const char* const first = p;
      uint64_t value = 0;  // past 32 bits it stops growing and stays there
      for (; p != end && is_digit(*p); ++p) {
        if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(*p - '0');
      }
      if (p == first || p == end || !ends_atom(*p)) {
        p = first;
        break;
      }
      if (value > UINT32_MAX) number_out_of_range();
      // add_number's steps, written out: calling it here made a million
      // numbers take 14 ms instead of 8.
      if (++command_numbers_ > limits_.command_numbers) too_many_numbers();
      if (numbers.size() == numbers.capacity()) grow_numbers(numbers);
      numbers.push_back(static_cast<uint32_t>(value));
    }
    pos_ = static_cast<size_t>(p - data);
    if (pos_ == end_) continue;
    // Anything else, or digits the buffer may not hold whole, goes as a token.
    std::optional<Token> tok = read_token();
    if (!tok) return;
    const std::string& d = tok->text;
    if (tok->is_atom() && !d.empty() && std::all_of(d.begin(), d.end(), is_digit)) {
      std::optional<uint32_t> value = number_value(d.data(), d.data() + d.size());
      if (!value || tok->cut) number_out_of_range();
      add_number(line, *value);
      continue;
    }
    line.fields.push_back(std::move(*tok));
    count_token(line.fields.back());
  }
}

// The bytes of a number are checked against the bounds as the buffer is
// refilled (a number never runs past the buffer); only their count here.
void Reader::add_number(Line& line, uint32_t value) {
  if (++command_numbers_ > limits_.command_numbers) too_many_numbers();
  if (line.numbers.size() == line.numbers.capacity()) grow_numbers(line.numbers);
  line.numbers.push_back(value);
}

void Reader::too_many_numbers() const {
  too_large(fmt::format("exceeds {} numbers for one command", limits_.command_numbers));
}

void Reader::grow_numbers(std::vector<uint32_t>& numbers) {
  constexpr size_t kGrowth = 1 << 20;  // entries: doubled up to here, then grown by this step
  constexpr size_t kLarge = 4096;      // entries past which the expected count is reserved
  const size_t cap = numbers.capacity();
  size_t more = std::min(std::max<size_t>(cap, 1024), kGrowth);
  // Once, to the expected count: never past the bounds the numbers would meet anyway.
  const uint64_t expected = std::min(expected_numbers_, limits_.command_numbers);
  if (cap >= kLarge && expected > cap + more &&
      expected - cap <= (limits_.command_bytes - command_held_) / sizeof(uint32_t)) {
    more = static_cast<size_t>(expected - cap);
    expected_numbers_ = 0;
  }
  hold(more * sizeof(uint32_t), true);
  numbers.reserve(cap + more);
}

Line Reader::read_line() {
  if (++command_lines_ > limits_.command_lines) {
    too_large(fmt::format("exceeds {} lines for one command", limits_.command_lines));
  }
  line_start_ = consumed();
  line_tokens_ = 0;
  line_cut_ = false;
  std::optional<Token> first = read_token();
  if (!first || !first->is_atom()) {
    throw errorf("imap: unexpected response start {}", first ? token_text(*first) : std::string("<nil>"));
  }
  Line line;
  hold(sizeof(Line));
  line.tag = std::move(first->text);
  if (line.tag == "+") {
    line.text = read_rest();
    hold(line.text.capacity());
    line.cut = line_cut_;
    return line;
  }
  std::optional<Token> tok = read_token();
  if (!tok) {
    line.cut = line_cut_;
    return line;
  }
  bool status = tok->is_atom() && is_status_word(tok->text);
  const bool numbers =
      line.tag == "*" && tok->is_atom() && (iequals(tok->text, "SEARCH") || iequals(tok->text, "SORT"));
  line.fields.push_back(std::move(*tok));
  count_token(line.fields.back());
  if (numbers) {
    read_numbers(line);
  } else if (!status) {
    while ((tok = read_token())) {
      line.fields.push_back(std::move(*tok));
      count_token(line.fields.back());
    }
  } else {
    line.text = read_rest();
    hold(line.text.capacity());
  }
  line.cut = line_cut_;
  return line;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string as_string(const Token& t) {
  switch (t.kind) {
    case TokenKind::atom: return iequals(t.text, "NIL") ? std::string() : t.text;
    case TokenKind::quoted:
    case TokenKind::literal: return t.text;
    default: return {};
  }
}

int64_t as_number(const Token& t) {
  int64_t n = 0;
  bool overflow = false;
  if (parse_int64(as_string(t), n, overflow) || overflow) return n;
  return 0;
}

const List& as_list(const Token& t) { return t.is_list() ? t.items : kEmptyList; }

std::optional<std::string_view> as_bytes(const Token& t) {
  if (t.kind == TokenKind::literal || t.kind == TokenKind::quoted) return std::string_view(t.text);
  return std::nullopt;
}

std::pair<std::string, std::string> response_code(std::string_view text) {
  if (text.empty() || text.front() != '[') return {};
  size_t close = text.find(']');
  if (close == std::string_view::npos) return {};
  std::string_view inner = text.substr(1, close - 1);
  size_t sp = inner.find(' ');
  if (sp == std::string_view::npos) return {to_upper(inner), {}};
  return {to_upper(inner.substr(0, sp)), std::string(inner.substr(sp + 1))};
}

std::string redact(std::string_view command) {
  if (istarts_with(command, "LOGIN ") || istarts_with(command, "AUTHENTICATE ")) {
    return std::string(command.substr(0, command.find(' '))) + " ***";
  }
  return std::string(command);
}

}  // namespace corvane::imap
