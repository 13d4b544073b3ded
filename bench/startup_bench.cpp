// Headless start-up: from the exec of `corvane -headless` with a throw-away
// configuration folder until it prints its start URL. The program is then
// stopped and the folder removed, outside the timing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifndef CORVANE_BINARY
#error "CORVANE_BINARY names the program under test"
#endif

struct Started {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Started start(const fs::path& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("CORVANE_CONFIG_DIR=", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("TMPDIR=", 0) == 0) continue;
    env.push_back(std::move(v));
  }
  env.push_back("CORVANE_CONFIG_DIR=" + (dir / "config").string());
  env.push_back("HOME=" + dir.string());
  env.push_back("TMPDIR=" + dir.string());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = CORVANE_BINARY, flag = "-headless";
  char* argv[] = {bin.data(), flag.data(), nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Started s;
  int rc = posix_spawn(&s.pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  s.out = ::fdopen(out[0], "r");
  return s;
}

// Reads lines until the start URL; false when the output ended first.
bool await_url(FILE* out) {
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::string(line).rfind("http://127.0.0.1:", 0) == 0) return true;
  }
  return false;
}

void stop(Started& s) {
  ::kill(s.pid, SIGTERM);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::fclose(s.out);
}

void BM_HeadlessStartUntilUrl(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path();
  for (auto _ : state) {
    state.PauseTiming();
    std::string templ = (base / "corvane-start-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    const fs::path dir = templ;
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    Started s = start(dir);
    const bool ok = s.out != nullptr && await_url(s.out);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

    state.PauseTiming();
    if (s.pid > 0) stop(s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("corvane printed no start URL");
      return;
    }
  }
}
BENCHMARK(BM_HeadlessStartUntilUrl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
