// The Graph client against the Graph stand-in: tokens, throttling, paging
// links and batches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/json.h"
#include "msgraph/client.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"

namespace corvane::msgraph {
namespace {

using corvane::testing::MsFake;
using ::testing::ElementsAre;

// Tokens from the real token source; counts what the client asks of it.
class Tokens : public TokenSource {
 public:
  // The grant starts from a refresh token that the fake has just issued, so the first call that
  // reaches src_ works against the fake's own token state.
  explicit Tokens(MsFake& f)
      : src_(oauth::Config{"client-1", "", {}}, Logger(), nullptr, oauth::Grant{f.issue_refresh_token(), "", "", ""}) {}
  void invalidate() override {
    ++invalidated;
    src_.invalidate(oauth::graph_resource());
  }
  // While bad_next is above 0 each ask uses one up and returns a string the fake rejects, without
  // reaching src_. asked counts both kinds, so a test can prove that no token was wanted at all.
  std::string token(const Context& ctx) override {
    ++asked;
    if (bad_next > 0) {
      --bad_next;
      return "not-a-token";
    }
    return src_.token(ctx, oauth::graph_resource());
  }
  std::atomic<int> asked{0}, invalidated{0}, bad_next{0};

 private:
  oauth::Source src_;
};

// The fake is shared by the whole suite, while the token source, the client and the recorded waits
// are new for each test. Anything a test changes in the fake must therefore be undone in SetUp.
class GraphClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new MsFake();
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  // Faults, mailbox and page size go back to a known state here, but the request log does not: a
  // test that counts requests has to call clear_log() itself.
  void SetUp() override {
    fake->clear_faults();
    fake->reset_mailbox();
    fake->set_page_size(1000);
    tokens = std::make_shared<Tokens>(*fake);
    // The base is given with a trailing slash on purpose; LinksOutsideTheServiceRootGetNoToken
    // expects base() to return it without.
    client = std::make_unique<Client>(netutil::HttpClient(), fake->graph_url() + "/", tokens, Logger());
    // Waits are recorded instead of slept, so a test can check a 30 s wait without taking 30 s.
    client->set_sleep([this](const Context&, std::chrono::milliseconds d) { waits.push_back(d); });
  }
  // Batch items are logged next to the request that carried them; leaving them out makes the
  // result a count of HTTP requests.
  int requests_to(const std::string& part) {
    int n = 0;
    for (const auto& l : fake->log()) {
      if (!l.in_batch && l.target.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  static MsFake* fake;
  std::shared_ptr<Tokens> tokens;
  std::unique_ptr<Client> client;
  std::vector<std::chrono::milliseconds> waits;
};
MsFake* GraphClient::fake = nullptr;

using std::chrono::seconds;

TEST_F(GraphClient, LinksOutsideTheServiceRootGetNoToken) {
  EXPECT_EQ(client->base(), fake->graph_url());
  // The links are another host, the right host with another version path, and the service root
  // with "x" directly after it. The last would pass a bare prefix comparison.
  for (const std::string& link :
       {std::string("http://example.org/v1.0/me"), fake->resource() + "/v2/me", fake->graph_url() + "x/me"}) {
    try {
      client->get(Context(), link);
      FAIL() << link;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "Microsoft Graph: unexpected link " + quote(link));
    }
  }
  // No token was even asked for, so the link is refused before a request is prepared.
  EXPECT_EQ(tokens->asked.load(), 0);
}

TEST_F(GraphClient, RenewsTheTokenOnceAfter401) {
  // One bad token: the first try gets a 401, the client invalidates and asks again, and bad_next
  // is then 0, so the second try succeeds.
  tokens->bad_next = 1;
  User me = client->me(Context());
  EXPECT_EQ(me.address(), "alice@example.com");
  EXPECT_EQ(tokens->invalidated.load(), 1);
  // Two bad tokens: the renewed one is rejected as well, and the second 401 ends the call as
  // access denied, with Graph's own answer kept in brackets.
  tokens->bad_next = 2;
  try {
    client->me(Context());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrGraphAccessDenied));
    EXPECT_EQ(e.text(),
              "Microsoft Graph: access denied – please sign in again (Microsoft Graph: Access token has expired or is "
              "not yet valid. (InvalidAuthenticationToken))");
  }
  // An expired access token is renewed as well.
  fake->expire_access_tokens();
  EXPECT_EQ(client->me(Context()).id, "u-1");
}

TEST_F(GraphClient, ThrottlingWaitsAsTheServiceAsks) {
  struct Case {
    std::vector<std::string> retry_after;  // one per throttled answer
    std::vector<std::chrono::milliseconds> waits;
    bool fails;
  } cases[] = {
      {{"5"}, {seconds(5)}, false},
      {{"30"}, {seconds(30)}, false},
      {{"120"}, {}, true},  // a wait beyond 30 s fails the call at once
      {{"-1", "Wed, 21 Oct 2015 07:28:00 GMT", ""}, {seconds(1), seconds(4), seconds(9)}, false},
      {{"", "", "", ""}, {seconds(1), seconds(4), seconds(9)}, true},
  };
  for (const auto& c : cases) {
    waits.clear();
    fake->clear_faults();
    for (const auto& ra : c.retry_after) fake->add_fault({"GET", "/me", 429, ra, 1, {}});
    try {
      client->me(Context());
      EXPECT_FALSE(c.fails);
    } catch (const Error& e) {
      EXPECT_TRUE(c.fails) << e.text();
      // An expected failure without waits must be the refused 120 s; one after waits must still
      // carry the 429 of the last answer.
      EXPECT_TRUE(c.waits.empty() ? is(e, ErrWaitTooLong) : has_status(e, 429)) << e.text();
    }
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(GraphClient, SendsThatMayHaveHappenedAreNotRepeated) {
  std::string raw = "From: alice@example.com\r\nTo: bob@example.com\r\nSubject: x\r\n\r\nhi\r\n";
  std::string body = "RnJvbTogYWxpY2VAZXhhbXBsZS5jb20NClRvOiBib2JAZXhhbXBsZS5jb20NClN1YmplY3Q6IHgNCg0KaGkNCg==";
  // A 504 leaves open whether the message went out, so repeating the POST could send it twice. The
  // call fails at once, with no wait.
  fake->add_fault({"POST", "/me/sendMail", 504, "", 1, {}});
  EXPECT_THROW(client->send(Context(), "POST", "/me/sendMail", &body, "text/plain", nullptr), Error);
  EXPECT_EQ(fake->sent().size(), 0u);
  EXPECT_TRUE(waits.empty());
  // With Retry-After the service says it did not act: retried once.
  fake->add_fault({"POST", "/me/sendMail", 503, "2", 1, {}});
  client->send(Context(), "POST", "/me/sendMail", &body, "text/plain", nullptr);
  EXPECT_EQ(fake->sent().size(), 1u);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{seconds(2)});
  // A GET is retried on 504 without Retry-After.
  waits.clear();
  fake->add_fault({"GET", "/me", 504, "", 1, {}});
  client->me(Context());
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{seconds(1)});
}

TEST_F(GraphClient, ErrorsAnswersAndNoContent) {
  try {
    client->get(Context(), "/me/messages/nope");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Microsoft Graph: The specified object was not found in the store. (ErrorItemNotFound)");
    auto a = find_api_error(e);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->code, "ErrorItemNotFound");
  }
  // With neither code nor message the text falls back to the status number.
  EXPECT_EQ(api_error(500, "", "").text(), "Microsoft Graph: HTTP 500 ");
  std::string id = fake->messages_in(fake->folder_id("inbox"))[0].id;
  // The deletion answers without content, and call() must then leave out as it was instead of
  // decoding an empty body.
  Json out = "untouched";
  client->call(Context(), "POST", "/me/messages/" + seg(id) + "/permanentDelete", nullptr, &out);
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(fake->message(id));
}

TEST(GraphHelpers, QuerySegAndBatchErr) {
  EXPECT_EQ(query("/p", {{"$search", "\"a b\""}, {"$top", ""}}), "/p?$search=%22a%20b%22");
  EXPECT_EQ(query("/p", {{"$top", ""}}), "/p");
  // A plus sign has to be escaped, since a bare one in a query is commonly read as a space.
  EXPECT_EQ(query("/p", {{"a", "1+1"}, {"b", "x"}}), "/p?a=1%2B1&b=x");
  EXPECT_EQ(seg(""), "invalid-id");
  EXPECT_EQ(seg("."), "invalid-id");
  EXPECT_EQ(seg(".."), "invalid-id");
  EXPECT_EQ(seg("a/b=c"), "a%2Fb=c");
  EXPECT_EQ(retry_after(" 7 ", 1), seconds(7));
  // The square of 6 would be 36 s; the cap makes it 30.
  EXPECT_EQ(retry_after("", 6), seconds(30));

  // A null code builds an item without a body. The code is spliced into the JSON unescaped, so it
  // must hold no quotes or backslashes.
  auto item = [](int status, const char* code) {
    BatchResponse r;
    r.status = status;
    if (code)
      r.body =
          std::make_shared<Json>(json::parse(std::string(R"({"error":{"code":")") + code + R"(","message":"m"}})"));
    return r;
  };
  std::vector<BatchResponse> rs = {item(200, nullptr), item(404, "NotFound"), item(204, nullptr), item(500, "X"),
                                   item(201, nullptr)};
  auto e = batch_err(rs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "2 of 5 operations failed: Microsoft Graph: m (NotFound)");
  // The summary wraps the first failure, so its status can still be found in the chain.
  EXPECT_TRUE(has_status(*e, 404));
  EXPECT_FALSE(batch_err({item(200, nullptr)}));
  // A single failure is returned as it is, without the count in front.
  EXPECT_EQ(batch_err({item(200, nullptr), item(403, "Denied")})->text(), "Microsoft Graph: m (Denied)");
  // A default response has status 0, which is outside 2xx and so counts as a failure.
  EXPECT_EQ(BatchResponse{}.err()->text(), "Microsoft Graph: HTTP 0 ");
}

TEST_F(GraphClient, PagesAreFollowed) {
  // Two folders a page spread the ten folders (seven standard, three added) over five pages,
  // whatever $top asks for.
  fake->set_page_size(2);
  std::string inbox = fake->folder_id("inbox");
  for (int i = 0; i < 3; ++i) fake->add_folder("F" + std::to_string(i), "");
  auto all = client->get_all(Context(), "/me/mailFolders?$top=100");
  std::vector<std::string> names;
  for (auto& f : all) names.push_back(f["displayName"].get<std::string>());
  EXPECT_THAT(names, ElementsAre("Inbox", "Drafts", "Sent Items", "Deleted Items", "Junk Email", "Archive",
                                 "Conversation History", "F0", "F1", "F2"));
  // The limit falls inside the second page: 2 + 2 items are read and 3 returned.
  EXPECT_EQ(client->get_all(Context(), "/me/mailFolders?$top=100", 3).size(), 3u);
  (void)inbox;
}

TEST_F(GraphClient, BatchesGoInChunksOfFourAndRetryThrottledItems) {
  std::string inbox = fake->folder_id("inbox");
  std::vector<BatchRequest> reqs;
  for (int i = 0; i < 9; ++i) {
    // Items 5 and 7 get folders of their own, so that each fault below hits exactly one item. Both
    // are in the second chunk (4 to 7).
    std::string target = i == 5   ? "/me/mailFolders/drafts?$select=id"
                         : i == 7 ? "/me/mailFolders/sentitems?$select=id"
                                  : "/me/mailFolders/" + inbox + "?$select=id&n=" + std::to_string(i);
    reqs.push_back(BatchRequest{"ignored", "GET", target, nullptr, {}});
  }
  fake->add_fault({"GET", "/me/mailFolders/drafts", 429, "3", 1, {}});
  fake->add_fault({"GET", "/me/mailFolders/sentitems", 503, "10", 1, {}});
  fake->clear_log();
  auto out = client->batch(Context(), reqs);
  ASSERT_EQ(out.size(), 9u);
  for (size_t i = 0; i < out.size(); ++i) {
    // The caller's ids are replaced by the position in the request list, which is also the order
    // of the results.
    EXPECT_EQ(out[i].id, std::to_string(i));
    EXPECT_EQ(out[i].status, 200) << i;
  }
  // The folder ids prove that a retried answer lands in the slot of its own request.
  EXPECT_EQ((*out[5].body)["id"], fake->folder_id("drafts"));
  EXPECT_EQ((*out[7].body)["id"], fake->folder_id("sentitems"));
  EXPECT_EQ(requests_to("/$batch"), 4);  // 4 + 4 + 1, then both retries in one
  // Item 5 asks for 3 s and item 7 for 10 s; one wait of 3 s is expected before the joint retry.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{seconds(3)});
  // Items with bodies carry their content type.
  Json patch = {{"isRead", true}};
  std::string msg = fake->messages_in(inbox)[1].id;
  auto r = client->batch(Context(),
                         {BatchRequest{"", "PATCH", "/me/messages/" + seg(msg), std::make_shared<Json>(patch), {}}});
  EXPECT_EQ(r[0].status, 200);
  EXPECT_TRUE(fake->message(msg)->is_read);
}

TEST_F(GraphClient, BatchGivesUpAfterEightPasses) {
  // The fault is set to outlast the passes, so the item is throttled each time.
  fake->add_fault({"GET", "/me/mailFolders/inbox", 429, "1", 100, {}});
  auto out = client->batch(Context(), {BatchRequest{"", "GET", "/me/mailFolders/inbox", nullptr, {}}});
  // Giving up does not throw: the item keeps its 429 and the caller finds it through err().
  EXPECT_EQ(out[0].status, 429);
  // Eight passes have seven waits between them.
  EXPECT_EQ(waits.size(), 7u);
  fake->clear_faults();
}

}  // namespace
}  // namespace corvane::msgraph
