#include "api/server.h"

#include <gtest/gtest.h>

#include "api/json_io.h"
#include "api/test_harness.h"
#include "files/store.h"

namespace corvane::api {
namespace {

using testing::Harness;
using testing::RawConn;

// Routes that stand for the later route groups: the cookie-readable shapes,
// an account lookup and one route per error kind.
void test_routes(Router& r, Deps& d) {
  r.json("GET /api/accounts/{acc}/messages/{mid}/parts/{pid}", [](Request& req) -> JsonResult {
    return Json{{"acc", req.path_value("acc")}, {"mid", req.path_value("mid")}, {"pid", req.path_value("pid")}};
  });
  r.json("POST /api/accounts/{acc}/messages/{mid}/parts/{pid}/save", [](Request&) -> JsonResult { return {}; });
  r.json("GET /api/accounts/{acc}/messages/{mid}/raw", [](Request&) -> JsonResult { return {}; });
  r.json("GET /api/open-link", [](Request&) -> JsonResult { return {}; });
  r.json("GET /api/accounts/{acc}/folders", [&d](Request& req) -> JsonResult {
    account(d, req);
    return {};
  });
  r.json("GET /api/fail/{kind}", [](Request& req) -> JsonResult {
    const std::string& k = req.path_value("kind");
    if (k == "offline") throw wrapf(app::ErrOffline, "{} ({})", app::ErrOffline, "dial tcp: refused");
    if (k == "timeout") throw Error("read tcp: i/o timeout", NetKind::timeout);
    if (k == "path") throw wrapf(files::ErrInvalidPath, "{}: \"..\"", files::ErrInvalidPath);
    if (k == "notfound") throw wrapf(files::ErrFileNotFound, "webdav: {}", files::ErrFileNotFound);
    throw Error("imap: NO [SERVERBUG] broken");
  });
}

TEST(ServerGuard, HostHeaderMustNameThisServer) {
  Harness h({test_routes});
  auto cli = h.client();
  std::string port = std::to_string(h.port);
  std::string other_port = std::to_string(h.port == 65535 ? 1 : h.port + 1);
  struct Case {
    std::string host;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:" + other_port, false},
      {"[::1]:" + port, false},
      {"LOCALHOST:" + port, false},
      {"localhost.evil.com:" + port, false},
      {"127.0.0.1.nip.io:" + port, false},
      {"attacker.example:" + port, false},
      {"evil.com", false},
      {"127.0.0.1:" + port + ".evil.com", false},
  };
  for (const auto& c : cases) {
    for (const std::string& path : std::vector<std::string>{"/api/info", "/?t=" + h.server->token()}) {
      auto res = cli.Get(path, h.with_token({{"Host", c.host}}));
      ASSERT_TRUE(res) << c.host;
      if (c.allowed) {
        EXPECT_EQ(res->status, 200) << c.host << " " << path;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
      } else {
        EXPECT_EQ(res->status, 403) << c.host << " " << path;
        EXPECT_EQ(res->body, "forbidden") << c.host;
        EXPECT_FALSE(res->has_header("X-Content-Type-Options")) << c.host;
        EXPECT_FALSE(res->has_header("Set-Cookie")) << c.host;
      }
    }
  }
}

TEST(ServerGuard, TokenHeaderOrCookieForCookieReadableRequests) {
  Harness h({test_routes});
  auto cli = h.client();
  std::string token = h.server->token();
  std::string near = token.substr(0, token.size() - 1) + (token.back() == '0' ? '1' : '0');
  enum Auth { none, header, near_header, short_header, cookie, near_cookie };
  auto headers = [&](Auth a) -> httplib::Headers {
    switch (a) {
      case header: return {{"X-Corvane-Token", token}};
      case near_header: return {{"X-Corvane-Token", near}};
      case short_header: return {{"X-Corvane-Token", token.substr(0, 32)}};
      case cookie: return {{"Cookie", "other=1; corvane_session=" + token}};
      case near_cookie: return {{"Cookie", "corvane_session=" + near}};
      default: return {};
    }
  };
  struct Case {
    std::string method, path;
    Auth auth;
    int status;
  };
  std::vector<Case> cases = {
      {"GET", "/api/info", header, 200},
      {"GET", "/api/info", none, 401},
      {"GET", "/api/info", near_header, 401},
      {"GET", "/api/info", short_header, 401},
      {"GET", "/api/info", cookie, 401},
      {"HEAD", "/api/events", cookie, 200},
      {"HEAD", "/api/events", near_cookie, 401},
      {"HEAD", "/api/events", none, 401},
      {"GET", "/api/open-link", cookie, 200},
      {"GET", "/api/accounts/a/messages/m/parts/1", cookie, 200},
      {"HEAD", "/api/accounts/a/messages/m/parts/1", cookie, 200},
      {"GET", "/api/accounts/a%2Fb/messages/m%2F1/parts/1.2", cookie, 200},
      {"GET", "/api/accounts//messages/m/parts/1", cookie, 401},
      {"GET", "/api/accounts/a/messages/m/parts/1/x", cookie, 401},
      {"GET", "/api/accounts/a/messages/m/raw", cookie, 401},
      {"GET", "/api/accounts/a/messages/m/raw", header, 200},
      {"POST", "/api/accounts/a/messages/m/parts/1/save", cookie, 401},
      {"DELETE", "/api/info", header, 405},
      {"DELETE", "/api/info", none, 401},
      // Outside /api/ no token is needed.
      {"GET", "/css/app.css", none, 200},
  };
  for (const auto& c : cases) {
    auto send = [&]() {
      if (c.method == "HEAD") return cli.Head(c.path, headers(c.auth));
      if (c.method == "POST") return cli.Post(c.path, headers(c.auth), "{}", "application/json");
      if (c.method == "DELETE") return cli.Delete(c.path, headers(c.auth));
      return cli.Get(c.path, headers(c.auth));
    };
    auto res = send();
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " auth " << c.auth;
    if (c.status == 401 && c.method != "HEAD") {
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n") << c.path;
    }
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    }
  }
  // The escaped slashes stayed inside their segments.
  auto res = cli.Get("/api/accounts/a%2Fb/messages/m%2F1/parts/1.2", headers(cookie));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"acc\":\"a/b\",\"mid\":\"m/1\",\"pid\":\"1.2\"}\n");
}

TEST(ServerStartPage, TokenInQuerySetsCookieCookieAloneServesWrongTokenForbidden) {
  Harness h;
  auto cli = h.client();
  const std::string token = h.server->token();
  const std::string page = "<meta name=\"corvane-token\" content=\"" + token +
                           "\"><meta name=\"corvane-link-key\" content=\"" + h.server->link_key() + "\">{{TOKEN}}";
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
      "http:; font-src 'self' data:; connect-src 'self'; frame-src 'self' about: blob: data:; object-src 'none'; "
      "base-uri 'none'; form-action 'none'";
  EXPECT_EQ(h.url, "http://127.0.0.1:" + std::to_string(h.port) + "/?t=" + token);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(h.server->link_key().size(), 64u);
  EXPECT_NE(token, h.server->link_key());

  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    bool sets_cookie;
  };
  std::vector<Case> cases = {
      {"/?t=" + token, {}, 200, true},
      {"/index.html?t=" + token, {}, 200, true},
      {"/", h.with_cookie(), 200, false},
      {"/?t=wrong", h.with_cookie(), 200, false},
      {"/?t=wrong", {}, 403, false},
      {"/?t=" + token.substr(1), {}, 403, false},
      {"/", {}, 403, false},
      // The API header is no way in to the page.
      {"/", h.with_token(), 403, false},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Set-Cookie"),
              c.sets_cookie ? "corvane_session=" + token + "; Path=/; HttpOnly; SameSite=Strict" : "")
        << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, page) << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"), csp);
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(res->body, "forbidden") << c.path;
    }
  }

  Harness missing({}, {{"css/app.css", "x"}});
  auto mcli = missing.client();
  auto res = mcli.Get("/?t=" + missing.server->token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "UI missing");
}

TEST(ServerStartPage, StaticFilesWithTypesAndNothingOutsideTheTree) {
  Harness h;
  auto cli = h.client();
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  std::vector<Case> cases = {
      {"/css/app.css", 200, "text/css; charset=utf-8"},
      {"/js/app.js", 200, "text/javascript; charset=utf-8"},
      {"/js/missing.js", 404, ""},
      {"/css/", 404, ""},
      {"/css//app.css", 404, ""},
      {"/css/../css/app.css", 404, ""},
      {"/%2e%2e/etc/passwd", 404, ""},
      {"/css%2Fapp.css", 200, "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kUiContentSecurityPolicy);
    }
  }
  auto post = cli.Post("/css/app.css", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
}

TEST(ServerRoutes, InfoCacheAndErrorStatuses) {
  Harness h({test_routes});
  auto cli = h.client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "/api/info", 200,
       R"({"name":"Corvane","version":"1.2.3","commit":"abc1234","os":"linux","arch":"amd64","keyring":"Secret file"})"
       "\n"},
      {"GET", "/api/cache", 200, "{\"enabled\":true,\"size\":5000000000}\n"},
      {"DELETE", "/api/cache", 200, "{}"},
      {"GET", "/api/accounts/a1/folders", 503, "{\"error\":\"account is not connected: last error of a1\"}\n"},
      {"GET", "/api/fail/offline", 503,
       "{\"error\":\"no connection to the server – the action is not possible offline (dial tcp: refused)\"}\n"},
      {"GET", "/api/fail/timeout", 504, "{\"error\":\"read tcp: i/o timeout\"}\n"},
      {"GET", "/api/fail/path", 400, "{\"error\":\"invalid path: \\\"..\\\"\"}\n"},
      {"GET", "/api/fail/notfound", 404, "{\"error\":\"webdav: not found\"}\n"},
      {"GET", "/api/fail/other", 502, "{\"error\":\"imap: NO [SERVERBUG] broken\"}\n"},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? cli.Get(c.path, h.with_token()) : cli.Delete(c.path, h.with_token());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.path;
  }
  EXPECT_EQ(h.manager.clears.load(), 1);

  h.manager.clear_error = Error("cache: remove entry: permission denied");
  auto res = cli.Delete("/api/cache", h.with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "{\"error\":\"cache: remove entry: permission denied\"}\n");
}

TEST(ServerRoutes, PreferencesMergeAndBadBodies) {
  Harness h;
  auto cli = h.client();
  auto put = [&](const std::string& body) { return cli.Put("/api/prefs", h.with_token(), body, "application/json"); };
  auto get = [&] {
    auto res = cli.Get("/api/prefs", h.with_token());
    return res ? res->body : std::string("(failed)");
  };
  EXPECT_EQ(get(), "{}\n");
  auto r1 = put(R"({"language":"fr","offlineCacheMB":800,"a":{"X":[1,2]}})");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "{}");
  EXPECT_EQ(get(), R"({"a":{"X":[1,2]},"language":"fr","offlineCacheMB":800})" "\n");
  auto r2 = put(R"({"a":null,"Language":"de"})");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(get(), R"({"Language":"de","language":"fr","offlineCacheMB":800})" "\n");

  struct Bad {
    std::string name, body;
  };
  std::vector<Bad> bad = {
      {"array", "[1,2]"},
      {"not JSON", "prefs please"},
      {"empty", ""},
      {"cut", "{\"a\":"},
  };
  for (const auto& b : bad) {
    auto res = put(b.body);
    ASSERT_TRUE(res) << b.name;
    EXPECT_EQ(res->status, 400) << b.name;
    auto j = json::parse(res->body);
    EXPECT_EQ(j["error"].get<std::string>().rfind("bad request: invalid JSON: ", 0), 0u) << b.name << res->body;
  }
  EXPECT_EQ(get(), R"({"Language":"de","language":"fr","offlineCacheMB":800})" "\n");
}

TEST(ServerRoutes, BodyLongerThan32MiBIsCutAndRefused) {
  Harness h;
  auto cli = h.client();
  // An object whose value runs past the limit: blanks keep the parse cheap.
  std::string body = "{\"a\":" + std::string(kMaxBodyBytes, ' ') + "1}";
  auto res = cli.Put("/api/prefs", h.with_token(), body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body.rfind("{\"error\":\"bad request: invalid JSON: ", 0), 0u) << res->body;
  // The same body within the limit is accepted.
  std::string fits = "{\"a\":" + std::string(1000, ' ') + "1}";
  auto ok = cli.Put("/api/prefs", h.with_token(), fits, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(ServerConnections, KeepAliveAndChunkedBodiesOnOneConnection) {
  Harness h;
  RawConn c(h.port);
  std::string head = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\nX-Corvane-Token: " + h.server->token() + "\r\n";
  // A chunked body, an unauthorised body left unread, then a read: all on one connection.
  c.send("PUT /api/prefs HTTP/1.1\r\n" + head +
         "Transfer-Encoding: chunked\r\n\r\n"
         "6\r\n{\"k\":1\r\n1\r\n}\r\n0\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\n{}"));
  c.send("PUT /api/prefs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
         "\r\nContent-Length: 9\r\n\r\n{\"x\":\"y\"}");
  ASSERT_TRUE(c.read_until("unauthorized"));
  c.send("GET /api/prefs HTTP/1.1\r\n" + head + "\r\n");
  ASSERT_TRUE(c.read_until("{\"k\":1}\n"));
  EXPECT_EQ(c.received.find("\"x\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::api

namespace corvane::api {
namespace {

TEST(ServerConnections, LargeUnreadBodyClosesTheConnectionAfterTheAnswer) {
  Harness h;
  RawConn c(h.port);
  std::string body(4u << 20, 'x');
  c.send("PUT /api/prefs HTTP/1.1\r\nHost: " + h.server->host() + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  // The answer comes before the body is sent; the connection then ends.
  ASSERT_TRUE(c.read_to_end());
  EXPECT_NE(c.received.find("{\"error\":\"unauthorized\"}\n"), std::string::npos) << c.received;
  EXPECT_NE(c.received.find("Connection: close\r\n"), std::string::npos) << c.received;
  EXPECT_EQ(c.received.find("Connection: Keep-Alive"), std::string::npos) << c.received;
}

}  // namespace
}  // namespace corvane::api
