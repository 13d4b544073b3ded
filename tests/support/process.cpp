#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

extern char** environ;

namespace corvane::testing {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int wait_program(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) return -1;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.input && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (options.output && ::pipe2(out, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (options.output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.merge_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto argv = c_strings(args);
  std::vector<char*> envp;
  if (options.env) envp = c_strings(*options.env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (options.input) ::close(in[0]);
  if (options.output) ::close(out[1]);
  if (rc != 0) {
    if (options.input) ::close(in[1]);
    if (options.output) ::close(out[0]);
    return -1;
  }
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
  return wait_program(pid);
}

bool on_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(tool);
    struct stat st {};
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  auto argv = c_strings(args);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return nullptr;
  }
  return ::fdopen(out[0], "r");
}

}  // namespace corvane::testing
