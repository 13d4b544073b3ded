// Hostile shapes met through the API server on loopback, as the page calls
// them (the router, the store, the answer's JSON), one account each:
// - calendars: a JMAP event of 200,000 recurrenceOverrides in the month's
//   occurrences and opened, a JMAP answer refused for holding more than its
//   bound once read, a CalDAV event of 220,000 attendees opened, a JMAP
//   month of 100,000 events of 12 KB in pages, and a Graph month of two
//   calendars whose 20,000 events have subjects of 100 KB;
// - contacts: 400,000 JMAP cards in pages of 62 MB, and 40 Graph contact
//   folders of 10,000 contacts with 5 KB notes;
// - mail over EWS: the folder listing of 2,000 folders with 60 KB names, and
//   an unread-only text search of an inbox whose 30,000 matches are all read;
// - a download of a 50 MiB attachment (and an 8 MiB one, which the offline
//   cache keeps), with the offline cache on or off.
// The hostile server runs in a child process, so that only this process's
// memory and CPU count, and answers are read as they arrive and not kept,
// so that the client's copy does not count either. A first call, not
// measured, loads what stays (the zone database, the clients); the heap is
// trimmed once after it, so that idle is the program's size at rest.
// Counters of the call then measured: peak_MB (resident set above idle
// during the call), kept_MB (above idle as its answer arrived), back_s
// (seconds from then until the resident set is within 20 MB of idle, up to
// 10) and back_MB (above idle then), the HTTP status, the answer's size
// (answer_MB), whether it says it was cut (cut: the answer's cut header or
// a card's mark; for a search, a total beyond what it found), seconds and
// CPU seconds (cpu_s). Nothing trims the heap after the measured call: what
// goes back, the program gave back itself.
//
//   cmake --preset bench && cmake --build build/bench --target api_hostile_bench
//   build/bench/bench/api_hostile_bench [--benchmark_filter=...]
// CORVANE_BENCH_OFFLINE_CACHE=1 turns the offline cache on for the
// calendar and contact shapes; its prefetch at start meets them too, and the
// measured call comes after it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_account.h"
#include "fixed_token.h"
#include "hostile_servers.h"
#include "api/account_routes.h"
#include "api/mail_routes.h"
#include "api/manager_view.h"
#include "api/pim_routes.h"
#include "api/server.h"
#include "app/bus.h"
#include "app/manager.h"
#include "backends/dav/calendars.h"
#include "backends/dav/contacts.h"
#include "backends/dav/ids.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/contact_service.h"
#include "backends/exchange/ews_mail.h"
#include "backends/imap/record_rules.h"
#include "backends/jmap/pim_service.h"
#include "base/free_memory.h"
#include "base/json.h"
#include "config/account_part.h"
#include "config/store.h"
#include "ews/client.h"
#include "jmap/client.h"
#include "mail/upload_store.h"
#include "msgraph/client.h"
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

// What one call answered, read as it arrived.
struct Answer {
  int status = -1;
  std::size_t bytes = 0;
  bool cut = false;
  std::string body;  // kept only when asked for
};

// Whether the calendar and contact shapes meet the offline cache.
bool offline_cache_from_env() { return std::getenv("CORVANE_BENCH_OFFLINE_CACHE") != nullptr; }

// The API server of accounts whose stores `fills` set (one each), built
// when the manager opens them.
struct Rig {
  using Fill = std::function<void(app::Account&, const fs::path& dir)>;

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
  std::vector<std::string> accounts;
  std::string account;  // the first

  explicit Rig(Fill fill, bool offline_cache = offline_cache_from_env())
      : Rig(std::vector<Fill>{std::move(fill)}, offline_cache) {}

  Rig(std::vector<Fill> fills, bool offline_cache) {
    keep_large_blocks_apart();  // as the program does as it starts
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    cfg = config::open(dir / "config");
    // The offline cache's prefetch at start would meet the shape before the
    // call: it is off unless asked for.
    config::Prefs prefs;
    prefs["offlineCache"] = offline_cache;
    cfg->set_prefs(prefs);
    keys = std::make_unique<keyring::FileStore>(dir / "config", [] { return std::optional<std::string>("bench"); });
    app::ManagerSettings settings;
    settings.upload_dir = dir / "uploads";
    Logger quiet(std::make_shared<LogSink>(std::vector<int>{}, LogLevel::error));
    mgr = app::make_manager(*cfg, *keys, bus, quiet, settings);
    std::map<std::string, Fill> by_id;
    for (std::size_t i = 0; i < fills.size(); ++i) {
      accounts.push_back(fmt::format("{:016x}", 0x0123456789abcdefULL + i));
      by_id[accounts.back()] = std::move(fills[i]);
    }
    account = accounts.front();
    mgr->register_type({.name = "imap",
                        .record_rules = imapacct::record_rules(),
                        .build = [by_id, d = dir](const Context&, const app::BuildInput& in) {
                          auto acc = std::make_shared<app::Account>();
                          acc->config = in.config;
                          by_id.at(in.config.id)(*acc, d);
                          if (!acc->mail) acc->mail = std::make_shared<testing::FakeMailBackend>();
                          return acc;
                        }});
    for (const auto& id : accounts) bench::put_bench_account(*cfg, *keys, id);
    mgr->start(Context());
    for (const auto& id : accounts) mgr->reconnect(Context(), id);
    view = std::make_unique<api::ManagerView>(*mgr);
    ui = api::embedded_ui_files({{"index.html", "<!doctype html><title>bench</title>"}});
    server = std::make_unique<api::Server>(
        api::Server::Options{*view,
                             desktop,
                             *ui,
                             quiet,
                             api::BuildInfo{"bench", "bench"},
                             {api::account_routes(), api::mail_routes(), api::pim_routes()}});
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

  // GET of an API path of the first account, its answer read as it arrives;
  // the body is kept only when `keep` says so.
  Answer get(const std::string& path, bool keep = false) { return get_of(*http, account, path, keep); }

  // The same of any account, over a connection of the caller's own.
  Answer get_of(httplib::Client& client, const std::string& id, const std::string& path, bool keep = false) {
    Answer a;
    static constexpr std::string_view kCardCut = R"("answerCut":true)";
    std::string tail;  // the end of the last piece, for a mark across pieces
    auto res = client.Get(
        "/api/accounts/" + id + path, {{"X-Corvane-Token", server->token()}},
        [&](const httplib::Response& r) {
          a.status = r.status;
          a.cut = r.has_header(std::string(api::kAnswerCutHeader));
          return true;
        },
        [&](const char* data, std::size_t n) {
          const std::string_view piece(data, n);
          a.bytes += n;
          if (keep) a.body.append(piece);
          if (!a.cut) {
            a.cut = (tail + std::string(piece.substr(0, kCardCut.size()))).find(kCardCut) != std::string::npos ||
                    piece.find(kCardCut) != std::string_view::npos;
            tail = piece.substr(n > kCardCut.size() ? n - kCardCut.size() : 0);
          }
          return true;
        });
    if (!res) a.status = -1;
    return a;
  }

  // POST of a JSON body to an API path of the account.
  Answer post(const std::string& path, const std::string& body) {
    Answer a;
    auto res =
        http->Post("/api/accounts/" + account + path, {{"X-Corvane-Token", server->token()}}, body, "application/json");
    if (!res) return a;
    a.status = res->status;
    a.bytes = res->body.size();
    a.body = std::move(res->body);
    return a;
  }
};

// Makes `call` once to load what stays, then once per iteration measured:
// its memory, its CPU and how soon its memory went back.
void measure(benchmark::State& state, const std::function<Answer()>& call) {
  // The offline cache's prefetch reads the shape 8 s after the connect, in
  // well under half a minute; the call is measured alone, after it.
  if (offline_cache_from_env()) std::this_thread::sleep_for(40s);
  call();
  ::malloc_trim(0);
  double peak = 0, kept = 0, back_s = 0, back = 0, seconds = 0, cpu = 0;
  Answer answer;
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);
    const long idle = bench::rss_now_kb();
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    answer = call();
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
  state.counters["status"] = answer.status;
  state.counters["answer_MB"] = static_cast<double>(answer.bytes) / (1 << 20);
  state.counters["cut"] = answer.cut;
  state.counters["seconds"] = seconds;
  state.counters["cpu_s"] = cpu;
}

void measure(benchmark::State& state, Rig& rig, const std::string& path) {
  measure(state, [&] { return rig.get(path); });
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

// The calendars and contacts of a JMAP server.
Rig::Fill jmap_pim(const ServerProcess& server) {
  return [url = server.address() + "/.well-known/jmap"](app::Account& acc, const fs::path&) {
    auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(300s), url, {"u", "p", ""});
    auto pim = std::make_shared<jmapmail::PimService>(client);
    acc.calendars = pim;
    acc.contacts = pim;
  };
}

// The calendars and contacts of a Graph server.
Rig::Fill graph_pim(const ServerProcess& server) {
  return [url = server.address() + "/v1.0"](app::Account& acc, const fs::path&) {
    auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(300s), url,
                                                    std::make_shared<bench::FixedToken>(), default_logger());
    acc.calendars = std::make_shared<exchange::CalendarService>(client, "/me", "alice@example.com");
    acc.contacts = std::make_shared<exchange::ContactService>(client, "/me");
  };
}

// The mail of an EWS server.
Rig::Fill ews_mail(const ServerProcess& server) {
  return [url = server.address()](app::Account& acc, const fs::path& dir) {
    auto client = std::make_shared<ews::Client>(netutil::TLSOptions{}.http_client(300s), url, "alice@example.com",
                                                std::make_shared<bench::FixedToken>(), default_logger());
    acc.mail =
        exchange::EwsMailService::make(Context(), client, std::make_shared<mail::UploadStore>(dir / "ews-uploads"),
                                       mail::Identity{"default", "Alice Example", "alice@example.com"});
  };
}

const char* const kMonth = "/occurrences?from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z&tz=UTC";

// The path of one account whose stores `fill` makes of `server`, measured.
void meet(benchmark::State& state, const ServerProcess& server, Rig::Fill (*fill)(const ServerProcess&),
          const std::string& path, bool offline_cache = offline_cache_from_env()) {
  Rig rig(fill(server), offline_cache);
  measure(state, rig, path);
}

// The month's occurrences of one event of 200,000 overrides (16 MB).
void BM_ApiJmapOccurrencesOverrides200000(benchmark::State& state) {
  meet(state, jmap_server(200'000), jmap_pim, kMonth);
}

// The same event opened.
void BM_ApiJmapOpenOverrides200000(benchmark::State& state) {
  meet(state, jmap_server(200'000), jmap_pim, "/events/e1");
}

// An event of 1,000,000 overrides (64 MB, within the byte bound), refused
// once read past what an answer may hold.
void BM_ApiJmapOpenOverBound(benchmark::State& state) { meet(state, jmap_server(1'000'000), jmap_pim, "/events/e1"); }

// ---- CalDAV ---------------------------------------------------------------------

// One event of 220,000 attendees opened.
void BM_ApiDavOpenAttendees220000(benchmark::State& state) {
  const ServerProcess server([](const ServerProcess::Ready& ready) {
    dav::testing::HostileDav dav;
    dav.mode = dav::testing::Mode::own_objects;
    dav.events = {testing::many_attendees_event(220'000)};
    ready(dav.url());
  });
  Rig rig([url = server.address() + "/dav/"](app::Account& acc, const fs::path&) {
    webdav::Client client(netutil::TLSOptions{}.http_client(300s), url, {"alice", "secret", ""});
    acc.calendars = std::make_shared<dav::CalendarService>(
        webdav::Endpoint{std::move(client), "/dav/p/", "/dav/cal/", {}, ""}, default_logger(), "alice@example.org");
  });
  measure(state, rig, "/events/" + dav::encode_id("/dav/cal/c0/e0.ics"));
}

// ---- lists read in many pages and folders ---------------------------------------

// 400,000 JMAP cards in pages of 62 MB: the list stops asking at its bytes.
void BM_ApiJmapCardPages400000(benchmark::State& state) {
  meet(state, bench::jmap_card_pages(), jmap_pim, "/contacts");
}

// 100,000 JMAP events of 12 KB in the month: it stops asking at the bytes
// its events hold.
void BM_ApiJmapEventPages100000(benchmark::State& state) { meet(state, bench::jmap_event_pages(), jmap_pim, kMonth); }

// 40 Graph contact folders of 10,000 contacts with 5 KB notes: the list's
// bounds hold across its folders.
void BM_ApiGraphContactFolders40x10000(benchmark::State& state) {
  meet(state, bench::graph_contact_folders(), graph_pim, "/contacts");
}

// Two Graph calendars of 20 pages of 500 events with 100 KB subjects: the
// month stops asking once its text is full.
void BM_ApiGraphMonthSubjects100KB(benchmark::State& state) {
  meet(state, bench::graph_long_subjects(), graph_pim, kMonth);
}

// The EWS folder listing of 2,000 folders with 60 KB names: it stops at its
// bytes and says so.
void BM_ApiEwsFolders60KBNames(benchmark::State& state) {
  meet(state, bench::ews_long_folder_names(), ews_mail, "/folders", false);
}

// An unread-only text search of an inbox of 30,000 read matches: it stops
// at its pages and answers what it found, saying more may follow.
void BM_ApiEwsUnreadSearch(benchmark::State& state) {
  const ServerProcess server = bench::ews_read_matches();
  Rig rig(ews_mail(server), false);
  const Json folders = json::parse(rig.get("/folders", true).body);
  std::string inbox;
  for (const auto& f : folders) {
    if (f.value("role", std::string()) == "inbox") inbox = f.value("id", std::string());
  }
  const std::string query =
      json::dump(Json{{"folderId", inbox}, {"text", "match"}, {"unreadOnly", true}, {"limit", 50}});
  measure(state, [&] {
    Answer a = rig.post("/messages/query", query);
    if (a.status == 200) {
      const Json list = json::parse(a.body);
      a.cut = list.value("total", std::int64_t{0}) > static_cast<std::int64_t>(list["messages"].size());
      state.counters["found"] = static_cast<double>(list["messages"].size());
    }
    return a;
  });
}

// ---- many accounts at once ------------------------------------------------------

// Hostile accounts' contact lists asked at once, as the page of a program
// with all of them open asks them: four CardDAV books of 340 cards of
// 200 KB notes, four JMAP books of a card of 200,000 e-mails and one Graph
// book of 40 pages of 2 MB (arg 1), or 2, 4 or 8 times as many. An ordinary
// Graph account's list is asked a second after they began: ordinary_s is
// its time. peak_MB, seconds and cpu_s are those of all the calls.
void BM_ApiHostileAccountsAtOnce(benchmark::State& state) {
  const int times = static_cast<int>(state.range(0));
  const ServerProcess dav = bench::dav_large_cards();
  const ServerProcess jmap = bench::jmap_card_emails();
  const ServerProcess graph = bench::graph_fat_pages();
  std::vector<Rig::Fill> fills;
  for (int i = 0; i < 4 * times; ++i) {
    fills.push_back([url = dav.address() + "/dav/"](app::Account& acc, const fs::path&) {
      acc.contacts = std::make_shared<dav::ContactService>(
          webdav::Client(netutil::TLSOptions{}.http_client(300s), url, {"alice", "secret", ""}), "/dav/card/",
          default_logger());
    });
  }
  for (int i = 0; i < 4 * times; ++i) fills.push_back(jmap_pim(jmap));
  for (int i = 0; i < times; ++i) fills.push_back(graph_pim(graph));
  fills.push_back([url = graph.address() + "/v1.0"](app::Account& acc, const fs::path&) {
    auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(300s), url,
                                                    std::make_shared<bench::FixedToken>(), default_logger());
    acc.contacts = std::make_shared<exchange::ContactService>(client, "/ordinary");
  });
  Rig rig(std::move(fills), false);
  const std::size_t hostile = rig.accounts.size() - 1;
  auto path_of = [&](std::size_t i) {
    return i >= 8 * static_cast<std::size_t>(times) ? "/contacts?addressbook=contacts" : "/contacts";
  };
  auto ask = [&](std::size_t i) {
    httplib::Client client("http://" + rig.server->host());
    client.set_read_timeout(300s);
    return rig.get_of(client, rig.accounts[i], path_of(i));
  };
  // Once each, to load what stays.
  for (std::size_t i = 0; i <= hostile; ++i) ask(i);
  ::malloc_trim(0);
  double peak = 0, seconds = 0, cpu = 0, ordinary_s = 0, failed = 0, cut = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);
    const long idle = bench::rss_now_kb();
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<Answer> answers(hostile);
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < hostile; ++i) calls.emplace_back([&, i] { answers[i] = ask(i); });
    std::this_thread::sleep_for(1s);
    const auto asked = std::chrono::steady_clock::now();
    const Answer ordinary = ask(hostile);
    ordinary_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    for (auto& t : calls) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_before;
    peak = static_cast<double>(bench::status_kb("VmHWM:") - idle) / 1024;
    std::map<int, int> statuses;
    for (const auto& a : answers) {
      failed += a.status != 200;
      cut += a.cut;
      if (a.status != 200) ++statuses[a.status];
    }
    std::string label;
    for (const auto& [status, n] : statuses)
      label += fmt::format("{}HTTP {} x{}", label.empty() ? "" : ", ", status, n);
    if (ordinary.status != 200) label += fmt::format("{}ordinary: HTTP {}", label.empty() ? "" : "; ", ordinary.status);
    state.SetLabel(label);
  }
  state.counters["peak_MB"] = peak;
  state.counters["seconds"] = seconds;
  state.counters["cpu_s"] = cpu;
  state.counters["ordinary_s"] = ordinary_s;
  state.counters["failed"] = failed;
  state.counters["cut"] = cut;
}

// ---- a download -----------------------------------------------------------------

// A mail backend whose one message has one attachment of the given size,
// served from one copy.
class AttachmentMail : public testing::FakeMailBackend {
 public:
  explicit AttachmentMail(std::size_t size) : bytes_(std::make_shared<const std::string>(size, 'a')) {
    record_calls(false);
    add_folder(mail::Folder{.id = "inbox", .name = "Inbox", .role = "inbox"});
    mail::Message m;
    m.id = "m1";
    m.folder_ids = {"inbox"};
    m.subject = "The file";
    m.attachments = {mail::Attachment{
        .id = "2", .name = "file.bin", .type = "application/octet-stream", .size = static_cast<std::int64_t>(size)}};
    add_message(std::move(m), "Subject: The file\r\n\r\n");
  }
  ReaderPtr attachment(const Context&, const std::string&, const std::string&, const std::string&,
                       const std::string&) override {
    return std::make_unique<SharedStringReader>(bytes_);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// The attachment downloaded as the page downloads it, after the message was
// opened (which puts it in the offline cache when that is on).
void download(benchmark::State& state, std::size_t mib, bool offline_cache) {
  Rig rig([mib](app::Account& acc, const fs::path&) { acc.mail = std::make_shared<AttachmentMail>(mib << 20); },
          offline_cache);
  rig.get("/messages/m1");
  measure(state, rig, "/messages/m1/parts/2?name=file.bin&type=application%2Foctet-stream&download=1");
}
void BM_ApiDownload(benchmark::State& state) {
  download(state, static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
}

}  // namespace
}  // namespace corvane

BENCHMARK(corvane::BM_ApiJmapOccurrencesOverrides200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiJmapOpenOverrides200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiJmapOpenOverBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiDavOpenAttendees220000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiJmapCardPages400000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiJmapEventPages100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiGraphContactFolders40x10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiGraphMonthSubjects100KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiEwsFolders60KBNames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiEwsUnreadSearch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(corvane::BM_ApiHostileAccountsAtOnce)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Size in MiB, offline cache off (0) or on (1).
BENCHMARK(corvane::BM_ApiDownload)
    ->Args({50, 0})
    ->Args({50, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
