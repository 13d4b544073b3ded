#pragma once
// Helpers shared by the files of this component only.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::detail {

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// The code point of the valid UTF-8 sequence of len bytes at s[i].
char32_t decode_at(std::string_view s, size_t i, size_t len);
// Trims Unicode white space at both ends of UTF-8 text.
std::string trim_unicode(std::string_view s);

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
