/*
 * Checks the content line reader and writer from both ends. Most cases hand a short text to parse
 * or parse_one, look at the Component tree that comes back, and then compare bytes() with the text
 * expected in return, so one case covers both directions. The encoding helpers and write_folded
 * are also called directly, with expected strings worked out by hand. Failures are compared by
 * their full message, line number included. The tests are independent of one another, except that
 * one swaps the process-wide default logger and has to put the earlier one back.
 */
#include "ical/content_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::ical {
namespace {

// Turns the outcome of a parse into a string, so that tables can compare messages. A text that is
// accepted gives "(no error)", which no expected message equals, so an input wrongly accepted
// shows up as a plain mismatch. Exceptions other than Error pass through to the test framework.
std::string parse_error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

TEST(ContentLine, LowerCaseCardWithBareLineFeeds) {
  // BEGIN and END are matched without regard to case, and the component name is stored in upper
  // case, so "begin:vCard" may be closed by "end:VCARD".
  auto all = parse("begin:vCard\nversion:3.0\nfn:Ann\nend:VCARD\n");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "VCARD");
  ASSERT_NE(all[0].prop("FN"), nullptr);
  EXPECT_EQ(all[0].text("FN"), "Ann");
}

TEST(ContentLine, GroupsParametersAndBareParameters) {
  auto c = parse_one("BEGIN:VCARD\r\nitem1.EMAIL;TYPE=INTERNET:a@b\r\nTEL;work;voice:+1\r\nEND:VCARD\r\n", "VCARD");
  const Prop& email = c.props[0];
  EXPECT_EQ(email.group, "item1");
  EXPECT_EQ(email.name, "EMAIL");
  ASSERT_EQ(email.params.size(), 1u);
  EXPECT_EQ(email.params[0].name, "TYPE");
  EXPECT_EQ(email.params[0].values, std::vector<std::string>{"INTERNET"});
  const Prop& tel = c.props[1];
  // A parameter without "=" is read as a TYPE value, so ";work;voice" gives two TYPE parameters
  // with one value each, not one parameter with two.
  ASSERT_EQ(tel.params.size(), 2u);
  EXPECT_EQ(tel.params[0].name, "TYPE");
  EXPECT_EQ(tel.params[1].name, "TYPE");
  // The lookup ignores case and gathers across both parameters; the bare values have been put in
  // upper case, while has_param_value below still matches "voice".
  EXPECT_EQ(tel.param_values("type"), (std::vector<std::string>{"WORK", "VOICE"}));
  EXPECT_TRUE(tel.has_param_value("TYPE", "voice"));
}

TEST(ContentLine, QuotedParameterRoundTrip) {
  // The quotes let ";" and ":" stand inside CN without ending the parameter. In X the caret pairs
  // decode as ^' to a double quote, ^n to a line feed and ^^ to a caret, while ^x is no known pair
  // and stays as it is.
  auto c = parse_one("BEGIN:VEVENT\nATTENDEE;CN=\"Doe; John: Jr\";X=a^'b^nc^^d^x:mailto:j@x\nEND:VEVENT\n", "VEVENT");
  const Prop& p = c.props[0];
  EXPECT_EQ(p.param("CN"), "Doe; John: Jr");
  EXPECT_EQ(p.param("X"), "a\"b\nc^d^x");
  EXPECT_EQ(p.value, "mailto:j@x");
  // The one difference from the input, line ends aside, is the last caret: it was read as a
  // literal caret, and a literal caret is written doubled, so ^x comes back as ^^x.
  EXPECT_EQ(c.bytes(), "BEGIN:VEVENT\r\nATTENDEE;CN=\"Doe; John: Jr\";X=a^'b^nc^^d^^x:mailto:j@x\r\nEND:VEVENT\r\n");
}

TEST(ContentLine, ParseErrors) {
  // The expected text includes the quoted excerpt of the offending line, with inner quotes
  // escaped. Long lines are cut: the last row keeps the first 60 characters and adds an ellipsis.
  // A closing quote must be followed by a delimiter, which is why A="q"z is reported as a missing
  // colon.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"\n  \n\n", "no component found"},
      {"", "no component found"},
      {"BEGIN:VCALENDAR\nEND:VEVENT\n", "line 2: unexpected END:VEVENT"},
      {"END:VCARD\n", "line 1: unexpected END:VCARD"},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\n", "missing END:VCALENDAR"},
      {"FN:x\n", "line 1: property FN outside of a component"},
      {"BEGIN:VCARD\nEND:VCARD\nFN:x\n", "line 3: property FN outside of a component"},
      {"BEGIN:VCARD\nX;A=\"q\"z:v\nEND:VCARD\n", "line 2: missing ':' in \"X;A=\\\"q\\\"z:v\""},
      {"BEGIN:VCARD\nX;A=\"open:v\nEND:VCARD\n", "line 2: unterminated quoted parameter in \"X;A=\\\"open:v\""},
      {"BEGIN:VCARD\ngrp.:v\nEND:VCARD\n", "line 2: empty property name in \"grp.:v\""},
      {"BEGIN:VCARD\nNOCOLON\nEND:VCARD\n", "line 2: missing ':' in \"NOCOLON\""},
      {"BEGIN:VCARD\nX;A=b\nEND:VCARD\n", "line 2: missing ':' in \"X;A=b\""},
      // Logical lines are counted: the fifth physical line is the fourth logical one.
      {"BEGIN:VCARD\nNOTE:a\n b\nFN:x\nBAD\nEND:VCARD\n", "line 4: missing ':' in \"BAD\""},
      {"BEGIN:VCARD\nX-LONG-WITHOUT-COLON-0123456789012345678901234567890123456789012345\nEND:VCARD\n",
       "line 2: missing ':' in \"X-LONG-WITHOUT-COLON-012345678901234567890123456789012345678\u2026\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.input), c.error) << c.input;
}

TEST(ContentLine, ParseOneWantsExactlyOneOfTheName) {
  // Two components of the right name are refused just as a single one of another name is. FAIL()
  // leaves the test at once if nothing was thrown.
  try {
    parse_one("BEGIN:VCARD\nEND:VCARD\nBEGIN:VCARD\nEND:VCARD\n", "VCARD");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "expected one VCARD component");
  }
  EXPECT_THROW(parse_one("BEGIN:VEVENT\nEND:VEVENT\n", "VCALENDAR"), Error);
}

TEST(ContentLine, Unfolding) {
  // Tab continuation, CR CR LF line end, a leading space on the very first line.
  auto all = parse("BEGIN:VCARD\r\r\nNOTE:ab\n\tcd\r\n  ef\nEND:VCARD");
  ASSERT_EQ(all.size(), 1u);
  // The last line has no line end and still closes the card; the doubled CR after BEGIN:VCARD is
  // part of the line end, not of the component name.
  EXPECT_EQ(all[0].props.size(), 1u);
  // Unfolding removes exactly one space or tab. The line "  ef" has two spaces, so the second
  // belongs to the value, giving "ab" + "cd" + " ef".
  EXPECT_EQ(all[0].props[0].value, "abcd ef");
}

TEST(ContentLine, LeadingSpaceFirstLineIsNotAContinuation) {
  // Its own line, whose name holds the space.
  EXPECT_EQ(parse_error_of(" X:1\nBEGIN:VCARD\nEND:VCARD\n"), "line 1: property  X outside of a component");
}

// Names other producers write beyond letters, digits and "-" read, and are
// written back as read (names in upper case); so are parameter names.
TEST(ContentLine, NamesOfOtherCharactersAreKeptAsWritten) {
  struct Case {
    const char* line;
    const char* group;
    const char* name;
    const char* written;  // null: as read
  } cases[] = {
      {"X-OTHER_APP-ID:42", "", "X-OTHER_APP-ID", nullptr},
      {"X-MY_FIELD:keep me", "", "X-MY_FIELD", nullptr},
      {"item1.X-AB_LABEL:lbl", "item1", "X-AB_LABEL", nullptr},
      {"X-\u00c4RGER:1", "", "X-\u00c4RGER", nullptr},
      {"N\u00e9:v", "", "N\u00e9", nullptr},
      {"gr p.EMAIL:v", "gr p", "EMAIL", nullptr},
      {"my_group.X-A_B:v", "my_group", "X-A_B", nullptr},
      {"SUMMARY :v", "", "SUMMARY ", nullptr},
      {"X-P;X-MY_PARAM=1;X-\u00c4=\"a,b\":v", "", "X-P", nullptr},
      {"item1.EMAIL:v", "item1", "EMAIL", nullptr},
      {"a-b.c.X:v", "a-b.c", "X", nullptr},
      {"X-Custom-1:v", "", "X-CUSTOM-1", "X-CUSTOM-1:v"},
      {"summary:v", "", "SUMMARY", "SUMMARY:v"},
  };
  for (const auto& c : cases) {
    // FN comes first in the frame, so the property under test is props[1] below.
    auto text = [](std::string_view line) { return fmt::format("BEGIN:VCARD\r\nFN:x\r\n{}\r\nEND:VCARD\r\n", line); };
    Component card;
    ASSERT_NO_THROW(card = parse_one(text(c.line), "VCARD")) << c.line;
    ASSERT_EQ(card.props.size(), 2u) << c.line;
    // The group ends at the last dot before the name, so "a-b.c.X" gives group "a-b.c" and name
    // "X". Groups keep their case.
    EXPECT_EQ(card.props[1].group, c.group) << c.line;
    EXPECT_EQ(card.props[1].name, c.name) << c.line;
    EXPECT_EQ(card.bytes(), text(c.written ? c.written : c.line)) << c.line;
  }
}

// A control character in a name could end the line where it is written
// again: that property alone is left out, logged, and its object reads.
TEST(ContentLine, ANameHoldingAControlCharacterLeavesOutItsPropertyAlone) {
  // A temporary file stands in for the log output, so that the records can be read back and
  // counted at the end; it disappears when closed.
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  const Logger before = default_logger();
  set_default_logger(Logger(std::make_shared<LogSink>(std::vector<int>{fileno(log_file)}, LogLevel::debug)));
  // Covers the property name, the group and the parameter name in turn. Two rows would otherwise
  // take another path: "grp\r.:v" has an empty name, which without the CR is an error for the
  // whole text, and "BEGIN\r:VEVENT" must not open a component.
  const char* dropped[] = {
      "SUM\rMARY:v", "SUMMARY\r:v",     "X\x01;A=1:v",    "gr\roup.EMAIL:v", "grp\r.:v",
      "X;A\rB=1:v",  "X;A=1;B\x7f=2:v", "BEGIN\r:VEVENT", "X\x1b:v",         "X-WITH\tTAB:v",
  };
  for (const char* line : dropped) {
    const std::string text = std::string("BEGIN:VCARD\nFN:x\n") + line + "\nNOTE:after\nEND:VCARD\n";
    Component card;
    ASSERT_NO_THROW(card = parse_one(text, "VCARD")) << quote(line);
    // Finding NOTE in the result shows that reading went on after the dropped line, and that
    // "BEGIN\r" opened nothing, since END:VCARD would then have met an open VEVENT.
    EXPECT_EQ(card.bytes(), "BEGIN:VCARD\r\nFN:x\r\nNOTE:after\r\nEND:VCARD\r\n") << quote(line);
  }
  // A control character in a value, or in a bare parameter (a type), stays.
  const auto kept = parse_one("BEGIN:VCARD\nNOTE;work\x01:a\rb\nEND:VCARD\n", "VCARD");
  ASSERT_EQ(kept.props.size(), 1u);
  EXPECT_EQ(kept.props[0].value, "a\rb");
  // The bare parameter becomes a TYPE value, so its control character sits in a value and not in a
  // name.
  EXPECT_EQ(kept.props[0].param("TYPE"), "WORK\x01");
  // One record per object read, naming how many were left out and the first.
  parse("BEGIN:VCARD\nX\r:1\nY\r:2\nEND:VCARD\n");
  // Put back before the file is closed, so that later records do not go to a closed descriptor.
  set_default_logger(before);
  std::string logged;
  std::rewind(log_file);
  // The result of fgetc is kept as an int, because as a char the byte 0xFF could not be told from
  // EOF.
  for (int ch; (ch = std::fgetc(log_file)) != EOF;) logged.push_back(static_cast<char>(ch));
  std::fclose(log_file);
  std::vector<std::string> records;
  for (const auto& l : split(logged, '\n')) {
    if (l.find("properties left out") != std::string::npos) records.push_back(l);
  }
  // One record for each of the ten rows plus one for the last text, although that one drops two
  // properties; the card whose value and type hold control characters adds none.
  ASSERT_EQ(records.size(), std::size(dropped) + 1) << logged;
  EXPECT_NE(records.back().find("lines=2"), std::string::npos) << records.back();
  EXPECT_NE(records.back().find("line 2: a name holds a control character"), std::string::npos) << records.back();
  EXPECT_NE(records.back().find("level=WARN"), std::string::npos) << records.back();
}

// A CR in a value or a component name reads back from the written text
// wherever the fold falls, also in a run of CRs longer than a line.
TEST(ContentLine, FoldingNeverSplitsACarriageReturnFromWhatFollows) {
  std::vector<std::string> values;
  // With "NOTE:" in front, the CR moves from offset 65 to 164 and so crosses both the first fold
  // at 75 and the second at 149.
  for (size_t at = 60; at < 160; ++at) values.push_back(std::string(at, 'v') + "\r" + std::string(80, 'w'));
  // "NOTE:" and 70 letters fill 75 octets, so the run of CRs begins exactly where the first line
  // is full.
  values.push_back(std::string(70, 'v') + std::string(300, '\r') + "w");
  values.push_back(std::string(300, '\r') + "w");
  values.push_back("\r\r\u00e9" + std::string(200, '\r') + "\u20acx");
  for (const auto& value : values) {
    Component c("VCARD");
    c.add(Prop{"", "NOTE", {}, value});
    const std::string written = c.bytes();
    auto again = parse(written);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(again[0].props.size(), 1u);
    EXPECT_EQ(again[0].props[0].value, value) << quote(written);
    for (size_t end = written.find("\r\n"); end != std::string::npos; end = written.find("\r\n", end + 2)) {
      ASSERT_GT(end, 0u);
      // The reader takes CR CR LF as one line end, so a CR left at the end of a folded line would
      // vanish on reading.
      EXPECT_NE(written[end - 1], '\r') << "a line ends in a CR";
    }
  }
  Component outer("VCALENDAR");
  // "BEGIN:X-" and 66 letters make 74 octets, so the CR is the 75th and the B the 76th: a plain
  // cut at 75 would part them.
  Component inner("X-" + std::string(66, 'A') + "\rB");
  inner.add(Prop{"", "X", {}, "1"});
  outer.add(std::move(inner));
  auto again = parse(outer.bytes());
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].children.size(), 1u);
  // Compared with the copy held by outer, because inner has been moved from.
  EXPECT_EQ(again[0].children[0].name, outer.children[0].name);
}

TEST(ContentLine, SizeLimit) {
  std::string big = "BEGIN:VCARD\n";
  std::string note = "NOTE:" + std::string(1000, 'a') + "\n";
  while (big.size() < kMaxObjectSize + 10) big += note;
  // The loop has already passed the limit, so it is the size that is reported, whatever the last
  // line holds.
  big += "END:VCARD\n";
  EXPECT_EQ(parse_error_of(big), "object too large");
}

TEST(ContentLine, NestingIsBounded) {
  // Puts each BEGIN on a line of its own, so the line number in the error equals the depth at
  // which reading stopped.
  auto nested = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "BEGIN:X\n";
    for (size_t i = 0; i < depth; ++i) text += "END:X\n";
    return text;
  };
  EXPECT_EQ(parse(nested(kMaxDepth)).size(), 1u);
  EXPECT_EQ(parse_error_of(nested(kMaxDepth + 1)), fmt::format("line {}: components nested too deeply", kMaxDepth + 1));
  // Far deeper than any stack would bear, whether closed or not.
  EXPECT_EQ(parse_error_of(nested(100'000)), fmt::format("line {}: components nested too deeply", kMaxDepth + 1));
  std::string open_only;
  for (int i = 0; i < 100'000; ++i) open_only += "BEGIN:X\n";
  // The depth is refused at the 65th BEGIN, before the end of the text could show that components
  // are left open.
  EXPECT_EQ(parse_error_of(open_only), fmt::format("line {}: components nested too deeply", kMaxDepth + 1));
}

TEST(ContentLine, FoldingAscii) {
  std::string line(200, 'x');
  std::string out;
  write_folded(out, line);
  // The leading space counts towards the 75 octets, so later lines carry 74: 75 + 74 + 51 = 200.
  EXPECT_EQ(out, std::string(75, 'x') + "\r\n " + std::string(74, 'x') + "\r\n " + std::string(51, 'x') + "\r\n");
  out.clear();
  // A line of exactly 75 octets is not folded.
  write_folded(out, std::string(75, 'y'));
  EXPECT_EQ(out, std::string(75, 'y') + "\r\n");
}

TEST(ContentLine, FoldingNeverSplitsCharacters) {
  // Characters of two, three and four octets. After the nine octets of "SUMMARY:x", 33 two-octet
  // or 22 three-octet characters fill 75 exactly, but only 16 four-octet ones fit, so that line
  // has to stop at 73.
  for (const char* ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    std::string line = "SUMMARY:x";
    for (int i = 0; i < 80; ++i) line += ch;
    std::string out;
    write_folded(out, line);
    std::string joined;
    size_t start = 0;
    bool first = true;
    while (start < out.size()) {
      size_t end = out.find("\r\n", start);
      std::string seg = out.substr(start, end - start);
      EXPECT_LE(seg.size(), 75u);
      if (!first) {
        ASSERT_EQ(seg[0], ' ');
        seg.erase(0, 1);
      }
      ASSERT_FALSE(seg.empty());
      // Octets of the form 10xxxxxx continue a character, so none may open a segment once the
      // fold's space is removed.
      EXPECT_NE(static_cast<unsigned char>(seg[0]) & 0xC0, 0x80) << "segment starts inside a character";
      joined += seg;
      first = false;
      start = end + 2;
    }
    EXPECT_EQ(joined, line);
  }
}

TEST(ContentLine, FoldingInvalidUtf8MakesProgress) {
  std::string line(200, '\x80');
  std::string out;
  write_folded(out, line);
  // The input holds continuation octets only, so there is no character start to fold before. It
  // must still be cut as plain octets: 200, two folds of three octets each, and the final CRLF
  // make 208.
  EXPECT_EQ(out.size(), 200u + 3 * 2 + 2);
}

TEST(ContentLine, TextEscaping) {
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      {"plain", "plain"}, {"a\\nb\\Nc", "a\nb\nc"}, {"a\\,b\\;c\\\\d\\:e", "a,b;c\\d:e"},
      {"x\\qy", "xqy"},   {"end\\", "end\\"},
  };
  // An unknown escape loses its backslash, and a lone backslash at the end is kept.
  for (const auto& c : cases) EXPECT_EQ(unescape_text(c.raw), c.text) << c.raw;
  // CR is dropped, so CRLF becomes a single escaped line feed and "f\rg" becomes "fg". The colon
  // is left alone, although "\\:" is accepted on reading.
  EXPECT_EQ(escape_text("a,b;c\\d\r\ne:f\rg"), "a\\,b\\;c\\\\d\\ne:fg");
}

TEST(ContentLine, StructuredAndListValues) {
  // Splitting comes before unescaping: an escaped ";" stays in its field, and trailing empty
  // fields are kept so that positions hold.
  EXPECT_EQ(split_structured("Doe;John\\;Jr;;"), (std::vector<std::string>{"Doe", "John;Jr", "", ""}));
  EXPECT_EQ(split_structured(""), std::vector<std::string>{""});
  // The first backslash escapes the second, so the ";" after them is a real separator.
  EXPECT_EQ(split_structured("a\\\\;b"), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(join_structured({"John;Jr", "x"}), "John\\;Jr;x");
  EXPECT_EQ(split_list("a\\,x,b"), (std::vector<std::string>{"a,x", "b"}));
}

TEST(ContentLine, ParameterEncoding) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},     {"a,b", "\"a,b\""}, {"a\"b", "a^'b"}, {"x:y;z", "\"x:y;z\""},
      {" lead", "\" lead\""}, {"l\nf", "l^nf"},   {"c^t", "c^^t"},  {"", ""},
  };
  // Commas, colons, semicolons and a leading space call for quotes; a double quote, line feed or
  // caret is written as a caret pair and needs none.
  for (const auto& c : cases) EXPECT_EQ(escape_param(c.value), c.written) << c.value;
  Component comp("X");
  // A parameter without values is still written, as a name followed by "=".
  Prop p{"", "P", {Param{"EMPTY", {}}}, "v"};
  comp.add(p);
  EXPECT_EQ(comp.bytes(), "BEGIN:X\r\nP;EMPTY=:v\r\nEND:X\r\n");
}

TEST(ContentLine, ComponentOperations) {
  auto c = parse_one("BEGIN:VEVENT\nSUMMARY:a\\, b\nX-A:1\nSUMMARY:second\nBEGIN:VALARM\nEND:VALARM\nEND:VEVENT\n",
                     "VEVENT");
  EXPECT_EQ(c.text("SUMMARY"), "a, b");
  EXPECT_EQ(c.text("MISSING"), "");
  EXPECT_EQ(c.props_named("SUMMARY").size(), 2u);
  // Taken before the changes below, so the checks on copy show that they do not reach it.
  Component copy = c.clone();
  // Both SUMMARY properties go and one new one is added at the end, so three properties become
  // two; the text is escaped on the way in.
  c.set_text("SUMMARY", "new; one");
  ASSERT_EQ(c.props.size(), 2u);
  EXPECT_EQ(c.props.back().value, "new\\; one");
  c.set_text("SUMMARY", "");
  EXPECT_EQ(c.prop("SUMMARY"), nullptr);
  c.remove_children("VALARM");
  EXPECT_TRUE(c.children.empty());
  EXPECT_EQ(copy.props.size(), 3u);
  EXPECT_EQ(copy.children.size(), 1u);

  Prop p{"", "ATTENDEE", {Param{"CN", {"A"}}, Param{"cn", {"B"}}, Param{"ROLE", {"CHAIR"}}}, "x"};
  // CN and cn are both replaced by a single CN after ROLE, which is why it is found at index 1.
  p.set_param("Cn", {"C"});
  ASSERT_EQ(p.params.size(), 2u);
  EXPECT_EQ(p.params[1].name, "CN");
  p.set_param("ROLE", {""});
  EXPECT_EQ(p.params.size(), 1u);
}

TEST(ContentLine, RoundTripKeepsUnknownContentByteForByte) {
  // The text is already in the writer's own form, with CRLF ends, names in upper case, quotes only
  // where needed and no line above 75 octets; otherwise the comparison could not be exact.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME;X-P=\"a,b\":Cal\\, one\r\nBEGIN:VEVENT\r\n"
      "UID:1\r\nitem1.X-FOO;TYPE=A,B:raw\\nvalue;with:colons\r\nBEGIN:X-UNKNOWN\r\nX:y\r\nEND:X-UNKNOWN\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(parse_one(text, "VCALENDAR").bytes(), text);
}

TEST(ContentLine, RawValueCheck) {
  EXPECT_NO_THROW(check_raw_value("uri", "https://x/\ta"));
  for (const char* bad : {"a\r\nEND:VCARD", "a\nb", "a\rb", "a\x01", "\x7f"}) {
    EXPECT_THROW(check_raw_value("uri", bad), Error) << bad;
  }
}

}  // namespace
}  // namespace corvane::ical
