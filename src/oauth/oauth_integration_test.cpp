// The sign-in flow and the token source against the identity-platform fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "oauth/encode.h"
#include "oauth/flow.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"

namespace corvane::oauth {
namespace {

using ::testing::HasSubstr;

// One fake serves the whole suite, and the environment variables are set before the first test so
// that flows and sources read its addresses. Its counters, recorded scopes and switches outlive a
// single test, so tests compare with a count taken earlier or look at the last entry.
class OAuthFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new corvane::testing::MsFake();
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  static corvane::testing::MsFake* fake;

  // What the browser does with an address: follows the redirects and gives
  // the last answer.
  static netutil::HttpResponse browse(const std::string& url, const std::string& method = "GET") {
    netutil::HttpRequest req;
    req.method = method;
    req.url = url;
    return netutil::TLSOptions{}.http_client(std::chrono::seconds(20)).send(Context(), req);
  }
  // The empty tenant lets the grant's tenant take its place in a Source, and the default HTTP
  // client is replaced when the config is completed.
  static Config cfg() { return Config{"client-1", "", {}}; }
};
corvane::testing::MsFake* OAuthFake::fake = nullptr;

// Only values are unescaped, so "state=a%2Fb" gives "a/b" under "state". The dereference relies on
// every value being validly escaped. An address without "?" is read from its start, because npos +
// 1 wraps to 0.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  for (const auto& kv : split(q, '&')) {
    size_t eq = kv.find('=');
    out[kv.substr(0, eq)] = *query_unescape(kv.substr(eq + 1));
  }
  return out;
}

TEST_F(OAuthFake, SignInThroughTheBrowserGivesTheGrant) {
  auto flow = Flow::start(Context(), cfg(), Logger(), {}, "alice@example.com", "select_account");
  EXPECT_THAT(flow->redirect(), ::testing::StartsWith("http://localhost:"));
  // Parameters in alphabetical order.
  std::string q = flow->url().substr(flow->url().find('?') + 1);
  // The names are read from the raw text, since the sorted map of query_of would hide the order in
  // which the flow wrote them.
  std::vector<std::string> names;
  for (const auto& kv : split(q, '&')) names.push_back(kv.substr(0, kv.find('=')));
  EXPECT_THAT(names,
              ::testing::ElementsAre("client_id", "code_challenge", "code_challenge_method", "login_hint", "prompt",
                                     "redirect_uri", "response_mode", "response_type", "scope", "state"));
  auto params = query_of(flow->url());
  EXPECT_EQ(params["scope"], scope_string(sign_in_scopes("graph")));
  EXPECT_EQ(params["redirect_uri"], flow->redirect());

  // Before the browser comes back there is no outcome, and result throws instead of waiting.
  EXPECT_THROW(flow->result(), Error);
  netutil::HttpResponse page = browse(flow->url());
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("The sign-in was successful"));
  // The policy lets the page load nothing and use only inline styles; no-store keeps it out of the
  // browser's cache.
  EXPECT_EQ(page.headers.get("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  Grant g = flow->wait(Context().with_timeout(std::chrono::seconds(10)));
  EXPECT_FALSE(g.refresh_token.empty());
  EXPECT_EQ(g.tenant_id, "tenant-1");
  EXPECT_EQ(g.username, "alice@example.com");
  EXPECT_EQ(g.name, "Alice Example");
  // The code redemption asks for the Graph scopes only.
  auto scopes = fake->token_scopes();
  // The fake is shared, so only the last entry belongs to this flow's code redemption.
  EXPECT_EQ(scopes.back(), scope_string(sign_in_scopes("graph")));
  // A second redirect, valid or not, meets the finished page while the listener lasts.
  flow->cancel();
  // Cancelling a flow that has already ended must not replace its grant.
  EXPECT_EQ(flow->result().refresh_token, g.refresh_token);
}

TEST_F(OAuthFake, StrayRequestsDoNotEndTheFlow) {
  // An empty login hint and an empty prompt are left out of the address altogether, not sent as
  // empty parameters.
  auto flow = Flow::start(Context(), cfg(), Logger(), {}, "", "");
  auto params = query_of(flow->url());
  EXPECT_EQ(params.count("login_hint"), 0u);
  EXPECT_EQ(params.count("prompt"), 0u);
  const std::string base = flow->redirect();
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/?code=abc&state=wrong", 400},
      {"GET", "/?code=abc", 400},
      {"GET", "/?state=" + query_escape(params["state"]), 400},
      {"GET", "/other?state=" + query_escape(params["state"]), 404},
      {"POST", "/", 405},
  };
  // Each row breaks one condition: a wrong state, no state, no code, another path, another method.
  // Any local program can reach the listener, so none of these may settle the flow.
  for (const auto& c : cases) {
    netutil::HttpResponse r = browse(base + c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.target;
  }
  EXPECT_FALSE(flow->done());
  // A code that the identity platform refuses ends the flow with its error.
  netutil::HttpResponse r = browse(base + "/?code=bogus&state=" + query_escape(params["state"]));
  // The state is right this time, so the code is redeemed before the page is answered. The HTTP
  // status stays 200 and the failure shows only in the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Microsoft sign-in: invalid_grant: AADSTS70008"));
  try {
    flow->result();
    FAIL();
  } catch (const Error& e) {
    // invalid_grant is one of the codes that keep ErrSignInExpired in the chain, so callers can
    // test for it whatever the text says.
    EXPECT_TRUE(is(e, ErrSignInExpired));
  }
}

TEST_F(OAuthFake, FinishedFlowAnswersGone) {
  auto flow = Flow::start(Context(), cfg(), Logger(), {}, "", "");
  // auto copies the string, which is needed because the map it comes from is gone after this
  // statement.
  auto state = query_of(flow->url())["state"];
  // Keep a connection-free view: finish first, then redirect at once.
  flow->finish(Grant{"rt", "", "", ""}, std::nullopt);
  try {
    netutil::HttpResponse r = browse(flow->redirect() + "/?code=x&state=" + query_escape(state));
    // The state is the right one, so 410 comes from the flow being finished and not from a failed
    // check, which would give 400.
    EXPECT_EQ(r.status, 410);
  } catch (const Error&) {
    // The listener may already be gone, which is the other allowed outcome.
  }
  // The late redirect carried a code, yet the grant set by finish stays.
  EXPECT_EQ(flow->result().refresh_token, "rt");
}

TEST_F(OAuthFake, CancelledInTheBrowser) {
  // This must precede the browsing, as it applies to the next sign-in the fake sees.
  fake->deny_next_sign_in("access_denied", "cancel");
  auto flow = Flow::start(Context(), cfg(), Logger(), {}, "", "");
  netutil::HttpResponse page = browse(flow->url());
  EXPECT_EQ(page.status, 200);
  try {
    flow->wait(Context().with_timeout(std::chrono::seconds(10)));
    FAIL();
  } catch (const Error& e) {
    // The flow puts its own wording in place of the description "cancel" that the fake sent.
    EXPECT_EQ(e.text(), "Microsoft sign-in: access_denied: the sign-in was cancelled in the browser");
  }
}

TEST_F(OAuthFake, WaitTimeLimitContextAndCancel) {
  auto flow = Flow::start(Context(), cfg(), Logger(), {}, "", "");
  try {
    flow->result();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "sign-in still in progress");
  }
  try {
    // The limit here is the waiting caller's own. Its end stops this wait but not the flow, which
    // done confirms below.
    flow->wait(Context().with_timeout(std::chrono::milliseconds(50)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded));
  }
  EXPECT_FALSE(flow->done());
  // Now the flow's limit of 20 ms runs out well before the caller's 5 seconds, so the error is the
  // flow's own text and not ErrDeadlineExceeded.
  flow->set_time_limit(std::chrono::milliseconds(20));
  try {
    flow->wait(Context().with_timeout(std::chrono::seconds(5)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the Microsoft sign-in was not completed in time");
  }

  // The flow stays tied to the context it was started with: cancelling that one ends it, although
  // the context given to wait is still live.
  Context start = Context().child();
  auto second = Flow::start(start, cfg(), Logger(), {}, "", "");
  start.cancel();
  try {
    second->wait(Context().with_timeout(std::chrono::seconds(5)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCancelled));
  }

  auto third = Flow::start(Context(), cfg(), Logger(), {}, "", "");
  third->cancel();
  // cancel settles the flow before it returns, so no wait is needed before asking for done or
  // result.
  EXPECT_TRUE(third->done());
  EXPECT_THROW(third->result(), Error);
}

TEST_F(OAuthFake, SourceCachesRefreshesAndRotates) {
  std::vector<Grant> rotated;
  Grant start{fake->issue_refresh_token(), "", "alice", ""};
  Source src(
      cfg(), Logger(), [&](const Grant& g) { rotated.push_back(g); }, start);
  auto now = std::chrono::system_clock::now();
  // The lambda holds now by reference, so adding to now moves the source's clock without sleeping.
  // It is set before the first token, so that the expiry is counted from the same clock.
  src.set_clock([&] { return now; });
  fake->set_token_lifetime(3600);
  int before = fake->token_requests();
  const std::string key = graph_resource();
  std::string t1 = src.token(Context(), key);
  // An assertion that stops the test, because the next lines index rotated[0].
  ASSERT_EQ(rotated.size(), 1u);
  // The new refresh token replaces the old one while the user name is carried over from the
  // starting grant.
  EXPECT_EQ(rotated[0].username, "alice");
  EXPECT_NE(rotated[0].refresh_token, start.refresh_token);
  EXPECT_EQ(src.grant().refresh_token, rotated[0].refresh_token);
  // Reused while more than 2 minutes remain; refreshed at exactly 2 minutes.
  now += std::chrono::seconds(3600 - 121);
  // 3479 of the 3600 seconds have passed, so 121 remain and the cached token is given without a
  // request. One second later 120 remain, and the next call refreshes.
  EXPECT_EQ(src.token(Context(), key), t1);
  EXPECT_EQ(fake->token_requests(), before + 1);
  now += std::chrono::seconds(1);
  std::string t2 = src.token(Context(), key);
  EXPECT_NE(t2, t1);
  EXPECT_EQ(fake->token_requests(), before + 2);
  // Another key has a token and a scope set of its own.
  src.token(Context(), key + "#directory");
  EXPECT_EQ(fake->token_scopes().back(), scope_string(directory_scopes()));
  // Invalidate forgets one key.
  src.invalidate(key);
  EXPECT_NE(src.token(Context(), key), t2);
  // Without rotation, no callback.
  fake->set_rotation(false);
  // Counted after the refreshes above, whose rotations are in the list too.
  size_t n = rotated.size();
  src.invalidate(key);
  src.token(Context(), key);
  EXPECT_EQ(rotated.size(), n);
  // Put back because later tests use the same fake.
  fake->set_rotation(true);
}

TEST_F(OAuthFake, RotationThatCannotBeStoredKeepsTheNewToken) {
  Grant start{fake->issue_refresh_token(), "", "", ""};
  Source src(
      cfg(), Logger(), [](const Grant&) { throw Error("secret store locked"); }, start);
  // The callback throws inside this call, yet the access token is still handed out; an escaping
  // error would fail the test.
  src.token(Context(), graph_resource());
  // The source must go on with the new refresh token even when it could not be stored, as the next
  // refresh is made with it.
  EXPECT_NE(src.grant().refresh_token, start.refresh_token);
  fake->revoke_refresh_tokens();
  // Without this the cached access token would be returned and the revoked grant never tried.
  src.invalidate(graph_resource());
  try {
    src.token(Context(), graph_resource());
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrSignInExpired));
  }
}

TEST_F(OAuthFake, SourceRefusesEmptyGrantAndUsesGrantTenant) {
  EXPECT_THROW(Source(cfg(), Logger(), nullptr, Grant{}), Error);
  Source s(cfg(), Logger(), nullptr, Grant{"rt", "tid-9", "", ""});
  // The config names no tenant, so refreshes go to the one kept in the grant.
  EXPECT_EQ(s.config().tenant, "tid-9");
}

// The shapes of token answers, each from a scripted endpoint.
TEST(TokenAnswers, ShapesGiveTheirErrors) {
  // An empty text means that the answer is accepted. The row with 1,100,000 blanks is valid JSON
  // and is refused for its size alone, and a lifetime of 0 is no error.
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"gone"})", "Microsoft sign-in: invalid_grant: gone"},
      {500, "<html>oops</html>", "Microsoft sign-in: unexpected answer (HTTP 500)"},
      {200, R"({"access_token":"","expires_in":5})", "Microsoft sign-in: no access token (HTTP 200)"},
      {200, std::string(1100000, ' ') + "{}", "Microsoft sign-in: unexpected answer (HTTP 200)"},
      {200, R"({"access_token":"ok","expires_in":0})", ""},
  };
  httplib::Server srv;
  // Guards current and form, which the server's thread and the test both use.
  std::mutex mu;
  const Case* current = nullptr;
  std::string form;
  srv.Post(R"(/t/oauth2/v2.0/token)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    form = req.body;
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  // Copied into a string at once, since a later setenv may invalidate the pointer that getenv
  // gave.
  std::string old = std::getenv("CORVANE_MS_AUTHORITY") ? std::getenv("CORVANE_MS_AUTHORITY") : "";
  ::setenv("CORVANE_MS_AUTHORITY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  // request_token needs a completed config. The tenant "t" leads to the one path the server
  // handles.
  Config c = Config{"cid", "t", {}}.with_defaults();
  for (const auto& k : cases) {
    {
      // The lock is released before the request, because the handler takes it too and the request
      // would otherwise wait for its own answer.
      std::lock_guard lock(mu);
      current = &k;
    }
    try {
      TokenResponse r = request_token(Context(), c, {{"grant_type", "refresh_token"}});
      // Reached only when no error was thrown, so a row that expects an error fails here.
      EXPECT_EQ(k.text, "") << r.access_token;
      EXPECT_EQ(r.expires_in, 0);
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), k.text);
    }
    std::lock_guard lock(mu);
    // request_token adds the client id itself, and the form is encoded in the order of its names.
    EXPECT_EQ(form, "client_id=cid&grant_type=refresh_token");
  }
  // An empty old value stands for an unset variable. Other tests in the process read the same
  // environment.
  if (old.empty())
    ::unsetenv("CORVANE_MS_AUTHORITY");
  else
    ::setenv("CORVANE_MS_AUTHORITY", old.c_str(), 1);
  srv.stop();
  // Joining has to follow stop, which makes the listening call return; before that it would wait
  // forever.
  t.join();
}

}  // namespace
}  // namespace corvane::oauth
