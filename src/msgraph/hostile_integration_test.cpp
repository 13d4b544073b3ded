// The Graph client against a hostile server: deep and huge answers, pages
// that link on without end or back to themselves, more items than a
// mailbox holds and waits of a year end in errors that name the bound, the
// loop stops with its context, and the client answers the next call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/read_gate.h"
#include "msgraph/client.h"
#include "msgraph/pager.h"
#include "support/eventually.h"
#include "support/hostile_http.h"

namespace corvane::msgraph {
namespace {

using corvane::testing::HostileHttp;

// The handlers in this file do not look at the token, so a fixed one will do and there is nothing
// to renew.
class FixedToken : public TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return "t"; }
};

// A page of n folders linking to page number next (none for 0).
std::string folder_page(const std::string& base, int n, int next) {
  std::string body = R"({"value":[)";
  // The ids start again at f0 on each page; the tests count items and do not need them to be
  // unique.
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + std::string(R"({"id":"f)") + std::to_string(i) + R"("})";
  body += "]";
  if (next > 0) body += R"(,"@odata.nextLink":")" + base + "/me/mailFolders?page=" + std::to_string(next) + "\"";
  return body + "}";
}

// The first request has no page parameter and counts as page 0, so a chain built with page_of(req)
// + 1 runs 0, 1, 2 and on.
int page_of(const httplib::Request& req) { return req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0; }

// Each test gets its own server and client. The server is declared before the client and so is
// destroyed after it.
class GraphHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    base = server.url() + "/v1.0";
    // A sanitizer build on a loaded machine may take minutes to read what a
    // bound cuts off: the bound, not the time, must end these calls.
    client = std::make_unique<Client>(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)), base,
                                      std::make_shared<FixedToken>(), Logger());
    // Waits are added up in milliseconds rather than slept, so a test can show that a refused wait
    // was not even begun.
    client->set_sleep([this](const Context&, std::chrono::milliseconds d) { slept += d.count(); });
  }
  // Success gives an empty text, which equals none of the expected errors, so a bound that fails
  // to act shows up as a mismatch.
  std::string folders_error(const Context& ctx = Context()) {
    try {
      client->get_all(ctx, "/me/mailFolders");
      return "";
    } catch (const Error& e) {
      return e.text();
    }
  }
  // The client answers a plain call afterwards, and nothing is left running.
  void expect_still_answering(const char* name) {
    server.answer([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"me","displayName":"Me"})", "application/json");
    });
    // Exactly one more request means that no retry and no leftover page of the call before is
    // still on its way.
    const std::size_t before = server.requests();
    EXPECT_EQ(client->me(Context()).id, "me") << name;
    EXPECT_EQ(server.requests(), before + 1) << name;
    // A handler may take a moment to notice that the client hung up, hence the polling.
    EXPECT_TRUE(corvane::testing::eventually([&] { return server.answering() == 0; })) << name;
  }

  HostileHttp server;
  std::string base;
  std::unique_ptr<Client> client;
  std::atomic<long long> slept{0};
};

TEST_F(GraphHostile, AnswersAndPagesBeyondTheBoundsFailNamingThem) {
  // The handlers capture this text by value, because the server that keeps them is a fixture
  // member and outlives the test body.
  const std::string b = server.url() + "/v1.0";
  struct Case {
    const char* name;
    HostileHttp::Answer answer;
    std::string want;
  } cases[] = {
      {"a folder page of 100,000 nested arrays",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(R"({"value":)" + HostileHttp::nested_arrays(100000) + "}", "application/json");
       },
       "Microsoft Graph: invalid answer for /me/mailFolders: json: nesting deeper than 512 levels"},
      {"250 MB of {}",
       [](const httplib::Request&, httplib::Response& res) {
         // "{}," is 3 bytes, so 250 MB holds some 87 million values. The size error is expected,
         // not the one about values: the text limit acts before the JSON is decoded.
         HostileHttp::stream(res, "application/json", R"({"value":[)", "{},", (250u << 20) / 3, "{}]}");
       },
       "Microsoft Graph: the answer exceeds 64 MB"},
      {"30 MB of {} (ten million values)",
       [](const httplib::Request&, httplib::Response& res) {
         // 30 MB stays under the 64 MB of text but holds about ten million values, which leaves
         // the value bound to stop it.
         HostileHttp::stream(res, "application/json", R"({"value":[)", "{},", (30u << 20) / 3, "{}]}");
       },
       "Microsoft Graph: invalid answer for /me/mailFolders: json: more than 2000000 values"},
      {"empty pages linking on without end",
       [b](const httplib::Request& req, httplib::Response& res) {
         // Each link is new and no page has items, so neither the check for repeated links nor the
         // item bound can act; the number of pages has to.
         res.set_content(folder_page(b, 0, page_of(req) + 1), "application/json");
       },
       "Microsoft Graph: the pages of /me/mailFolders are more than 1000"},
      {"a page linking back to an earlier one",
       [b](const httplib::Request& req, httplib::Response& res) {
         // The chain runs 0, 1, 2, 3 and then names page 1 again, so the loop is found at the
         // fourth page.
         res.set_content(folder_page(b, 1, page_of(req) == 3 ? 1 : page_of(req) + 1), "application/json");
       },
       "Microsoft Graph: the pages of /me/mailFolders link back to a page read before"},
      {"pages of 1,000 folders linking on",
       [b](const httplib::Request& req, httplib::Response& res) {
         // Fifty pages reach 50,000 items and the next one passes it, far below the 1000 pages
         // allowed.
         res.set_content(folder_page(b, 1000, page_of(req) + 1), "application/json");
       },
       "Microsoft Graph: the pages of /me/mailFolders hold more than 50000 items"},
      {"pages of large folders linking on",
       [b](const httplib::Request& req, httplib::Response& res) {
         // Ten folders of 50,000 values each a page: 500,000 values a page.
         std::string zeros(100000, '0');
         // Each odd position becomes a comma and the last one is dropped below: 100,000 characters
         // turn into "0,0,...,0" with 50,000 numbers.
         for (std::size_t i = 1; i < zeros.size(); i += 2) zeros[i] = ',';
         zeros.pop_back();
         std::string body = R"({"value":[)";
         for (int i = 0; i < 10; ++i) body += (i ? "," : "") + std::string(R"({"x":[)") + zeros + "]}";
         // A page is about 1 MB with 500,000 values, well within the bounds of one answer. What
         // fails is the sum over the pages, at about the fourth.
         body += R"(],"@odata.nextLink":")" + b + "/me/mailFolders?page=" + std::to_string(page_of(req) + 1) + "\"}";
         res.set_content(body, "application/json");
       },
       "Microsoft Graph: the pages of /me/mailFolders hold more than 2000000 values"},
      {"1,990,000 strings of 29 characters (64 MB)",
       [](const httplib::Request&, httplib::Response& res) {
         // Each string takes 32 bytes with quotes and comma, about 63.7 million in all and under
         // the 67,108,864 of the text limit. The count stays just under two million, so the memory
         // held once read is the bound that is left.
         HostileHttp::stream(res, "application/json", R"({"value":[)", "\"" + std::string(29, 'x') + "\",", 1'990'000,
                             R"("x"]})");
       },
       "Microsoft Graph: invalid answer for /me/mailFolders: json: the document holds more than 128 MB once read"},
      {"a folder of 1,800,000 keys (60 MB)",
       [](const httplib::Request&, httplib::Response& res) {
         // The number in the key keeps the keys distinct, so none replaces another. At 33 bytes
         // each they make some 59 million bytes and 1,800,000 values, both within their bounds.
         HostileHttp::stream_units(
             res, "application/json", R"({"value":[{)", [](std::size_t i) { return fmt::format("\"k{:027}\":0,", i); },
             1'800'000, R"("id":"f"}]})");
       },
       "Microsoft Graph: invalid answer for /me/mailFolders: json: the document holds more than 128 MB once read"},
      {"strings for folders",
       [](const httplib::Request&, httplib::Response& res) {
         // The first item is fine; one wrong item is enough to fail the whole call.
         res.set_content(R"({"value":[{"id":"f1"},"f2"]})", "application/json");
       },
       "Microsoft Graph: an item of /me/mailFolders is not an object"},
      {"pages of one 60 MB folder linking on",
       [b](const httplib::Request& req, httplib::Response& res) {
         // 1024 characters 60 * 1024 times are 60 MB, so one page passes as an answer. A second
         // cannot be kept beside the first within 64 MB.
         HostileHttp::stream(
             res, "application/json", R"({"value":[{"id":"f","displayName":")", std::string(1024, 'x'), 60 * 1024,
             R"("}],"@odata.nextLink":")" + b + "/me/mailFolders?page=" + std::to_string(page_of(req) + 1) + "\"}");
       },
       "Microsoft Graph: the pages of /me/mailFolders hold more than 64 MB"},
      {"Retry-After of a year",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 429;
         res.set_header("Retry-After", "31536000");
         res.set_content(R"({"error":{"code":"TooManyRequests","message":"slow down"}})", "application/json");
       },
       "Microsoft Graph: the server asks to wait 31536000 s before the next try (more than 30 s)"},
  };
  for (const auto& c : cases) {
    server.answer(c.answer);
    // The fixture is shared by all cases, so the sum starts again for each; none of them may wait
    // at all.
    slept = 0;
    EXPECT_EQ(folders_error(), c.want) << c.name;
    EXPECT_EQ(slept.load(), 0) << c.name;
    expect_still_answering(c.name);
  }
}

TEST_F(GraphHostile, AnAnswerAnnouncedBeyondTheBoundIsRefusedUnread) {
  // The count is shared because the server's thread goes on writing it while the test reads it.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.answer([sent](const httplib::Request&, httplib::Response& res) {
    HostileHttp::announced(res, "application/json", R"({"value":[)", "{},", 250u << 20, sent);
  });
  // The text is the same as for an answer cut off while reading; the count of bytes sent is what
  // tells the two apart.
  EXPECT_EQ(folders_error(), "Microsoft Graph: the answer exceeds 64 MB");
  // Wait until the handler has ended, since sent may still grow before that.
  EXPECT_TRUE(corvane::testing::eventually([&] { return server.answering() == 0; }));
  // What the connection's buffers took before the client hung up, far
  // from the bound that reading would have reached.
  EXPECT_LT(sent->load(), 32u << 20);
  expect_still_answering("250 MB announced");
}

TEST_F(GraphHostile, AYearsWaitIsAnUnavailableServer) {
  server.answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "31536000");
  });
  try {
    client->get(Context(), "/me");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrWaitTooLong)) << e.text();
    EXPECT_EQ(e.code(), ErrorCode::unavailable);
  }
  // A wait within the bound is still taken.
  std::atomic<int> n{0};
  server.answer([&n](const httplib::Request&, httplib::Response& res) {
    // The first request is throttled and the second answered. 30 s equals kMaxRetryWait, so the
    // bound itself is still allowed.
    if (n++ == 0) {
      res.status = 429;
      res.set_header("Retry-After", "30");
      return;
    }
    res.set_content(R"({"id":"me"})", "application/json");
  });
  EXPECT_EQ(client->me(Context()).id, "me");
  // slept is not reset in this test, so exactly 30,000 ms also shows that the refused year added
  // nothing.
  EXPECT_EQ(slept.load(), 30000);
}

TEST_F(GraphHostile, PagingStopsWithTheContextThatStartedIt) {
  // The handler holds a copy of this context, and cancelling the copy has to stop the call that
  // runs under the original.
  Context ctx = Context().child();
  server.answer([this, ctx](const httplib::Request& req, httplib::Response& res) {
    // The caller goes away while the fifth page is on its way.
    if (page_of(req) == 5) ctx.cancel();
    res.set_content(folder_page(base, 1, page_of(req) + 1), "application/json");
  });
  // The cancellation comes through with its own text, not wrapped as a Graph error.
  EXPECT_EQ(folders_error(ctx), ErrCancelled.text());
  // Pages 0 to 5 make six requests; page 5 links on to page 6, which must not be asked for.
  EXPECT_EQ(server.requests(), 6u);
  expect_still_answering("cancelled");
}

// Many accounts read past their light share at once: only the program's few
// heavy turns read on, the others wait theirs, and an ordinary call of
// another account answers meanwhile.
TEST(GraphHostileAccounts, OnlyAFewReadOnAndAnOrdinaryCallAnswers) {
  // Three more accounts than there are turns, so exactly three have to wait.
  constexpr int kAccounts = kHeavyReadTurns + 3;
  // Each account has its own server, so requests can be counted per account. ended is written by
  // the account's thread and read after the join, which is why it needs no lock.
  struct Account {
    HostileHttp server;
    std::unique_ptr<Client> client;
    Context ctx = Context().child();
    std::optional<Error> ended;
  };
  std::vector<std::unique_ptr<Account>> accounts;
  auto client_of = [](const HostileHttp& server) {
    return std::make_unique<Client>(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)),
                                    server.url() + "/v1.0", std::make_shared<FixedToken>(), Logger());
  };
  // The extra account at the end is the ordinary one.
  for (int i = 0; i < kAccounts + 1; ++i) {
    auto a = std::make_unique<Account>();
    a->client = client_of(a->server);
    accounts.push_back(std::move(a));
  }
  // Pages of 2 MB that link on without end.
  for (int i = 0; i < kAccounts; ++i) {
    const std::string b = accounts[static_cast<std::size_t>(i)]->server.url() + "/v1.0";
    accounts[static_cast<std::size_t>(i)]->server.answer([b](const httplib::Request& req, httplib::Response& res) {
      const std::string note(2u << 20, 'n');
      res.set_content(R"({"value":[{"id":"f","note":")" + note + R"("}],"@odata.nextLink":")" + b +
                          "/me/mailFolders?page=" + std::to_string(page_of(req) + 1) + "\"}",
                      "application/json");
    });
  }
  Account& ordinary = *accounts.back();
  ordinary.server.answer([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"me","displayName":"Me"})", "application/json");
  });
  const ReadGate& gate = ReadGate::program();
  std::vector<std::thread> calls;
  for (int i = 0; i < kAccounts; ++i) {
    Account* a = accounts[static_cast<std::size_t>(i)].get();
    calls.emplace_back([a] {
      try {
        // Each call gets its own meter, but all meters come from the program's one gate, where the
        // turns are counted.
        a->client->get_all(a->ctx.with_meter(ReadGate::program().meter()), "/me/mailFolders");
      } catch (const Error& e) {
        a->ended = e;
      }
    });
  }
  // The checks below make sense once all turns are taken and the other accounts are waiting, so
  // this state is reached first.
  ASSERT_TRUE(corvane::testing::eventually(
      [&] { return gate.turns_taken() == kHeavyReadTurns && gate.waiting() == kAccounts - kHeavyReadTurns; }));
  // Those waiting ask for no further page.
  std::vector<std::size_t> asked;
  for (int i = 0; i < kAccounts; ++i) asked.push_back(accounts[static_cast<std::size_t>(i)]->server.requests());
  // This call is metered by the same gate while its turns are all taken; a small answer must get
  // through without one.
  EXPECT_EQ(ordinary.client->me(Context().with_meter(ReadGate::program().meter())).id, "me");
  EXPECT_EQ(gate.waiting(), kAccounts - kHeavyReadTurns);
  int still = 0;
  for (int i = 0; i < kAccounts; ++i) {
    if (accounts[static_cast<std::size_t>(i)]->server.requests() == asked[static_cast<std::size_t>(i)]) ++still;
  }
  // At least, not exactly: an account with a turn may also happen to send no request between the
  // two counts.
  EXPECT_GE(still, kAccounts - kHeavyReadTurns);
  // All contexts are cancelled before the first join, because the pages have no end and the
  // waiting accounts depend on a turn becoming free.
  for (auto& a : accounts) a->ctx.cancel();
  for (auto& t : calls) t.join();
  EXPECT_EQ(gate.most_turns_taken(), kHeavyReadTurns);
  // A cancelled call must hand its turn back, or later heavy reads in the same program would find
  // fewer.
  EXPECT_EQ(gate.turns_taken(), 0);
  for (int i = 0; i < kAccounts; ++i) {
    ASSERT_TRUE(accounts[static_cast<std::size_t>(i)]->ended) << i;
    // Cancelling must end both kinds of call: those reading with a turn and those still waiting
    // for one.
    EXPECT_TRUE(is(*accounts[static_cast<std::size_t>(i)]->ended, ErrCancelled)) << i;
  }
}

}  // namespace
}  // namespace corvane::msgraph
