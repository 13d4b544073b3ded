// The bounded reader of JMAP and Graph answers against its anchor, a plain
// in-memory parse by nlohmann-json (its default document: the ordered one
// takes minutes over an object of many keys), on answers of about 20 MB: one list of
// cards of many small properties (objects of about 20 keys), and one of a
// few objects of very many keys. Both start from the whole text already
// held (the reader's in blocks, given back as it reads); peak_MB is the
// resident set above that during the parse, with the document.
//
//   build/release/bench/json_reader_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/chunked_text.h"
#include "base/json.h"
#include "base/json_bounds.h"
#include "resident_set.h"

namespace {

using corvane::ChunkedText;

// A card list as a JMAP ContactCard/get answers it.
std::string card_answer(std::size_t bytes) {
  std::string s = R"({"methodResponses":[["ContactCard/get",{"accountId":"u1","state":"42","list":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    const std::string n = std::to_string(i);
    s += R"({"id":"c)" + n + R"(","uid":"urn:uuid:)" + n + R"(","@type":"Card","version":"1.0","kind":"individual",)";
    s += R"("created":"2026-01-02T03:04:05Z","updated":"2026-02-03T04:05:06Z","addressBookIds":{"b1":true},)";
    s += R"("name":{"components":[{"kind":"given","value":"Given )" + n +
         R"("},{"kind":"surname","value":"Surname"}],"full":"Given Surname"},)";
    s += R"("emails":{"e1":{"address":"person)" + n + R"(@example.org","contexts":{"work":true},"pref":1},)";
    s += R"("e2":{"address":"home)" + n + R"(@example.net","contexts":{"private":true}}},)";
    s += R"("phones":{"p1":{"number":"+1 555 0100 )" + n + R"(","features":{"voice":true}}},)";
    s += R"("addresses":{"a1":{"components":[{"kind":"name","value":"1 Main Street"},)";
    s += R"({"kind":"locality","value":"Springfield"},{"kind":"postcode","value":"12345"}],"countryCode":"US"}},)";
    s += R"("organizations":{"o1":{"name":"Example Corp"}},"titles":{"t1":{"name":"Engineer"}},)";
    s += R"("notes":{"n1":{"note":"A short note about this person, long enough to leave the inline room."}},)";
    s += R"("keywords":{"friends":true,"work":true},"prodId":"bench","language":"en","x1":1,"x2":2.5,"x3":null})";
  }
  s += R"(],"notFound":[]},"0"]],"sessionState":"s1"})";
  return s;
}

// One object of very many keys, as a Graph answer of many properties.
std::string wide_answer(std::size_t bytes) {
  std::string s = R"({"value":[{"id":"w","props":{)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += "\"property" + std::to_string(i) + R"(":{"value":"some text of the property","n":)" + std::to_string(i) + "}";
  }
  s += "}}]}";
  return s;
}

const std::string& answer(int shape) {
  static const std::string cards = card_answer(20u << 20);
  static const std::string wide = wide_answer(20u << 20);
  return shape == 0 ? cards : wide;
}

void report(benchmark::State& state, long peak_kb) {
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * answer(static_cast<int>(state.range(0))).size()));
}

void BM_InMemoryParse(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    const long before = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    peak = std::max(peak, corvane::bench::status_kb("VmHWM:") - before);
    doc = nullptr;
    state.ResumeTiming();
  }
  report(state, peak);
}

void BM_BlockReader(benchmark::State& state) {
  const std::string& text = answer(static_cast<int>(state.range(0)));
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChunkedText blocks;
    for (std::size_t at = 0; at < text.size(); at += 64 * 1024)
      blocks.append(std::string_view(text).substr(at, 64 * 1024));
    ::malloc_trim(0);
    const long before = corvane::bench::rss_now_kb();
    state.ResumeTiming();
    auto doc = corvane::json::parse(std::move(blocks), corvane::json::ParseLimits{});
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    peak = std::max(peak, corvane::bench::status_kb("VmHWM:") - before);
    doc = nullptr;
    state.ResumeTiming();
  }
  report(state, peak);
}

// 0: a card list; 1: one object of very many keys.
BENCHMARK(BM_InMemoryParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BlockReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
