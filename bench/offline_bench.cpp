// Offline mail cache: a folder's cached first page of 100 summaries answered
// while the account is offline, a stored list answer handed out as the API
// sends it (its JSON text) against reading the same entry's bytes and against
// decoding it, 5,000 queued changes laid over a listing, and queueing one more
// change behind none and behind 4,800.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app/change_queue.h"
#include "app/mail_cache.h"
#include "app/outbox.h"
#include "cache/store.h"
#include "cache/store_json.h"

namespace {

namespace app = corvane::app;
namespace cache = corvane::cache;
namespace mail = corvane::mail;

// Times the offline cache's read paths and the outbox, with a tracker that reports every account
// as offline and ignores changes of state. SetUp gives a run its own temporary folder with a store
// and an outbox and stores a listing of 100 messages; TearDown deletes it. page() and changes()
// derive their data from the loop index alone, with overlapping ids, so that queued changes name
// listed messages. The stored-list benchmarks share one query, whose key both writes and reads the
// entry.
struct AlwaysOffline : app::OfflineTracker {
  bool is_offline(const std::string&) override { return true; }
  void queued(const std::string&) override {}
  void set_offline(const std::string&, bool) override {}
};

// Ids run from 40000 to 40099 and dates rise by a minute each; every third message is unread,
// starting with the first, which makes 34 of the 100.
std::vector<mail::Summary> page() {
  std::vector<mail::Summary> out;
  for (int i = 0; i < 100; ++i) {
    std::string n = std::to_string(i);
    mail::Summary s;
    s.id = "INBOX|" + std::to_string(40000 + i);
    s.folder_ids = {"INBOX"};
    s.subject = "Re: quarterly planning notes, item " + n + " of the agenda";
    s.preview = "Thanks for the update; a few questions remain about item " + n + ".";
    s.from = {{"Sender Number " + n, "sender" + n + "@example.org"}};
    s.to = {{"Recipient", "me@example.org"}};
    s.date = corvane::Instant::from_unix(1'715'930'000 + i * 60);
    s.size = 18000 + i * 37;
    s.flags.seen = i % 3 != 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<app::PendingOp> changes(std::size_t n) {
  std::vector<app::PendingOp> ops(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& op = ops[i];
    // Ids repeat every 150 changes and kinds every 4, so an id gets two kinds in turn: 40000 a
    // flag change at 0 and a move at 150, 40001 a category at 1 and a delete at 151. Ids from
    // 40100 on are not in page().
    std::string id = "INBOX|" + std::to_string(40000 + i % 150);
    op.ids = {id};
    switch (i % 4) {
      case 0:
        op.kind = "flags";
        op.flags = mail::FlagChange{true, {}, {}, {}};
        break;
      case 1:
        op.kind = "categories";
        op.add = {"Work"};
        break;
      case 2:
        op.kind = "move";
        // Half of the moves name INBOX, the folder the overlay benchmark lists: change 2 goes to
        // Archive, change 6 to INBOX.
        op.target = i % 8 == 2 ? "Archive" : "INBOX";
        break;
      default: op.kind = "delete"; break;
    }
  }
  return ops;
}

class OfflineFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the final name over the X's in
    // place, so the pattern must be a writable string.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    key_ = cache::new_key();
    store = cache::Store::open(dir_ / "cache", key_, std::int64_t(500) << 20);
    outbox = std::make_shared<app::Outbox>(
        cache::Store::open(dir_ / "outbox", key_, app::kOutboxStoreLimit, cache::Kind::outbox));
    mail::ListResult first;
    first.messages = page();
    first.total = 100;
    store->put("folder:INBOX", first);
  }
  void TearDown(const benchmark::State&) override {
    // Drops the fixture's hold on the store and the outbox before their folder is deleted; a
    // CachedMail made by the benchmark is gone by then, being a local of its body.
    store.reset();
    outbox.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<cache::Store> store;
  std::shared_ptr<app::Outbox> outbox;
  std::shared_ptr<AlwaysOffline> tracker = std::make_shared<AlwaysOffline>();

 private:
  std::filesystem::path dir_;
  std::string key_;
};

BENCHMARK_DEFINE_F(OfflineFixture, FirstPageOffline)(benchmark::State& state) {
  app::CachedMail w("a1", nullptr, store, app::TrackerRef(tracker), outbox, 0);
  mail::Query q{"INBOX", "", false, false, "date", false, 0, 50};
  corvane::Context ctx;
  for (auto _ : state) {
    auto res = w.list(ctx, q);
    // The query asks for 50 of the 100 stored messages; with any other count the time would not be
    // that of answering a page.
    if (res.messages.size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(res);
  }
}

// The answer to a query stored by a live run, read again while offline.
class StoredListFixture : public OfflineFixture {
 public:
  void SetUp(const benchmark::State& state) override {
    // Must come first: the base opens the store that the put below writes to.
    OfflineFixture::SetUp(state);
    mail::ListResult answer;
    answer.messages = page();
    answer.total = 2480;
    store->put(app::list_key(q), answer);
    // Reads the entry back for its stored size, which the three benchmarks report beside their
    // times.
    bytes = static_cast<double>(store->get_bytes(app::list_key(q))->size());
  }
  mail::Query q{"INBOX", "", false, false, "date", false, 0, 100};
  double bytes = 0;
};

// What the messages/query route hands out now.
BENCHMARK_DEFINE_F(StoredListFixture, AnswerText)(benchmark::State& state) {
  app::CachedMail w("a1", nullptr, store, app::TrackerRef(tracker), outbox, 0);
  corvane::Context ctx;
  for (auto _ : state) {
    auto text = w.list_json(ctx, q);
    if (text.empty()) state.SkipWithError("miss");
    benchmark::DoNotOptimize(text);
  }
  state.counters["entry_bytes"] = bytes;
}

// What it did before: decode the entry into records, then encode them again.
BENCHMARK_DEFINE_F(StoredListFixture, AnswerDecodedAndEncoded)(benchmark::State& state) {
  app::CachedMail w("a1", nullptr, store, app::TrackerRef(tracker), outbox, 0);
  corvane::Context ctx;
  for (auto _ : state) {
    auto text = corvane::json::encode(w.list(ctx, q));
    benchmark::DoNotOptimize(text);
  }
  state.counters["entry_bytes"] = bytes;
}

// The anchor: the same entry's bytes.
BENCHMARK_DEFINE_F(StoredListFixture, EntryBytes)(benchmark::State& state) {
  const std::string key = app::list_key(q);
  for (auto _ : state) {
    auto got = store->get_bytes(key);
    if (!got) state.SkipWithError("miss");
    benchmark::DoNotOptimize(got);
  }
  state.counters["entry_bytes"] = bytes;
}

BENCHMARK_DEFINE_F(OfflineFixture, Overlay5000Changes)(benchmark::State& state) {
  auto ops = changes(app::kMaxPendingOps);
  auto listing = page();
  std::map<std::string, mail::Summary> cached;
  for (const auto& s : listing) cached[s.id] = s;
  // Finds the 100 listed ids and gives nullopt for 40100 to 40149, which about a third of the
  // changes name. The map is captured by reference and has to outlive the timed calls.
  app::SummaryLookup lookup = [&](const std::string& id) -> std::optional<mail::Summary> {
    auto it = cached.find(id);
    if (it == cached.end()) return std::nullopt;
    return it->second;
  };
  for (auto _ : state) {
    auto res = app::overlay_summaries(ops, "INBOX", "Trash", lookup, listing);
    benchmark::DoNotOptimize(res);
  }
}

// Queueing one change with `queued` changes already waiting; each iteration
// queues one more, so the figure is the mean over the next 200 positions
// (0-199 and 4,800-4,999 for the two arguments).
BENCHMARK_DEFINE_F(OfflineFixture, QueueOneBehind)(benchmark::State& state) {
  const auto base = changes(static_cast<std::size_t>(state.range(0)));
  // Filled before the timed loop, so that only the one further change per iteration is measured.
  for (const auto& op : base) outbox->queue_op(op);
  app::PendingOp one;
  one.kind = "flags";
  one.ids = {"INBOX|40001"};
  one.flags = mail::FlagChange{{}, true, {}, {}};
  for (auto _ : state) outbox->queue_op(one);
}

BENCHMARK_REGISTER_F(OfflineFixture, FirstPageOffline);
BENCHMARK_REGISTER_F(StoredListFixture, AnswerText)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(StoredListFixture, AnswerDecodedAndEncoded)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(StoredListFixture, EntryBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK_REGISTER_F(OfflineFixture, Overlay5000Changes);
// The fixed 200 iterations bound the growth of the queue, since each one queues a change; a count
// chosen by the library could run far past the positions the figure is meant for.
BENCHMARK_REGISTER_F(OfflineFixture, QueueOneBehind)->Arg(0)->Arg(4800)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
