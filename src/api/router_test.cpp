/*
 * Checks the route table and the request parsing under it, without a socket. Matching is checked
 * through match(), which gives the winning pattern and its values; answers are checked by building
 * a Request by hand, letting serve() run the handler and reading status, headers and body. Each
 * test builds its own routers, but the memory request that take_give_back() reads outlives a
 * router, so it has to be emptied before each measured call.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "api/errors.h"
#include "base/json.h"

namespace corvane::api {
namespace {

// A router whose handlers answer with the pattern that won.
Router make_router(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    // The pattern is captured by copy because the handler outlives the list: the one passed for
    // the bare router below is a temporary that ends with its statement.
    r.handle(p, [p](Request&, Response& res) { res.text(200, p); });
  }
  return r;
}

// "GET /" ends in a slash and so matches every path, for GET and HEAD alike. With this table no
// path can end in 404, and each 405 lists at least those two methods.
const std::vector<std::string> kPatterns = {
    "GET /",
    "GET /api/info",
    "GET /api/accounts",
    "POST /api/accounts",
    "PUT /api/accounts/{acc}",
    "DELETE /api/accounts/{acc}",
    "GET /api/accounts/{acc}/messages/{mid}",
    "POST /api/accounts/{acc}/messages/query",
    "GET /api/accounts/{acc}/messages/{mid}/parts/{pid}",
    "GET /plugins/{id}/{path...}",
    "HEAD /api/head-only",
    "POST /api/accounts/me/messages/new",
};

TEST(Router, MostSpecificPatternWins) {
  Router r = make_router(kPatterns);
  struct Case {
    std::string method, path, pattern;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // A closing slash counts as one more, empty segment: "/api/info/" no longer fits the literal and
  // falls to "GET /", while "/plugins/p1/" reaches "{path...}" with an empty value and
  // "/plugins/p1" does not reach it at all.
  std::vector<Case> cases = {
      {"GET", "/", "GET /", {}},
      {"GET", "/css/app.css", "GET /", {}},
      {"GET", "/api/info", "GET /api/info", {}},
      {"HEAD", "/api/info", "GET /api/info", {}},
      {"GET", "/api/info/", "GET /", {}},
      {"GET", "/api/accounts", "GET /api/accounts", {}},
      {"POST", "/api/accounts", "POST /api/accounts", {}},
      {"PUT", "/api/accounts/a1", "PUT /api/accounts/{acc}", {{"acc", "a1"}}},
      // A literal segment beats a wildcard in the same place.
      {"POST", "/api/accounts/a1/messages/query", "POST /api/accounts/{acc}/messages/query", {{"acc", "a1"}}},
      {"GET",
       "/api/accounts/a1/messages/query",
       "GET /api/accounts/{acc}/messages/{mid}",
       {{"acc", "a1"}, {"mid", "query"}}},
      // An escaped slash stays inside its segment and comes out decoded.
      {"GET",
       "/api/accounts/a%2Fb/messages/INBOX%2F42",
       "GET /api/accounts/{acc}/messages/{mid}",
       {{"acc", "a/b"}, {"mid", "INBOX/42"}}},
      {"GET",
       "/api/accounts/a/messages/m%20x/parts/1.2",
       "GET /api/accounts/{acc}/messages/{mid}/parts/{pid}",
       {{"acc", "a"}, {"mid", "m x"}, {"pid", "1.2"}}},
      // An empty segment is no value for a wildcard.
      {"GET", "/api/accounts//messages/m", "GET /", {}},
      // Literals match escaped spellings of themselves.
      {"GET", "/%61pi/info", "GET /api/info", {}},
      {"GET", "/plugins/p1/js/main.js", "GET /plugins/{id}/{path...}", {{"id", "p1"}, {"path", "js/main.js"}}},
      {"GET", "/plugins/p1/", "GET /plugins/{id}/{path...}", {{"id", "p1"}, {"path", ""}}},
      {"GET", "/plugins/p1", "GET /", {}},
      {"HEAD", "/api/head-only", "HEAD /api/head-only", {}},
      // A pattern without wildcards answers only its own method; others fall to the wildcards.
      {"POST", "/api/accounts/me/messages/new", "POST /api/accounts/me/messages/new", {}},
      {"GET",
       "/api/accounts/me/messages/new",
       "GET /api/accounts/{acc}/messages/{mid}",
       {{"acc", "me"}, {"mid", "new"}}},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.path);
    ASSERT_NE(m.handler, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(m.pattern, c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(m.values, c.values) << c.method << " " << c.path;
  }
}

TEST(Router, OtherMethodsGet405WithAllowOr404) {
  Router r = make_router(kPatterns);
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // For PATCH on "/api/accounts/a1" the PUT and DELETE patterns match the path and "GET /" adds
  // GET and HEAD, which sorted gives "DELETE, GET, HEAD, PUT". In the last case the HEAD pattern
  // does not answer GET, so the request falls to "GET /" and gets 200 without an Allow header.
  std::vector<Case> cases = {
      {"DELETE", "/api/info", 405, "GET, HEAD"},
      {"POST", "/css/app.css", 405, "GET, HEAD"},
      {"PATCH", "/api/accounts/a1", 405, "DELETE, GET, HEAD, PUT"},
      {"DELETE", "/api/accounts", 405, "GET, HEAD, POST"},
      {"GET", "/api/head-only", 200, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.set_target(c.path);
    Response res;
    r.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.header("Allow"), c.allow) << c.method << " " << c.path;
  }
  Router bare = make_router({"GET /api/info"});
  EXPECT_EQ(bare.match("GET", "/nothing").status, 404);
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  // Single patterns have to fail on their own form, such as an empty segment or a wildcard name
  // used twice; the pairs are well formed and fail against the pattern registered before.
  std::vector<std::vector<std::string>> bad = {
      {"GET api/info"},
      {"get /api/info"},
      {"GET /a//b"},
      {"GET /a/{x"},
      {"GET /a/{x}{y}"},
      {"GET /a/{x...}/b"},
      {"GET /a/{x}/{x}"},
      {"GET /api/info", "GET /api/info"},
      {"GET /a/{x}", "GET /a/{y}"},
      // Neither is more specific, yet both match "/a/b".
      {"GET /a/{x}", "GET /{y}/b"},
  };
  for (const auto& patterns : bad) {
    Router r;
    EXPECT_THROW(
        {
          for (const auto& p : patterns) r.handle(p, [](Request&, Response&) {});
        },
        Error)
        << patterns.back();
  }
  // Same path, other method: no conflict.
  Router ok;
  ok.handle("GET /a/{x}", [](Request&, Response&) {});
  ok.handle("DELETE /a/{y}", [](Request&, Response&) {});
  EXPECT_EQ(ok.match("DELETE", "/a/1").pattern, "DELETE /a/{y}");
}

TEST(Router, JsonRoutesWriteValueOrEmptyObjectOrError) {
  Router r([](const Error& e) { return err_status(e); });
  r.json("GET /value", [](Request&) -> JsonResult { return Json{{"b", 1}, {"a", "x"}}; });
  r.json("GET /none", [](Request&) -> JsonResult { return std::nullopt; });
  r.json("GET /bad", [](Request&) -> JsonResult { throw wrapf(ErrBadRequest, "{}: missing id", ErrBadRequest); });
  r.json("GET /other", [](Request&) -> JsonResult { throw Error("imap: boom"); });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Keys keep the order they were written in, so "b" stays before "a". A JSON value and an error
  // end in a line break, the "{}" of a route without a value does not.
  std::vector<Case> cases = {
      {"/value", 200, "{\"b\":1,\"a\":\"x\"}\n"},
      {"/none", 200, "{}"},
      {"/bad", 400, "{\"error\":\"bad request: missing id\",\"code\":\"invalid_argument\"}\n"},
      {"/other", 502, "{\"error\":\"imap: boom\",\"code\":\"internal\"}\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.set_target(c.path);
    Response res;
    r.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
  }
}

// A call that ran long, refused or not, or that answered much asks for the
// allocator's free blocks to go back once its answer is written; a quick
// small one does not.
TEST(Router, LongOrLargeCallsAskForTheirMemoryBack) {
  using namespace std::chrono_literals;
  Router r([](const Error& e) { return err_status(e); });
  r.json("GET /quick", [](Request&) -> JsonResult { return Json{{"a", 1}}; });
  r.json("GET /long", [](Request&) -> JsonResult {
    // The sleep has to outlast what the router counts as a long call; below that this case would
    // behave like "/quick".
    std::this_thread::sleep_for(250ms);
    return Json{{"a", 1}};
  });
  r.json("GET /refused", [](Request&) -> JsonResult {
    std::this_thread::sleep_for(250ms);
    throw Error("jmap: the answer holds more than its bound");
  });
  // 9u << 20 is 9,437,184 characters. The route does not sleep, so the size of the answer is what
  // has to trigger the request.
  r.json("GET /large", [](Request&) -> JsonResult { return Json{{"a", std::string(9u << 20, 'x')}}; });
  r.json_as_text("GET /long-text", [](Request&) {
    std::this_thread::sleep_for(250ms);
    return std::string("{}");
  });
  const std::pair<const char*, bool> cases[] = {
      {"/quick", false}, {"/long", true}, {"/refused", true}, {"/large", true}, {"/long-text", true}};
  for (const auto& [path, give_back] : cases) {
    // Takes away a request left by an earlier call, so that the value read after serve() belongs
    // to this one.
    take_give_back();
    Request req;
    req.method = "GET";
    req.set_target(path);
    Response res;
    r.serve(req, res);
    EXPECT_EQ(take_give_back(), give_back) << path;
  }
}

TEST(Request, QueryCookieAndUnescape) {
  Request req;
  // "t" is given twice and the first value wins. An empty and a missing key both come back as
  // empty text, so query_value() cannot tell them apart.
  req.set_target("/a%2Fb/c?t=abc%3D&x=1+2&empty=&t=second");
  req.headers = {{"cookie", "a=1; corvane_session=tok; b=\"q\""}};
  EXPECT_EQ(req.escaped_path, "/a%2Fb/c");
  // The decoded path cannot tell an escaped slash from a real one, which is why routes are matched
  // on escaped_path.
  EXPECT_EQ(req.path, "/a/b/c");
  EXPECT_EQ(req.query_value("t"), "abc=");
  EXPECT_EQ(req.query_value("x"), "1 2");
  EXPECT_EQ(req.query_value("empty"), "");
  EXPECT_EQ(req.query_value("missing"), "");
  EXPECT_EQ(req.cookie("corvane_session"), "tok");
  EXPECT_EQ(req.cookie("b"), "q");
  EXPECT_EQ(req.cookie("corvane"), std::nullopt);
  EXPECT_EQ(unescape("%zz"), std::nullopt);
  EXPECT_EQ(unescape("%4"), std::nullopt);
  // A plus is a blank only in a query, as in "1+2" above; unescape() leaves it alone.
  EXPECT_EQ(unescape("a+b"), "a+b");
}

}  // namespace
}  // namespace corvane::api
