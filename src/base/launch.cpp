/*
 * Turns a LaunchSpec into a running child by one of two routes: posix_spawn in the usual case, and
 * a fork followed by exec when the child must die with its parent. The argument and environment
 * arrays are built before either route starts, and both routes apply the descriptors in list order
 * and then the working folder. On the fork route a failure before exec travels back through a
 * close-on-exec pipe, so both routes end in an Error thrown in the parent. The process id returned
 * on success is the caller's to reap, for which wait_exit serves.
 */
#include "base/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"

extern char** environ;

namespace corvane {

namespace {

// Variables named in env_set are dropped from the base and appended afterwards: a base of A=1,
// KEEP=k with B=2, A=3 set gives KEEP=k, B=2, A=3. Names are compared whole, up to the first '=',
// so setting A leaves AB alone.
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
    // environ itself can be null, as after clearenv, so it is tested before its first entry is
    // read.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) keep(*e);
  }
  for (const auto& [k, v] : spec.env_set) {
    std::string entry = k;
    entry.append("=").append(v);
    out.push_back(std::move(entry));
  }
  return out;
}

// The pointers lead into the strings of `items`, which must outlive the result and stay unchanged.
// The null at the end is how exec finds the end of the array.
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

// The files to try for the program, in order: as execvp would search PATH
// (the parent's), worked out before a fork because the child may not allocate.
std::vector<std::string> program_files(const LaunchSpec& spec) {
  const std::string& name = spec.argv[0];
  if (!spec.search_path || name.empty() || name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::vector<std::string> out;
  for (const auto& dir : split(path != nullptr ? path : "/bin:/usr/bin", ':')) {
    // An empty element of PATH stands for the current folder.
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
  }
  return out;
}

pid_t spawn(const LaunchSpec& spec, char* const* argv, char* const* envp) {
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
  // Without these flags the mask and default set below would be ignored, and the child would keep
  // the signals its parent blocks or ignores, since both survive exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 asks for a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  pid_t pid = -1;
  int rc = spec.search_path ? ::posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv, envp)
                            : ::posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv, envp);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw Error(errno_text(rc));
  return pid;
}

[[noreturn]] void report_and_exit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The forked child up to its program: only async-signal-safe calls, as the
// parent may have other threads. A failure is reported as errno on `report`.
[[noreturn]] void become_program(const LaunchSpec& spec, pid_t parent, const std::vector<const char*>& files,
                                 char* const* argv, char* const* envp, int report) {
  auto fail = [report](int err) { report_and_exit(report, err); };
  // The parent may have ended before the death signal was asked for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // A different parent id means the launching process ended before prctl took effect, so the
  // signal would never come. Nobody is left to read a report either, hence the plain exit.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The results are not checked because some signals, SIGKILL among them, refuse a new action.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (spec.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  for (const auto& [child, from] : spec.fds) {
    if (from == LaunchSpec::kDevNull) {
      int fd = ::open("/dev/null", child == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      // When open already returned the wanted number there is nothing to copy, and closing it
      // would undo the redirection.
      if (fd != child) {
        if (::dup2(fd, child) < 0) fail(errno);
        ::close(fd);
      }
    } else if (from == child) {
      // dup2 of a descriptor onto itself changes nothing, so close-on-exec would stay set and the
      // descriptor would vanish at exec. The flag is cleared by hand instead.
      int fd_flags = ::fcntl(child, F_GETFD);
      if (fd_flags < 0 || ::fcntl(child, F_SETFD, fd_flags & ~FD_CLOEXEC) != 0) fail(errno);
    } else if (::dup2(from, child) < 0) {
      fail(errno);
    }
  }
  if (!spec.workdir.empty() && ::chdir(spec.workdir.c_str()) != 0) fail(errno);
  // Signals were blocked before the fork and are let in only now, after the handlers are reset.
  // The mask survives exec, so the program would otherwise start with them blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  bool denied = false;
  for (const char* file : files) {
    ::execve(file, argv, envp);
    // execve returns only on failure. Errors that mean "not at this place" move on to the next
    // file, while others, such as E2BIG, end the search at once.
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      report_and_exit(report, err);
    }
  }
  // A refusal outweighs a later absence: EACCES from one folder and ENOENT from the next reports
  // EACCES.
  report_and_exit(report, denied ? EACCES : err);
}

// posix_spawn cannot ask for the parent-death signal, so this launch forks.
pid_t fork_tied_to_parent(const LaunchSpec& spec, char* const* argv, char* const* envp) {
  std::vector<std::string> files = program_files(spec);
  std::vector<const char*> file_ptrs;
  for (const auto& f : files) file_ptrs.push_back(f.c_str());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error(errno_text(errno));
  // Above every descriptor the child sets up, so that none replaces it.
  int highest = 2;
  for (const auto& [child, from] : spec.fds) highest = std::max(highest, child);
  // With child descriptor 7 in the map and the write end at 4, the copy lands at 8 or above. Left
  // on a number the map uses, it would be replaced by dup2 and the report lost.
  if (report[1] <= highest) {
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, highest + 1);
    int err = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      throw Error(errno_text(err));
    }
    report[1] = moved;
  }
  // No handler of the parent may run in the child before the reset.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) become_program(spec, parent, file_ptrs, argv, envp, report[1]);
  // Saved at once, since the calls that follow may change errno.
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw Error(errno_text(fork_err));
  }
  int err = 0;
  ssize_t n;
  // The parent's write end must be closed by now, or this read would never see the end of the
  // pipe. A successful exec closes the child's end and gives 0 bytes; a failure gives one whole
  // int.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // Reaped here because the caller never learns this process id.
    wait_exit(pid);
    throw Error(errno_text(err));
  }
  return pid;
}

}  // namespace

pid_t launch(const LaunchSpec& spec) {
  if (spec.argv.empty()) throw Error("empty command");
  // A copy, because exec takes pointers to writable strings and the spec is const.
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = environment(spec);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  return spec.die_with_parent ? fork_tied_to_parent(spec, argv.data(), envp.data())
                              : spawn(spec, argv.data(), envp.data());
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is taken up again; other errors, such as ECHILD for a child already
    // reaped, give -1.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane
