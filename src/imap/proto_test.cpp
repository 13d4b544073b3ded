/*
 * Feeds scripted IMAP bytes to Reader and compares the parsed lines, errors and memory use with
 * what is expected, then checks the token helpers directly. Most reader tests build a source over
 * a string, put a Reader on it and call read_line until the case is covered. Many inputs carry one
 * more response behind the line under test, because a reader that stops a byte early or late shows
 * it there. Small chunks and small buffers make elements straddle refills. The table-driven tests
 * name the running case through SCOPED_TRACE.
 */
#include "imap/proto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <string>
#include <vector>

namespace corvane::imap {
namespace {

// These builders keep the expected token trees short. The kind counts as well as the text:
// as_string gives "" for A("NIL") but "NIL" for Q("NIL").
Token A(std::string s) { return Token::atom(std::move(s)); }
Token Q(std::string s) { return Token::quoted(std::move(s)); }
Token Lit(std::string s) { return Token::literal(std::move(s)); }
Token L(List items) { return Token::list(std::move(items)); }

// Hands out at most `chunk` bytes per read, so element readers cross buffer refills.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  size_t read_some(char* buf, size_t n) override {
    // pos_ never passes the end of the data, so the subtraction cannot wrap. With chunks of 3 and
    // 5 bytes left, the reads return 3, 2 and then 0, which is how the reader learns that the
    // input has ended.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// One input line and the three parts it must split into. A status or continuation line puts its
// remainder into text unparsed, while a data line leaves text empty and has its elements in
// fields.
struct LineCase {
  std::string name;
  std::string input;
  std::string tag;
  List fields;
  std::string text;
};

// The parameter is the chunk size handed to ChunkSource.
class ReadLineTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadLineTest, ReadsEveryResponseForm) {
  const std::vector<LineCase> cases = {
      {"greeting", "* OK [CAPABILITY IMAP4rev1 IDLE] Ready\r\n", "*", {A("OK")}, "[CAPABILITY IMAP4rev1 IDLE] Ready"},
      {"continuation", "+ idling\r\n", "+", {}, "idling"},
      {"bare plus", "+\r\n", "+", {}, ""},
      {"plus glued to word is a tag", "+idling\r\n", "+idling", {}, ""},
      {"status word any case", "* ok fine\r\n", "*", {A("ok")}, "fine"},
      {"status without text", "A7 OK\r\n", "A7", {A("OK")}, ""},
      {"status keeps parens in text", "A1 NO (x) \"y\" {3}\r\n", "A1", {A("NO")}, "(x) \"y\" {3}"},
      {"exists", "* 172 EXISTS\r\n", "*", {A("172"), A("EXISTS")}, ""},
      {"tag alone", "A9\r\n", "A9", {}, ""},
      {"bare line feed ends line", "* 3 RECENT\n", "*", {A("3"), A("RECENT")}, ""},
      {"fetch with section and literal",
       "* 5 FETCH (UID 9 BODY[HEADER.FIELDS (SUBJECT)] {11}\r\nSubject: hi)\r\n",
       "*",
       {A("5"), A("FETCH"), L({A("UID"), A("9"), A("BODY[HEADER.FIELDS (SUBJECT)]"), Lit("Subject: hi")})},
       ""},
      {"partial origin stays in atom",
       "* 1 FETCH (BODY[]<0> {2}\r\nab)\r\n",
       "*",
       {A("1"), A("FETCH"), L({A("BODY[]<0>"), Lit("ab")})},
       ""},
      {"list with NIL and names",
       "* LIST (\\HasNoChildren) NIL INBOX\r\n",
       "*",
       {A("LIST"), L({A("\\HasNoChildren")}), A("NIL"), A("INBOX")},
       ""},
      {"quoted with escapes",
       "* LIST () \"/\" \"a \\\"b\\\" \\\\c\"\r\n",
       "*",
       {A("LIST"), L({}), Q("/"), Q("a \"b\" \\c")},
       ""},
      {"quoted NIL stays text", "* X \"NIL\"\r\n", "*", {A("X"), Q("NIL")}, ""},
      {"nested lists", "* X ((a (b)) () c)\r\n", "*", {A("X"), L({L({A("a"), L({A("b")})}), L({}), A("c")})}, ""},
      {"non-synchronising literal", "* X {12+}\r\nhello\r\nworld\r\n", "*", {A("X"), Lit("hello\r\nworld")}, ""},
      {"empty literal", "* X {0}\r\n\r\n", "*", {A("X"), Lit("")}, ""},
      {"literal holds parens and quotes", "* X ({4}\r\n)(\"\\ y)\r\n", "*", {A("X"), L({Lit(")(\"\\"), A("y")})}, ""},
      {"atom ends at quote and brace", "* X a\"b\"c{1}\r\nd\r\n", "*", {A("X"), A("a"), Q("b"), A("c"), Lit("d")}, ""},
      {"stray bracket closes nothing", "* X a]b\r\n", "*", {A("X"), A("a]b")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSource src(c.input + "* 1 EXISTS\r\n", GetParam());
    // The greeting alone is longer than 16 bytes, so even with 4096-byte chunks a line does not
    // fit the buffer in one piece.
    Reader r(src, 16);
    Line line = r.read_line();
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.fields, c.fields);
    EXPECT_EQ(line.text, c.text);
    // The next line starts exactly where this one ended.
    Line next = r.read_line();
    EXPECT_EQ(next.fields, (List{A("1"), A("EXISTS")}));
  }
}

// A chunk of 1 separates even CR from LF and a backslash from the character it escapes; 4096 is
// more than any of these inputs holds.
INSTANTIATE_TEST_SUITE_P(Chunks, ReadLineTest, ::testing::Values(1, 3, 4096));

// What a line must give when plain numbers go to one vector and all else to fields. The order
// between the two is not kept: "SEARCH 1:5 7" gives the number 7 and the fields SEARCH and 1:5.
struct NumbersCase {
  std::string name;
  std::string input;  // the line after the tag
  std::vector<uint32_t> numbers;
  List fields;
};

// Chunk sizes and a 16-byte buffer put the refills inside and between numbers.
class ReadNumbersTest : public ::testing::TestWithParam<size_t> {};

// Digits count as a number when a blank, a line end or the start of a list, string or literal
// follows them. So 12(x) gives 12 and a list, while 12abc and 12[3 4] remain whole atoms. The
// reader therefore has to be able to turn digits it has already taken back into an atom, even when
// they came from an earlier refill.
TEST_P(ReadNumbersTest, KeepsPlainNumbersApartAndEverythingElseAsFields) {
  const std::vector<NumbersCase> cases = {
      {"search", "SEARCH 2 84 9\r\n", {2, 84, 9}, {A("SEARCH")}},
      {"sort keyword any case", "sort 7 3\r\n", {7, 3}, {A("sort")}},
      {"no numbers", "SEARCH\r\n", {}, {A("SEARCH")}},
      {"blank before line end", "SEARCH 5 \r\n", {5}, {A("SEARCH")}},
      {"blanks in a row", "SEARCH   5  6\r\n", {5, 6}, {A("SEARCH")}},
      {"bare line feed", "SEARCH 5 6\n", {5, 6}, {A("SEARCH")}},
      {"largest 32-bit number", "SEARCH 4294967295 1\r\n", {4294967295u, 1}, {A("SEARCH")}},
      {"zero", "SEARCH 0 1\r\n", {0, 1}, {A("SEARCH")}},
      {"leading zeros", "SEARCH 0000000017\r\n", {17}, {A("SEARCH")}},
      {"numbers across refills",
       "SORT 1234567 2345678 3456789 4567890 1000000000\r\n",
       {1234567, 2345678, 3456789, 4567890, 1000000000},
       {A("SORT")}},
      {"range stays a field", "SEARCH 1:5 7\r\n", {7}, {A("SEARCH"), A("1:5")}},
      {"comma stays a field", "SEARCH 1,2 3\r\n", {3}, {A("SEARCH"), A("1,2")}},
      {"tab is no separator", "SEARCH 1\t2 3\r\n", {3}, {A("SEARCH"), A("1\t2")}},
      {"sign stays a field", "SEARCH +4 -5 6\r\n", {6}, {A("SEARCH"), A("+4"), A("-5")}},
      {"letters after digits", "SEARCH 12abc 4\r\n", {4}, {A("SEARCH"), A("12abc")}},
      {"digits beyond 32 bits before letters",
       "SEARCH 1234567 99999999999abc 4\r\n",
       {1234567, 4},
       {A("SEARCH"), A("99999999999abc")}},
      {"bracket keeps its blanks", "SEARCH 12[3 4] 5\r\n", {5}, {A("SEARCH"), A("12[3 4]")}},
      {"modification sequence",
       "SEARCH 2 5 (MODSEQ 917162500) 6\r\n",
       {2, 5, 6},
       {A("SEARCH"), L({A("MODSEQ"), A("917162500")})}},
      {"number glued to a list", "SEARCH 12(x)\r\n", {12}, {A("SEARCH"), L({A("x")})}},
      {"number glued to a string", "SEARCH 12\"7\"\r\n", {12}, {A("SEARCH"), Q("7")}},
      {"number glued to a literal", "SEARCH 12{1}\r\n8\r\n", {12}, {A("SEARCH"), Lit("8")}},
      {"quoted number stays a field", "SEARCH \"9\" 1\r\n", {1}, {A("SEARCH"), Q("9")}},
      {"lone carriage return ends the line", "SEARCH 5\r", {5}, {A("SEARCH")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The untagged "* " matters, since a tagged SEARCH line keeps its numbers as fields. In the
    // lone carriage return case the byte after CR is the A of "A1", which must survive for the
    // next line.
    ChunkSource src("* " + c.input + "A1 OK done\r\n", GetParam());
    Reader r(src, 16);
    Line line = r.read_line();
    EXPECT_EQ(line.numbers, c.numbers);
    EXPECT_EQ(line.fields, c.fields);
    // The next line starts exactly where this one ended.
    Line next = r.read_line();
    EXPECT_EQ(next.tag, "A1");
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, ReadNumbersTest, ::testing::Values(1, 3, 7, 4096));

// Three near misses: a tagged line, a SEARCH that is not the first word, and a longer keyword that
// ends in SEARCH. In these the digits must stay in fields.
TEST(ReaderTest, NumbersOnlyInSearchAndSortAnswers) {
  for (const char* input : {"A1 SEARCH 1 2\r\n", "* 1 SEARCH 2\r\n", "* ESEARCH 1 2\r\n"}) {
    SCOPED_TRACE(input);
    StringSource src(input);
    Reader r(src);
    Line line = r.read_line();
    EXPECT_TRUE(line.numbers.empty());
    EXPECT_FALSE(line.fields.empty());
  }
}

TEST(ReaderTest, SearchNumberBeyond32BitsIsAnError) {
  // The values sit at and beyond the points where arithmetic would wrap. 4294967296 cut to 32 bits
  // would be 0, and 18446744073709551616 is 0 in 64 bits, so a check made after the arithmetic
  // could take either for a valid number.
  const std::vector<std::string> numbers = {"4294967296", "18446744073709551615", "18446744073709551616",
                                            "99999999999999999999999999", std::string(40, '9')};
  for (const std::string& n : numbers) {
    // Digits split over reads, and digits read whole.
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(n + " in chunks of " + std::to_string(chunk));
      ChunkSource src("* SORT 3 " + n + " 4\r\nA1 OK\r\n", chunk);
      // With a 16-byte buffer the 40-digit number cannot be held whole, so the overflow has to be
      // noticed across refills. With 4096 the entire line fits.
      Reader r(src, chunk == 1 ? 16 : 4096);
      try {
        r.read_line();
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // One number out of range fails the whole line, although 3 and 4 beside it are valid.
        EXPECT_EQ(e.text(), "imap: number beyond 32 bits in a search or sort result");
      }
    }
  }
}

// A count announced through begin_command, the limits in force and the start of the error they
// must lead to.
struct ExpectedNumbersCase {
  std::string name;
  uint64_t expected;
  ReaderLimits limits;
  std::string error;  // empty: both answers read whole
};

// Starts from the default limits, so whatever is not set here stays as in a plain reader.
ReaderLimits numbers_limits(uint64_t command_numbers, uint64_t command_bytes) {
  ReaderLimits l;
  l.command_numbers = command_numbers;
  l.command_bytes = command_bytes;
  return l;
}

// The count a command's answer is expected to hold sizes the numbers at
// most: every answer reads whole within the bounds, as without it, and
// fails at them with the same error. The answers span many reads.
TEST(ReaderTest, ExpectedNumbersChangeNoAnswer) {
  constexpr uint32_t kCount = 50'000;  // past the size from which the expected count is reserved
  std::string sorted = "* SORT";
  std::vector<uint32_t> numbers;
  // Counting down shows that numbers keep the order in which they arrive. The answer comes to
  // about 289,000 bytes, which takes more than four fills of a 64 KiB buffer.
  for (uint32_t i = kCount; i > 0; --i) {
    sorted += " " + std::to_string(i);
    numbers.push_back(i);
  }
  sorted += "\r\n";
  const ReaderLimits plain;
  // The numbers bound covers both answers of the command together. Two answers of 50,000 meet the
  // bound of 2 * kCount exactly and pass, while a bound of kCount + 10 lets the first through and
  // fails in the second. In the byte bound case, a million 4-byte numbers would need about 4 MB
  // against a bound of 2 MiB, so the expected count must not be reserved unchecked.
  const std::vector<ExpectedNumbersCase> cases = {
      {"none expected", 0, plain, ""},
      {"fewer expected than sent", kCount - 500, plain, ""},
      {"as many as sent", kCount, plain, ""},
      {"far more than sent", 1'000'000, plain, ""},
      {"more than the numbers bound", UINT64_MAX, numbers_limits(2 * kCount, plain.command_bytes), ""},
      {"more than the byte bound holds", 1'000'000, numbers_limits(plain.command_numbers, 2 << 20), ""},
      {"sent beyond the numbers bound", 1'000'000, numbers_limits(kCount + 10, plain.command_bytes),
       "imap: response exceeds " + std::to_string(kCount + 10) + " numbers for one command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSource src(sorted + sorted + "A1 OK done\r\n", 64 * 1024);
    Reader r(src, 64 * 1024, c.limits);
    // Called once ahead of both answers, so the expected count and the bounds apply to the pair.
    r.begin_command(c.expected);
    try {
      for (int answer = 0; answer < 2; ++answer) EXPECT_EQ(r.read_line().numbers, numbers);
      EXPECT_EQ(r.read_line().tag, "A1");
      // Reached when nothing was thrown, which is right for the cases without an expected error
      // alone.
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      // This check is needed beside the next one: any text starts with "", so an unexpected error
      // would otherwise pass in a case that expects none.
      EXPECT_FALSE(c.error.empty()) << e.text();
      EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
    }
  }
}

// After a CR the reader has to look at one more byte to see whether LF follows. Here that byte is
// the "*" of the next response and must not be swallowed.
TEST(ReaderTest, LoneCarriageReturnEndsLineAndKeepsNextByte) {
  StringSource src("* 1 EXISTS\r* 2 EXISTS\r\n");
  Reader r(src);
  EXPECT_EQ(r.read_line().fields, (List{A("1"), A("EXISTS")}));
  EXPECT_EQ(r.read_line().fields, (List{A("2"), A("EXISTS")}));
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(ReaderTest, BufferedCountsUnreadBytes) {
  StringSource src("A1 OK done\r\n* extra\r\n");
  Reader r(src);
  r.read_line();
  // The 9 bytes are "* extra" and its CR LF. They were fetched together with the first line but
  // not yet parsed.
  EXPECT_EQ(r.buffered(), 9u);
}

// One malformed input and the complete text of the error it must raise.
struct ErrorCase {
  std::string name;
  std::string input;
  std::string error;
};

// The limit on literals is checked against the announced length: 268435457 is one byte more than
// 256 MiB and is refused although no such content follows. A length of 25 digits gets the bare
// message, whereas a short bad length is quoted in it. Input that stops inside an element reports
// EOF, not a syntax error.
TEST(ReaderTest, RejectsMalformedInputWithItsError) {
  const std::vector<ErrorCase> cases = {
      {"unexpected paren", "* X )\r\n", "imap: unexpected ')'"},
      {"line starts with paren", ")\r\n", "imap: unexpected ')'"},
      {"line starts with quoted", "\"hello\" OK\r\n", "imap: unexpected response start hello"},
      {"line starts with list", "(a b) OK\r\n", "imap: unexpected response start [a b]"},
      {"empty line", "\r\n", "imap: unexpected response start <nil>"},
      {"newline in quoted", "* X \"ab\r\n", "imap: newline in quoted string"},
      {"unterminated list", "* X (a b\r\n", "imap: unterminated list"},
      {"negative literal", "* X {-1}\r\n", "imap: bad literal length \"-1\""},
      {"non-numeric literal", "* X {1a}\r\n", "imap: bad literal length \"1a\""},
      {"empty literal length", "* X {}\r\n", "imap: bad literal length \"\""},
      {"literal length too long", "* X {" + std::string(25, '1') + "}\r\n", "imap: bad literal length"},
      {"literal over limit", "* X {268435457}\r\n", "imap: literal of 268435457 bytes exceeds limit"},
      {"literal without CRLF", "* X {3}abc\r\n", "imap: malformed literal"},
      {"literal with bare LF", "* X {3}\nabc\r\n", "imap: malformed literal"},
      {"truncated literal", "* X {10}\r\nabc", "EOF"},
      {"input ends in atom", "* 1 EXIS", "EOF"},
      {"input ends in status text", "* OK hello", "EOF"},
      {"no input", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.input);
    Reader r(src);
    try {
      r.read_line();
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

// The error must be recognisable in two ways, by matching ErrEOF and by its network kind, and not
// just by its text.
TEST(ReaderTest, EndOfInputIsANetworkFailure) {
  StringSource src("* 1");
  Reader r(src);
  try {
    r.read_line();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrEOF));
    EXPECT_EQ(net_kind(e), NetKind::unexpected_eof);
  }
}

// nested(2) is "(())", so the innermost list is empty.
std::string nested(int depth) { return std::string(depth, '(') + std::string(depth, ')'); }

// Lists are kept down to 64 levels. The blocks cover the deepest list that is kept, deeper ones
// that are cut, and the depth count after errors.
TEST(ReaderTest, NestingLimit) {
  {
    StringSource src("* X " + nested(64) + "\r\n* 1 EXISTS\r\n");
    Reader r(src);
    Line line = r.read_line();
    EXPECT_FALSE(line.cut);
    // Field 0 is X and field 1 the outermost list, so 63 steps inward reach the 64th and innermost
    // one.
    const Token* t = &line.field(1);
    for (int i = 1; i < 64; ++i) {
      ASSERT_TRUE(t->is_list());
      ASSERT_EQ(t->items.size(), 1u);
      t = &t->items[0];
    }
    EXPECT_TRUE(t->is_list());
    EXPECT_TRUE(t->items.empty());
    EXPECT_FALSE(t->cut);
    // The depth is back to zero for the next line.
    EXPECT_EQ(r.read_line().field(1), A("EXISTS"));
  }
  for (int depth : {65, 74, 100000}) {
    SCOPED_TRACE(depth);
    // Below the kept depth the list is read to its end and left out, with
    // whatever it holds; the rest of the line and the next line are intact.
    std::string deep = std::string(depth - 1, '(') + "(a \"q)\" {3}\r\n)) [x] BODY[(]" + std::string(depth, ')');
    // The innermost list holds parentheses that must not be counted: one in a quoted string, two
    // in the literal, whose 3 bytes are ")) ", and one inside the brackets of BODY[(]. Skipping by
    // counting parentheses alone would end at the wrong place and lose UID 7.
    StringSource src("* 1 FETCH (BODYSTRUCTURE " + deep + " UID 7)\r\n* 2 EXISTS\r\n");
    Reader r(src, 64);
    Line line = r.read_line();
    EXPECT_TRUE(line.cut);
    const List& items = line.field(2).items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2], A("UID"));
    EXPECT_EQ(items[3], A("7"));
    const Token* t = &items[1];
    // The FETCH list is level 1 and items[1] level 2, so 63 steps arrive at level 65. That list
    // stays in the tree as an empty one marked cut.
    for (int i = 1; i < 64; ++i) {
      ASSERT_EQ(t->items.size(), 1u);
      t = &t->items[0];
    }
    EXPECT_TRUE(t->is_list());
    EXPECT_TRUE(t->cut);
    EXPECT_TRUE(t->items.empty());
    Line next = r.read_line();
    EXPECT_FALSE(next.cut);
    EXPECT_EQ(next.field(1), A("EXISTS"));
  }
  {
    // A failed list lowers the depth on its way out: after 70 errors the reader still reads lists.
    // (A bare line feed, so that each failure consumes its whole line.)
    std::string input;
    // Each line leaves three lists open. If errors did not lower the depth, 70 of them would add
    // up to 210 levels and the last line, with its 64, would be cut.
    for (int i = 0; i < 70; ++i) input += "* X (((a\n";
    input += "* X " + nested(64) + "\r\n";
    StringSource src(input);
    Reader r(src);
    for (int i = 0; i < 70; ++i) EXPECT_THROW(r.read_line(), Error);
    Line line;
    EXPECT_NO_THROW(line = r.read_line());
    EXPECT_FALSE(line.cut);
  }
}

// The input is head, then fill repeated, then tail. Content of kMaxElement minus counted bytes
// still fits; one byte more must be cut.
struct LimitCase {
  std::string name;
  std::string head;
  std::string tail;
  char fill;
  size_t per_byte;  // input bytes per byte of content (2 for escapes)
  size_t counted;   // bytes of the head that count against the limit too
};

TEST(ReaderTest, ElementsOverTheLimitAreCutAndTheLineReadToItsEnd) {
  const std::vector<LimitCase> cases = {
      {"atom", "* X ", " Y\r\n", 'a', 1, 0},
      {"quoted", "* X \"", "\" Y\r\n", 'a', 1, 0},
      {"escaped quoted", "* X \"", "\" Y\r\n", '\\', 2, 0},
      // The rest of a line counts every byte before the line feed: the blank
      // after the status word, and a carriage return too.
      {"status text", "* OK ", "\n", 'a', 1, 1},
      {"continuation text", "+ ", "\n", 'a', 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns a reference so that the very long text is not copied. A continuation line has no
    // fields, hence the tag is looked at before field 0.
    auto content = [](const Line& line) -> const std::string& {
      if (line.tag == "+" || line.field(0).text == "OK") return line.text;
      return line.field(1).text;
    };
    const bool status = c.head == "* OK " || c.head == "+ ";
    // Exactly at the limit, one byte over, and far enough over that the rest has to be skipped
    // across many refills.
    for (size_t over : {0, 1, 1 << 20}) {
      SCOPED_TRACE(over);
      // The limit applies to decoded content, so the escaped case sends twice as many backslashes
      // to obtain the same number of bytes.
      StringSource src(c.head + std::string((kMaxElement - c.counted + over) * c.per_byte, c.fill) + c.tail +
                       "* 1 EXISTS\r\n");
      Reader r(src);
      Line line = r.read_line();
      EXPECT_EQ(line.cut, over > 0);
      // The expected text is the same for each overshoot: the beginning is kept and the excess
      // dropped.
      const std::string want(kMaxElement - c.counted, c.fill);
      EXPECT_EQ(content(line), want);
      // Status and continuation lines have no element after their text, so the cut shows on the
      // line. Elsewhere the token is marked too, and Y behind it must still be read.
      if (!status) {
        EXPECT_EQ(line.field(1).cut, over > 0);
        EXPECT_EQ(line.field(2), A("Y"));
      }
      EXPECT_EQ(r.read_line().field(1), A("EXISTS"));
    }
  }
}

// A source that delivers a few bytes and records how much memory the
// program held at each read.
class MeteredSource : public ByteSource {
 public:
  explicit MeteredSource(std::string data) : data_(std::move(data)) {}
  size_t read_some(char* buf, size_t n) override {
#if defined(__SANITIZE_ADDRESS__)
    // Measured before any bytes are handed over, so room the reader has reserved for this read is
    // included. The last read, which returns 0, is measured as well.
    peak_ = std::max(peak_, __sanitizer_get_current_allocated_bytes());
#endif
    // The cap of 4096 spreads 100,000 bytes over at least 25 reads, which gives that many samples.
    size_t k = std::min({n, data_.size() - pos_, size_t{4096}});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t peak() const { return peak_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t peak_ = 0;
};

TEST(ReaderTest, AnnouncedLiteralIsNotReservedBeforeItsBytesArrive) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "measures memory through the address sanitizer";
#else
  // Taken before the source exists, so the difference also includes the source's own copy of the
  // input.
  const size_t before = __sanitizer_get_current_allocated_bytes();
  MeteredSource src("* 1 FETCH (BODY[] {268435456}\r\n" + std::string(100000, 'x'));
  Reader r(src);
  EXPECT_THROW(r.read_line(), Error);  // the input ends long before the literal
  // 16 MiB leaves ample room for the 100,000 bytes and the buffers, while reserving the announced
  // 256 MiB up front would exceed it sixteen times over.
  EXPECT_LT(src.peak() - before, size_t{16} << 20);
#endif
}

// A message source is made at its announced size: never copied again and
// again as it arrives, and holding no room beyond its bytes.
TEST(ReaderTest, ALiteralIsMadeAtItsAnnouncedSize) {
  // Both sizes exceed the 65536-byte chunk, so neither literal can arrive in a single read.
  for (size_t size : {size_t{100'000}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    ChunkSource src("* 1 FETCH (BODY[] {" + std::to_string(size) + "}\r\n" + std::string(size, 'x') + ")\r\n", 65536);
    Reader r(src);
    Line l = r.read_line();
    ASSERT_EQ(l.fields.size(), 3u);
    const Token& body = l.fields[2].items.at(1);
    EXPECT_EQ(body.text.size(), size);
    // A string grown step by step would normally end with spare capacity; equality shows that the
    // final size was set exactly.
    EXPECT_EQ(body.text.capacity(), size);
  }
}

TEST(ReaderTest, NeverCrashesOnTruncatedInput) {
  const std::string full =
      "* OK [CAPABILITY IMAP4rev1] hi\r\n"
      "* 5 FETCH (UID 9 BODY[HEADER.FIELDS (SUBJECT)] {11}\r\nSubject: hi FLAGS (\\Seen) X \"q\\\"s\")\r\n"
      "* LIST (\\Noselect) \"/\" NIL\r\n"
      "+ go\r\n"
      "A1 OK done\r\n";
  // Every prefix either ends at a line boundary or fails with an error of the reader.
  for (size_t n = 0; n < full.size(); ++n) {
    StringSource src(full.substr(0, n));
    Reader r(src, 64);
    size_t lines = 0;
    try {
      // The loop has no exit of its own. It relies on read_line throwing once the input is used
      // up.
      for (;;) {
        r.read_line();
        ++lines;
      }
    } catch (const Error& e) {
      // Testing n == 0 first keeps full[n - 1] within the string.
      bool at_boundary = n == 0 || full[n - 1] == '\n';
      if (!at_boundary) {
        EXPECT_TRUE(is(e, ErrEOF)) << n << ": " << e.text();
      }
    }
    // The full text holds five responses, so no prefix can yield more.
    EXPECT_LE(lines, 5u);
  }
  // Byte flips anywhere never crash; they read or fail with an error.
  for (size_t i = 0; i < full.size(); ++i) {
    // These are the characters with a meaning in the syntax, plus a NUL and a byte outside ASCII.
    for (char c : {'(', ')', '{', '}', '"', '\\', '[', ']', '\r', '\n', ' ', '\0', '\xff'}) {
      std::string bad = full;
      bad[i] = c;
      StringSource src(bad);
      Reader r(src, 64);
      try {
        // Ten reads exceed the five original lines, which leaves room for a flip that splits one
        // of them.
        for (int k = 0; k < 10; ++k) r.read_line();
      } catch (const Error&) {
      }
    }
  }
}

// NIL means no value just as an atom, in any letter case; quoted, it is ordinary text. Lists and a
// default token give "" too, so the result does not tell a missing value from an empty one.
TEST(TokenTest, AsString) {
  const std::vector<std::pair<Token, std::string>> cases = {
      {A("INBOX"), "INBOX"},     {A("NIL"), ""},    {A("nil"), ""}, {Q("NIL"), "NIL"},
      {Lit("a\r\nb"), "a\r\nb"}, {L({A("x")}), ""}, {Token{}, ""},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(as_string(t), want) << token_text(t);
}

// The entire text must be a number, so 12abc gives 0 and not 12. Values outside 64 bits stop at
// INT64_MAX or INT64_MIN instead of wrapping. As 0 also stands for text that is no number, callers
// cannot tell the two apart.
TEST(TokenTest, AsNumber) {
  const std::vector<std::pair<Token, int64_t>> cases = {
      {A("172"), 172},
      {A("abc"), 0},
      {A("12abc"), 0},
      {A("-5"), -5},
      {A("+5"), 5},
      {Q("42"), 42},
      {Lit("7"), 7},
      {A("NIL"), 0},
      {A(""), 0},
      {L({A("1")}), 0},
      {A("9223372036854775807"), INT64_MAX},
      {A("9223372036854775808"), INT64_MAX},
      {A("99999999999999999999999"), INT64_MAX},
      {A("-9223372036854775808"), INT64_MIN},
      {A("-9223372036854775809"), INT64_MIN},
      {A("4294967295"), 4294967295},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(as_number(t), want) << token_text(t);
}

// as_bytes gives a value for strings and literals, even empty ones, and none for atoms, including
// abc. That keeps "" distinct from NIL, which as_string does not.
TEST(TokenTest, AsListAndAsBytes) {
  Token list = L({A("a"), Q("b")});
  EXPECT_EQ(as_list(list), list.items);
  EXPECT_TRUE(as_list(A("a")).empty());
  EXPECT_TRUE(as_list(Token{}).empty());

  EXPECT_EQ(as_bytes(Lit("xy")), std::optional<std::string_view>("xy"));
  EXPECT_EQ(as_bytes(Q("")), std::optional<std::string_view>(""));
  EXPECT_FALSE(as_bytes(A("NIL")).has_value());
  EXPECT_FALSE(as_bytes(A("abc")).has_value());
  EXPECT_FALSE(as_bytes(list).has_value());
}

// The code must start at the first byte and ends at the first "]", so "[ALERT] a] b" gives ALERT.
// The code comes back in upper case, its argument unchanged.
TEST(TokenTest, ResponseCode) {
  struct Case {
    std::string text, code, arg;
  };
  const std::vector<Case> cases = {
      {"[UIDVALIDITY 917] UIDs valid", "UIDVALIDITY", "917"},
      {"[READ-ONLY] done", "READ-ONLY", ""},
      {"[CAPABILITY IMAP4rev1 IDLE] Ready", "CAPABILITY", "IMAP4rev1 IDLE"},
      {"[appenduid 38505 3955] ok", "APPENDUID", "38505 3955"},
      {"[ALERT] a] b", "ALERT", ""},
      {"no code here", "", ""},
      {"[unterminated", "", ""},
      {" [X] leading blank", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [code, arg] = response_code(c.text);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(arg, c.arg) << c.text;
  }
}

// redact hides everything after LOGIN or AUTHENTICATE. The command matches as a whole word in any
// case and keeps its spelling, so LOGINX a b passes unchanged, as does LOGIN with no arguments.
TEST(TokenTest, QuoteAndRedact) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote(""), "\"\"");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"login user pass", "login ***"},
      {"LOGIN \"u\" \"p\"", "LOGIN ***"},
      {"AUTHENTICATE PLAIN AHVzZXIAcGFzcw==", "AUTHENTICATE ***"},
      {"LOGIN", "LOGIN"},
      {"LOGINX a b", "LOGINX a b"},
      {"SELECT INBOX", "SELECT INBOX"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact(in), want) << in;
}

// Ties quote to the reader's unescaping: whatever quote writes must come back as the same text,
// including lone quotes and backslashes.
TEST(TokenTest, QuotedRoundTripsThroughReader) {
  for (std::string s : {"", "a b", "\"", "\\", "x\\\"y", "ü"}) {
    StringSource src("* X " + quote(s) + "\r\n");
    Reader r(src);
    EXPECT_EQ(r.read_line().field(1), Q(s));
  }
}

}  // namespace
}  // namespace corvane::imap
