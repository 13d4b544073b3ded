/*
 * Checks read_structure against hand-written structures. Each case is parsed into a token, read
 * with fixed limits, and the resulting tree is flattened by leaves() into one string, so
 * numbering, encoding and size are compared together.
 */
#include "backends/imap/structure.h"

#include <gtest/gtest.h>

namespace corvane::imapacct {
namespace {

// The line end is added because the token is read from a stream as if it came from a server.
imap::Token token(const std::string& text) {
  imap::StringSource src(text + "\r\n");
  imap::Reader r(src);
  return *r.read_token();
}

// The leaves as "path:encoding:octets", in walk order.
std::string leaves(const StructureNode& n) {
  if (!n.multipart) return (n.path.empty() ? "top" : n.path) + ":" + n.encoding + ":" + std::to_string(n.octets) + " ";
  std::string out;
  for (const auto& c : n.children) out += leaves(c);
  return out;
}

TEST(ImapacctStructure, NumbersPartsAsTheServerAndRefusesWhatItCannotRead) {
  const std::string text = R"(("text" "plain" NIL NIL NIL "7bit" 5 1))";
  const std::string html = R"(("text" "html" ("charset" "utf-8") NIL NIL "BASE64" 12 0))";
  // An encapsulated message carries its own envelope and structure after the size; it must still
  // come out as a single leaf.
  const std::string rfc822 =
      R"(("message" "rfc822" NIL NIL NIL "7bit" 49 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) )" + text + " 3)";
  struct Case {
    std::string structure;
    std::string want;  // "" when refused
  } cases[] = {
      {text, "top:7bit:5 "},
      {"(" + text + "(" + html + text + " \"alternative\") " + rfc822 + " \"mixed\" (\"boundary\" \"b\"))",
       "1:7bit:5 2.1:base64:12 2.2:7bit:5 3:7bit:49 "},
      {R"(("text" "plain" NIL NIL NIL "7bit" "x" 1))", ""},
      {R"(("text" "plain" NIL NIL NIL "7bit" -5 1))", ""},
      {R"(("text" "plain" NIL NIL NIL "7bit"))", ""},
      {"((" + text + " \"mixed\") \"mixed\")", "1.1:7bit:5 "},
      {"((((" + text + " \"mixed\") \"mixed\") \"mixed\") \"mixed\")", ""},  // deeper than 2
      {"(" + text + text + text + text + text + text + " \"mixed\")", ""},   // more than 6 entities
      {"NIL", ""},
  };
  for (const auto& c : cases) {
    // Depth 2 and 6 entities are met exactly by the mixed case: the top, 1, 2, 2.1, 2.2 and 3. Six
    // parts under one top make 7 and are refused.
    auto got = read_structure(token(c.structure), 2, 6);
    EXPECT_EQ(got ? leaves(*got) : "", c.want) << c.structure;
  }
}

}  // namespace
}  // namespace corvane::imapacct
