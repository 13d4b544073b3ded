// Headless start-up: from the exec of `corvane -headless` with a throw-away
// configuration folder until it prints its start URL. The program is then
// stopped and the folder removed, outside the timing. The anchor in the same
// run is a bare cpp-httplib program that prints its URL the same way. Each
// start also reports, as counters, the median time, the resident memory a
// second after the URL (idle) and the number of shared libraries mapped.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Launches a program with posix_spawn, times it on the steady clock and hands that time to Google
// Benchmark as manual time. For the URL benchmarks, start_until_url gives every iteration a new
// folder, start() returns the child's pid with the read end of its stdout, and await_url blocks on
// that pipe until the URL line comes. The /proc readings need a living child, so they come before
// stop(), and the folder goes only after the child is reaped. The -version benchmark needs no pipe
// and times up to the child's exit.
extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifndef CORVANE_BINARY
#error "CORVANE_BINARY names the program under test"
#endif
#ifndef CORVANE_STARTUP_ANCHOR
#error "CORVANE_STARTUP_ANCHOR names the anchor program"
#endif

// The defaults mean a failed start: start_until_url reads a null out as no URL, and a pid of -1 as
// nothing to stop. After a good start the caller owns both, and stop() gives both back.
struct Started {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Started start(const fs::path& dir, std::string bin, std::string flag) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // Inherited values are dropped, not just followed by new ones, because a lookup among
    // duplicate names may find the first.
    if (v.rfind("CORVANE_CONFIG_DIR=", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("TMPDIR=", 0) == 0) continue;
    env.push_back(std::move(v));
  }
  env.push_back("CORVANE_CONFIG_DIR=" + (dir / "config").string());
  env.push_back("HOME=" + dir.string());
  env.push_back("TMPDIR=" + dir.string());
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not grow or change from here until the spawn.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{bin.data()};
  if (!flag.empty()) argv.push_back(flag.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program. The copy that dup2 makes as
  // descriptor 1 lacks the flag and survives the exec. With the parent's write end closed after
  // the spawn, the reader sees end of file once the child's side is gone.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Started s;
  int rc = posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

// Waits for the child to end, so that no zombie is left and nothing of it still writes in the
// folder the caller removes next. A wait interrupted by a signal is repeated.
void stop(Started& s) {
  ::kill(s.pid, SIGTERM);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::fclose(s.out);
}

// Resident memory in MiB, from /proc/<pid>/status.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stod skips the leading blanks and stops at the unit: "VmRSS:   20480 kB" gives 20480, and so
    // 20.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Distinct shared objects mapped by the process.
double libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    // The address, device and inode columns hold no slash, so the first one starts the path.
    // Anonymous mappings have none and are passed over.
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // A library is mapped in several segments, one line each; the set counts its path once.
    if (path.find(".so") != std::string::npos) seen.insert(path);
  }
  return static_cast<double>(seen.size());
}

void start_until_url(benchmark::State& state, const std::string& bin, const std::string& flag) {
  const fs::path base = fs::temp_directory_path();
  std::vector<double> times;
  double rss = 0, libs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string templ = (base / "corvane-start-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    // mkdtemp has written the real name over the X's in templ, so the path can be taken only now.
    const fs::path dir = templ;
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    Started s = start(dir, bin, flag);
    const bool ok = s.out != nullptr && await_url(s.out);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    state.PauseTiming();
    // Only the first iteration pays the one-second wait; its time has just been pushed, so the
    // size is 1.
    if (ok && times.size() == 1) {
      // Idle: the start's own work is done.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss = rss_mib(s.pid);
      libs = libraries(s.pid);
    }
    // Tests the pid, not ok: a child that ended its output without a URL must be reaped too.
    if (s.pid > 0) stop(s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("no start URL printed");
      return;
    }
  }
  std::sort(times.begin(), times.end());
  // The upper middle value, without averaging: of 30 sorted times it is index 15, the sixteenth
  // smallest.
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["idle_rss_MiB"] = rss;
  state.counters["libraries"] = libs;
}

void BM_HeadlessStartUntilUrl(benchmark::State& state) { start_until_url(state, CORVANE_BINARY, "-headless"); }
BENCHMARK(BM_HeadlessStartUntilUrl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_AnchorStartUntilUrl(benchmark::State& state) { start_until_url(state, CORVANE_STARTUP_ANCHOR, ""); }
BENCHMARK(BM_AnchorStartUntilUrl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// -version: from the exec until the process has ended.
void BM_VersionUntilExit(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    std::string bin = CORVANE_BINARY, flag = "-version";
    char* argv[] = {bin.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // A failed spawn leaves status at 0, which would read as a clean exit, so rc is tested first.
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("-version failed");
      return;
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
}
BENCHMARK(BM_VersionUntilExit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
