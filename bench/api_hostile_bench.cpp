// Hostile calendar shapes met through the API server on loopback, as the
// page calls them (the router, the store, the answer's JSON): a JMAP event of
// 200,000 recurrenceOverrides in the month's occurrences and opened, a JMAP
// answer refused for holding more than its bound once read, and a CalDAV
// event of 220,000 attendees opened. The hostile server runs in a child
// process, so that only this process's memory and CPU count. A first call,
// not measured, loads what stays (the zone database, the clients); the heap
// is trimmed once after it, so that idle is the program's size at rest.
// Counters of the call then measured: peak_MB (resident set above idle
// during the call), kept_MB (above idle as its answer arrived), back_s
// (seconds from then until the resident set is within 20 MB of idle, up to
// 10) and back_MB (above idle then), the HTTP status, seconds and CPU
// seconds (cpu_s). Nothing trims the heap after the measured call: what
// goes back, the program gave back itself.
//
//   cmake --preset bench && cmake --build build/bench --target api_hostile_bench
//   build/bench/bench/api_hostile_bench

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_account.h"
#include "api/account_routes.h"
#include "api/manager_view.h"
#include "api/pim_routes.h"
#include "api/server.h"
#include "app/bus.h"
#include "app/manager.h"
#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "backends/imap/record_rules.h"
#include "backends/jmap/pim_service.h"
#include "base/json.h"
#include "config/account_part.h"
#include "config/store.h"
#include "jmap/client.h"
#include "keyring/file_store.h"
#include "netutil/tls_options.h"
#include "resident_set.h"
#include "server_process.h"
#include "support/dav_hostile.h"
#include "support/fake_mail_backend.h"
#include "support/hostile_calendar_objects.h"
#include "support/hostile_http.h"
#include "support/recording_desktop.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::ServerProcess;

using bench::cpu_seconds;

// The API server of one account whose calendars are `calendars`, built
// when the manager opens the account.
struct Rig {
  using Calendars = std::function<std::shared_ptr<pim::CalendarStore>()>;

  fs::path dir;
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<keyring::FileStore> keys;
  app::Bus bus;
  std::shared_ptr<app::Manager> mgr;
  std::unique_ptr<api::ManagerView> view;
  std::unique_ptr<api::UiFiles> ui;
  api::testing::RecordingDesktop desktop;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<httplib::Client> http;
  std::string account = "0123456789abcdef";

  explicit Rig(Calendars calendars) {
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    cfg = config::open(dir / "config");
    // The offline cache's prefetch at start would meet the shape before the
    // call: it is off unless CORVANE_BENCH_OFFLINE_CACHE is set.
    config::Prefs off;
    off["offlineCache"] = std::getenv("CORVANE_BENCH_OFFLINE_CACHE") != nullptr;
    cfg->set_prefs(off);
    keys = std::make_unique<keyring::FileStore>(dir / "config", [] { return std::optional<std::string>("bench"); });
    app::ManagerSettings settings;
    settings.upload_dir = dir / "uploads";
    Logger quiet(std::make_shared<LogSink>(std::vector<int>{}, LogLevel::error));
    mgr = app::make_manager(*cfg, *keys, bus, quiet, settings);
    mgr->register_type({.name = "imap",
                        .record_rules = imapacct::record_rules(),
                        .build = [calendars](const Context&, const app::BuildInput& in) {
                          auto acc = std::make_shared<app::Account>();
                          acc->config = in.config;
                          acc->mail = std::make_shared<testing::FakeMailBackend>();
                          acc->calendars = calendars();
                          return acc;
                        }});
    bench::put_bench_account(*cfg, *keys, account);
    mgr->start(Context());
    mgr->reconnect(Context(), account);
    view = std::make_unique<api::ManagerView>(*mgr);
    ui = api::embedded_ui_files({{"index.html", "<!doctype html><title>bench</title>"}});
    server = std::make_unique<api::Server>(api::Server::Options{
        *view, desktop, *ui, quiet, api::BuildInfo{"bench", "bench"}, {api::account_routes(), api::pim_routes()}});
    server->listen();
    http = std::make_unique<httplib::Client>("http://" + server->host());
    http->set_read_timeout(300s);
  }

  ~Rig() {
    http.reset();
    server->shutdown(Context().with_timeout(std::chrono::seconds(3)));
    mgr->shutdown();
    server.reset();
    mgr.reset();
    fs::remove_all(dir);
  }

  // GET of an API path of the account; the answer's status.
  int get(const std::string& path) {
    auto res = http->Get("/api/accounts/" + account + path, {{"X-Corvane-Token", server->token()}});
    return res ? res->status : -1;
  }
};

// Calls `path` once to load what stays, then once per iteration measured:
// its memory, its CPU and how soon its memory went back.
void measure(benchmark::State& state, Rig& rig, const std::string& path) {
  rig.get(path);
  ::malloc_trim(0);
  double peak = 0, kept = 0, back_s = 0, back = 0, seconds = 0, cpu = 0;
  int status = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);
    const long idle = bench::rss_now_kb();
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    status = rig.get(path);
    const auto end = std::chrono::steady_clock::now();
    seconds = std::chrono::duration<double>(end - start).count();
    cpu = cpu_seconds() - cpu_before;
    peak = static_cast<double>(bench::status_kb("VmHWM:") - idle) / 1024;
    kept = static_cast<double>(bench::status_kb("VmRSS:") - idle) / 1024;
    for (;;) {
      back = static_cast<double>(bench::status_kb("VmRSS:") - idle) / 1024;
      back_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count();
      if (back < 20 || back_s >= 10) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
  state.counters["back_s"] = back_s;
  state.counters["back_MB"] = back;
  state.counters["status"] = status;
  state.counters["seconds"] = seconds;
  state.counters["cpu_s"] = cpu;
}

// ---- JMAP -----------------------------------------------------------------------

const char* const kSession =
    R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:calendars":{}},)"
    R"("accounts":{"u1":{"name":"me","isPersonal":true,)"
    R"("accountCapabilities":{"urn:ietf:params:jmap:calendars":{}}}},)"
    R"("primaryAccounts":{"urn:ietf:params:jmap:calendars":"u1"},"apiUrl":"/api/","state":"s1"})";

// One daily event from 2025 on whose overrides follow each other a quarter
// of an hour apart, 96 a day on 28 days a month.
std::string override_unit(std::size_t i) {
  return fmt::format(R"("{:04}-{:02}-{:02}T{:02}:{:02}:00":{{"title":"moved {}","duration":"PT2H"}},)",
                     2025 + i / 96 / 336, 1 + i / 96 / 28 % 12, 1 + i / 96 % 28, i % 96 / 4, i % 4 * 15, i);
}

const char* const kEventHead =
    R"({"id":"e1","uid":"u","@type":"Event","calendarIds":{"cal":true},"title":"Daily",)"
    R"("start":"2025-01-01T09:00:00","duration":"PT1H","recurrenceRule":{"frequency":"daily"},)"
    R"("recurrenceOverrides":{)";

// A JMAP server whose one event has `overrides` overrides; its answers are
// sent whole with their length, from one copy.
ServerProcess jmap_server(std::size_t overrides) {
  return ServerProcess([overrides](const ServerProcess::Ready& ready) {
    std::string event = kEventHead;
    for (std::size_t i = 0; i < overrides; ++i) event += override_unit(i);
    event += R"("end":{}}})";
    const std::string get = R"({"methodResponses":[["CalendarEvent/get",{"accountId":"u1","state":"1","list":[)" +
                            event + R"(],"notFound":[]},"c0"]]})";
    const std::string query =
        R"({"methodResponses":[["CalendarEvent/query",{"accountId":"u1","ids":["e1"],"position":0,"total":1},"c0"],)"
        R"(["CalendarEvent/get",{"accountId":"u1","state":"1","list":[)" +
        event + R"(],"notFound":[]},"c1"]]})";
    event = std::string();
    testing::HostileHttp server;
    server.answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/.well-known/jmap") {
        res.set_content(kSession, "application/json");
        return;
      }
      const std::string* answer = req.body.find("CalendarEvent/query") != std::string::npos ? &query : &get;
      res.set_content_provider(answer->size(), "application/json",
                               [answer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(answer->data() + offset, std::min<std::size_t>(length, 64u << 10));
                               });
    });
    ready(server.url());
  });
}

Rig::Calendars jmap_calendars(const ServerProcess& server) {
  return [url = server.address() + "/.well-known/jmap"] {
    auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(300s), url, {"u", "p", ""});
    return std::make_shared<jmapmail::PimService>(client);
  };
}

// The month's occurrences of one event of 200,000 overrides (16 MB).
void BM_ApiJmapOccurrencesOverrides200000(benchmark::State& state) {
  const ServerProcess server = jmap_server(200'000);
  Rig rig(jmap_calendars(server));
  measure(state, rig, "/occurrences?from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z&tz=UTC");
}

// The same event opened.
void BM_ApiJmapOpenOverrides200000(benchmark::State& state) {
  const ServerProcess server = jmap_server(200'000);
  Rig rig(jmap_calendars(server));
  measure(state, rig, "/events/e1");
}

// An event of 1,000,000 overrides (64 MB, within the byte bound), refused
// once read past what an answer may hold.
void BM_ApiJmapOpenOverBound(benchmark::State& state) {
  const ServerProcess server = jmap_server(1'000'000);
  Rig rig(jmap_calendars(server));
  measure(state, rig, "/events/e1");
}

// ---- CalDAV ---------------------------------------------------------------------

// One event of 220,000 attendees opened.
void BM_ApiDavOpenAttendees220000(benchmark::State& state) {
  const ServerProcess server([](const ServerProcess::Ready& ready) {
    dav::testing::HostileDav dav;
    dav.mode = dav::testing::Mode::own_objects;
    dav.events = {testing::many_attendees_event(220'000)};
    ready(dav.url());
  });
  Rig rig([url = server.address() + "/dav/"] {
    webdav::Client client(netutil::TLSOptions{}.http_client(300s), url, {"alice", "secret", ""});
    return std::make_shared<dav::CalendarService>(webdav::Endpoint{std::move(client), "/dav/p/", "/dav/cal/", {}, ""},
                                                  default_logger(), "alice@example.org");
  });
  measure(state, rig, "/events/" + dav::encode_id("/dav/cal/c0/e0.ics"));
}

}  // namespace
}  // namespace corvane

BENCHMARK(corvane::BM_ApiJmapOccurrencesOverrides200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiJmapOpenOverrides200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiJmapOpenOverBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiDavOpenAttendees220000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
