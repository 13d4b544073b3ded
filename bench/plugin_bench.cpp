// Plug-ins: a service's method call through the dispatcher (which runs the
// account route in process) against the same route asked over HTTP on
// loopback; and 30 plug-in files served over HTTP with 20 plug-ins
// installed, against the lookup that read every manifest for each file.

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "api/plugin_routes.h"
#include "api/router.h"
#include "support/api_harness.h"
#include "base/json.h"
#include "config/store.h"
#include "plugins/manager.h"
#include "plugins/service_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr int kPlugins = 20;
constexpr int kCallsPerRound = 200;

// The first plug-in's service: "bench" makes n calls of "mail.folders",
// either through the program's pipe or over HTTP to the API, and answers
// when done.
constexpr const char* kService = R"PY(#!/usr/bin/python3
import http.client, json, sys
out = sys.stdout
def send(m):
    m["jsonrpc"] = "2.0"
    out.write(json.dumps(m) + "\n")
    out.flush()
for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if method in ("initialize", "shutdown"):
        send({"id": msg["id"], "result": None})
    elif method == "bench":
        p = msg["params"]
        if p["http"]:
            c = http.client.HTTPConnection("127.0.0.1", p["port"])
            for i in range(p["n"]):
                c.request("GET", "/api/accounts/a1/folders", headers={"X-Corvane-Token": p["token"], "Host": p["host"]})
                json.loads(c.getresponse().read())
        else:
            for i in range(p["n"]):
                send({"id": 1000 + i, "method": "mail.folders", "params": {"acc": "a1"}})
                json.loads(sys.stdin.readline())
        send({"id": msg["id"], "result": True})
)PY";
constexpr int kFiles = 30;

app::Status account() {
  app::Status s;
  s.id = "a1";
  s.connected = true;
  s.capabilities["mail"] = true;
  return s;
}

// A folder list as the route answers it.
void folder_route(api::Router& r, api::Deps&) {
  Json folders = Json::array();
  for (int i = 0; i < 12; ++i) {
    folders.push_back(Json{{"id", "f" + std::to_string(i)}, {"name", "Folder " + std::to_string(i)}, {"unread", i}});
  }
  r.json("GET /api/accounts/{acc}/folders", [folders](api::Request&) -> api::JsonResult { return folders; });
}

struct Rig {
  Rig()
      : cfg(config::open(tmp / "cfg")),
        plugins(*cfg, Logger()),
        dispatcher(plugins, [] { return std::vector<app::Status>{account()}; }),
        host(
            plugins, dispatcher, [](const std::string&, const std::string&, const Json&) {}, Logger(), "1.0.0"),
        h({api::plugin_routes(plugins, host, dispatcher), folder_route}) {
    for (int p = 0; p < kPlugins; ++p) {
      std::string id = "org.bench.plug" + std::to_string(p);
      fs::path root = plugins.dir() / id;
      Json man{{"id", id},
               {"name", "Plug " + std::to_string(p)},
               {"version", "1.0.0"},
               {"apiVersion", "1.6"},
               {"permissions", Json::array({"mail.read"})},
               {"contributes", Json::object()}};
      if (p == 0) {
        man["permissions"].push_back("process");
        man["service"] = Json{{"executable", Json{{"linux", "service.py"}}}};
        corvane::testing::write_text(root / "service.py", kService);
      }
      corvane::testing::write_text(root / "corvane-plugin.json", json::dump(man));
      for (int f = 0; f < kFiles; ++f) {
        corvane::testing::write_text(root / fmt::format("f{}.js", f), fmt::format("let x = {};\n", f));
      }
      plugins.set_enabled(id, true);
    }
    plugin = plugins.get("org.bench.plug0");
    host.sync();
    for (int i = 0; i < 3000; ++i) {
      auto st = host.status(plugin);
      if (st && st->state == "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Rig() { host.close(); }

  corvane::testing::TempDir tmp;
  std::unique_ptr<config::Store> cfg;
  plugins::Manager plugins;
  api::PluginDispatcher dispatcher;
  plugins::ServiceHost host;
  api::testing::Harness h;
  plugins::Plugin plugin;
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_DispatchedCall(benchmark::State& state) {
  Rig& r = rig();
  Json params{{"acc", "a1"}};
  for (auto _ : state) {
    Json out = r.dispatcher.dispatch(Context(), r.plugin, "mail.folders", params);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchedCall);

void BM_DirectHttpCall(benchmark::State& state) {
  Rig& r = rig();
  auto c = r.h.client();
  c.set_keep_alive(true);
  auto headers = r.h.with_token();
  for (auto _ : state) {
    auto res = c.Get("/api/accounts/a1/folders", headers);
    Json out = json::parse(res->body);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DirectHttpCall);

// The same call made by a real service program: through its pipe and the
// dispatcher, or over HTTP to the API (keeping its connection).
void service_calls(benchmark::State& state, bool http) {
  Rig& r = rig();
  Json params{{"http", http},
              {"n", kCallsPerRound},
              {"port", r.h.port},
              {"token", r.h.server->token()},
              {"host", r.h.server->host()}};
  for (auto _ : state) {
    Json out = r.host.call(Context(), "org.bench.plug0", "bench", params);
    if (out != true) state.SkipWithError("service failed");
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRound);
}
void BM_ServiceDispatchedCalls(benchmark::State& state) { service_calls(state, false); }
void BM_ServiceHttpCalls(benchmark::State& state) { service_calls(state, true); }
BENCHMARK(BM_ServiceDispatchedCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceHttpCalls)->Unit(benchmark::kMillisecond);

// One round: every file of one plug-in, the plug-in changing each round.
void BM_ServeFiles(benchmark::State& state) {
  Rig& r = rig();
  auto c = r.h.client();
  c.set_keep_alive(true);
  int round = 0;
  for (auto _ : state) {
    std::string prefix = "/plugins/org.bench.plug" + std::to_string(round++ % kPlugins) + "/f";
    for (int f = 0; f < kFiles; ++f) {
      auto res = c.Get(prefix + std::to_string(f) + ".js");
      if (!res || res->status != 200) state.SkipWithError("file not served");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ServeFiles);

// For comparison: 30 of the program's own UI files, the same way.
void BM_ServeUiFiles(benchmark::State& state) {
  Rig& r = rig();
  auto c = r.h.client();
  c.set_keep_alive(true);
  for (auto _ : state) {
    for (int f = 0; f < kFiles; ++f) {
      auto res = c.Get("/css/app.css");
      if (!res || res->status != 200) state.SkipWithError("file not served");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ServeUiFiles);

// The lookups alone: 30 files of one plug-in resolved by the manager.
void BM_FileLookups(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    for (int f = 0; f < kFiles; ++f)
      benchmark::DoNotOptimize(r.plugins.file("org.bench.plug7", "f" + std::to_string(f) + ".js"));
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FileLookups);

// The same 30 lookups when each re-reads all 20 manifests (the listing).
void BM_ListPerFile(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    for (int f = 0; f < kFiles; ++f) benchmark::DoNotOptimize(r.plugins.list());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListPerFile);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
