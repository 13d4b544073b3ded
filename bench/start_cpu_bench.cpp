// The whole program at start with nothing asked of it: `corvane -headless`
// with a throw-away configuration folder holding one "dav" account on a
// hostile CalDAV server (a child process) whose calendar is one of the
// shapes of calendar_shapes.h, or a plain calendar as the anchor; or one
// "jmap" account on the JMAP stand-in program of the page tests, holding
// events in zones of their own of many counted rules. Nothing
// calls the program; its CPU (user and system, its waited children included,
// from the exec) and resident set are sampled for 60 s, then it is stopped
// and started again on the same folder, as the user's next start. Counters
// per start (the second one prefixed "again_"): cpu10_s, cpu30_s, cpu60_s;
// peak_MB (the highest resident set above idle, idle being the resident set
// a second after the start URL); left_out (objects the prefetch named in its
// log as too slow); cache_kB (the offline cache's size at the end: that the
// prefetch ran and stored); stop_s (from SIGTERM to the exit). A third
// benchmark leaves a month query half a second after asking it, once the
// start's own work is done, and gives the program's CPU after that.
//
//   build/bench/bench/start_cpu_bench --benchmark_filter=...

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "calendar_shapes.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "resident_set.h"
#include "server_process.h"
#include "support/dav_hostile.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

#ifndef CORVANE_BINARY
#error "CORVANE_BINARY names the program under test"
#endif
#ifndef CORVANE_JMAP_FAKE
#error "CORVANE_JMAP_FAKE names the JMAP stand-in program"
#endif

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWatched = 60s;
constexpr int kPlain = -1;  // the anchor: a plain calendar

// CPU seconds of a process and of its children it waited for.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  return static_cast<double>(utime + stime + cutime + cstime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One account, its password in the program's encrypted file store.
std::string add_account(const fs::path& config_dir, config::Account a) {
  auto cfg = config::open(config_dir);
  a.id = config::new_id();
  a.name = "Hostile";
  a.email = "alice@example.com";
  a.username = "alice";
  cfg->put_account(a);
  keyring::FileStore(config_dir).set(a.secret_key(), "secret");
  return a.id;
}

config::Account dav_account(const std::string& server) {
  config::Account a;
  a.type = "dav";
  a.dav_url = server + "/dav/p/";
  return a;
}

config::Account jmap_account(const std::string& session_url) {
  config::Account a;
  a.type = "jmap";
  a.part.set(nlohmann::json{{"jmapUrl", session_url}});
  return a;
}

// Starts argv with its standard input and output on the given descriptors.
pid_t spawn_with(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdin_fd,
                 int stdout_fd) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& v : a) argv.push_back(v.data());
  argv.push_back(nullptr);
  for (auto& v : e) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The JMAP stand-in program seeded with one calendar and the events; it runs
// until its standard input closes.
class JmapStandIn {
 public:
  explicit JmapStandIn(const nlohmann::json& events) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = spawn_with({CORVANE_JMAP_FAKE}, own_environment(), in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    FILE* hello = ::fdopen(out[0], "r");
    char line[4096];
    const bool said = std::fgets(line, sizeof line, hello) != nullptr;
    std::fclose(hello);
    if (pid_ < 0 || !said) return;
    const auto h = nlohmann::json::parse(line);
    session_ = h.at("session").get<std::string>();
    httplib::Client control(h.at("control").get<std::string>());
    control.set_read_timeout(600, 0);
    const nlohmann::json seed{
        {"calendars", nlohmann::json::array({{{"id", "cal"}, {"name", "Work"}, {"isDefault", true}}})},
        {"events", events}};
    auto res = control.Post("/seed", seed.dump(), "application/json");
    if (!res || res->status != 200) session_.clear();
  }
  ~JmapStandIn() {
    ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  JmapStandIn(const JmapStandIn&) = delete;
  JmapStandIn& operator=(const JmapStandIn&) = delete;

  // Empty when the program did not start or refused the seed.
  const std::string& session_url() const { return session_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string session_;
};

// Today at 10:00 in JSCalendar's local form. A server places an event
// whose zone it cannot work out by its start alone: one from today on is in
// the prefetch's range of months whatever the day it runs.
std::string today_at_ten() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{:04}-{:02}-{:02}T10:00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

// A weekly JSCalendar event from today in a zone of its own whose
// `observances` standard rules each change daily from year 1, for ever.
nlohmann::json counted_zone_jscalendar(const std::string& id, int observances) {
  auto standard = nlohmann::json::array();
  for (int i = 0; i < observances; ++i) {
    standard.push_back({{"start", fmt::format("0001-{:02}-{:02}T02:00:00", 1 + i % 12, 1 + i / 12 % 28)},
                        {"offsetFrom", fmt::format("+0{}00", (i + 9) % 10)},
                        {"offsetTo", fmt::format("+0{}00", i % 10)},
                        {"recurrenceRules", nlohmann::json::array({{{"frequency", "daily"}, {"count", 2147483647}}})}});
  }
  return {{"id", id},
          {"@type", "Event"},
          {"calendarIds", {{"cal", true}}},
          {"title", id},
          {"start", today_at_ten()},
          {"timeZone", "/counted"},
          {"duration", "PT1H"},
          {"recurrenceRules", nlohmann::json::array({{{"@type", "RecurrenceRule"}, {"frequency", "weekly"}}})},
          {"timeZones", {{"/counted", {{"tzId", "/counted"}, {"standard", standard}}}}}};
}

pid_t spawn_program(const fs::path& dir, int stdout_fd) {
  std::vector<std::string> env;
  for (auto& v : own_environment()) {
    const std::string name = v.substr(0, v.find('='));
    if (name.starts_with("CORVANE_") || name.starts_with("FENWIX_") || name == "HOME" || name == "TMPDIR" ||
        name == "DISPLAY" || name == "WAYLAND_DISPLAY") {
      continue;
    }
    env.push_back(std::move(v));
  }
  env.push_back("CORVANE_CONFIG_DIR=" + (dir / "config").string());
  env.push_back("CORVANE_KEYRING=file");
  env.push_back("HOME=" + dir.string());
  env.push_back("TMPDIR=" + dir.string());
  return spawn_with({CORVANE_BINARY, "-headless"}, env, -1, stdout_fd);
}

// Seconds from SIGTERM to the exit; a program still running after 30 s is killed.
double stop_program(pid_t pid) {
  const auto asked = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (Clock::now() - asked > 30s) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration<double>(Clock::now() - asked).count();
}

double folder_kb(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return static_cast<double>(bytes) / 1024;
}

// Lines holding the text in the file from the byte offset on.
std::size_t lines_with(const fs::path& file, std::uintmax_t offset, const std::string& text) {
  std::ifstream in(file);
  in.seekg(static_cast<std::streamoff>(offset));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

struct StartFigures {
  bool started = false;
  double cpu10 = 0, cpu30 = 0, cpu60 = 0, peak_mb = 0, left_out = 0, cache_kb = 0, stop_s = 0;
  double cpu_before_call = 0, cpu_at_call = 0;  // when the call of a LeftCall was made and left
};

// A call made once, kLeftCallAt after the exec, with the start URL.
using LeftCall = std::function<void(const std::string& url)>;
constexpr auto kLeftCallAt = 20s;

// One start of the program on the folder, watched for kWatched from the exec.
StartFigures watch_start(const fs::path& dir, const LeftCall& call = {}) {
  StartFigures f;
  // The log is kept across starts: this start's lines are the ones after its size now.
  const fs::path log = dir / "config" / "corvane.log";
  std::error_code ec;
  const std::uintmax_t log_before = fs::exists(log, ec) ? fs::file_size(log, ec) : 0;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return f;
  const auto exec_at = Clock::now();
  const pid_t pid = spawn_program(dir, out[1]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return f;
  }
  // Reads the output to its end, so that the program never blocks on it.
  std::atomic<bool> url{false};
  std::string start_url;  // written before url is set
  std::thread reader([fd = out[0], &url, &start_url] {
    FILE* in = ::fdopen(fd, "r");
    char line[4096];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      std::string text = line;
      if (!url && text.rfind("http://127.0.0.1:", 0) == 0) {
        start_url = text.substr(0, text.find_last_not_of("\r\n") + 1);
        url = true;
      }
    }
    std::fclose(in);
  });
  const std::string proc = std::to_string(pid);
  long idle_kb = -1;
  std::optional<Clock::time_point> url_at;
  for (auto now = Clock::now(); now - exec_at < kWatched; now = Clock::now()) {
    if (!url_at && url) url_at = now;
    if (idle_kb < 0 && url_at && now - *url_at >= 1s) idle_kb = bench::status_kb("VmRSS:", proc);
    const double cpu = cpu_seconds(pid);
    if (now - exec_at <= 10s) f.cpu10 = cpu;
    if (now - exec_at <= 30s) f.cpu30 = cpu;
    f.cpu60 = cpu;
    if (call && url && now - exec_at >= kLeftCallAt && f.cpu_at_call == 0) {
      f.cpu_before_call = cpu_seconds(pid);
      call(start_url);
      f.cpu_at_call = cpu_seconds(pid);
    }
    std::this_thread::sleep_for(50ms);
  }
  f.started = url_at.has_value();
  f.peak_mb = static_cast<double>(bench::status_kb("VmHWM:", proc) - std::max(idle_kb, 0L)) / 1024;
  f.stop_s = stop_program(pid);
  reader.join();
  f.left_out = static_cast<double>(lines_with(log, log_before, "left out of the offline prefetch"));
  f.cache_kb = folder_kb(dir / "config" / "cache");
  return f;
}

void report(benchmark::State& state, const std::string& prefix, const StartFigures& f) {
  state.counters[prefix + "cpu10_s"] = f.cpu10;
  state.counters[prefix + "cpu30_s"] = f.cpu30;
  state.counters[prefix + "cpu60_s"] = f.cpu60;
  state.counters[prefix + "peak_MB"] = f.peak_mb;
  state.counters[prefix + "left_out"] = f.left_out;
  state.counters[prefix + "cache_kB"] = f.cache_kb;
  state.counters[prefix + "stop_s"] = f.stop_s;
}

// A first and a second start on one folder holding the account.
void two_starts(benchmark::State& state, const config::Account& account) {
  for (auto _ : state) {
    testing::TempDir dir;
    add_account(dir / "config", account);
    const StartFigures first = watch_start(dir.path());
    const StartFigures again = watch_start(dir.path());
    if (!first.started || !again.started) state.SkipWithError("no start URL printed");
    report(state, "", first);
    report(state, "again_", again);
  }
}

void BM_StartWithNoCall(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(shape == kPlain ? "plain calendar of 40 events" : bench::kShapeNames[shape]);
  const std::vector<std::string> events = shape == kPlain ? bench::plain_events() : bench::shape_events(shape);
  bench::ServerProcess server([&](const auto& ready) {
    dav::testing::HostileDav dav;
    dav.mode = dav::testing::Mode::own_objects;
    dav.events = events;
    ready(dav.url());
  });
  two_starts(state, dav_account(server.address()));
}
BENCHMARK(BM_StartWithNoCall)
    ->Arg(kPlain)
    ->Arg(1)
    ->Arg(8)
    ->Arg(7)
    ->Arg(9)
    ->Arg(11)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The month query of the account's calendars as the page asks it, left by
// its client after half a second (the client closes the connection).
void leave_month_query(const std::string& start_url, const std::string& account_id) {
  const auto t = start_url.find("/?t=");
  if (t == std::string::npos) return;
  httplib::Client client(start_url.substr(0, t));
  client.set_read_timeout(0, 500'000);
  client.Get("/api/accounts/" + account_id + "/occurrences?from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z",
             {{"X-Corvane-Token", start_url.substr(t + 4)}});
}

// One start of the program on the DAV shape with a month query left by its
// client after half a second, kLeftCallAt after the exec, once the start's
// own work is done. Counters: cpu_before_s (the program's CPU before the
// call), call_cpu_s (its CPU during the half second of the call),
// after_leave_cpu_s (its CPU from the client leaving to kWatched after the
// exec), stop_s.
void BM_LeftQueryThenIdle(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  state.SetLabel(bench::kShapeNames[shape]);
  const std::vector<std::string> events = bench::shape_events(shape);
  bench::ServerProcess server([&](const auto& ready) {
    dav::testing::HostileDav dav;
    dav.mode = dav::testing::Mode::own_objects;
    dav.events = events;
    ready(dav.url());
  });
  for (auto _ : state) {
    testing::TempDir dir;
    const std::string id = add_account(dir / "config", dav_account(server.address()));
    const StartFigures f = watch_start(dir.path(), [&](const std::string& url) { leave_month_query(url, id); });
    if (!f.started) state.SkipWithError("no start URL printed");
    state.counters["cpu_before_s"] = f.cpu_before_call;
    state.counters["call_cpu_s"] = f.cpu_at_call - f.cpu_before_call;
    state.counters["after_leave_cpu_s"] = f.cpu60 - f.cpu_at_call;
    state.counters["peak_MB"] = f.peak_mb;
    state.counters["stop_s"] = f.stop_s;
  }
}
BENCHMARK(BM_LeftQueryThenIdle)->Arg(1)->Arg(8)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// JMAP: (events, observances of each event's own zone); (0, 0) is a plain
// calendar of one weekly event, the anchor.
void BM_JmapStartWithNoCall(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0)), observances = static_cast<int>(state.range(1));
  state.SetLabel(events == 0
                     ? "plain calendar"
                     : fmt::format("{} events, each in a zone of {} daily-COUNT observances", events, observances));
  auto seeded = nlohmann::json::array();
  for (int i = 0; i < std::max(events, 1); ++i) {
    auto e = counted_zone_jscalendar(fmt::format("e{}", i), observances);
    if (events == 0) {
      e["timeZone"] = "Etc/UTC";
      e.erase("timeZones");
    }
    seeded.push_back(std::move(e));
  }
  JmapStandIn server(seeded);
  if (server.session_url().empty()) {
    state.SkipWithError("the JMAP stand-in did not start");
    return;
  }
  two_starts(state, jmap_account(server.session_url()));
}
BENCHMARK(BM_JmapStartWithNoCall)
    ->Args({0, 0})
    ->Args({1, 1000})
    ->Args({1000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
