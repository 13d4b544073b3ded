#pragma once
// The command line: four options written with one dash (or two), then the
// mail-link candidates.

#include <string>
#include <vector>

namespace corvane::shell {

struct Options {
  bool debug = false;
  bool headless = false;
  std::string uidir;
  bool version = false;
  std::vector<std::string> args;  // everything after the options
};

struct ParseResult {
  enum Outcome { run, help, error } outcome = run;
  Options options;
  std::string problem;  // for error: what was wrong
};

// Parsing stops at the first argument that is not an option, or after "--".
ParseResult parse_options(const std::vector<std::string>& argv);

// The usage text with the four options and their help texts.
std::string usage_text();

}  // namespace corvane::shell
