#include "base/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  for (auto& c : cases) {
    auto [out, status] = run(c.spec);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST(Launch, ProcessGroupOfItsOwnOnlyWhenAsked) {
  for (bool own : {false, true}) {
    pid_t pid = launch({.argv = {"sleep", "30"}, .search_path = true, .new_process_group = own});
    // The group is set before the program runs, so it is there at once.
    pid_t group = ::getpgid(pid);
    EXPECT_EQ(group == pid, own);
    EXPECT_EQ(group == ::getpgrp(), !own);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), -1);
  }
}

TEST(Launch, FailuresThrowTheSystemText) {
  try {
    launch({.argv = {"/nonexistent/program"}});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no such file or directory");
  }
  // Without the PATH search a bare name is a path in the current folder.
  EXPECT_THROW(launch({.argv = {"corvane-no-such-program"}}), Error);
  EXPECT_THROW(launch({}), Error);
}

}  // namespace
}  // namespace corvane
