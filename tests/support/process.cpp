/*
 * Starts programs through launch with pipes wired to their standard streams, and looks tools up on
 * PATH. run_program feeds the input, drains the output and only then waits for the child, while
 * start_reading leaves both the reading and the wait to its caller. An Error from launch comes
 * back as -1 or nullptr.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/launch.h"
#include "base/text.h"

namespace corvane::testing {

int wait_program(pid_t pid) { return wait_exit(pid); }

int run_program(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) return -1;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.input && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (options.output && ::pipe2(out, O_CLOEXEC) != 0) return -1;

  LaunchSpec spec{.argv = args, .search_path = true};
  if (options.env) spec.env = *options.env;
  if (options.input) spec.fds.emplace_back(0, in[0]);
  if (options.output) {
    spec.fds.emplace_back(1, out[1]);
    if (options.merge_stderr) spec.fds.emplace_back(2, out[1]);
  } else if (options.quiet) {
    spec.fds.emplace_back(1, LaunchSpec::kDevNull);
  }
  if (options.quiet) spec.fds.emplace_back(2, LaunchSpec::kDevNull);
  pid_t pid = -1;
  try {
    pid = launch(spec);
  } catch (const Error&) {
    pid = -1;
  }
  // The child holds its own copies of these ends. Were out[1] left open here, the read loop below
  // would never see end of file.
  if (options.input) ::close(in[0]);
  if (options.output) ::close(out[1]);
  if (pid < 0) {
    if (options.input) ::close(in[1]);
    if (options.output) ::close(out[0]);
    return -1;
  }
  // A write may take only part of the input, so rest shrinks by n each time. Closing in[1]
  // afterwards gives the child its end of input.
  if (options.input) {
    std::string_view rest = *options.input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in[1]);
  }
  if (options.output) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      options.output->append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
  }
  // The wait comes after the drain, since a child blocked on a full pipe could not exit.
  return wait_program(pid);
}

bool on_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : split(path, ':')) {
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(tool);
    struct stat st {};
    // Directories can pass the X_OK test too, so a regular file is required.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

FILE* start_reading(const std::vector<std::string>& args, pid_t& pid) {
  if (args.empty()) return nullptr;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  try {
    pid = launch({.argv = args, .search_path = true, .fds = {{1, out[1]}}});
  } catch (const Error&) {
    ::close(out[1]);
    ::close(out[0]);
    return nullptr;
  }
  ::close(out[1]);
  return ::fdopen(out[0], "r");
}

}  // namespace corvane::testing
