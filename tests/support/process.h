#pragma once
// Child programs for tests, started from an argument vector (never through a
// shell, so no argument is ever read as shell syntax).

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct RunOptions {
  const std::string* input = nullptr;             // written to standard input, then closed
  std::string* output = nullptr;                  // receives standard output
  const std::vector<std::string>* env = nullptr;  // the whole environment; the test's own when null
  bool quiet = false;                             // standard error (and output not asked for) to /dev/null
  bool merge_stderr = false;                      // standard error into output as well
};

// Runs args[0] found on PATH and waits for it; its exit status, or -1.
int run_program(const std::vector<std::string>& args, const RunOptions& options = {});

// Whether a program of this name is on PATH.
bool on_path(std::string_view tool);

// Starts args with its standard output on a pipe and returns the read end
// (nullptr when it could not start); pid receives the child's id, which the
// caller waits for with wait_program.
FILE* start_reading(const std::vector<std::string>& args, pid_t& pid);
// Waits for a child; its exit status, or -1.
int wait_program(pid_t pid);

}  // namespace corvane::testing
