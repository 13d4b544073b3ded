// The EWS client against the EWS stand-in: tokens, anchor mailbox,
// throttling and busy answers, faults and broken answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ews/client.h"
#include "support/ews_fake.h"

namespace corvane::ews {
namespace {

using corvane::testing::EwsFake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A token source the tests steer. It gives a stale token until the client invalidates it, or for
// good, and counts the invalidations.
class Tokens : public TokenSource {
 public:
  // always_stale also makes the first token stale, whatever stale_first says, since invalidate()
  // then never clears stale_.
  Tokens(EwsFake& f, bool stale_first, bool always_stale = false)
      : fake_(f), stale_(stale_first || always_stale), always_(always_stale) {}
  void invalidate() override {
    ++invalidated;
    if (!always_) stale_ = false;
  }
  std::string token(const Context&) override { return stale_ ? "stale" : fake_.token(); }
  std::atomic<int> invalidated{0};

 private:
  EwsFake& fake_;
  std::atomic<bool> stale_;
  bool always_;
};

// One fake server serves the whole suite. SetUp clears its faults, state and log before each test,
// so unused faults of one test cannot reach the next.
class EwsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new EwsFake(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    fake->clear_faults();
    fake->reset();
    fake->clear_log();
  }
  // The replaced sleep records each wait and returns at once, so tests check the waits without
  // spending them. The lambda holds this, so the client must not outlive the fixture.
  std::shared_ptr<Client> make(std::shared_ptr<Tokens> tokens) {
    auto c = std::make_shared<Client>(netutil::HttpClient(), fake->url(), fake->mailbox(), tokens, Logger());
    c->set_sleep([this](const Context&, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    });
    return c;
  }
  static Xml get_inbox() {
    Xml op;
    op.open("m:GetFolder").open("m:FolderShape").leaf("t:BaseShape", "IdOnly").close().open("m:FolderIds");
    op.open("t:DistinguishedFolderId", {{"Id", "inbox"}}).open("t:Mailbox").leaf("t:EmailAddress", "alice@example.com");
    // Closes, from the inside out, Mailbox, DistinguishedFolderId, FolderIds and GetFolder.
    op.close().close().close().close();
    return op;
  }
  static inline EwsFake* fake = nullptr;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(EwsClient, SendsSoapWithTokenAndAnchorMailbox) {
  auto c = make(std::make_shared<Tokens>(*fake, false));
  Xml op = get_inbox();
  ResponseMessage m = c->one(Context(), op);
  ASSERT_EQ(m.folders.size(), 1u);
  EXPECT_EQ(m.folders[0].folder_id.id, fake->folder_id("inbox"));
  auto log = fake->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].anchor, "alice@example.com");
  EXPECT_EQ(log[0].authorization, "Bearer " + fake->token());
  EXPECT_EQ(log[0].content_type, "text/xml; charset=utf-8");
  EXPECT_THAT(log[0].body, HasSubstr("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope"));
}

TEST_F(EwsClient, RenewsTheTokenOnceAfter401) {
  auto renewed = std::make_shared<Tokens>(*fake, true);
  Xml op = get_inbox();
  EXPECT_NO_THROW(make(renewed)->one(Context(), op));
  EXPECT_EQ(renewed->invalidated, 1);

  // With a token that stays stale the second 401 ends the call: still one invalidation, not a loop
  // of renewals.
  auto stale = std::make_shared<Tokens>(*fake, true, true);
  try {
    make(stale)->one(Context(), op);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrEWSAccessDenied));
  }
  EXPECT_EQ(stale->invalidated, 1);

  // A 403 is no sign of an old token. It is reported at once and the token stays, hence zero
  // invalidations below.
  fake->add_fault({"GetFolder", 403});
  auto fresh = std::make_shared<Tokens>(*fake, false);
  try {
    make(fresh)->one(Context(), op);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrEWSAccessDenied));
    EXPECT_THAT(e.text(), HasSubstr("access denied – EWS may be disabled"));
  }
  EXPECT_EQ(fresh->invalidated, 0);
}

TEST_F(EwsClient, ThrottledAnswersWaitThenGiveUp) {
  fake->add_fault({"", 429, "", "<busy/>", std::nullopt, false, 4});
  Xml op = get_inbox();
  try {
    make(std::make_shared<Tokens>(*fake, false))->one(Context(), op);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Exchange Web Services: HTTP 429");
  }
  using std::chrono::seconds;
  // Four throttled answers use up the first try and three retries. With no time given, the waits
  // are the attempt number squared (1, 4, 9), and the fourth answer is thrown without another
  // wait.
  EXPECT_THAT(waits, ElementsAre(seconds(1), seconds(4), seconds(9)));

  waits.clear();
  // Three ways to read the header: 120 is cut to 30 s, 0 is obeyed as no wait, and a date is not
  // whole seconds, so the third attempt falls back to 3 squared.
  fake->add_fault({"", 503, "120"});
  fake->add_fault({"", 429, "0"});
  fake->add_fault({"", 503, "Wed, 21 Oct 2015 07:28:00 GMT"});
  EXPECT_NO_THROW(make(std::make_shared<Tokens>(*fake, false))->one(Context(), op));
  EXPECT_THAT(waits, ElementsAre(seconds(30), seconds(0), seconds(9)));
}

TEST_F(EwsClient, BusyServerIsWaitedForThenReported) {
  fake->add_fault({"", 0, "", "", 250});
  fake->add_fault({"", 0, "", "", 45000});
  fake->add_fault({"", 0, "", "", std::nullopt, true});
  Xml op = get_inbox();
  EXPECT_NO_THROW(make(std::make_shared<Tokens>(*fake, false))->one(Context(), op));
  using std::chrono::milliseconds;
  // 250 ms is raised to the lower bound of 1 s, 45 s is cut to 30 s, and the third answer, which
  // names no time, gets 1 s.
  EXPECT_THAT(waits, ElementsAre(milliseconds(1000), milliseconds(30000), milliseconds(1000)));

  // Four busy answers outlast the retries. The error then carries the response code in its chain,
  // where callers can find it, rather than an HTTP status.
  fake->add_fault({"", 0, "", "", 2000, false, 4});
  try {
    make(std::make_shared<Tokens>(*fake, false))->one(Context(), op);
    FAIL();
  } catch (const Error& e) {
    auto r = find_response_error(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, "ErrorServerBusy");
  }
}

// HTML that does not parse is an unexpected answer with its status, while well-formed XML without
// a response yields the bare status.
TEST_F(EwsClient, BrokenAnswersAndFaults) {
  struct Case {
    EwsFake::Fault fault;
    std::string want;
  } cases[] = {
      {{"", 502, "", "<html><body>Bad gateway"}, "Exchange Web Services: unexpected answer (HTTP 502)"},
      {{"", 404, "", "<?xml version=\"1.0\"?><nothing/>"}, "Exchange Web Services: HTTP 404"},
  };
  Xml op = get_inbox();
  for (auto& c : cases) {
    fake->clear_faults();
    fake->add_fault(c.fault);
    try {
      make(std::make_shared<Tokens>(*fake, false))->one(Context(), op);
      ADD_FAILURE() << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
    }
  }
  fake->clear_faults();
  Xml unknown;
  unknown.open("m:NoSuchOperation").close();
  try {
    // call() itself throws on a SOAP fault, so no response message has to be inspected. A fault
    // without a response code of its own is reported as SOAPFault.
    make(std::make_shared<Tokens>(*fake, false))->call(Context(), unknown);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Exchange Web Services: The request failed schema validation. (SOAPFault)");
  }
}

TEST_F(EwsClient, CancellingDuringAWaitEndsTheCallAtOnce) {
  fake->add_fault({"", 503, "30", "", std::nullopt, false, 4});
  // Built without make(), so the client's own sleep runs and must notice the 300 ms deadline in
  // the middle of a 30 s wait.
  auto c = std::make_shared<Client>(netutil::HttpClient(), fake->url(), fake->mailbox(),
                                    std::make_shared<Tokens>(*fake, false), Logger());
  Xml op = get_inbox();
  auto start = std::chrono::steady_clock::now();
  try {
    c->one(Context().with_timeout(std::chrono::milliseconds(300)), op);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.text();
  }
  // Well below the 30 s the server asks to wait, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

}  // namespace
}  // namespace corvane::ews
