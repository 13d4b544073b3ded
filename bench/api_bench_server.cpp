// The API server on loopback for load tests (bench/api_wrk.sh): the account
// manager with one "imap" account whose mail is an in-memory backend holding
// an inbox of messages. Prints one JSON line {"port", "token", "account",
// "folder"} and serves until SIGINT or SIGTERM.
//
//   api_bench_server [--messages N] [--offline-cache]
//
// --offline-cache puts the offline cache in front of the backend, as the
// program does when the cache is on; by default the routes reach the
// backend directly.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench_account.h"
#include "api/account_routes.h"
#include "api/mail_routes.h"
#include "api/manager_view.h"
#include "api/server.h"
#include "support/recording_desktop.h"
#include "app/bus.h"
#include "app/manager.h"
#include "backends/imap/record_rules.h"
#include "base/json.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "support/fake_mail_backend.h"
#include "config/account_part.h"

namespace corvane {
namespace {

// Builds the one backend that every account build shares. The inbox is added before the messages,
// which name it by its id. With a count of zero or less the loop adds nothing and the inbox stays
// empty.
std::shared_ptr<testing::FakeMailBackend> seeded_backend(int count) {
  auto b = std::make_shared<testing::FakeMailBackend>();
  b->record_calls(false);
  mail::Folder inbox;
  inbox.id = "inbox";
  inbox.name = "Inbox";
  inbox.role = "inbox";
  inbox.subscribed = true;
  b->add_folder(inbox);
  for (int i = 0; i < count; ++i) {
    mail::Message m;
    m.id = "m" + std::to_string(i);
    m.folder_ids = {"inbox"};
    m.subject = "Weekly status report number " + std::to_string(i);
    m.preview = "Hello team, here is where things stand this week: the build is green and the release is on track.";
    m.from = {{"Carol Example", "carol@example.org"}};
    m.to = {{"Alice Example", "alice@example.org"}};
    // Messages are one minute apart and m0 is the oldest: with 50 of them, m49 is 49 * 60 = 2940
    // seconds later. The cast makes the multiplication 64-bit.
    m.date = Instant::from_unix(1709798700 + 60 * static_cast<std::int64_t>(i), 0, 3600);
    m.size = 4096 + i;
    // Every third message is unread, starting with m0: 50 messages give 17 unread ones (m0, m3, up
    // to m48).
    m.flags.seen = i % 3 != 0;
    b->add_message(m);
  }
  return b;
}

// sigwait needs these signals to be blocked already, which run() does before it starts anything.
// Keep this set equal to the one there.
int wait_for_stop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

// Returns 2 for bad arguments, 1 when the temporary directory can't be made and 0 after an orderly
// stop; other failures leave as exceptions for main().
int run(int argc, char** argv) {
  int count = 50;
  bool offline_cache = false;
  for (int i = 1; i < argc; ++i) {
    // A trailing --messages without a value fails this test and ends at the usage text.
    if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--offline-cache") == 0) {
      offline_cache = true;
    } else {
      std::fprintf(stderr, "usage: %s [--messages N] [--offline-cache]\n", argv[0]);
      return 2;
    }
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so this has to come before the
  // manager and the server are made.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/corvane-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path dir(tmpl);

  auto cfg = config::open(dir);
  if (!offline_cache) {
    config::Prefs off;
    off["offlineCache"] = false;
    cfg->set_prefs(off);
  }
  keyring::FileStore keys(dir, [] { return std::optional<std::string>("bench"); });
  app::Bus bus;
  app::ManagerSettings settings;
  settings.upload_dir = dir / "uploads";
  auto mgr = app::make_manager(*cfg, keys, bus, Logger(std::make_shared<LogSink>(std::vector<int>{}, LogLevel::error)),
                               settings);
  auto backend = seeded_backend(count);
  // The lambda holds the backend by shared pointer, so each build makes a new Account around the
  // same messages.
  mgr->register_type({.name = "imap",
                      .record_rules = imapacct::record_rules(),
                      .build = [backend](const Context&, const app::BuildInput& in) {
                        auto acc = std::make_shared<app::Account>();
                        acc->config = in.config;
                        acc->mail = backend;
                        return acc;
                      }});

  const std::string account = "0123456789abcdef";
  // The account is stored and its type registered before the manager starts and is told to
  // reconnect it.
  bench::put_bench_account(*cfg, keys, account);
  mgr->start(Context());
  mgr->reconnect(Context(), account);

  api::ManagerView view(*mgr);
  auto ui = api::embedded_ui_files({{"index.html", "<!doctype html><title>bench</title>"}});
  api::testing::RecordingDesktop desktop;
  auto server = std::make_unique<api::Server>(
      api::Server::Options{view,
                           desktop,
                           *ui,
                           Logger(std::make_shared<LogSink>(std::vector<int>{}, LogLevel::error)),
                           api::BuildInfo{"bench", "bench"},
                           {api::account_routes(), api::mail_routes()}});
  server->listen();
  const std::string& host = server->host();

  Json ready = Json::object();
  ready["port"] = std::stoi(host.substr(host.rfind(':') + 1));
  ready["token"] = server->token();
  ready["account"] = account;
  ready["folder"] = "inbox";
  ready["offlineCache"] = mgr->cache_enabled();
  std::printf("%s\n", json::dump(ready).c_str());
  // Stdout to a pipe is fully buffered, so without the flush a waiting script would not see the
  // line while this process blocks below.
  std::fflush(stdout);

  wait_for_stop();
  // Requests end first, within three seconds at most, then the manager they use; both objects are
  // gone before their directory is deleted.
  server->shutdown(Context().with_timeout(std::chrono::seconds(3)));
  mgr->shutdown();
  server.reset();
  mgr.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  try {
    return corvane::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_bench_server: %s\n", e.what());
    return 1;
  }
}
