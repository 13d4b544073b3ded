// The real program started as a user would: its version line, a headless
// run with a throw-away configuration folder ended by SIGINT, start
// failures, and a second start handing its mail links to the first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/launch.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/dav_servers.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A child process of the program with its standard output and error.
class Program {
 public:
  // launcher: a program that runs ours (its arguments first), e.g. on a virtual display.
  // env: variables to set, or to remove when the value is empty.
  Program(std::vector<std::string> args, std::map<std::string, std::string> env,
          std::vector<std::string> launcher = {}) {
    // The toolkit keeps allocations for the life of the process.
    env.emplace("LSAN_OPTIONS", "suppressions=" CORVANE_TOOLKIT_SUPP);
    // No display: nothing may depend on one, and the alert stays silent.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "CORVANE_KEYRING", "FENWIX_CONFIG_DIR"}) {
      env.emplace(name, "");
    }
    LaunchSpec spec{.argv = std::move(launcher), .search_path = true, .env = std::vector<std::string>{}};
    spec.argv.push_back(CORVANE_BINARY);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      if (!env.count(std::string(entry.substr(0, entry.find('='))))) spec.env->emplace_back(entry);
    }
    for (const auto& [k, v] : env) {
      if (!v.empty()) spec.env_set.emplace_back(k, v);
    }
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    spec.fds = {{1, out[1]}, {2, err[1]}};
    spec.die_with_parent = true;
    try {
      pid_ = launch(spec);
    } catch (...) {
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output; nothing when the output ended or
  // nothing came for a minute (a hang, not a timing check).
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end; gives the exit status (-1 after a signal).
  int wait() {
    out_buf_ += drain(out_);
    err_buf_ += drain(err_);
    exited_ = true;
    return wait_exit(pid_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_buf_; }
  const std::string& err() const { return err_buf_; }

 private:
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_buf_, err_buf_;
};

struct StartUrl {
  int port = 0;
  std::string token;
};

StartUrl parse_start_url(const std::string& url) {
  int port = 0;
  std::string token;
  if (!RE2::FullMatch(url, R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{64}))", &port, &token)) return {};
  return {port, token};
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  return c;
}

std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> msgs;
  std::ifstream in(log);
  std::string line;
  static const RE2 msg_re(R"( msg=("(?:[^"\\]|\\.)*"|\S+))");
  while (std::getline(in, line)) {
    std::string msg;
    if (RE2::PartialMatch(line, msg_re, &msg)) msgs.push_back(msg);
  }
  return msgs;
}

TEST(Program, VersionPrintsOneLineAndTouchesNothing) {
  ::corvane::testing::TempDir tmp;
  auto cfg = tmp.path() / "cfg";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-version"}, std::vector<std::string>{"-headless", "--version", "-uidir", "/x"}}) {
    Program p(args, {{"CORVANE_CONFIG_DIR", cfg.string()}});
    ASSERT_EQ(p.wait(), 0);
    EXPECT_TRUE(RE2::FullMatch(p.out(), R"(Corvane [0-9][0-9.]* \([^()\s]+\)\n)")) << p.out();
    EXPECT_EQ(p.err(), "");
    EXPECT_FALSE(fs::exists(cfg));
  }
}

// The toolkit's libraries, which only a window needs.
bool names_window_library(const std::string& text) {
  for (const char* lib : {"libgtk-4.so", "libwebkitgtk-6.0.so", "libjavascriptcoregtk-6.0.so"}) {
    if (text.find(lib) != std::string::npos) return true;
  }
  return false;
}

TEST(Program, StartsWithoutWindowLibrariesUnlessAWindowOpens) {
  ::corvane::testing::TempDir tmp;
  // -version: the dynamic loader names every file it opens.
  {
    Program p({"-version"}, {{"CORVANE_CONFIG_DIR", (tmp.path() / "v").string()}, {"LD_DEBUG", "files"}});
    ASSERT_EQ(p.wait(), 0);
    ASSERT_THAT(p.err(), HasSubstr("libc.so.6")) << "the loader reported nothing";
    EXPECT_FALSE(names_window_library(p.err())) << p.err();
  }
  // -headless: what the running program has mapped.
  {
    Program p({"-headless"}, {{"CORVANE_CONFIG_DIR", (tmp.path() / "h").string()}});
    ASSERT_TRUE(p.read_line()) << "no start URL";
    std::string maps = read_file("/proc/" + std::to_string(p.pid()) + "/maps");
    ASSERT_THAT(maps, HasSubstr("libc.so.6"));
    EXPECT_FALSE(names_window_library(maps)) << maps;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
  }
  // A windowed start opens the module beside the program, which resolves
  // against it; without a display it then ends with the toolkit's refusal.
  ASSERT_TRUE(fs::exists(fs::path(CORVANE_BINARY).parent_path() / "corvane-window.so"));
  Program p({}, {{"CORVANE_CONFIG_DIR", (tmp.path() / "w").string()}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err().rfind("corvane: open window: no display available\n", 0), 0u) << p.err();
}

TEST(Program, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-uidir"}, 2, "flag needs an argument: -uidir"},
      {{"-help"}, 0, "print version and exit"},
  };
  for (const auto& c : cases) {
    ::corvane::testing::TempDir tmp;
    Program p(c.args, {{"CORVANE_CONFIG_DIR", (tmp.path() / "cfg").string()}});
    EXPECT_EQ(p.wait(), c.status) << c.args[0];
    EXPECT_THAT(p.err(), HasSubstr(c.err_part));
    EXPECT_THAT(p.err(), HasSubstr("serve the UI from this directory instead of the embedded files (development)"));
    EXPECT_FALSE(fs::exists(tmp.path() / "cfg"));
  }
}

TEST(Program, HeadlessRunServesThePageAndStopsOnInterrupt) {
  ::corvane::testing::TempDir tmp;
  auto cfg = tmp.path() / "cfg" / "nested";
  Program p({"-headless", "mailto:ann@example.org", "https://x.example", "MAILTO:bob@example.org"},
            {{"CORVANE_CONFIG_DIR", cfg.string()}});
  auto line = p.read_line();
  ASSERT_TRUE(line) << "no start URL";
  StartUrl u = parse_start_url(*line);
  ASSERT_NE(u.port, 0) << *line;

  auto c = client(u.port);
  auto page = c.Get("/?t=" + u.token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr(u.token));  // the token is filled into the built-in start page
  EXPECT_THAT(page->body, ::testing::Not(HasSubstr("{{TOKEN}}")));

  // The mail links of the command line wait for the page, once.
  httplib::Headers auth{{"X-Corvane-Token", u.token}};
  auto pending = c.Get("/api/pending", auth);
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::parse(pending->body), json::parse(R"(["mailto:ann@example.org","MAILTO:bob@example.org"])"));
  pending = c.Get("/api/pending", auth);
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::parse(pending->body), json::parse("[]"));

  // Headless: no instance file.
  EXPECT_FALSE(fs::exists(cfg / "instance.json"));
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cfg / "corvane.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_FALSE(c.Get("/api/pending", auth)) << "still listening after the shut-down";

  auto msgs = log_messages(cfg / "corvane.log");
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "starting");
  EXPECT_EQ(msgs[1], "\"secret store\"");
  std::string log = read_file(cfg / "corvane.log");
  EXPECT_THAT(log, HasSubstr(" level=INFO msg=starting version="));
  EXPECT_THAT(log, HasSubstr(" os=linux config=" + cfg.string()));
  EXPECT_THAT(log, HasSubstr("msg=\"secret store\" store="));
  // Headless also logs to standard error, the same lines.
  EXPECT_THAT(p.err(), HasSubstr("msg=starting version="));
}

TEST(Program, SigtermEndsTheHeadlessWaitToo) {
  ::corvane::testing::TempDir tmp;
  Program p({"-headless"}, {{"CORVANE_CONFIG_DIR", tmp.path().string()}});
  ASSERT_TRUE(p.read_line());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

// A "dav" account added through the API of the running program, on the
// private Radicale and Apache: calendars, events, contacts and files answer.
TEST(Program, DavAccountServesCalendarsContactsAndFiles) {
  auto& radicale = webdav::testing::radicale();
  auto& apache = webdav::testing::apache();
  ::corvane::testing::TempDir tmp;
  Program p({"-headless"}, {{"CORVANE_CONFIG_DIR", tmp.path().string()}, {"CORVANE_KEYRING", "file"}});
  auto line = p.read_line();
  ASSERT_TRUE(line) << "no start URL";
  StartUrl u = parse_start_url(*line);
  ASSERT_NE(u.port, 0) << *line;
  auto c = client(u.port);
  httplib::Headers auth{{"X-Corvane-Token", u.token}};
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Result res = method == "GET" ? c.Get(path, auth) : c.Post(path, auth, body, "application/json");
    EXPECT_TRUE(res) << method << " " << path;
    return res;
  };

  Json account = {{"type", "dav"},
                  {"name", "Alice"},
                  {"email", "alice@example.org"},
                  {"username", "alice"},
                  {"davUrl", radicale.url("/")},
                  {"webdavUrl", apache.url("/files")}};
  auto res = call("POST", "/api/accounts", json::dump(Json{{"account", account}, {"password", "secret"}}));
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string id = json::parse(res->body)["id"];
  const std::string a = "/api/accounts/" + id;

  res = call("POST", a + "/calendars", R"({"name":"Program"})");
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string cal = json::parse(res->body)["id"];
  Json ev = {{"title", "Started"},
             {"start", "2025-09-01T09:00:00"},
             {"timeZone", "UTC"},
             {"duration", "PT1H"},
             {"calendarIds", {{cal, true}}}};
  res = call("POST", a + "/events", json::dump(Json{{"event", ev}}));
  ASSERT_EQ(res->status, 200) << res->body;
  res = call("GET", a + "/occurrences?from=2025-09-01T00:00:00Z&to=2025-09-02T00:00:00Z&calendars=" + cal);
  ASSERT_EQ(res->status, 200) << res->body;
  Json occ = json::parse(res->body);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0]["title"], "Started");
  res = call("GET", a + "/addressbooks");
  EXPECT_EQ(res->status, 200) << res->body;
  res = call("POST", a + "/availability", "{}");
  EXPECT_EQ(res->status, 400) << res->body;

  res = c.Post(a + "/files/upload?name=program.txt&overwrite=1", auth, "from the program", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  res = call("GET", a + "/files/content?path=%2Fprogram.txt");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "from the program");

  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST(Program, StartFailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"corrupt config",
       [](const fs::path& d) { ::corvane::testing::write_text(d / "config.json", "{\"accounts\": ["); },
       "corvane: config file is corrupt (moved to "},
      {"log file not openable", [](const fs::path& d) { fs::create_directories(d / "corvane.log"); },
       "corvane: open log file: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::corvane::testing::TempDir tmp;
    c.prepare(tmp.path());
    Program p({"-headless"}, {{"CORVANE_CONFIG_DIR", tmp.path().string()}});
    EXPECT_EQ(p.wait(), 1) << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err().rfind(c.err_prefix, 0), 0u) << p.err();
  }
  ::corvane::testing::TempDir tmp;
  ::corvane::testing::write_text(tmp.path() / "config.json", "not json");
  Program p({"-headless"}, {{"CORVANE_CONFIG_DIR", tmp.path().string()}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_THAT(p.err(), HasSubstr("(moved to " + (tmp.path() / "config.json").string() + ".broken)"));
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json.broken"));
  EXPECT_FALSE(fs::exists(tmp.path() / "corvane.log")) << "the log is opened after the configuration";
}

// The first instance runs headless here (a windowed one needs a display);
// the test names it in "instance.json" as a windowed instance would.
TEST(Program, SecondStartHandsItsLinksToTheRunningInstance) {
  ::corvane::testing::TempDir tmp;
  Program first({"-headless"}, {{"CORVANE_CONFIG_DIR", tmp.path().string()}});
  auto line = first.read_line();
  ASSERT_TRUE(line);
  StartUrl u = parse_start_url(*line);
  ASSERT_NE(u.port, 0);
  Json info = {{"base", "http://127.0.0.1:" + std::to_string(u.port)}, {"token", u.token}, {"pid", first.pid()}};
  ::corvane::testing::write_text(tmp.path() / "instance.json", info.dump());
  auto log_before = read_file(tmp.path() / "corvane.log");

  Program second({"mailto:ann@example.org", "--not-an-option", "MAILTO:bob@example.org"},
                 {{"CORVANE_CONFIG_DIR", tmp.path().string()}});
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(read_file(tmp.path() / "corvane.log"), log_before) << "the second start wrote to the log";

  auto c = client(u.port);
  auto pending = c.Get("/api/pending", httplib::Headers{{"X-Corvane-Token", u.token}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::parse(pending->body), json::parse(R"(["mailto:ann@example.org","MAILTO:bob@example.org"])"));

  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.err();
  // A headless instance leaves the file alone.
  EXPECT_TRUE(fs::exists(tmp.path() / "instance.json"));
}

using corvane::testing::on_path;

std::string without_leak_check() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan ? asan : "") + ":detect_leaks=0";
}

// A windowed instance under a virtual display, with an empty UI folder (no
// page script runs that could take links first); it names itself in
// "instance.json" and removes the file at its end.
struct WindowedRun {
  explicit WindowedRun(const fs::path& dir)
      : cfg(dir / "cfg"),
        program(
            [&] {
              fs::create_directories(dir / "ui");
              return std::vector<std::string>{"-uidir", (dir / "ui").string()};
            }(),
            {
                {"CORVANE_CONFIG_DIR", cfg.string()},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                {"GSK_RENDERER", "cairo"},
                {"GDK_BACKEND", "x11"},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"LSAN_OPTIONS", "suppressions=" CORVANE_TOOLKIT_SUPP},
                // The toolkit is opened at run time with the window module; the
                // leak checker's tracer of this compiler crashes on the thread
                // storage of libraries opened that way once the toolkit's threads
                // run. The program's own leaks are checked by the headless runs.
                {"ASAN_OPTIONS", without_leak_check()},
            },
            {CORVANE_ON_VIRTUAL_DISPLAY, "1024x768x24"}) {}

  // The instance file's content, read as soon as it appears.
  std::optional<Json> instance() {
    for (int i = 0; i < 60'000; ++i) {  // a hang guard, not a timing check
      if (auto text = read_file_if_exists(cfg / "instance.json")) return json::parse(*text);
      ::usleep(1'000);
    }
    return std::nullopt;
  }

  // The program ended in order: exit 0, the file gone, the last log line.
  void expect_ended_in_order() {
    EXPECT_EQ(program.wait(), 0) << program.err();
    EXPECT_FALSE(fs::exists(cfg / "instance.json"));
    auto msgs = log_messages(cfg / "corvane.log");
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "starting");
    EXPECT_EQ(msgs.back(), "\"window closed, shutting down\"");
  }

  fs::path cfg;
  Program program;
};

// A stop signal sent as soon as the instance file names a windowed program,
// while its window is still being opened, ends it in order.
TEST(Program, WindowedInstanceStoppedWhileOpeningEndsInOrder) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ::corvane::testing::TempDir tmp;
    WindowedRun run(tmp.path());
    auto info = run.instance();
    ASSERT_TRUE(info) << "no instance file";
    ::kill(static_cast<pid_t>((*info)["pid"].get<int>()), sig);
    run.expect_ended_in_order();
  }
}

// A second start hands its link to the windowed first instance.
TEST(Program, WindowedInstanceTakesLinksOfASecondStart) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  ::corvane::testing::TempDir tmp;
  WindowedRun run(tmp.path());
  auto info = run.instance();
  ASSERT_TRUE(info) << "no instance file";
  auto& cfg = run.cfg;
  std::string base = (*info)["base"];
  std::string token = (*info)["token"];
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

  Program second({"mailto:zed@example.org"}, {{"CORVANE_CONFIG_DIR", cfg.string()}});
  EXPECT_EQ(second.wait(), 0) << second.err();

  auto c = client(std::stoi(base.substr(17)));
  auto pending = c.Get("/api/pending", httplib::Headers{{"X-Corvane-Token", token}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(json::parse(pending->body), json::parse(R"(["mailto:zed@example.org"])"));

  ::kill(static_cast<pid_t>((*info)["pid"].get<int>()), SIGTERM);
  run.expect_ended_in_order();
}

}  // namespace
}  // namespace corvane
