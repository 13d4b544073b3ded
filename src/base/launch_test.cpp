#include "base/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"

namespace corvane {
namespace {

// Runs spec with standard output on a pipe; the output and the exit status.
std::pair<std::string, int> run(LaunchSpec spec) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  spec.fds.emplace_back(1, p[1]);
  pid_t pid = launch(spec);
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  return {out, wait_exit(pid)};
}

TEST(Launch, ArgumentsEnvironmentFolderAndDescriptors) {
  struct Case {
    std::string name;
    LaunchSpec spec;
    std::string out;
    int status;
  };
  std::vector<Case> cases = {
      {"arguments stay whole",
       {.argv = {"printf", "%s|", "a b", "$HOME", ";x"}, .search_path = true},
       "a b|$HOME|;x|",
       0},
      {"whole environment plus changes",
       {.argv = {"env"},
        .search_path = true,
        .env = std::vector<std::string>{"A=1", "KEEP=k"},
        .env_set = {{"B", "2"}, {"A", "3"}}},
       "KEEP=k\nB=2\nA=3\n",
       0},
      {"working folder", {.argv = {"pwd"}, .search_path = true, .workdir = "/"}, "/\n", 0},
      {"input from /dev/null", {.argv = {"cat"}, .search_path = true, .fds = {{0, LaunchSpec::kDevNull}}}, "", 0},
      {"exit status", {.argv = {"/bin/false"}}, "", 1},
  };
  // A child tied to its parent starts another way; it must honour all the same.
  for (bool tied : {false, true}) {
    for (auto& c : cases) {
      c.spec.die_with_parent = tied;
      auto [out, status] = run(c.spec);
      EXPECT_EQ(out, c.out) << c.name << (tied ? " (tied)" : "");
      EXPECT_EQ(status, c.status) << c.name << (tied ? " (tied)" : "");
    }
  }
}

TEST(Launch, ProcessGroupOfItsOwnOnlyWhenAsked) {
  for (bool tied : {false, true}) {
    for (bool own : {false, true}) {
      pid_t pid =
          launch({.argv = {"sleep", "30"}, .search_path = true, .new_process_group = own, .die_with_parent = tied});
      // The group is set before the program runs, so it is there at once.
      pid_t group = ::getpgid(pid);
      EXPECT_EQ(group == pid, own);
      EXPECT_EQ(group == ::getpgrp(), !own);
      ::kill(pid, SIGKILL);
      EXPECT_EQ(wait_exit(pid), -1);
    }
  }
}

TEST(Launch, FailuresThrowTheSystemText) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    try {
      launch({.argv = {"/nonexistent/program"}, .die_with_parent = tied});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "no such file or directory");
    }
    try {
      launch({.argv = {"corvane-no-such-program"}, .search_path = true, .die_with_parent = tied});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "no such file or directory");
    }
    EXPECT_THROW(launch({.argv = {"/bin/true"}, .workdir = "/nonexistent", .die_with_parent = tied}), Error);
    // Without the PATH search a bare name is a path in the current folder.
    EXPECT_THROW(launch({.argv = {"corvane-no-such-program"}, .die_with_parent = tied}), Error);
    EXPECT_THROW(launch({.die_with_parent = tied}), Error);
  }
}

// The kernel ties the child to the thread that started it: a thread that
// ends stands in for a program that is killed.
TEST(Launch, TiedChildIsKilledWhenItsParentEnds) {
  pid_t pid = -1;
  std::thread parent([&] { pid = launch({.argv = {"sleep", "600"}, .search_path = true, .die_with_parent = true}); });
  parent.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "ended by itself, status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace corvane
