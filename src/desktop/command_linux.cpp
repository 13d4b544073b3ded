/*
 * Runs other programs in two ways. start_command launches one with all streams on /dev/null and
 * leaves the waiting to a background task, while run_command collects output and error text
 * through two pipes until both reach end of file or the deadline passes. Both go through spawn,
 * which takes a negative descriptor to mean /dev/null, and both end in wait_exit so that the child
 * is reaped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "base/file.h"
#include "base/launch.h"
#include "base/task_group.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop::detail {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps these ends out of other programs that are started meanwhile; an inherited
    // write end would hold back end of file.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw errorf("pipe: {}", errno_text(errno));
  }
  ~Pipe() { close_all(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // Set to -1 so that the destructor does not close a number that may since belong to another
    // file.
    fd[i] = -1;
  }
  void close_all() {
    close_end(0);
    close_end(1);
  }
};

// Starts argv[0] from PATH with standard input from /dev/null and the given
// descriptors (or /dev/null) for standard output and error.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  return launch({.argv = argv,
                 .search_path = true,
                 .fds = {{0, LaunchSpec::kDevNull},
                         {1, out_fd >= 0 ? out_fd : LaunchSpec::kDevNull},
                         {2, err_fd >= 0 ? err_fd : LaunchSpec::kDevNull}}});
}

}  // namespace

void start_command(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, -1, -1);
  // Reaped in the background so that no finished child stays a zombie.
  static TaskGroup reapers;
  reapers.spawn_always([pid] { wait_exit(pid); });
}

CommandResult run_command(const std::vector<std::string>& argv, int timeout_seconds) {
  Pipe out;
  Pipe err;
  pid_t pid = spawn(argv, out.fd[1], err.fd[1]);
  // The parent's write ends must go, or read would never report end of file.
  out.close_end(1);
  err.close_end(1);

  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  bool timed_out = false;
  // Both pipes are drained together, as a child blocked on a full error pipe would never finish
  // its output.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    throw Error("no answer from the system");
  }
  result.exit_status = wait_exit(pid);
  return result;
}

}  // namespace corvane::desktop::detail
