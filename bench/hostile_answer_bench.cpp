// Peak memory of one call against a hostile server, for each way a JMAP,
// Graph or EWS server can answer beyond the client's bounds: the resident
// size above the size before the call (sampled every millisecond while the
// call runs), reported as the counter peak_MB. The goal is under 300 MB
// for any one call. The server runs in this process but streams its
// answers, holding a piece of 64 KB at a time.
//
//   cmake --preset bench && cmake --build build/bench --target hostile_answer_bench
//   build/bench/bench/hostile_answer_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "ews/client.h"
#include "ews/xml.h"
#include "jmap/client.h"
#include "jmap/state_coalescer.h"
#include "msgraph/client.h"
#include "support/hostile_http.h"

namespace {

using corvane::Context;
using corvane::Error;
using corvane::Json;
using corvane::testing::HostileHttp;

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs the call, sampling the resident size meanwhile; its peak above the
// size before, in MB.
template <class F>
double peak_mb(F call) {
  malloc_trim(0);
  const long idle = rss_kb();
  std::atomic<bool> done{false};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      long now = rss_kb();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  try {
    call();
  } catch (const Error&) {
    // Every mode ends in an error naming its bound; the memory is the point.
  }
  done = true;
  sampler.join();
  return static_cast<double>(peak - idle) / 1024.0;
}

void report(benchmark::State& state, double mb) {
  state.counters["peak_MB"] = mb;
  state.SetIterationTime(1);
}

// ---- JMAP -----------------------------------------------------------------

const char* const kSession =
    R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}},)"
    R"("accounts":{"u1":{"name":"me","isPersonal":true,"accountCapabilities":{"urn:ietf:params:jmap:mail":{}}}},)"
    R"("primaryAccounts":{"urn:ietf:params:jmap:mail":"u1"},"apiUrl":"/api/",)"
    R"("eventSourceUrl":"/events?types={types}&closeafter={closeafter}&ping={ping}","state":"s1"})";

void jmap_mode(benchmark::State& state, HostileHttp::Answer api) {
  HostileHttp server;
  server.answer([api](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
    } else {
      api(req, res);
    }
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  client->session(Context());
  for (auto _ : state) {
    report(state, peak_mb([&] {
             auto req = client->new_request({corvane::jmap::kMail});
             req.add("Mailbox/get", Json{{"accountId", "u1"}});
             req.send(Context());
           }));
  }
  client->close();
}

void BM_JmapDeep(benchmark::State& state) {
  jmap_mode(state, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"methodResponses":[["Mailbox/get",)" + HostileHttp::nested_arrays(100000) + R"(,"c0"]]})",
                    "application/json");
  });
}

void jmap_braces(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  jmap_mode(state, [bytes](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream(res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[)", "{},", bytes / 3,
                        R"({}]},"c0"]]})");
  });
}

void BM_JmapPushFlood(benchmark::State& state) {
  constexpr int kEvents = 2'000'000;
  HostileHttp server;
  server.answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
      return;
    }
    auto n = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [n](std::size_t, httplib::DataSink& sink) {
      if (*n >= kEvents) {
        sink.done();
        return true;
      }
      std::string piece;
      for (int i = 0; i < 1000 && *n < kEvents; ++i, ++*n) {
        piece += "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"" +
                 std::to_string(*n) + "\"}}}\n\n";
      }
      return sink.write(piece.data(), piece.size());
    });
  });
  auto client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                            server.url() + "/.well-known/jmap", {"u", "p", ""});
  std::atomic<long> deliveries{0};
  for (auto _ : state) {
    report(state, peak_mb([&] {
             Error e = client->watch_once(Context(), {}, [&](const auto&) { ++deliveries; });
             (void)e;
           }));
  }
  // watch_once relays every announcement; watch() merges them: its count.
  deliveries = 0;
  Context ctx = Context().child();
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    client->watch(ctx, {}, [&](const corvane::jmap::StateCoalescer::Changes& ch) {
      ++deliveries;
      if (ch.at("u1").at("Email") == std::to_string(kEvents - 1)) ctx.cancel();
    });
  });
  t.join();
  state.counters["merged_deliveries"] = static_cast<double>(deliveries.load());
  state.counters["stream_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->close();
}

// ---- Graph ----------------------------------------------------------------

class FixedToken : public corvane::msgraph::TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return "t"; }
};

void graph_mode(benchmark::State& state, HostileHttp::Answer answer) {
  HostileHttp server;
  server.answer(std::move(answer));
  corvane::msgraph::Client client(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                  server.url() + "/v1.0", std::make_shared<FixedToken>(), corvane::Logger());
  for (auto _ : state) report(state, peak_mb([&] { client.get_all(Context(), "/me/mailFolders"); }));
}

int page_of(const httplib::Request& req) { return req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0; }

std::string next_link(const httplib::Request& req) {
  return R"("@odata.nextLink":"http://)" + req.get_header_value("Host") +
         "/v1.0/me/mailFolders?page=" + std::to_string(page_of(req) + 1) + "\"";
}

void BM_GraphDeep(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"value":)" + HostileHttp::nested_arrays(100000) + "}", "application/json");
  });
}

void graph_braces(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  graph_mode(state, [bytes](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream(res, "application/json", R"({"value":[)", "{},", bytes / 3, "{}]}");
  });
}

void BM_GraphEndlessEmptyPages(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"value":[],)" + next_link(req) + "}", "application/json");
  });
}

void BM_GraphFolderPages(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    std::string body = R"({"value":[)";
    for (int i = 0; i < 1000; ++i) {
      body +=
          (i ? "," : "") + std::string(R"({"id":"AAMkADk)") + std::to_string(i) +
          R"(","displayName":"Folder","parentFolderId":"AAMkADkp","childFolderCount":0,"unreadItemCount":0,"totalItemCount":0})";
    }
    res.set_content(body + "]," + next_link(req) + "}", "application/json");
  });
}

void BM_GraphLargeFolderPages(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request& req, httplib::Response& res) {
    std::string zeros(100000, '0');
    for (std::size_t i = 1; i < zeros.size(); i += 2) zeros[i] = ',';
    zeros.pop_back();
    std::string body = R"({"value":[)";
    for (int i = 0; i < 10; ++i) body += (i ? "," : "") + std::string(R"({"x":[)") + zeros + "]}";
    res.set_content(body + "]," + next_link(req) + "}", "application/json");
  });
}

void BM_GraphRetryAfterYear(benchmark::State& state) {
  graph_mode(state, [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "31536000");
  });
}

// ---- EWS ------------------------------------------------------------------

class EwsToken : public corvane::ews::TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return "t"; }
};

void ews_elements(benchmark::State& state, std::size_t bytes, std::size_t limit) {
  HostileHttp server;
  server.answer([bytes](const httplib::Request&, httplib::Response& res) {
    HostileHttp::stream(
        res, "text/xml",
        R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)",
        "<t:x/>", bytes / 6, "</s:Body></s:Envelope>");
  });
  corvane::ews::Client client(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                              server.url() + "/EWS/Exchange.asmx", "a@example.com", std::make_shared<EwsToken>(),
                              corvane::Logger());
  for (auto _ : state) {
    report(state, peak_mb([&] {
             corvane::ews::Xml op;
             op.open("m:GetFolder").close();
             client.call(Context(), op, limit);
           }));
  }
}

void BM_EwsElements(benchmark::State& state) {
  ews_elements(state, static_cast<std::size_t>(state.range(0)) << 20, corvane::ews::Client::kAnswerLimit);
}

void BM_EwsElementsWhereMimeMayCome(benchmark::State& state) {
  ews_elements(state, static_cast<std::size_t>(state.range(0)) << 20, corvane::ews::Client::kMimeAnswerLimit);
}

void BM_JmapBraces(benchmark::State& state) { jmap_braces(state); }
void BM_GraphBraces(benchmark::State& state) { graph_braces(state); }

}  // namespace

BENCHMARK(BM_JmapDeep)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapBraces)->Arg(250)->Arg(30)->Iterations(1)->UseManualTime();
BENCHMARK(BM_JmapPushFlood)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphDeep)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphBraces)->Arg(250)->Arg(30)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphEndlessEmptyPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphFolderPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphLargeFolderPages)->Iterations(1)->UseManualTime();
BENCHMARK(BM_GraphRetryAfterYear)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EwsElements)->Arg(290)->Arg(20)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EwsElementsWhereMimeMayCome)->Arg(290)->Iterations(1)->UseManualTime();
BENCHMARK_MAIN();
