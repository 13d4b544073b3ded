// Listing an address book of 1,000, 10,000 and 50,000 cards through the
// CardDAV contact store behind its offline cache, up to the text of the
// answer, against the same CardDAV requests sent raw (the PROPFIND and the
// multiget REPORTs, answers read and dropped) in the same run, on a private
// Cyrus (on /dev/shm when there is one). BM_ListAsCards builds the same
// answer from the cards as maps. Listings report their peak resident set
// above the one before them ("peak_MB").
//
//   build/bench/bench/address_book_bench --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true --benchmark_out=out.json
//   bench/address_book_rounds.py out.json
// CORVANE_SOURCE_DIR names the checkout (default: the current folder).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "app/pim_cache.h"
#include "backends/dav/contacts.h"
#include "backends/dav/ids.h"
#include "base/base64.h"
#include "base/json.h"
#include "cache/store.h"
#include "netutil/tls_options.h"
#include "resident_set.h"
#include "support/cyrus.h"
#include "support/temp_dir.h"
#include "webdav/discover.h"
#include "webdav/xml.h"

namespace {

using corvane::Context;
using corvane::Json;

const char* kUser = "bencher";
constexpr int kCardsPerPost = 1'000;

std::string card(int i) {
  const std::string k = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//bench//bench//EN\r\nUID:card-" + k + "\r\nFN:Person " + k +
         " Example\r\nN:Example;Person " + k + ";;Dr.;\r\nNICKNAME:P" + k + "\r\nEMAIL;TYPE=INTERNET,WORK,pref:person" +
         k + "@example.com\r\nEMAIL;TYPE=INTERNET,HOME:p" + k + "@home.example.org\r\nTEL;TYPE=CELL:+49 170 " + k +
         "\r\nTEL;TYPE=WORK,VOICE:+49 30 555 " + k + "\r\nADR;TYPE=WORK:;;Main Street " + k +
         ";Berlin;;10115;Germany\r\nORG:Example Ltd;Sales\r\nTITLE:Account manager\r\nURL:https://example.com/p/" + k +
         "\r\nBDAY:1980-04-" + std::to_string(10 + i % 18) + "\r\nNOTE:Met at the fair\\, spring " + k +
         "\r\nCATEGORIES:customers,fair\r\nEND:VCARD\r\n";
}

corvane::netutil::HttpClient& http() {
  static auto hc = corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300));
  return hc;
}

struct Book {
  std::string id;
  std::string href;
  std::vector<std::string> reports;  // the multiget bodies, as the store sends them
};

// The account stays online: every listing goes to the server.
struct Online : corvane::app::OfflineTracker {
  bool is_offline(const std::string&) override { return false; }
  void queued(const std::string&) override {}
  void set_offline(const std::string&, bool) override {}
};

struct World {
  std::shared_ptr<Online> tracker = std::make_shared<Online>();
  std::unique_ptr<corvane::jmap::testing::Cyrus> cyrus;
  std::unique_ptr<corvane::dav::ContactService> live;
  std::unique_ptr<corvane::testing::TempDir> cache_dir;
  std::shared_ptr<corvane::app::CachedContacts> cached;
  std::map<int, Book> books;
};

corvane::webdav::Client client(World& w) {
  return corvane::webdav::Client(http(), w.cyrus->http_origin() + "/", {kUser, "secret", ""});
}

// Cyrus takes many cards in one POST to the address book, far faster than a
// PUT each.
void fill(World& w, const std::string& href, int n) {
  for (int start = 0; start < n; start += kCardsPerPost) {
    corvane::netutil::HttpRequest r;
    r.method = "POST";
    r.url = w.cyrus->http_origin() + href;
    r.headers.set("Authorization", "Basic " + corvane::base64_encode(std::string(kUser) + ":secret"));
    r.headers.set("Content-Type", "text/vcard; charset=utf-8");
    for (int i = start; i < std::min(n, start + kCardsPerPost); ++i) r.body += card(i);
    auto res = http().send(Context(), r);
    if (res.status != 207 || res.body.find("403 Forbidden") != std::string::npos) {
      throw std::runtime_error("cyrus refused the cards: " + res.body.substr(0, 500));
    }
  }
}

World& world() {
  static World w = [] {
    World w;
    if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    w.cyrus = std::make_unique<corvane::jmap::testing::Cyrus>(std::vector<std::string>{"httpmodules: jmap carddav"});
    w.cyrus->imap(kUser, {"login"});
    auto ep = corvane::webdav::discover(Context(), http(), w.cyrus->http_origin() + "/", "carddav", nullptr,
                                        {kUser, "secret", ""});
    w.live = std::make_unique<corvane::dav::ContactService>(ep.client, ep.home_set, corvane::Logger());
    w.cache_dir = std::make_unique<corvane::testing::TempDir>();
    auto store = corvane::cache::Store::open(w.cache_dir->path(), std::string(32, 'k'), std::int64_t(1) << 30);
    w.cached = std::make_shared<corvane::app::CachedContacts>(
        "a1", std::shared_ptr<corvane::dav::ContactService>(w.live.get(), [](auto*) {}), store,
        corvane::app::TrackerRef(w.tracker));
    return w;
  }();
  return w;
}

// The book of n cards, filled at its first use (a filtered run fills only its own).
const Book& book(int n) {
  World& w = world();
  if (auto it = w.books.find(n); it != w.books.end()) return it->second;
  auto c = client(w);
  Book b;
  b.id = w.live->save_address_book(Context(), "", "Cards " + std::to_string(n));
  b.href = corvane::dav::decode_id(b.id, w.live->home(), corvane::dav::IdKind::collection);
  fill(w, b.href, n);
  std::vector<std::string> members;
  for (const auto& r : c.propfind(Context(), b.href, "1",
                                  {corvane::webdav::dav_name("resourcetype"), corvane::webdav::dav_name("getetag")})) {
    if (!r.is_collection() && !corvane::webdav::same_path(r.href, b.href)) members.push_back(r.href);
  }
  for (std::size_t at = 0; at < members.size(); at += corvane::dav::kMultigetBatch) {
    std::vector<std::string> batch(
        members.begin() + static_cast<std::ptrdiff_t>(at),
        members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), at + corvane::dav::kMultigetBatch)));
    b.reports.push_back(corvane::dav::multiget_body(c, batch));
  }
  return w.books[n] = std::move(b);
}

// What the contact list route answers with: the store's text and a line end.
std::string listing(World& w, const std::string& book_id) {
  std::string answer = w.cached->contacts_text(Context(), {book_id});
  answer.push_back('\n');
  return answer;
}

// The same answer built from the cards as maps (what callers of contacts()
// get, and how the route answered before it took the text).
std::string listing_as_cards(World& w, const std::string& book_id) {
  Json out = Json::array();
  for (auto& c : w.cached->contacts(Context(), {book_id})) out.push_back(std::move(c));
  std::string answer = corvane::json::dump(out);
  answer.push_back('\n');
  return answer;
}

void list(benchmark::State& state, std::string (*answer_of)(World&, const std::string&)) {
  World& w = world();
  const Book& b = book(static_cast<int>(state.range(0)));
  long peak_kb = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Memory the allocator kept from earlier runs would hide this run's peak.
    malloc_trim(0);
    const long idle = corvane::bench::rss_now_kb();
    try {
      std::string answer = answer_of(w, b.id);
      bytes = answer.size();
      benchmark::DoNotOptimize(answer);
    } catch (const corvane::Error& e) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    peak_kb = std::max(peak_kb, corvane::bench::status_kb("VmHWM:") - idle);
  }
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024;
  state.counters["answer_MB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_ListAddressBook(benchmark::State& state) { list(state, listing); }
void BM_ListAsCards(benchmark::State& state) { list(state, listing_as_cards); }

void BM_RawRequests(benchmark::State& state) {
  World& w = world();
  const Book& b = book(static_cast<int>(state.range(0)));
  const std::string url = w.cyrus->http_origin() + b.href;
  auto request = [&](const char* method, std::string body) {
    corvane::netutil::HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers.set("Authorization", "Basic " + corvane::base64_encode(std::string(kUser) + ":secret"));
    r.headers.set("Depth", "1");
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.body = std::move(body);
    return r;
  };
  const auto propfind = request("PROPFIND", corvane::webdav::propfind_body({corvane::webdav::dav_name("resourcetype"),
                                                                            corvane::webdav::dav_name("getetag")}));
  std::vector<corvane::netutil::HttpRequest> reports;
  for (const auto& body : b.reports) reports.push_back(request("REPORT", body));
  for (auto _ : state) {
    try {
      std::size_t got = http().send(Context(), propfind).body.size();
      for (const auto& r : reports) {
        auto res = http().send(Context(), r);
        if (res.status != 207) throw corvane::Error("REPORT failed");
        got += res.body.size();
      }
      benchmark::DoNotOptimize(got);
    } catch (const corvane::Error& e) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
}

BENCHMARK(BM_ListAddressBook)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ListAsCards)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawRequests)->Arg(1'000)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
