#pragma once
// The wire reader of the IMAP client: one small tokenizer that turns the
// server's byte stream into response lines, plus the helpers every caller
// uses to interpret tokens, quote outgoing text and mask credentials.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::imap {

enum class TokenKind {
  none,     // a missing token (a field that a line does not have)
  atom,     // an unquoted word: OK, 12, \Seen, NIL, BODY[HEADER.FIELDS (SUBJECT)]
  quoted,   // the unescaped content of a string in double quotes
  list,     // a parenthesised list
  literal,  // the bytes of a {n} literal
};

struct Token;
using List = std::vector<Token>;

struct Token {
  TokenKind kind = TokenKind::none;
  std::string text;  // atom, quoted string or literal bytes
  List items;        // elements of a list
  // Part of the element was left out: text beyond the element limit, or a
  // list nested deeper than the depth limit (kept empty).
  bool cut = false;

  static Token atom(std::string s) { return Token{TokenKind::atom, std::move(s), {}}; }
  static Token quoted(std::string s) { return Token{TokenKind::quoted, std::move(s), {}}; }
  static Token literal(std::string bytes) { return Token{TokenKind::literal, std::move(bytes), {}}; }
  static Token list(List items) { return Token{TokenKind::list, {}, std::move(items)}; }

  bool is_atom() const { return kind == TokenKind::atom; }
  bool is_list() const { return kind == TokenKind::list; }

  friend bool operator==(const Token&, const Token&) = default;
};

// The token as a message shows it: atoms and strings as their text, lists in
// brackets with blank-separated elements, a missing token as <nil>.
std::string token_text(const Token& t);

// One response line.
struct Line {
  std::string tag;   // "*" untagged, "+" continuation request, else a command's tag
  List fields;       // tokens after the tag; a status line holds only its status word
  std::string text;  // rest of a status or continuation line, trimmed
  bool cut = false;  // some element of the line was cut (see Token::cut)
  // The numbers of an untagged SEARCH or SORT line, in order, kept apart
  // from fields (4 bytes each instead of a token); fields then hold the
  // keyword and whatever else is not a plain number. A plain number beyond
  // 32 bits there fails the read.
  std::vector<uint32_t> numbers;

  // The field at i, or a missing token.
  const Token& field(size_t i) const;
};

// Where the reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most n bytes into buf; 0 means the input ended.
  // Failures are thrown as Error.
  virtual size_t read_some(char* buf, size_t n) = 0;
};

// A source over a fixed text (tests, replayed data).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  size_t read_some(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Thrown by the reader when the input ends: the base ErrEOF.
using corvane::ErrEOF;
extern const Error ErrUnexpectedParen;  // "imap: unexpected ')'"
// In the chain of every error for a response over one of the line or
// command bounds below; the connection cannot be used any more.
extern const Error ErrResponseTooLarge;  // "imap: response too large"

// Elements over these are cut, not refused: one oversized value (a huge
// subject, a deep BODYSTRUCTURE) must not make the whole response unreadable.
inline constexpr size_t kMaxElement = 1 << 20;       // kept of a status text, atom or quoted string
inline constexpr int kMaxDepth = 64;                 // list nesting kept
inline constexpr int64_t kMaxLiteral = 268'435'456;  // 256 MiB
inline constexpr size_t kMaxLiteralHeader = 24;      // digits between the braces
// Room made for a literal before its bytes have shown that it is as large as
// announced.
inline constexpr size_t kLiteralReserveAhead = 4 << 20;

// Bounds on what one line and one command's response may make the reader
// hold. Far above what real servers send (SEARCH results of folders with
// millions of messages, message literals of tens of MiB), they stop a
// hostile server from growing memory without end. command_bytes bounds both
// the bytes read and the memory the lines read so far hold; command_held
// the memory they hold apart from literal texts and SEARCH numbers (each
// bounded on its own), since a caller may copy what the lines hold.
struct ReaderLimits {
  uint64_t line_bytes = uint64_t{kMaxLiteral} + (8 << 20);
  uint64_t line_tokens = 2'000'000;
  uint64_t command_bytes = uint64_t{kMaxLiteral} + (8 << 20);
  uint64_t command_held = 96 << 20;
  uint64_t command_tokens = 4'000'000;
  uint64_t command_lines = 1'000'000;
  uint64_t command_numbers = 20'000'000;  // SEARCH and SORT results
};

// Where the bytes of a literal go instead of into its token, so that a
// message can be passed on as it arrives.
class LiteralSink {
 public:
  virtual ~LiteralSink() = default;
  // A literal of size bytes (within the reader's bounds) starts; false keeps
  // it in its token as usual.
  virtual bool begin(uint64_t size) = 0;
  // Its bytes in order; what this throws fails the read.
  virtual void write(std::string_view bytes) = 0;
};

class Reader {
 public:
  explicit Reader(ByteSource& src, size_t buffer_size = 64 * 1024, ReaderLimits limits = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts counting the lines, tokens and bytes of a new command's response.
  // expected_numbers: how many SEARCH or SORT numbers the answer may hold
  // (the selected mailbox's size); a large answer then grows at once to that,
  // not in steps whose copies hold the numbers twice. Only a hint: the
  // answer is read whole and bounded as any other.
  void begin_command(uint64_t expected_numbers = 0);

  // Exactly one line, literals inside it included.
  Line read_line();
  // One token, or nothing at the end of the line.
  std::optional<Token> read_token();

  // Literals read while a sink is set go to it (their tokens stay empty);
  // null: kept in their tokens.
  void set_literal_sink(LiteralSink* sink) { literal_sink_ = sink; }

  // Bytes read from the source but not yet consumed.
  size_t buffered() const { return end_ - pos_; }
  // Memory the lines of the current command's response hold, as counted
  // against command_bytes.
  uint64_t held() const { return command_held_; }

 private:
  char read_byte();
  void unread_byte();
  void fill();
  uint64_t consumed() const { return base_ + pos_; }
  void check_bytes(uint64_t more = 0) const;
  void count_token(const Token& t);
  // Lines hold bytes; bulk (literal texts, numbers) counts against
  // command_bytes only.
  void hold(uint64_t bytes, bool bulk = false);
  void read_numbers(Line& line);
  void add_number(Line& line, uint32_t value);
  [[noreturn]] void too_many_numbers() const;
  void grow_numbers(std::vector<uint32_t>& numbers);
  std::string kept_copy() const;
  Token read_list();
  Token skip_list();
  Token read_atom();
  Token read_quoted();
  Token read_literal(bool keep);
  std::string read_rest();

  ByteSource& src_;
  LiteralSink* literal_sink_ = nullptr;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;  // stream offset of buf_[0]
  int depth_ = 0;
  ReaderLimits limits_;
  uint64_t line_start_ = 0;
  uint64_t line_tokens_ = 0;
  bool line_cut_ = false;
  uint64_t command_start_ = 0;
  uint64_t command_tokens_ = 0;
  uint64_t command_lines_ = 0;
  uint64_t command_numbers_ = 0;
  uint64_t expected_numbers_ = 0;  // the hint, until one line's numbers have used it
  uint64_t command_held_ = 0;      // memory the lines of this command hold
  uint64_t command_bulk_ = 0;      // the part of it in literal texts and numbers
  // Where texts grow before they are kept at their exact size, so that no
  // doubled capacity is held and no large temporary is freed per element.
  std::string scratch_;
};

// "text" with a backslash before every double quote and backslash.
std::string quote(std::string_view s);

// Text of an atom (NIL in any case gives ""), a quoted string or a literal;
// "" for a list or a missing token.
std::string as_string(const Token& t);
// as_string read as a signed decimal: 0 when not a number, clamped to the 64-bit range.
int64_t as_number(const Token& t);
// The list's elements, or an empty list for any other token.
const List& as_list(const Token& t);
// The bytes of a literal or quoted string; nothing for anything else.
std::optional<std::string_view> as_bytes(const Token& t);

// The code (upper-cased) and argument of a "[CODE arg] text" status text.
std::pair<std::string, std::string> response_code(std::string_view text);

// A command text fit for the log: credentials of LOGIN and AUTHENTICATE masked.
std::string redact(std::string_view command);

}  // namespace corvane::imap
