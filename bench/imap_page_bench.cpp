// The first page (100 rows, newest first) of a 20,000- and a 1,000,000-message
// folder through the IMAP account service, against a private Dovecot on
// loopback. Each folder is filled by writing maildir files before the first
// login (under TMPDIR, /tmp when unset), then indexed once before timing; each
// timed list is SELECT, SORT and one FETCH.
//
// Counters: own_cpu_ms, this process's CPU time per list (Dovecot is another
// process); peak_growth_MB, the most the resident set rose during a list above
// its level before (free heap returned first), beside uids_MB, what the
// folder's UIDs take as 32-bit numbers; fill_s, the time the maildir files took.
//
//   build/bench/bench/imap_page_bench --benchmark_repetitions=5
//
// The million files take about 4 GB wherever they go: on the disk (/tmp here)
// they are written in about 35 s and removed in two minutes at exit; with
// TMPDIR=/dev/shm (tmpfs, memory) in about 14 s and removed in seconds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "resident_set.h"
#include "support/dovecot.h"
#include "backends/imap/ids.h"
#include "backends/imap/service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imapacct = corvane::imapacct;
using corvane::Context;

constexpr const char* kUser = "bench@example.org";

void append_message_text(fmt::memory_buffer& out, int i) {
  static const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const int day = 1 + i % 28, hour = i % 24, minute = (i * 7) % 60;
  fmt::format_to(std::back_inserter(out),
                 "From: Sender {0} <sender{1}@example.org>\r\n"
                 "To: Bench <bench@example.org>\r\n"
                 "Subject: Re: quarterly planning notes, item {0} of the agenda\r\n"
                 "Date: {2}, {3:02} Mar 2024 {4:02}:{5:02}:00 +0100\r\n"
                 "Message-ID: <{0}.bench@example.org>\r\n"
                 "MIME-Version: 1.0\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n"
                 "\r\n"
                 "Thanks for the update; a few questions remain about item {0}.\r\n"
                 "Could we go through them on Thursday?\r\n",
                 i, i % 500, kWeekdays[i % 7], day, hour, minute);
}

// Writes the messages as maildir files owned by the mail user, as Dovecot
// would have stored them; a third unread. One open, write, fchown and close
// per file, with no stream or path objects: a million files in seconds.
void fill_maildir(const fs::path& home, int messages) {
  const passwd* pw = ::getpwnam("mail");
  const group* gr = ::getgrnam("mail");
  if (pw == nullptr || gr == nullptr) throw std::runtime_error("no mail user");
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    fs::create_directories(home / sub);
    if (::chown((home / sub).c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("chown");
  }
  const std::string cur = (home / "cur").string();
  fmt::memory_buffer path, text;
  for (int i = 0; i < messages; ++i) {
    path.clear();
    fmt::format_to(std::back_inserter(path), "{}/{}.M{}P1.bench:2,{}", cur, 1709798700 + i, i, i % 3 == 0 ? "" : "S");
    path.push_back('\0');
    text.clear();
    append_message_text(text, i);
    const int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create a maildir file");
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fchown(fd, pw->pw_uid, gr->gr_gid) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write a maildir file");
  }
}

struct Fixture {
  corvane::testing::Dovecot dovecot;
  corvane::testing::TempDir scratch;
  std::shared_ptr<imapacct::Service> service;
  double fill_seconds = 0;

  explicit Fixture(int messages, const std::vector<std::string>& settings = {}) : dovecot(settings) {
    const auto start = std::chrono::steady_clock::now();
    fill_maildir(dovecot.dir() / "mail" / kUser, messages);
    fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    imapacct::Config cfg;
    cfg.imap_addr = dovecot.imap_address();
    cfg.imap_security = "none";
    cfg.username = kUser;
    cfg.password = corvane::testing::Dovecot::kPassword;
    cfg.upload_dir = (scratch / "uploads").string();
    cfg.log = corvane::Logger(std::make_shared<corvane::LogSink>(std::vector<int>{}, corvane::LogLevel::error));
    service = imapacct::make_service(cfg);
  }
  ~Fixture() { service->close(); }
};

corvane::mail::Query first_page_query() {
  corvane::mail::Query q;
  q.folder_id = imapacct::folder_id("INBOX");
  q.sort = corvane::mail::kSortDate;
  q.limit = 100;
  return q;
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void run_first_page(benchmark::State& state, Fixture& fx, int messages) {
  const auto query = first_page_query();
  // The first list has Dovecot index the folder; that is not the page's cost.
  // A failure skips, so that the server and the folder are still removed.
  try {
    auto warm = fx.service->list(Context(), query);
    if (warm.total != messages || warm.messages.size() != 100) {
      state.SkipWithError("the folder was not filled");
      return;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double cpu_ms = 0;
  long peak_growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);  // free heap kept from earlier lists would hide this list's growth
    const long before_kb = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    const double cpu_before = process_cpu_ms();
    auto page = fx.service->list(Context(), query);
    cpu_ms += process_cpu_ms() - cpu_before;
    benchmark::DoNotOptimize(page.messages.data());
    state.PauseTiming();
    peak_growth_kb = std::max(peak_growth_kb, corvane::bench::status_kb("VmHWM:") - before_kb);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["own_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024;
  state.counters["uids_MB"] = static_cast<double>(messages) * sizeof(uint32_t) / (1024 * 1024);
  state.counters["fill_s"] = fx.fill_seconds;
}

void BM_ImapFirstPageOf20000(benchmark::State& state) {
  ::setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE, 0);  // where tests/servers lives
  static Fixture fx(20'000);
  run_first_page(state, fx, 20'000);
}
BENCHMARK(BM_ImapFirstPageOf20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImapFirstPageOf1000000(benchmark::State& state) {
  ::setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE, 0);
  // Dovecot's 256 MB default address space does not hold the index work
  // of a million maildir files.
  static Fixture fx(1'000'000, {"default_vsz_limit = 2G"});
  run_first_page(state, fx, 1'000'000);
}
BENCHMARK(BM_ImapFirstPageOf1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
