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

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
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

#include "app/mail_cache.h"
#include "app/offline_state.h"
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
  imapacct::Config cfg;
  std::shared_ptr<imapacct::Service> service;
  double fill_seconds = 0;

  explicit Fixture(int messages, const std::vector<std::string>& settings = {}) : dovecot(settings) {
    const auto start = std::chrono::steady_clock::now();
    fill_maildir(dovecot.dir() / "mail" / kUser, messages);
    fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// ---- large messages ----------------------------------------------------------
//
// One folder holding a 50 MB message (a short text and a base64 attachment)
// and a 12 MB message of 200,000 small parts, written as maildir files.
//
// BM_ImapRawFetch50MB is the anchor: a plain socket sends UID FETCH
// BODY.PEEK[] and reads the answer to its tagged OK, keeping nothing.
// BM_ImapOpen50MB opens the message through the account service into the
// message record, as the message view does; the raw cache never keeps a
// message this large, so each open reads it from the server again (its
// header, structure and shown parts, and its attachment measured as it goes
// by). Dovecot is warmed once before any of them is timed (see
// warm_large_fixture); --benchmark_enable_random_interleaving=true mixes their
// repetitions.
// BM_ImapRawDownload50MB reads the source as the raw download does;
// first_byte_ms is when its first bytes were there.
// BM_ImapAttachment50MB downloads the attachment of the 50 MB message once it
// was opened, as the attachment route reads it; first_byte_ms is when its
// first bytes were there, peak_above_idle_MB the most the resident set rose
// in one download, held_after_MB the resident set above idle after the last
// download with nothing returned to the system (as the program runs).
// BM_ImapRawPart50MB is its anchor: a plain socket sends UID FETCH
// BODY.PEEK[2] and reads the answer (still base64) to its tagged OK.
// BM_ImapUnopenedAttachment50MB downloads the same attachment through a new
// service each time (logged in first, untimed), one that has neither listed
// nor opened the message, as after a restart with the message still on the
// page; its counters are those of BM_ImapAttachment50MB.
// BM_ImapUnopenedAttachment50MBCaching reads it as the offline cache hands a
// download on, copying what it may keep (at most 10 MiB, the default).
// BM_ImapPartOf200000Parts asks for one part after another of the message of
// 200,000 parts; held_after_MB is the most the resident set stood above idle
// after a request, nothing returned to the system (as the program runs), and
// held_trimmed_MB what stays once the free heap is returned at the end.

constexpr int kLargeUid = 1;
constexpr int kManyPartsUid = 2;

std::string large_message() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: Bench <bench@example.org>\r\nSubject: Large\r\n"
      "Date: Thu, 07 Mar 2024 09:05:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "The file is attached.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = std::string(19 * 4, 'Q') + "\r\n";
  m.reserve(50u << 20);
  while (m.size() < (50u << 20) - 100) m += line;
  m += "--b--\r\n";
  return m;
}

std::string many_parts_message(int parts) {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: Bench <bench@example.org>\r\nSubject: Many parts\r\n"
      "Date: Thu, 07 Mar 2024 09:05:00 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (int i = 0; i < parts; ++i) {
    fmt::format_to(std::back_inserter(m), "--b\r\nContent-Type: text/plain\r\n\r\npart {}\r\n", i);
  }
  m += "--b--\r\n";
  return m;
}

void write_maildir_file(const fs::path& home, int uid, const std::string& text) {
  const passwd* pw = ::getpwnam("mail");
  const group* gr = ::getgrnam("mail");
  const std::string path = fmt::format("{}/cur/{}.M{}P1.large:2,S", home.string(), 1709798700 + uid, uid);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create a maildir file");
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fchown(fd, pw->pw_uid, gr->gr_gid) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write a maildir file");
}

struct LargeFixture : Fixture {
  std::size_t large_size = 0;
  LargeFixture() : Fixture(0) {
    const fs::path home = dovecot.dir() / "mail" / kUser;
    const std::string large = large_message();
    large_size = large.size();
    write_maildir_file(home, kLargeUid, large);
    write_maildir_file(home, kManyPartsUid, many_parts_message(200'000));
    service->list(Context(), first_page_query());  // Dovecot indexes the folder once
  }
};

LargeFixture& large_fixture() {
  ::setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE, 0);
  static LargeFixture fx;
  return fx;
}

// A plain IMAP dialogue over a socket, for the anchor.
class PlainImap {
 public:
  explicit PlainImap(const std::string& address) {
    const auto colon = address.rfind(':');
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    until("", "\r\n");
    command("a1", fmt::format("LOGIN \"{}\" \"{}\"", kUser, corvane::testing::Dovecot::kPassword));
    command("a2", "SELECT INBOX");
  }
  ~PlainImap() { ::close(fd_); }

  // Sends the command and reads its answer up to the tagged line, keeping
  // only what is needed to find the tag.
  std::size_t command(const std::string& tag, const std::string& text) {
    const std::string line = tag + " " + text + "\r\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("send");
    }
    return until("\r\n" + tag + " ", "\r\n");
  }

 private:
  // Reads until the mark and then the end after it have come.
  std::size_t until(const std::string& mark, const std::string& end) {
    std::size_t total = 0;
    std::string tail = "\r\n";  // the answer starts a line
    std::vector<char> buf(256 << 10);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) throw std::runtime_error("recv");
      total += static_cast<std::size_t>(n);
      tail.append(buf.data(), static_cast<std::size_t>(n));
      if (auto at = tail.find(mark); at != std::string::npos && tail.find(end, at + mark.size()) != std::string::npos) {
        return total;
      }
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
  }
  int fd_ = -1;
};

// Dovecot serves a message faster once it has read its parts (the first
// fetch of a part stores where they lie): one part fetch before any timing,
// so that the anchor does not depend on which benchmark runs first.
LargeFixture& warm_large_fixture() {
  LargeFixture& fx = large_fixture();
  static const bool warmed = [&] {
    PlainImap(fx.dovecot.imap_address()).command("w1", fmt::format("UID FETCH {} BODY.PEEK[1]", kLargeUid));
    return true;
  }();
  benchmark::DoNotOptimize(warmed);
  return fx;
}

void BM_ImapRawFetch50MB(benchmark::State& state) {
  LargeFixture& fx = warm_large_fixture();
  PlainImap imap(fx.dovecot.imap_address());
  int n = 0;
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = imap.command(fmt::format("f{}", ++n), fmt::format("UID FETCH {} BODY.PEEK[]", kLargeUid));
  state.counters["answer_MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ImapRawFetch50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ImapOpen50MB(benchmark::State& state) {
  LargeFixture& fx = warm_large_fixture();
  const std::string id = imapacct::message_id("INBOX", kLargeUid);
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    const long before_kb = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    auto m = fx.service->get(Context(), id);
    benchmark::DoNotOptimize(m.attachments.data());
    state.PauseTiming();
    peak_kb = std::max(peak_kb, corvane::bench::status_kb("VmHWM:") - before_kb);
    state.ResumeTiming();
  }
  state.counters["peak_above_idle_MB"] = static_cast<double>(peak_kb) / 1024;
  state.counters["message_MB"] = static_cast<double>(fx.large_size) / (1 << 20);
}
BENCHMARK(BM_ImapOpen50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Reads a download to its end; adds the time to its first byte to first_ms.
template <class Reader>
std::size_t read_to_end(Reader& reader, std::vector<char>& buf, std::chrono::steady_clock::time_point start,
                        double& first_ms) {
  std::size_t total = 0;
  for (std::size_t n; (n = reader.read(buf.data(), buf.size())) > 0;) {
    if (total == 0)
      first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total += n;
  }
  return total;
}

void BM_ImapRawDownload50MB(benchmark::State& state) {
  LargeFixture& fx = warm_large_fixture();
  const std::string id = imapacct::message_id("INBOX", kLargeUid);
  double first_ms = 0;
  long peak_kb = 0;
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    const long before_kb = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto reader = fx.service->raw(Context(), id);
    const std::size_t total = read_to_end(*reader, buf, start, first_ms);
    reader->close();
    if (total != fx.large_size) state.SkipWithError("the download was cut");
    state.PauseTiming();
    peak_kb = std::max(peak_kb, corvane::bench::status_kb("VmHWM:") - before_kb);
    state.ResumeTiming();
  }
  state.counters["first_byte_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_above_idle_MB"] = static_cast<double>(peak_kb) / 1024;
}
BENCHMARK(BM_ImapRawDownload50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ImapRawPart50MB(benchmark::State& state) {
  LargeFixture& fx = warm_large_fixture();
  PlainImap imap(fx.dovecot.imap_address());
  int n = 0;
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = imap.command(fmt::format("p{}", ++n), fmt::format("UID FETCH {} BODY.PEEK[2]", kLargeUid));
  state.counters["answer_MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ImapRawPart50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_ImapAttachment50MB(benchmark::State& state) {
  LargeFixture& fx = warm_large_fixture();
  const std::string id = imapacct::message_id("INBOX", kLargeUid);
  try {
    auto m = fx.service->get(Context(), id);  // opened as the message view opens it
    if (m.attachments.size() != 1) throw std::runtime_error("the message has no attachment");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  ::malloc_trim(0);
  const long idle_kb = corvane::bench::rss_now_kb();
  double first_ms = 0;
  long peak_kb = 0;
  std::size_t total = 0;
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    state.PauseTiming();
    const long before_kb = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto reader = fx.service->attachment(Context(), id, "2", "data.bin", "application/octet-stream");
    total = read_to_end(*reader, buf, start, first_ms);
    reader.reset();
    state.PauseTiming();
    peak_kb = std::max(peak_kb, corvane::bench::status_kb("VmHWM:") - before_kb);
    state.ResumeTiming();
  }
  state.counters["first_byte_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_above_idle_MB"] = static_cast<double>(peak_kb) / 1024;
  state.counters["held_after_MB"] = static_cast<double>(corvane::bench::status_kb("VmRSS:") - idle_kb) / 1024;
  state.counters["part_MB"] = static_cast<double>(total) / (1 << 20);
}
BENCHMARK(BM_ImapAttachment50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void run_unopened_attachment(benchmark::State& state, bool caching) {
  LargeFixture& fx = warm_large_fixture();
  const std::string id = imapacct::message_id("INBOX", kLargeUid);
  imapacct::Config cfg = fx.cfg;
  cfg.upload_dir = (fx.scratch / "uploads-unopened").string();
  ::malloc_trim(0);
  const long idle_kb = corvane::bench::rss_now_kb();
  double first_ms = 0;
  long peak_kb = 0;
  std::size_t total = 0;
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto service = imapacct::make_service(cfg);
    service->test(Context());
    const long before_kb = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto reader = service->attachment(Context(), id, "2", "data.bin", "application/octet-stream");
    if (caching) {
      reader = std::make_unique<corvane::app::CachingReader>(std::move(reader), corvane::app::kMaxCachedAttachment,
                                                             [](std::string) {});
    }
    total = read_to_end(*reader, buf, start, first_ms);
    reader.reset();
    state.PauseTiming();
    peak_kb = std::max(peak_kb, corvane::bench::status_kb("VmHWM:") - before_kb);
    service->close();
    service.reset();
    state.ResumeTiming();
  }
  state.counters["first_byte_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_above_idle_MB"] = static_cast<double>(peak_kb) / 1024;
  state.counters["held_after_MB"] = static_cast<double>(corvane::bench::status_kb("VmRSS:") - idle_kb) / 1024;
  state.counters["part_MB"] = static_cast<double>(total) / (1 << 20);
}

void BM_ImapUnopenedAttachment50MB(benchmark::State& state) { run_unopened_attachment(state, false); }
BENCHMARK(BM_ImapUnopenedAttachment50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_ImapUnopenedAttachment50MBCaching(benchmark::State& state) { run_unopened_attachment(state, true); }
BENCHMARK(BM_ImapUnopenedAttachment50MBCaching)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_ImapPartOf200000Parts(benchmark::State& state) {
  LargeFixture& fx = large_fixture();
  const std::string id = imapacct::message_id("INBOX", kManyPartsUid);
  ::malloc_trim(0);
  const long idle_kb = corvane::bench::rss_now_kb();
  long peak_kb = 0;
  long held_kb = 0;
  int part = 0;
  std::vector<char> buf(4096);
  for (auto _ : state) {
    part = part % 200'000 + 7919;  // spread over the message
    auto reader = fx.service->attachment(Context(), id, std::to_string(part % 200'000 + 1), "", "");
    benchmark::DoNotOptimize(reader->read(buf.data(), buf.size()));
    reader->close();
    state.PauseTiming();
    peak_kb = std::max(peak_kb, corvane::bench::status_kb("VmHWM:") - idle_kb);
    held_kb = std::max(held_kb, corvane::bench::status_kb("VmRSS:") - idle_kb);
    state.ResumeTiming();
  }
  state.counters["peak_above_idle_MB"] = static_cast<double>(peak_kb) / 1024;
  state.counters["held_after_MB"] = static_cast<double>(held_kb) / 1024;
  ::malloc_trim(0);
  state.counters["held_trimmed_MB"] = static_cast<double>(corvane::bench::status_kb("VmRSS:") - idle_kb) / 1024;
}
BENCHMARK(BM_ImapPartOf200000Parts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
