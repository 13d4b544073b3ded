// The first page (100 rows, newest first) of a 20,000-message folder through
// the IMAP account service, against a private Dovecot on loopback. The
// folder is filled by writing maildir files before the first login, then
// indexed once before timing; each timed list is SELECT, SORT and one FETCH.

#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "support/dovecot.h"
#include "backends/imap/ids.h"
#include "backends/imap/service.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imapacct = corvane::imapacct;
using corvane::Context;

constexpr int kMessages = 20'000;
constexpr const char* kUser = "bench@example.org";

std::string message_text(int i) {
  static const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const int day = 1 + i % 28, hour = i % 24, minute = (i * 7) % 60;
  return fmt::format(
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
// would have stored them; a third unread.
void fill_maildir(const fs::path& home) {
  const passwd* pw = ::getpwnam("mail");
  const group* gr = ::getgrnam("mail");
  if (pw == nullptr || gr == nullptr) throw std::runtime_error("no mail user");
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    fs::create_directories(home / sub);
    if (::chown((home / sub).c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("chown");
  }
  for (int i = 0; i < kMessages; ++i) {
    const std::string name = fmt::format("{}.M{}P1.bench:2,{}", 1709798700 + i, i, i % 3 == 0 ? "" : "S");
    const fs::path path = home / "cur" / name;
    {
      std::ofstream out(path, std::ios::binary);
      out << message_text(i);
    }
    if (::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("chown");
  }
}

struct Fixture {
  corvane::testing::Dovecot dovecot;
  corvane::testing::TempDir scratch;
  std::shared_ptr<imapacct::Service> service;

  Fixture() {
    fill_maildir(dovecot.dir() / "mail" / kUser);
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

corvane::mail::Query first_page() {
  corvane::mail::Query q;
  q.folder_id = imapacct::folder_id("INBOX");
  q.sort = corvane::mail::kSortDate;
  q.limit = 100;
  return q;
}

void BM_ImapFirstPageOf20000(benchmark::State& state) {
  ::setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE, 0);  // where tests/servers lives
  static Fixture fx;
  const auto query = first_page();
  // The first list has Dovecot index the folder; that is not the page's cost.
  auto warm = fx.service->list(Context(), query);
  if (warm.total != kMessages || warm.messages.size() != 100) {
    state.SkipWithError("the folder was not filled");
    return;
  }
  for (auto _ : state) {
    auto page = fx.service->list(Context(), query);
    benchmark::DoNotOptimize(page.messages.data());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ImapFirstPageOf20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
