#pragma once
// The one way the program starts another program: from an argument vector
// (never through a shell), with environment changes, a working folder, a
// map of descriptors and, when asked, a process group of its own or an end
// together with its parent. The child starts with an empty signal mask and
// default signal handling.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct LaunchSpec {
  std::vector<std::string> argv;  // argv[0] is the program
  bool search_path = false;       // find argv[0] on PATH when it has no slash
  // The whole environment ("NAME=value" each); the program's own when unset.
  std::optional<std::vector<std::string>> env;
  // Set on top of that environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::filesystem::path workdir;  // empty: the current folder
  // Child descriptor <- parent descriptor, or kDevNull. Descriptors not
  // named here are inherited unless they are close-on-exec.
  static constexpr int kDevNull = -1;
  std::vector<std::pair<int, int>> fds;
  bool new_process_group = false;  // so that the program and all it starts can be signalled at once
  // Killed (SIGKILL) when the launching thread ends, so with the whole
  // program when launched from its main thread: for helpers that must not
  // outlive a program that is killed. The program itself gets the kill only.
  bool die_with_parent = false;
};

// Starts the program and returns its process id; throws Error with the
// system's text (for example "No such file or directory") when it cannot.
pid_t launch(const LaunchSpec& spec);

// Waits for a child; its exit status, or -1 when it was killed by a signal
// or cannot be waited for.
int wait_exit(pid_t pid);

}  // namespace corvane
