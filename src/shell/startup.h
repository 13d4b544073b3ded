#pragma once
// The whole run of the program: start-up in a fixed order, the window or
// the headless wait, and the shut-down of everything in reverse.

#include <string>
#include <vector>

namespace corvane::shell {

struct RunOptions {
  bool headless = false;
  bool debug = false;
  std::string uidir;              // empty: the built-in UI files
  std::vector<std::string> args;  // mail-link candidates
};

// Throws corvane::Error when the start fails, after taking down what was
// already up. Returns after a normal end, a hand-over to a running
// instance, or the end of the headless wait (SIGINT or SIGTERM).
void run(const RunOptions& opts);

}  // namespace corvane::shell
