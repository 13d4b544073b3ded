#pragma once
// Helpers shared by the files of this component only.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::detail {

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The outcome of a command that was waited for.
struct CommandResult {
  int exit_status = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Starts a program (looked up on PATH) with an argument vector, never a
// shell, and returns at once; a background thread reaps it.
void start_command(const std::vector<std::string>& argv);
// Runs a program and waits at most timeout_seconds for it; a program that
// takes longer is killed and "no answer from the system" is thrown.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_seconds);

}  // namespace corvane::desktop::detail
