#include "base/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

extern char** environ;

namespace corvane {

namespace {

std::vector<std::string> environment(const LaunchSpec& spec) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (const auto& [k, v] : spec.env_set) {
      if (name == k) return;
    }
    out.emplace_back(entry);
  };
  if (spec.env) {
    for (const auto& e : *spec.env) keep(e);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) keep(*e);
  }
  for (const auto& [k, v] : spec.env_set) {
    std::string entry = k;
    entry.append("=").append(v);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the two spawn structures for the length of one launch.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

pid_t launch(const LaunchSpec& spec) {
  if (spec.argv.empty()) throw Error("empty command");
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = environment(spec);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  SpawnSetup s;
  for (const auto& [child, parent] : spec.fds) {
    if (parent == LaunchSpec::kDevNull) {
      posix_spawn_file_actions_addopen(&s.actions, child, "/dev/null", child == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&s.actions, parent, child);
    }
  }
  if (!spec.workdir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, spec.workdir.c_str());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  pid_t pid = -1;
  int rc = spec.search_path ? ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data())
                            : ::posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) throw Error(errno_text(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane
