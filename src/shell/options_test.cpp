/*
 * Runs parse_options() over a table of command lines and checks that the usage text names each
 * option with its help. A row gives the arguments, the expected outcome and, for a run, the
 * expected option values. The parser gets only the arguments, without a program name in front.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

// The fields are filled by position in the table, and the three switches are neighbouring bools in
// the order debug, headless, version, so a swap compiles unnoticed.
struct Case {
  std::vector<std::string> argv;
  ParseResult::Outcome outcome;
  bool debug, headless, version;
  std::string uidir;
  std::vector<std::string> args;
  // Exact text, and empty for run and help.
  std::string problem;
};

TEST(Options, Table) {
  const Case cases[] = {
      {{}, ParseResult::run, false, false, false, "", {}, ""},
      {{"-headless", "-debug"}, ParseResult::run, true, true, false, "", {}, ""},
      {{"--headless", "--version"}, ParseResult::run, false, true, true, "", {}, ""},
      {{"-uidir", "/srv/ui", "mailto:a@b"}, ParseResult::run, false, false, false, "/srv/ui", {"mailto:a@b"}, ""},
      {{"-uidir=/x=y", "-debug=false"}, ParseResult::run, false, false, false, "/x=y", {}, ""},
      {{"--uidir=/x"}, ParseResult::run, false, false, false, "/x", {}, ""},
      // Parsing stops at the first argument that is not an option...
      {{"mailto:a@b", "-headless"}, ParseResult::run, false, false, false, "", {"mailto:a@b", "-headless"}, ""},
      // ...or after "--".
      {{"-debug", "--", "-headless"}, ParseResult::run, true, false, false, "", {"-headless"}, ""},
      {{"-"}, ParseResult::run, false, false, false, "", {"-"}, ""},
      {{"-h"}, ParseResult::help, false, false, false, "", {}, ""},
      {{"-debug", "--help"}, ParseResult::help, true, false, false, "", {}, ""},
      {{"-nope"}, ParseResult::error, false, false, false, "", {}, "flag provided but not defined: -nope"},
      {{"-uidir"}, ParseResult::error, false, false, false, "", {}, "flag needs an argument: -uidir"},
      {{"-debug=maybe"}, ParseResult::error, false, false, false, "", {}, "invalid boolean value \"maybe\" for -debug"},
      {{"---x"}, ParseResult::error, false, false, false, "", {}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    // Names the arguments in a failure message, since the rows have no names.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    ParseResult r = parse_options(c.argv);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.problem, c.problem);
    // For help and error only the outcome and the problem text are compared; the option columns of
    // those rows are not read.
    if (c.outcome != ParseResult::run) continue;
    EXPECT_EQ(r.options.debug, c.debug);
    EXPECT_EQ(r.options.headless, c.headless);
    EXPECT_EQ(r.options.version, c.version);
    EXPECT_EQ(r.options.uidir, c.uidir);
    EXPECT_EQ(r.options.args, c.args);
  }
}

TEST(Options, UsageListsEveryOptionWithItsHelp) {
  std::string u = usage_text();
  for (const char* text : {"-debug", "verbose logging and web inspector", "-headless",
                           "do not open a window; print the UI URL (development)", "-uidir",
                           "serve the UI from this directory instead of the embedded files (development)", "-version",
                           "print version and exit"}) {
    // Looks for pieces of text, so spacing and order in the usage text may change without failing
    // here.
    EXPECT_NE(u.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::shell
