// Encrypted cache store: put and get of one message-list entry (100 messages,
// about 40 KB of JSON), as the offline mail cache stores every folder listing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "cache/store.h"
#include "cache/store_json.h"

namespace {

using corvane::Json;
namespace cache = corvane::cache;

// Every value follows from the index, so each run stores the same entry. For i = 53 the minute is
// 10 + 53 % 50 = 13, the size 18000 + 53 * 37 = 19961, and seen is true because 53 % 3 is 2.
Json message_list() {
  Json messages = Json::array();
  for (int i = 0; i < 100; ++i) {
    std::string n = std::to_string(i);
    messages.push_back({
        {"id", "INBOX|" + std::to_string(40000 + i)},
        {"folderId", "INBOX"},
        {"threadId", "t" + n},
        {"subject", "Re: quarterly planning notes, item " + n + " of the agenda"},
        {"from", {{"name", "Sender Number " + n}, {"email", "sender" + n + "@example.org"}}},
        {"to", Json::array({{{"name", "Recipient"}, {"email", "me@example.org"}}})},
        {"date", "2024-05-17T09:" + std::to_string(10 + i % 50) + ":00+02:00"},
        {"size", 18000 + i * 37},
        {"flags", {{"seen", i % 3 != 0}, {"flagged", i % 7 == 0}, {"answered", false}}},
        {"hasAttachments", i % 5 == 0},
        {"preview", "Thanks for the update; a few questions remain about item " + n + "."},
    });
  }
  return Json{{"messages", messages}, {"total", 2480}, {"offset", 0}, {"limit", 100}};
}

// The library calls SetUp and TearDown around each run of a benchmark, outside the timed loop, so
// a run starts with a new directory and key and finds no entry left by an earlier one.
class CacheStoreFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The string must be writable, since mkdtemp replaces the six
    // X characters in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    store = cache::Store::open(dir_ / "cache", cache::new_key(), std::int64_t(500) << 20);
    list = message_list();
    // Serialised once here: the byte benchmarks store this text, while the Json ones use only its
    // length, so all four report throughput over the same size.
    text = corvane::json::dump(list);
  }
  void TearDown(const benchmark::State&) override {
    // The fixture gives up its store before the directory beneath it is deleted.
    store.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<cache::Store> store;
  Json list;
  std::string text;

 private:
  std::filesystem::path dir_;
};

// Call it after the loop, when the iteration count is final. kIsRate divides by elapsed time: 1000
// iterations in 2 s show as 500 ops.
void report(benchmark::State& state, size_t bytes) {
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["entry_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_DEFINE_F(CacheStoreFixture, PutMessageList)(benchmark::State& state) {
  // One key throughout, so puts after the first meet an existing entry.
  for (auto _ : state) store->put("list:0123456789abcdef01234567", list);
  report(state, text.size());
}

BENCHMARK_DEFINE_F(CacheStoreFixture, GetMessageList)(benchmark::State& state) {
  // The store starts empty, so the entry is written before timing begins.
  store->put("list:0123456789abcdef01234567", list);
  Json back;
  for (auto _ : state) {
    if (!store->get("list:0123456789abcdef01234567", back)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(back);
  }
  report(state, text.size());
}

BENCHMARK_DEFINE_F(CacheStoreFixture, PutBytesMessageList)(benchmark::State& state) {
  // The text is ready beforehand, so no Json is dumped inside this loop.
  for (auto _ : state) store->put_bytes("list:0123456789abcdef01234567", text);
  report(state, text.size());
}

BENCHMARK_DEFINE_F(CacheStoreFixture, GetBytesMessageList)(benchmark::State& state) {
  store->put_bytes("list:0123456789abcdef01234567", text);
  for (auto _ : state) {
    auto got = store->get_bytes("list:0123456789abcdef01234567");
    if (!got) state.SkipWithError("miss");
    benchmark::DoNotOptimize(got);
  }
  report(state, text.size());
}

// Writes end with fsync, so wall-clock time is what counts.
BENCHMARK_REGISTER_F(CacheStoreFixture, PutMessageList)->UseRealTime();
// Reads use wall-clock time too, keeping their rates comparable with the writes.
BENCHMARK_REGISTER_F(CacheStoreFixture, GetMessageList)->UseRealTime();
BENCHMARK_REGISTER_F(CacheStoreFixture, PutBytesMessageList)->UseRealTime();
BENCHMARK_REGISTER_F(CacheStoreFixture, GetBytesMessageList)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
