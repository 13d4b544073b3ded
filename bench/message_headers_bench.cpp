// Opening a message with very many header fields: parsing it and writing and
// reading its record as JSON (the API answer and the offline cache). The
// fitted complexity shows whether the cost stays linear in the field count.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "mail/mime_parse.h"
#include "mail/records.h"

namespace corvane::mail {
namespace {

std::string message(int64_t fields) {
  std::string raw = "From: a@example.org\r\nSubject: many\r\n";
  for (int64_t i = 0; i < fields; ++i) raw += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  return raw + "\r\nbody\r\n";
}

void BM_OpenMessageWithManyFields(benchmark::State& state) {
  const std::string raw = message(state.range(0));
  for (auto _ : state) {
    Message m = parse(raw);
    std::string text = json::encode(m);
    auto back = json::decode<Message>(text);
    benchmark::DoNotOptimize(back.headers.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenMessageWithManyFields)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace corvane::mail

BENCHMARK_MAIN();
