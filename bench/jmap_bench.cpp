// The JMAP mail backend against a private Cyrus (on /dev/shm when there is
// one, so that the server's disk writes do not dominate): one page of 500
// rows out of a 50,000-message mailbox, compared with the same request sent
// by curl and with decoding and mapping that answer alone; and marking
// 10,000 messages read and unread, compared with IMAP UID STORE on the same
// server (the IMAP side runs in a Python process, whose start is included).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "backends/jmap/mail_service.h"
#include "support/cyrus.h"
#include "netutil/tls_options.h"
#include "support/process.h"

namespace {

namespace jm = corvane::jmapmail;
using corvane::Context;
using corvane::Json;

// kPage is the row count the page benchmarks insist on: the service's list and the decoded answer
// must each hold exactly 500 rows, so kMessages has to stay at or above it.
constexpr int kMessages = 50'000;
constexpr int kFlagged = 10'000;
constexpr int kPage = 500;
const char* kUser = "bencher";

// State that setup fills once and the benchmarks then share. The mailbox contents, the ids and the
// saved request and answer have to agree with each other, so refilling one means redoing the
// others.
struct World {
  std::unique_ptr<corvane::jmap::testing::Cyrus> cyrus;
  corvane::jmap::ClientPtr client;
  std::shared_ptr<jm::MailService> svc;
  std::string inbox, flags_box;
  std::vector<std::string> flag_ids;
  std::string list_request;  // the JSON body of the page request
  std::string list_answer;   // its answer as the server sent it
};

// The function-local static is built on the first call and lives until the process exits, which is
// why main drops the server explicitly.
World& world() {
  static World w;
  return w;
}

// Creates n messages in mailbox box, 2,000 to an Email/set request: 50,000 messages take 25
// requests and 10,000 take 5. The last batch is cut to what is left, and n of 0 sends nothing. No
// keywords are set, so the messages start unread.
void fill(World& w, const std::string& box, int n) {
  Context ctx;
  for (int start = 0; start < n; start += 2000) {
    Json create = Json::object();
    for (int i = start; i < std::min(n, start + 2000); ++i) {
      std::string k = std::to_string(i);
      create["e" + k] =
          Json{{"mailboxIds", Json{{box, true}}},
               {"from", Json::array({Json{{"name", "Sender " + k}, {"email", "s" + k + "@example.com"}}})},
               {"to", Json::array({Json{{"email", "me@example.com"}}})},
               {"subject", "Quarterly planning notes, item " + k},
               {"textBody", Json::array({Json{{"partId", "t"}, {"type", "text/plain"}}})},
               {"bodyValues", Json{{"t", Json{{"value", "Body of message " + k + ", a line for the preview."}}}}}};
    }
    auto req = w.client->new_request({corvane::jmap::kMail});
    auto id = req.add("Email/set", Json{{"accountId", kUser}, {"create", create}});
    req.send(ctx);
    req.result(id, nullptr);
  }
}

void setup() {
  World& w = world();
  // Has to come before the Cyrus object is made, since a changed TMPDIR cannot move files that
  // already exist.
  if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  w.cyrus = std::make_unique<corvane::jmap::testing::Cyrus>();
  w.cyrus->imap(kUser, {"login"});
  w.cyrus->imap(kUser, {"create", "Flags"});
  w.client = corvane::jmap::Client::make(corvane::netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                         w.cyrus->session_url(), {kUser, "secret", ""});
  Context ctx;
  w.svc = jm::MailService::make(ctx, w.client);
  // JMAP addresses mailboxes by server-assigned id, so both ids are looked up here, after Flags
  // has been created and before fill needs them.
  for (const auto& f : w.svc->folders(ctx)) {
    if (f.role == "inbox") w.inbox = f.id;
    if (f.name == "Flags") w.flags_box = f.id;
  }
  fill(w, w.inbox, kMessages);
  fill(w, w.flags_box, kFlagged);
  corvane::mail::Query q;
  q.folder_id = w.flags_box;
  // Collects the ids in pages, with offset advancing by the same 500 as limit: 20 calls for 10,000
  // messages. The loop stops on the number of ids gathered, so it relies on fill having stored at
  // least kFlagged messages.
  for (q.limit = 500; static_cast<int>(w.flag_ids.size()) < kFlagged; q.offset += 500) {
    for (const auto& m : w.svc->list(ctx, q).messages) w.flag_ids.push_back(m.id);
  }
  // The page request exactly as the service sends it.
  Json body = Json::object();
  body["using"] = Json::array({corvane::jmap::kCore, corvane::jmap::kMail});
  // Two calls in one round trip: the #ids back reference makes the server feed the ids found by
  // call c0 into Email/get. The order matters to BM_ListPageDecodeAndMap, which takes the second
  // response.
  body["methodCalls"] = Json::array(
      {Json::array({"Email/query",
                    Json{{"accountId", kUser},
                         {"filter", Json{{"inMailbox", w.inbox}}},
                         {"sort", Json::array({Json{{"property", "receivedAt"}, {"isAscending", false}}})},
                         {"position", 0},
                         {"limit", kPage},
                         {"calculateTotal", true}},
                    "c0"}),
       Json::array(
           {"Email/get",
            Json{{"accountId", kUser},
                 {"#ids", Json{{"resultOf", "c0"}, {"name", "Email/query"}, {"path", "/ids"}}},
                 {"properties", Json::array({"id", "threadId", "mailboxIds", "keywords", "from", "to", "subject",
                                             "receivedAt", "sentAt", "size", "preview", "hasAttachment",
                                             "header:Importance:asText", "header:X-Priority:asText"})}},
            "c1"})});
  w.list_request = body.dump();
  // Keeps the answer body in list_answer, so that decoding can later be timed with no server
  // involved.
  corvane::testing::RunOptions o;
  o.output = &w.list_answer;
  o.quiet = true;
  corvane::testing::run_program(
      {"curl", "-s", "-u", std::string(kUser) + ":secret", "-H", "Content-Type: application/json", "--data-binary",
       w.list_request, w.cyrus->http_origin() + "/jmap/"},
      o);
}

void BM_ListPageService(benchmark::State& state) {
  World& w = world();
  corvane::mail::Query q;
  q.folder_id = w.inbox;
  q.limit = kPage;
  Context ctx;
  for (auto _ : state) {
    auto r = w.svc->list(ctx, q);
    if (r.messages.size() != kPage) state.SkipWithError("short page");
    benchmark::DoNotOptimize(r);
  }
}
// Wall time is the measure because much of the work happens in the server process, which this
// process's CPU time would leave out.
BENCHMARK(BM_ListPageService)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPageCurl(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> args{"curl",
                                "-s",
                                "-o",
                                "/dev/null",
                                "-u",
                                std::string(kUser) + ":secret",
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                w.list_request,
                                w.cyrus->http_origin() + "/jmap/"};
  // Each iteration starts a new curl process, so process start and a fresh connection are part of
  // the time; the body goes to /dev/null undecoded.
  for (auto _ : state) corvane::testing::run_program(args);
}
BENCHMARK(BM_ListPageCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPageDecodeAndMap(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    Json j = Json::parse(w.list_answer);
    std::vector<corvane::mail::Summary> out;
    // A JMAP response is a triple of name, arguments and call id. The first [1] picks the
    // Email/get response, the second its arguments, whose list holds the messages.
    for (const auto& e : j["methodResponses"][1][1]["list"]) out.push_back(jm::summary_of(e));
    if (out.size() != kPage) state.SkipWithError("short page");
    benchmark::DoNotOptimize(out);
  }
  state.counters["answer_bytes"] = static_cast<double>(w.list_answer.size());
}
BENCHMARK(BM_ListPageDecodeAndMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Flags10kJmap(benchmark::State& state) {
  World& w = world();
  Context ctx;
  bool seen = true;
  for (auto _ : state) {
    corvane::mail::FlagChange ch;
    ch.seen = seen;
    // Flipping the value each round makes every iteration change all 10,000 messages; repeating
    // the same value would ask for a state they already have.
    seen = !seen;
    w.svc->set_flags(ctx, w.flag_ids, ch);
  }
}
// The fixed count is even on purpose of state: three rounds mark read and three unread, so the
// messages end unread, as the IMAP benchmark below expects when it starts by setting the flag.
BENCHMARK(BM_Flags10kJmap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_Flags10kImapUidStore(benchmark::State& state) {
  World& w = world();
  bool seen = true;
  for (auto _ : state) {
    // The .SILENT forms ask the server not to send the new flags back for each message.
    w.cyrus->imap(kUser, {"store", "Flags", seen ? "+FLAGS.SILENT" : "-FLAGS.SILENT", "(\\Seen)"});
    seen = !seen;
  }
}
BENCHMARK(BM_Flags10kImapUidStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs after Initialize has taken its own flags from argv and before any benchmark, so filling
  // the mailboxes is never timed.
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The service is closed while its server still exists; only then is the server destroyed.
  world().svc->close();
  world().cyrus.reset();
  return 0;
}
