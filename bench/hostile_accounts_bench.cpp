// Nine hostile accounts called at once, as the page of a program with all of
// them open would call them: four CardDAV books of 340 cards of 200 KB
// notes (just over what one call may read), four JMAP books of a card of
// 200,000 e-mails, one Graph folder of 40 pages of 2 MB. Beside
// them, an ordinary Graph account's contact list is asked once the others
// have begun. The servers run in child processes, so that only the
// client's memory and CPU count. First argument 0: every call bounded
// alone; 1: each call on the program's bound of heavy reads (a meter of its
// own, as the API gives each request). Second: 1 for the nine, 2 for twice
// as many. Counters: peak_MB (resident set above idle
// during the calls), seconds and cpu_s of all of them, ordinary_s (the
// ordinary list's time), most_turns (the most heavy reads that read on at
// once, since the benchmark began).
//
//   build/bench/bench/hostile_accounts_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixed_token.h"
#include "backends/dav/contacts.h"
#include "backends/exchange/contact_service.h"
#include "backends/jmap/pim_service.h"
#include "base/read_gate.h"
#include "jmap/client.h"
#include "msgraph/client.h"
#include "netutil/tls_options.h"
#include "resident_set.h"
#include "hostile_servers.h"
#include "server_process.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using bench::ServerProcess;

using bench::cpu_seconds;

const webdav::Credentials kDavCreds{"alice", "secret", ""};

void BM_NineHostileAccountsAtOnce(benchmark::State& state) {
  const bool gated = state.range(0) != 0;
  const ServerProcess dav = bench::dav_large_cards();
  const ServerProcess jmap = bench::jmap_card_emails();
  const ServerProcess graph = bench::graph_fat_pages();
  const auto http = netutil::TLSOptions{}.http_client(300s);
  // Each store with the books it is asked for (all for none).
  std::vector<std::pair<std::unique_ptr<pim::ContactStore>, std::vector<std::string>>> hostile;
  std::vector<std::shared_ptr<jmap::Client>> jmap_clients;
  const int times = static_cast<int>(state.range(1));
  for (int i = 0; i < 4 * times; ++i) {
    hostile.emplace_back(std::make_unique<dav::ContactService>(webdav::Client(http, dav.address() + "/dav/", kDavCreds),
                                                               "/dav/card/", default_logger()),
                         std::vector<std::string>{});
  }
  for (int i = 0; i < 4 * times; ++i) {
    jmap_clients.push_back(jmap::Client::make(http, jmap.address() + "/.well-known/jmap", {"u", "p", ""}));
    hostile.emplace_back(std::make_unique<jmapmail::PimService>(jmap_clients.back()), std::vector<std::string>{});
  }
  auto graph_client = std::make_shared<msgraph::Client>(http, graph.address() + "/v1.0",
                                                        std::make_shared<bench::FixedToken>(), default_logger());
  for (int i = 0; i < times; ++i) {
    hostile.emplace_back(std::make_unique<exchange::ContactService>(graph_client, "/me"),
                         std::vector<std::string>{"contacts"});
  }
  exchange::ContactService ordinary(graph_client, "/ordinary");

  auto call_ctx = [gated] { return gated ? Context().with_meter(ReadGate::program().meter()) : Context(); };
  double peak = 0, seconds = 0, cpu = 0, ordinary_s = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const long idle = bench::rss_now_kb();
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> calls;
    for (auto& [store, books] : hostile) {
      calls.emplace_back([&store = store, &books = books, &call_ctx] {
        try {
          store->contacts_text(call_ctx(), books);
        } catch (const Error&) {  // NOLINT(bugprone-empty-catch): a bound may end a call
        }
      });
    }
    std::this_thread::sleep_for(1s);
    const auto asked = std::chrono::steady_clock::now();
    try {
      ordinary.contacts_text(call_ctx(), {"contacts"});
    } catch (const Error& e) {
      state.SetLabel(std::string("ordinary: ") + e.what());
    }
    ordinary_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    for (auto& t : calls) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_before;
    peak = static_cast<double>(bench::status_kb("VmHWM:") - idle) / 1024;
  }
  for (auto& c : jmap_clients) c->close();
  state.counters["peak_MB"] = peak;
  state.counters["seconds"] = seconds;
  state.counters["cpu_s"] = cpu;
  state.counters["ordinary_s"] = ordinary_s;
  state.counters["most_turns"] = ReadGate::program().most_turns_taken();
}
BENCHMARK(BM_NineHostileAccountsAtOnce)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
