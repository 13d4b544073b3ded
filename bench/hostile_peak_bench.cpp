// Peak memory of one call against a hostile server, per mode: the DAV stores
// (a home set of 2,001 calendars, 2 MB events, cards with 200 KB notes, a
// folder of 100,001 entries, 2,000,001 tiny elements) and the IMAP client
// (endless 1 MiB lines, an endless SEARCH, a real SEARCH of 3,000,000
// numbers, and one message of 210 MB read as the message view reads it), and
// hostile objects served by a DAV server (a zone of an event's own that
// changes every second, eight events on every second of the year, 200,000
// RDATEs, 200,000 EXDATEs, a card of 300,000 EMAIL lines). Contact lists as
// the page lists them: a CardDAV book of six cards of 200,000 addresses
// (alone and beside 1,000 real cards), a JMAP card of 200,000 e-mails and a
// Graph contact of 200,000 categories, each beside a real one; and lists
// read in many pages: 400,000 JMAP cards in pages of 62 MB, 100,000 JMAP
// events of a month, 40 Graph contact folders of 10,000 contacts. One event
// opened or saved with a new title: 1,000 and 38,000 unused zones, 220,000
// attendees, 345,000 RDATEs, 137,000 alarms. Calendar
// objects whose work sums bounded pieces (zones of many counted rules, many
// rules in one event, many events of many rules, 900,000 RDATEs, 500 slow
// events, objects just under the size one may have made of many dates,
// attendees, alarms, changed instances or categories, 95 events on every
// second, 500 zones of counted rules), each met by the month query, by the
// same query its client leaves after half a second, and by the offline
// prefetch at start; and answers over many calendars met the same three
// ways: 21 CalDAV calendars of near-bound series beside ordinary events (or
// 500 such series in one of them) and 20 Graph calendars of 49,000 events
// each in the month, each beside its plain anchor. The contact lists and the
// one-event calls are also met by a client that leaves after half a second
// (the benchmarks named ...Left). The server runs in a child process, so
// that only the client's memory and CPU count. Counters: peak_MB (resident
// set above idle during the call), kept_MB (above idle once the call's
// results are gone) and trimmed_MB (the same after malloc_trim), whether the
// call failed, its seconds and its CPU seconds (cpu_s); for a client that
// leaves, the seconds and CPU seconds from its leaving to the call's end
// (after_leave_s, after_leave_cpu_s).
//
//   build/bench/bench/hostile_peak_bench --benchmark_filter=...

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "fixed_token.h"
#include "app/offline_prefetch.h"
#include "backends/dav/calendars.h"
#include "backends/dav/contacts.h"
#include "backends/dav/files.h"
#include "backends/dav/ids.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/contact_service.h"
#include "backends/jmap/pim_service.h"
#include "base/json.h"
#include "cache/store.h"
#include "imap/client.h"
#include "jmap/client.h"
#include "msgraph/client.h"
#include "mail/mime_parse.h"
#include "mail/records.h"
#include "netutil/tls_options.h"
#include "calendar_shapes.h"
#include "hostile_servers.h"
#include "resident_set.h"
#include "server_process.h"
#include "support/dav_hostile.h"
#include "support/hostile_calendar_objects.h"
#include "support/flooding_peer.h"
#include "support/graph_crowded_calendars.h"
#include "support/hostile_http.h"
#include "support/temp_dir.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

using bench::ServerProcess;

using bench::cpu_seconds;

// Runs the call once per iteration and reports its memory and CPU.
void measure(benchmark::State& state, const std::function<void()>& call) {
  double peak = 0, kept = 0, trimmed = 0, failed = 0, seconds = 0, cpu = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const long idle = bench::rss_now_kb();
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    try {
      call();
    } catch (const std::exception& e) {
      failed = 1;
      state.SetLabel(std::string(e.what()).substr(0, 100));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_before;
    peak = static_cast<double>(bench::status_kb("VmHWM:") - idle) / 1024;
    kept = static_cast<double>(bench::status_kb("VmRSS:") - idle) / 1024;
    ::malloc_trim(0);
    trimmed = static_cast<double>(bench::status_kb("VmRSS:") - idle) / 1024;
  }
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
  state.counters["trimmed_MB"] = trimmed;
  state.counters["failed"] = failed;
  state.counters["seconds"] = seconds;
  state.counters["cpu_s"] = cpu;
}

// How the client meets a shape: the call as the page makes it; the same
// call left by its client after half a second, as a closed connection
// cancels its call (CPU and time from then to the call's end:
// after_leave_cpu_s, after_leave_s; a call done sooner leaves nothing); and,
// for calendars, the offline prefetch at start with no call.
enum class Meet { query, leave, prefetch };

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Measures `call` as the client meets it (query or leave).
void meet_call(benchmark::State& state, Meet meet, const std::function<void(const Context&)>& call) {
  if (meet != Meet::leave) {
    measure(state, [&] { call(Context()); });
    return;
  }
  double after_leave = 0, after_leave_cpu = 0;
  measure(state, [&] {
    const Context ctx = Context().child();
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, left = false;
    double left_at = 0, cpu_at = 0;
    std::thread leaver([&] {
      std::unique_lock lock(mutex);
      if (ended.wait_for(lock, 500ms, [&] { return done; })) return;
      left = true;
      cpu_at = cpu_seconds();
      left_at = steady_seconds();
      ctx.cancel();
    });
    try {
      call(ctx);
    } catch (const Error&) {
    }
    const double end = steady_seconds(), end_cpu = cpu_seconds();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_one();
    leaver.join();
    after_leave = left ? std::max(0.0, end - left_at) : 0;
    after_leave_cpu = left ? std::max(0.0, end_cpu - cpu_at) : 0;
  });
  state.counters["after_leave_s"] = after_leave;
  state.counters["after_leave_cpu_s"] = after_leave_cpu;
}

// ---- DAV -------------------------------------------------------------------------

// A hostile DAV server of its own objects, filled by `fill`.
ServerProcess dav_server(const std::function<void(dav::testing::HostileDav&)>& fill) {
  return ServerProcess([&](const auto& ready) {
    dav::testing::HostileDav dav;
    dav.mode = dav::testing::Mode::own_objects;
    fill(dav);
    ready(dav.url());
  });
}

const webdav::Credentials kDavCreds{"alice", "secret", ""};

// The calendars of a DAV server as the program's store reads them.
dav::CalendarService dav_calendars(const ServerProcess& server, const std::string& account_address = "") {
  webdav::Client client(netutil::TLSOptions{}.http_client(300s), server.address() + "/dav/", kDavCreds);
  return dav::CalendarService(webdav::Endpoint{std::move(client), "/dav/p/", "/dav/cal/", {}, ""}, default_logger(),
                              account_address);
}

void dav_mode(benchmark::State& state, dav::testing::Mode mode, const std::vector<std::string>& events = {},
              const std::string& card = {}) {
  const ServerProcess server = dav_server([&](dav::testing::HostileDav& dav) {
    dav.mode = mode;
    dav.events = events;
    dav.card = card;
  });
  const auto http = netutil::TLSOptions{}.http_client(90s);
  const std::string base = server.address() + "/dav/";
  dav::CalendarService cal(webdav::Endpoint{webdav::Client(http, base, kDavCreds), "/dav/p/", "/dav/cal/", {}, ""},
                           default_logger());
  dav::ContactService cards(webdav::Client(http, base, kDavCreds), "/dav/card/", default_logger());
  dav::FileService files(http, server.address() + "/dav/files/", kDavCreds);
  const Context ctx;
  using dav::testing::Mode;
  measure(state, [&] {
    switch (mode) {
      case Mode::many_calendars: cal.calendars(ctx); break;
      case Mode::large_events:
        cal.occurrences(ctx, {}, *Instant::parse_rfc3339("2025-03-01T00:00:00Z"),
                        *Instant::parse_rfc3339("2025-04-01T00:00:00Z"), date::locate_zone("UTC"));
        break;
      case Mode::large_cards: cards.contacts(ctx, {}); break;
      case Mode::own_objects:
        if (card.empty()) {
          state.counters["occurrences"] = static_cast<double>(
              cal.occurrences(ctx, {}, *Instant::parse_rfc3339("2025-03-01T00:00:00Z"),
                              *Instant::parse_rfc3339("2025-04-01T00:00:00Z"), date::locate_zone("UTC"))
                  .size());
        } else {
          state.counters["contacts"] = static_cast<double>(cards.contacts(ctx, {}).size());
        }
        break;
      default: files.list(ctx, "/"); break;
    }
  });
}

void BM_DavCalendars2001(benchmark::State& s) { dav_mode(s, dav::testing::Mode::many_calendars); }
void BM_DavEvents2MB(benchmark::State& s) { dav_mode(s, dav::testing::Mode::large_events); }
void BM_DavCards200KB(benchmark::State& s) { dav_mode(s, dav::testing::Mode::large_cards); }
void BM_DavFolder100001(benchmark::State& s) { dav_mode(s, dav::testing::Mode::many_files); }
void BM_DavTinyElements(benchmark::State& s) { dav_mode(s, dav::testing::Mode::small_elements); }
BENCHMARK(BM_DavCalendars2001)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavEvents2MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavCards200KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavFolder100001)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavTinyElements)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DavZoneStorm(benchmark::State& s) {
  dav_mode(s, dav::testing::Mode::own_objects, {testing::zone_storm_event()});
}
void BM_DavRuleStorm8(benchmark::State& s) {
  dav_mode(s, dav::testing::Mode::own_objects, std::vector<std::string>(8, testing::rule_storm_event()));
}
void BM_DavRdates200000(benchmark::State& s) {
  dav_mode(s, dav::testing::Mode::own_objects, {testing::many_dates_event("RDATE", 200'000)});
}
void BM_DavExdates200000(benchmark::State& s) {
  dav_mode(s, dav::testing::Mode::own_objects, {testing::many_dates_event("EXDATE", 200'000)});
}
void BM_DavCardEmails300000(benchmark::State& s) {
  dav_mode(s, dav::testing::Mode::own_objects, {}, testing::many_emails_card(300'000));
}
BENCHMARK(BM_DavZoneStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavRuleStorm8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavRdates200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavExdates200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavCardEmails300000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- contact lists ------------------------------------------------------------------

// Every book of a contact store listed as the page lists it (text_MB: the
// list's text), met as the client meets it.
void meet_contacts(benchmark::State& state, pim::ContactStore& store, const std::vector<std::string>& books,
                   Meet meet) {
  meet_call(state, meet, [&](const Context& ctx) {
    const std::string text = store.contacts_text(ctx, books);
    state.counters["text_MB"] = static_cast<double>(text.size()) / (1 << 20);
  });
}

// A CardDAV book of six cards of 200,000 addresses each (29 MB), and the same
// beside 1,000 real cards.
void dav_book(benchmark::State& state, int costly, int real, Meet meet) {
  const ServerProcess server = dav_server([&](dav::testing::HostileDav& dav) {
    for (int i = 0; i < costly; ++i) {
      dav.cards.push_back(testing::many_addresses_card("m" + std::to_string(i), 200'000));
    }
    for (int i = 0; i < real; ++i) dav.cards.push_back(testing::ordinary_card("r" + std::to_string(i)));
  });
  dav::ContactService cards(
      webdav::Client(netutil::TLSOptions{}.http_client(90s), server.address() + "/dav/", kDavCreds), "/dav/card/",
      default_logger());
  meet_contacts(state, cards, {}, meet);
}
void BM_DavCardsAddresses200000x6(benchmark::State& s) { dav_book(s, 6, 0, Meet::query); }
void BM_DavCardsAddresses200000x6Left(benchmark::State& s) { dav_book(s, 6, 0, Meet::leave); }
void BM_DavCardsAddresses200000x6Real1000(benchmark::State& s) { dav_book(s, 6, 1'000, Meet::query); }
BENCHMARK(BM_DavCardsAddresses200000x6)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavCardsAddresses200000x6Left)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavCardsAddresses200000x6Real1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A real card as JSContact, and one of 200,000 e-mails.
constexpr const char* kRealJsCard =
    R"({"@type":"Card","name":{"full":"Ann Example"},"emails":{"e1":{"address":"ann@example.com"}},)"
    R"("phones":{"p1":{"number":"+49 30 1"}},"addresses":{"a1":{"components":[{"kind":"locality","value":"Berlin"}]}}})";
std::string many_emails_jscard(int n) {
  std::string out = R"({"@type":"Card","name":{"full":"Many"},"emails":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"e" + std::to_string(i) + R"(":{"@type":"EmailAddress","address":"a)" + std::to_string(i) +
           R"(@example.com"})";
  }
  return out + "}}";
}

// A JMAP server whose one address book holds a card of 200,000 e-mails
// beside a real one.
void jmap_card_emails(benchmark::State& state, Meet meet) {
  const ServerProcess server([](const auto& ready) {
    const std::string costly = many_emails_jscard(200'000);
    const std::string real = kRealJsCard;
    const std::string cards = "[" + costly.substr(0, costly.size() - 1) + R"(,"id":"c1"},)" +
                              real.substr(0, real.size() - 1) + R"(,"id":"c2"}])";
    testing::HostileHttp http;
    http.answer([&cards](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/.well-known/jmap") {
        res.set_content(R"({"capabilities":{"urn:ietf:params:jmap:core":{"maxObjectsInGet":500},)"
                        R"("urn:ietf:params:jmap:contacts":{}},)"
                        R"("accounts":{"u1":{"name":"me","isPersonal":true,)"
                        R"("accountCapabilities":{"urn:ietf:params:jmap:contacts":{}}}},)"
                        R"("primaryAccounts":{"urn:ietf:params:jmap:contacts":"u1"},"apiUrl":"/api/","state":"s1"})",
                        "application/json");
        return;
      }
      // The query and the get of one request, answered under their call ids.
      const Json calls = json::parse(req.body)["methodCalls"];
      res.set_content(R"({"methodResponses":[["ContactCard/query",{"ids":["c1","c2"],"total":2,"position":0},")" +
                          calls[0][2].get<std::string>() + R"("],["ContactCard/get",{"list":)" + cards + R"(},")" +
                          calls[1][2].get<std::string>() + R"("]],"sessionState":"s1"})",
                      "application/json");
    });
    ready(http.url());
  });
  auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(300s), server.address() + "/.well-known/jmap",
                                   {"u", "p", ""});
  jmapmail::PimService pim(client);
  meet_contacts(state, pim, {}, meet);
  client->close();
}
void BM_JmapCardEmails200000(benchmark::State& s) { jmap_card_emails(s, Meet::query); }
void BM_JmapCardEmails200000Left(benchmark::State& s) { jmap_card_emails(s, Meet::leave); }
BENCHMARK(BM_JmapCardEmails200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JmapCardEmails200000Left)->Iterations(1)->Unit(benchmark::kMillisecond);

// A Graph contact folder of one contact of 200,000 categories beside a real one.
void graph_contact_categories(benchmark::State& state, Meet meet) {
  const ServerProcess server([](const auto& ready) {
    std::string costly = R"({"id":"c1","displayName":"Many","categories":[)";
    for (int i = 0; i < 200'000; ++i) costly += (i > 0 ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    costly += "]}";
    const std::string answer =
        R"({"value":[)" + costly +
        R"(,{"id":"c2","displayName":"Ann Example","emailAddresses":[{"address":"ann@example.com"}],)"
        R"("businessPhones":["+49 30 1"]}]})";
    testing::HostileHttp http;
    http.answer(
        [&answer](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
    ready(http.url());
  });
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(300s), server.address() + "/v1.0",
                                                  std::make_shared<bench::FixedToken>(), default_logger());
  exchange::ContactService contacts(client, "/me");
  meet_contacts(state, contacts, {"contacts"}, meet);
}
void BM_GraphContactCategories200000(benchmark::State& s) { graph_contact_categories(s, Meet::query); }
void BM_GraphContactCategories200000Left(benchmark::State& s) { graph_contact_categories(s, Meet::leave); }
BENCHMARK(BM_GraphContactCategories200000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphContactCategories200000Left)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- lists read in many pages and folders ----------------------------------------------

void meet_store(benchmark::State& state, pim::CalendarStore& cal, Meet meet);

// 400,000 JMAP cards in pages of 4,096, each page 62 MB: the list stops
// asking at its bytes.
void jmap_card_pages(benchmark::State& state, Meet meet) {
  const ServerProcess server = bench::jmap_card_pages();
  auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(300s), server.address() + "/.well-known/jmap",
                                   {"u", "p", ""});
  jmapmail::PimService pim(client);
  meet_contacts(state, pim, {}, meet);
  client->close();
}
void BM_JmapCardPages400000(benchmark::State& s) { jmap_card_pages(s, Meet::query); }
void BM_JmapCardPages400000Left(benchmark::State& s) { jmap_card_pages(s, Meet::leave); }
BENCHMARK(BM_JmapCardPages400000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JmapCardPages400000Left)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 JMAP events in the month in pages of 4,096, each event some 12 KB
// of text: the month stops asking at the bytes its events hold.
void jmap_event_pages(benchmark::State& state, Meet meet) {
  const ServerProcess server = bench::jmap_event_pages();
  auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(300s), server.address() + "/.well-known/jmap",
                                   {"u", "p", ""});
  jmapmail::PimService pim(client);
  meet_store(state, pim, meet);
  client->close();
}
void BM_JmapEventPages100000(benchmark::State& s) { jmap_event_pages(s, Meet::query); }
void BM_JmapEventPages100000Left(benchmark::State& s) { jmap_event_pages(s, Meet::leave); }
BENCHMARK(BM_JmapEventPages100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JmapEventPages100000Left)->Iterations(1)->Unit(benchmark::kMillisecond);

// 40 Graph contact folders of 10,000 contacts each with 5 KB notes, in
// pages of 500: the list's bounds hold across the folders.
void graph_contact_folders(benchmark::State& state, Meet meet) {
  const ServerProcess server = bench::graph_contact_folders();
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(300s), server.address() + "/v1.0",
                                                  std::make_shared<bench::FixedToken>(), default_logger());
  exchange::ContactService contacts(client, "/me");
  meet_contacts(state, contacts, {}, meet);
}
void BM_GraphContactFolders40x10000(benchmark::State& s) { graph_contact_folders(s, Meet::query); }
void BM_GraphContactFolders40x10000Left(benchmark::State& s) { graph_contact_folders(s, Meet::leave); }
BENCHMARK(BM_GraphContactFolders40x10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphContactFolders40x10000Left)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- one event opened or saved ----------------------------------------------------

// One event opened as the event view opens it, or saved with a new title,
// against a server that accepts every write and changes nothing, met as the
// client meets it.
void one_event(benchmark::State& state, const std::string& event, bool save, Meet meet = Meet::query) {
  const ServerProcess server = dav_server([&](dav::testing::HostileDav& dav) { dav.events = {event}; });
  dav::CalendarService cal = dav_calendars(server, "alice@example.org");
  state.counters["object_MB"] = static_cast<double>(event.size()) / (1 << 20);
  const std::string id = dav::encode_id("/dav/cal/c0/e0.ics");
  meet_call(state, meet, [&](const Context& ctx) {
    if (save) {
      cal.save_event(ctx, id, Json{{"title", "renamed"}}, false);
    } else {
      cal.event(ctx, id);
    }
  });
}

std::string unused_zones(const benchmark::State& s) {
  return testing::unused_zones_event("unused-zones", static_cast<int>(s.range(0)));
}
// 137,000 alarms: 8.0 MB, just under an object's bound.
std::string many_alarms() { return bench::many_lines_event("alarms-137000", 137'000, bench::kAlarmLines); }

void BM_DavOpenUnusedZones(benchmark::State& s) { one_event(s, unused_zones(s), false); }
void BM_DavOpenUnusedZonesLeft(benchmark::State& s) { one_event(s, unused_zones(s), false, Meet::leave); }
void BM_DavSaveUnusedZones(benchmark::State& s) { one_event(s, unused_zones(s), true); }
void BM_DavSaveUnusedZonesLeft(benchmark::State& s) { one_event(s, unused_zones(s), true, Meet::leave); }
void BM_DavOpenAttendees220000(benchmark::State& s) { one_event(s, testing::many_attendees_event(220'000), false); }
void BM_DavOpenAttendees220000Left(benchmark::State& s) {
  one_event(s, testing::many_attendees_event(220'000), false, Meet::leave);
}
void BM_DavSaveAttendees220000(benchmark::State& s) { one_event(s, testing::many_attendees_event(220'000), true); }
void BM_DavSaveAttendees220000Left(benchmark::State& s) {
  one_event(s, testing::many_attendees_event(220'000), true, Meet::leave);
}
void BM_DavSaveRdates345000(benchmark::State& s) {
  one_event(s, testing::many_dates_event("RDATE", 345'000, 1000), true);
}
void BM_DavSaveRdates345000Left(benchmark::State& s) {
  one_event(s, testing::many_dates_event("RDATE", 345'000, 1000), true, Meet::leave);
}
void BM_DavOpenAlarms137000(benchmark::State& s) { one_event(s, many_alarms(), false); }
void BM_DavOpenAlarms137000Left(benchmark::State& s) { one_event(s, many_alarms(), false, Meet::leave); }
void BM_DavSaveAlarms137000(benchmark::State& s) { one_event(s, many_alarms(), true); }
void BM_DavSaveAlarms137000Left(benchmark::State& s) { one_event(s, many_alarms(), true, Meet::leave); }
BENCHMARK(BM_DavOpenUnusedZones)->Arg(1000)->Arg(38000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavOpenUnusedZonesLeft)->Arg(1000)->Arg(38000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveUnusedZones)->Arg(38000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveUnusedZonesLeft)->Arg(38000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavOpenAttendees220000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavOpenAttendees220000Left)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveAttendees220000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveAttendees220000Left)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveRdates345000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveRdates345000Left)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavOpenAlarms137000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavOpenAlarms137000Left)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveAlarms137000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavSaveAlarms137000Left)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- calendar objects whose work sums bounded pieces --------------------------------

// Meets one calendar store as the shape says.
void meet_store(benchmark::State& state, pim::CalendarStore& cal, Meet meet) {
  const Instant from = *Instant::parse_rfc3339("2025-03-01T00:00:00Z");
  const Instant to = *Instant::parse_rfc3339("2025-04-01T00:00:00Z");
  const pim::Zone utc = date::locate_zone("UTC");
  if (meet == Meet::prefetch) {
    measure(state, [&] {
      testing::TempDir dir;
      auto store = cache::Store::open(dir / "cache", std::string(32, 'k'), 1 << 30);
      app::PrefetchLimits limits;
      limits.wait = std::chrono::milliseconds(0);
      app::prefetch(Context(), nullptr, &cal, nullptr, store.get(), limits, default_logger(), "bench");
    });
    return;
  }
  meet_call(state, meet, [&](const Context& ctx) {
    if (meet == Meet::leave) {
      cal.occurrences(ctx, {}, from, to, utc);
      return;
    }
    auto answer = cal.occurrence_answer(ctx, {}, from, to, utc, nullptr);
    state.counters["occurrences"] = static_cast<double>(answer.occurrences.size());
    state.counters["cut"] = answer.cut ? 1 : 0;
    state.counters["json_MB"] = static_cast<double>(json::encode(answer.occurrences).size()) / (1 << 20);
  });
}

// events: one calendar's objects; calendars, when given, one list each.
void calendar_shape(benchmark::State& state, const std::vector<std::string>& events, Meet meet,
                    const std::vector<std::vector<std::string>>& calendars = {}) {
  const ServerProcess server = dav_server([&](dav::testing::HostileDav& dav) {
    dav.events = events;
    dav.calendar_events = calendars;
  });
  dav::CalendarService cal = dav_calendars(server);
  meet_store(state, cal, meet);
}

using bench::kShapeNames;
using bench::shape_events;

void BM_CalendarShapeQuery(benchmark::State& s) {
  s.SetLabel(kShapeNames[s.range(0)]);
  calendar_shape(s, shape_events(static_cast<int>(s.range(0))), Meet::query);
}
void BM_CalendarShapeLeft(benchmark::State& s) {
  s.SetLabel(kShapeNames[s.range(0)]);
  calendar_shape(s, shape_events(static_cast<int>(s.range(0))), Meet::leave);
}
void BM_CalendarShapePrefetch(benchmark::State& s) {
  s.SetLabel(kShapeNames[s.range(0)]);
  calendar_shape(s, shape_events(static_cast<int>(s.range(0))), Meet::prefetch);
}
BENCHMARK(BM_CalendarShapeQuery)->DenseRange(0, 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarShapeLeft)->DenseRange(0, 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarShapePrefetch)->DenseRange(0, 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- answers over many calendars ---------------------------------------------------

// Costly series beside ordinary events: 21 calendars of 20 near-bound series
// and one weekly event each (arg 0), or 500 such series in the first of them
// (arg 1); the plain calendar is the anchor (arg 2).
std::vector<std::vector<std::string>> fairness_calendars(int shape) {
  if (shape == 2) return {bench::plain_events()};
  return testing::costly_calendars(21, shape == 0 ? 20 : 0, shape == 0 ? 20 : 500);
}
constexpr const char* kFairnessNames[] = {"21 calendars x (20 near-bound + 1 weekly)",
                                          "500 near-bound in 1 of 21 calendars", "plain calendar (anchor)"};
void BM_FairnessQuery(benchmark::State& s) {
  s.SetLabel(kFairnessNames[s.range(0)]);
  calendar_shape(s, {}, Meet::query, fairness_calendars(static_cast<int>(s.range(0))));
}
void BM_FairnessLeft(benchmark::State& s) {
  s.SetLabel(kFairnessNames[s.range(0)]);
  calendar_shape(s, {}, Meet::leave, fairness_calendars(static_cast<int>(s.range(0))));
}
void BM_FairnessPrefetch(benchmark::State& s) {
  s.SetLabel(kFairnessNames[s.range(0)]);
  calendar_shape(s, {}, Meet::prefetch, fairness_calendars(static_cast<int>(s.range(0))));
}
BENCHMARK(BM_FairnessQuery)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FairnessLeft)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FairnessPrefetch)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// Graph calendars crowded with events: 20 calendars of 49,000 events each in
// the month (arg 0), or one calendar of 2,000 (arg 1, the anchor).
void graph_crowded(benchmark::State& state, Meet meet) {
  const bool anchor = state.range(0) == 1;
  state.SetLabel(anchor ? "1 Graph calendar of 2000 events (anchor)" : "20 Graph calendars x 49000 events");
  ServerProcess server([&](const auto& ready) {
    testing::HostileHttp http;
    testing::CrowdedCalendars calendars(http, anchor ? 1 : 20, anchor ? 4 : 98);
    ready(http.url());
  });
  auto client = std::make_shared<msgraph::Client>(netutil::TLSOptions{}.http_client(300s), server.address() + "/v1.0",
                                                  std::make_shared<bench::FixedToken>(), default_logger());
  exchange::CalendarService cal(client, "/me", "alice@example.com");
  meet_store(state, cal, meet);
}
void BM_GraphCrowdedQuery(benchmark::State& s) { graph_crowded(s, Meet::query); }
void BM_GraphCrowdedLeft(benchmark::State& s) { graph_crowded(s, Meet::leave); }
void BM_GraphCrowdedPrefetch(benchmark::State& s) { graph_crowded(s, Meet::prefetch); }
BENCHMARK(BM_GraphCrowdedQuery)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphCrowdedLeft)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphCrowdedPrefetch)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- IMAP ------------------------------------------------------------------------

void imap_mode(benchmark::State& state, std::function<std::string(std::size_t)> chunk, bool search) {
  ServerProcess server([&](const auto& ready) {
    testing::FloodingPeer peer(chunk);
    ready(peer.address());
  });
  imap::DialOptions opts;
  auto client = imap::Client::dial(Context(), server.address(), "none", nullptr, opts);
  measure(state, [&] {
    if (search) {
      state.counters["numbers"] = static_cast<double>(client->uid_search("ALL").size());
    } else {
      client->noop();
    }
  });
}

std::string numbers(std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) out += " " + std::to_string(i);
  return out;
}

void BM_ImapEndless1MiBLines(benchmark::State& s) {
  const std::string line = "* OK " + std::string(1 << 20, 'x') + "\r\n";
  imap_mode(
      s, [line](std::size_t) { return line; }, false);
}
void BM_ImapEndlessSearch(benchmark::State& s) {
  imap_mode(
      s, [](std::size_t i) { return (i == 0 ? "* SEARCH" : "") + numbers(1'000'000, 100'000); }, true);
}
void BM_ImapSearch3M(benchmark::State& s) {
  imap_mode(
      s,
      [](std::size_t i) {
        if (i >= 31) return std::string();
        std::string out = i == 0 ? "* SEARCH" : "";
        if (i < 30) out += numbers(1 + i * 100'000, 100'000);
        if (i == 30) out += "\r\nA1 OK done\r\n";
        return out;
      },
      true);
}
// One message of 210 MB, fetched and read as the message view reads it.
void BM_ImapMessage210MB(benchmark::State& s) {
  constexpr std::size_t kLines = 210u << 20 >> 7;  // lines of 128 bytes
  constexpr std::size_t kPerChunk = 8192;
  const std::string head = "Subject: large\r\nContent-Type: text/plain\r\n\r\n";
  const std::string line = std::string(126, 'x') + "\r\n";
  const std::size_t size = head.size() + kLines * line.size();
  ServerProcess server([&](const auto& ready) {
    testing::FloodingPeer peer([&](std::size_t i) -> std::string {
      const std::size_t chunks = kLines / kPerChunk;
      if (i == 0) return "* 1 FETCH (UID 1 BODY[] {" + std::to_string(size) + "}\r\n" + head;
      if (i <= chunks) {
        std::string out;
        out.reserve(kPerChunk * line.size());
        for (std::size_t k = 0; k < kPerChunk; ++k) out += line;
        return out;
      }
      if (i == chunks + 1) return ")\r\nA1 OK done\r\n";
      return std::string();
    });
    ready(peer.address());
  });
  imap::DialOptions opts;
  auto client = imap::Client::dial(Context(), server.address(), "none", nullptr, opts);
  measure(s, [&] {
    auto items = client->uid_fetch("1", "(UID BODY.PEEK[])");
    if (items.empty()) throw std::runtime_error("no message");
    std::string source = std::move(items.front().items["BODY[]"].text);
    items.clear();
    mail::Message m = mail::parse(source);
    s.counters["text_MB"] = static_cast<double>(m.text.size()) / (1 << 20);
    s.counters["json_MB"] = static_cast<double>(json::encode(m).size()) / (1 << 20);
  });
}

BENCHMARK(BM_ImapEndless1MiBLines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImapMessage210MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImapEndlessSearch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImapSearch3M)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
