// The JMAP client against a hostile server: answers nested without end,
// answers of hundreds of megabytes and floods of push announcements end in
// errors that name the bound (or are merged), and the client answers the
// next call as before.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "jmap/client.h"
#include "support/eventually.h"
#include "support/hostile_http.h"

namespace corvane::jmap {
namespace {

using corvane::testing::HostileHttp;

const char* const kSession =
    R"({"capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}},)"
    R"("accounts":{"u1":{"name":"me","isPersonal":true,"accountCapabilities":{"urn:ietf:params:jmap:mail":{}}}},)"
    R"("primaryAccounts":{"urn:ietf:params:jmap:mail":"u1"},"apiUrl":"/api/",)"
    R"("eventSourceUrl":"/events?types={types}&closeafter={closeafter}&ping={ping}","state":"s1"})";
const char* const kFine = R"({"methodResponses":[["Mailbox/get",{"list":[]},"c0"]],"sessionState":"s1"})";

// The session always; the method answer as the case says.
HostileHttp::Answer serving(HostileHttp::Answer api) {
  return [api](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/.well-known/jmap") {
      res.set_content(kSession, "application/json");
    } else {
      api(req, res);
    }
  };
}

std::string mailbox_get(const Context& ctx, Client& c) {
  auto req = c.new_request({kMail});
  auto id = req.add("Mailbox/get", Json{{"accountId", "u1"}});
  try {
    req.send(ctx);
    Json out;
    req.result(id, &out);
    return "";
  } catch (const Error& e) {
    return e.text();
  }
}

TEST(JmapHostile, AnswersBeyondTheBoundsFailNamingThemAndTheClientGoesOn) {
  struct Case {
    const char* name;
    HostileHttp::Answer answer;
    const char* want;
  } cases[] = {
      {"100,000 nested arrays (200 KB)",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(R"({"methodResponses":[["Mailbox/get",)" + HostileHttp::nested_arrays(100000) + R"(,"c0"]]})",
                         "application/json");
       },
       "jmap: decode response: json: nesting deeper than 512 levels"},
      {"250 MB of {}",
       [](const httplib::Request&, httplib::Response& res) {
         HostileHttp::stream(res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[)", "{},",
                             (250u << 20) / 3, R"({}]},"c0"]]})");
       },
       "jmap: decode response: the answer exceeds 64 MB"},
      {"30 MB of {} (ten million values)",
       [](const httplib::Request&, httplib::Response& res) {
         HostileHttp::stream(res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[)", "{},",
                             (30u << 20) / 3, R"({}]},"c0"]]})");
       },
       "jmap: decode response: json: more than 2000000 values"},
      {"1,990,000 strings of 29 characters (64 MB)",
       [](const httplib::Request&, httplib::Response& res) {
         HostileHttp::stream(res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[)",
                             "\"" + std::string(29, 'x') + "\",", 1'990'000, R"("x"]},"c0"]]})");
       },
       "jmap: decode response: json: the document holds more than 128 MB once read"},
      {"one object of 1,800,000 keys (60 MB)",
       [](const httplib::Request&, httplib::Response& res) {
         HostileHttp::stream_units(
             res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[{)",
             [](std::size_t i) { return fmt::format("\"k{:027}\":0,", i); }, 1'800'000, R"("end":0}]},"c0"]]})");
       },
       "jmap: decode response: json: the document holds more than 128 MB once read"},
  };
  for (const auto& c : cases) {
    HostileHttp server;
    server.answer(serving(c.answer));
    // A sanitizer build on a loaded machine may take minutes to read what a
    // bound cuts off: the bound, not the time, must end these calls.
    auto client = Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                               server.url() + "/.well-known/jmap", {"u", "p", ""});
    Context ctx;
    EXPECT_EQ(mailbox_get(ctx, *client), c.want) << c.name;
    server.answer(
        serving([](const httplib::Request&, httplib::Response& res) { res.set_content(kFine, "application/json"); }));
    EXPECT_EQ(mailbox_get(ctx, *client), "") << c.name;
    EXPECT_TRUE(corvane::testing::eventually([&] { return server.answering() == 0; })) << c.name;
    client->close();
  }
}

TEST(JmapHostile, AnAnswerAnnouncedBeyondTheBoundIsRefusedUnread) {
  HostileHttp server;
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.answer(serving([sent](const httplib::Request&, httplib::Response& res) {
    HostileHttp::announced(res, "application/json", R"({"methodResponses":[["Mailbox/get",{"list":[)", "{},",
                           250u << 20, sent);
  }));
  auto client = Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                             server.url() + "/.well-known/jmap", {"u", "p", ""});
  Context ctx;
  EXPECT_EQ(mailbox_get(ctx, *client), "jmap: decode response: the answer exceeds 64 MB");
  EXPECT_TRUE(corvane::testing::eventually([&] { return server.answering() == 0; }));
  // What the connection's buffers took before the client hung up, far
  // from the bound that reading would have reached.
  EXPECT_LT(sent->load(), 32u << 20);
  server.answer(
      serving([](const httplib::Request&, httplib::Response& res) { res.set_content(kFine, "application/json"); }));
  EXPECT_EQ(mailbox_get(ctx, *client), "");
  client->close();
}

TEST(JmapHostile, AFloodOfPushAnnouncementsArrivesMergedWithTheLastStates) {
  // Enough to span several windows; the full flood is measured in the
  // hostile-answer benchmark, not here under the sanitizers.
  constexpr int kEvents = 50000;
  HostileHttp server;
  server.answer(serving([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/events") {
      res.set_content(kFine, "application/json");
      return;
    }
    // Two accounts take turns; each announcement has a new state.
    auto n = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [n](std::size_t, httplib::DataSink& sink) {
      if (*n >= kEvents) {
        sink.done();
        return true;
      }
      std::string piece;
      for (int i = 0; i < 1000 && *n < kEvents; ++i, ++*n) {
        const char* acc = *n % 2 ? "u1" : "u2";
        piece += "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"" + std::string(acc) +
                 "\":{\"Email\":\"" + std::to_string(*n) + "\"}}}\n\n";
      }
      return sink.write(piece.data(), piece.size());
    });
  }));
  auto client = Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(60)),
                             server.url() + "/.well-known/jmap", {"u", "p", ""});
  client->set_watch_delays(std::chrono::seconds(600), std::chrono::seconds(600));
  std::mutex mu;
  int deliveries = 0;
  std::map<std::string, std::string> last;
  Context ctx = Context().child();
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    client->watch(ctx, {}, [&](const std::map<std::string, std::map<std::string, std::string>>& ch) {
      std::lock_guard lock(mu);
      ++deliveries;
      for (const auto& [acc, types] : ch) last[acc] = types.at("Email");
    });
  });
  const bool all = corvane::testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        return last["u1"] == std::to_string(kEvents - 1) && last["u2"] == std::to_string(kEvents - 2);
      },
      std::chrono::minutes(4));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ctx.cancel();
  t.join();
  EXPECT_TRUE(all);
  // At most one delivery per window (500 ms), the first at once.
  EXPECT_LE(deliveries, elapsed / std::chrono::milliseconds(500) + 2);
  EXPECT_EQ(mailbox_get(Context(), *client), "");
  client->close();
}

// An event source that floods without end: the client cuts each connection
// after a bound instead of reading the flood for ever, what the burst named
// arrives as one change, and the client comes back after its delay.
TEST(JmapHostile, AnEndlessPushFloodIsCutAndTheClientReconnects) {
  HostileHttp server;
  auto connections = std::make_shared<std::atomic<int>>(0);
  server.answer(serving([connections](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/events") {
      res.set_content(kFine, "application/json");
      return;
    }
    ++*connections;
    auto n = std::make_shared<long>(0);
    res.set_chunked_content_provider("text/event-stream", [n](std::size_t, httplib::DataSink& sink) {
      std::string piece;
      for (int i = 0; i < 1000; ++i, ++*n) {
        piece += "event: state\ndata: {\"@type\":\"StateChange\",\"changed\":{\"u1\":{\"Email\":\"" +
                 std::to_string(*n) + "\"}}}\n\n";
      }
      return sink.write(piece.data(), piece.size());
    });
  }));
  auto client = Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(60)),
                             server.url() + "/.well-known/jmap", {"u", "p", ""});
  client->set_watch_delays(std::chrono::milliseconds(100), std::chrono::milliseconds(400));
  std::atomic<int> deliveries{0};
  Context ctx = Context().child();
  std::thread t([&] {
    client->watch(ctx, {}, [&](const std::map<std::string, std::map<std::string, std::string>>& ch) {
      if (ch.count("u1") != 0) ++deliveries;
    });
  });
  const bool reconnected =
      corvane::testing::eventually([&] { return connections->load() >= 3; }, std::chrono::minutes(4));
  ctx.cancel();
  t.join();
  EXPECT_TRUE(reconnected) << connections->load() << " connections";
  EXPECT_GE(deliveries.load(), 1);
  EXPECT_EQ(mailbox_get(Context(), *client), "");
  client->close();
}

}  // namespace
}  // namespace corvane::jmap
