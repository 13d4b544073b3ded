/*
 * Runs the API server inside the test process and checks its answers over loopback connections.
 * Each test builds a Harness, which supplies the port, the token and a fake account manager, and
 * then talks to it through an HTTP client or, where exact bytes and connection life matter,
 * through raw sockets. The first tests cover the Host check, the token and cookie rules, the start
 * page, static files, JSON routes and preferences. The later ones cover connection reuse, time
 * limits, descriptor use and repeated Host headers. Since client and server share one process,
 * descriptor counts and limits apply to both ends.
 */
#include "api/server.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api/json_io.h"
#include "support/api_harness.h"
#include "support/api_client.h"
#include "files/store.h"

namespace corvane::api {
namespace {

using testing::Harness;
using testing::RawConn;

// Routes that stand for the later route groups: the cookie-readable shapes,
// an account lookup and one route per error kind.
void test_routes(Router& r, Deps& d) {
  // Echoes the decoded path values, so a test can see how the router split the path: a%2Fb must
  // come back as a/b in acc and not as two segments.
  r.json("GET /api/accounts/{acc}/messages/{mid}/parts/{pid}", [](Request& req) -> JsonResult {
    return Json{{"acc", req.path_value("acc")}, {"mid", req.path_value("mid")}, {"pid", req.path_value("pid")}};
  });
  r.json("POST /api/accounts/{acc}/messages/{mid}/parts/{pid}/save", [](Request&) -> JsonResult { return {}; });
  r.json("GET /api/accounts/{acc}/messages/{mid}/raw", [](Request&) -> JsonResult { return {}; });
  r.json("GET /api/open-link", [](Request&) -> JsonResult { return {}; });
  r.json("GET /api/accounts/{acc}/folders", [&d](Request& req) -> JsonResult {
    // Called for what it throws: for a1 the lookup fails, and the test expects that to become a
    // 503 carrying the account's last error.
    account(d, req);
    return {};
  });
  // Each kind throws one class of error, and InfoCacheAndErrorStatuses expects offline as 503,
  // timeout as 504, path as 400 and notfound as 404. Any other word falls through to the plain
  // Error at the end, which becomes 502 with the code internal.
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
  // Picks a valid port that is not the server's own: 40000 gives 40001, and 65535 gives 1 because
  // 65536 is no port.
  std::string other_port = std::to_string(h.port == 65535 ? 1 : h.port + 1);
  struct Case {
    std::string host;
    bool allowed;
  };
  // The match is exact: the port must be present and right, LOCALHOST in capitals is refused, and
  // so is the IPv6 loopback address. Longer names that merely begin with an allowed host, or put
  // text after the port, must fail too.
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
    // One API path and the start page, both with a valid token, so that a 403 can only come from
    // the Host header.
    for (const std::string& path : std::vector<std::string>{"/api/info", "/?t=" + h.server->token()}) {
      auto res = cli.Get(path, h.with_token({{"Host", c.host}}));
      ASSERT_TRUE(res) << c.host;
      if (c.allowed) {
        EXPECT_EQ(res->status, 200) << c.host << " " << path;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
      } else {
        // The refusal comes before anything else is added to the answer: no security headers, and
        // no session cookie even though the start page's query carries the right token.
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
  // Same length as the token and different only in the last character: a final 0 becomes 1,
  // anything else becomes 0. A comparison that stops early would let it pass.
  std::string near = token.substr(0, token.size() - 1) + (token.back() == '0' ? '1' : '0');
  enum Auth { none, header, near_header, short_header, cookie, near_cookie, stream_cookie };
  auto headers = [&](Auth a) -> httplib::Headers {
    switch (a) {
      case header: return {{"X-Corvane-Token", token}};
      // As an event source sends it.
      case stream_cookie: return {{"Cookie", "corvane_session=" + token}, {"Accept", "text/event-stream"}};
      case near_header: return {{"X-Corvane-Token", near}};
      // The first half of the 64 characters: a correct prefix must not count as the token.
      case short_header: return {{"X-Corvane-Token", token.substr(0, 32)}};
      // Another cookie comes first, so the server has to find its own by name and not by position.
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
  // The header opens every API route listed, while the cookie opens only GET and HEAD of a message
  // part and the event stream. An empty or an extra path segment breaks the part shape, so the
  // cookie no longer counts and the answer is 401. DELETE on /api/info shows the order of the
  // checks: 401 without a token, 405 only with one. The event stream is asked for with HEAD, which
  // has no body that could keep the client waiting.
  std::vector<Case> cases = {
      {"GET", "/api/info", header, 200},
      {"GET", "/api/info", none, 401},
      {"GET", "/api/info", near_header, 401},
      {"GET", "/api/info", short_header, 401},
      {"GET", "/api/info", cookie, 401},
      {"HEAD", "/api/events", stream_cookie, 200},
      {"HEAD", "/api/events", near_cookie, 401},
      {"HEAD", "/api/events", none, 401},
      {"GET", "/api/open-link", cookie, 401},
      {"GET", "/api/open-link", header, 200},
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
    // An answer to HEAD carries no body, so there is only the status to compare.
    if (c.status == 401 && c.method != "HEAD") {
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\",\"code\":\"unauthenticated\"}\n") << c.path;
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
  // The trailing {{TOKEN}} has to reach the client literally, next to the real token in the meta
  // tag.
  const std::string page = "<meta name=\"corvane-token\" content=\"" + token + "\">{{TOKEN}}";
  // Written out in full here, so a change to the policy served with the page fails this test until
  // the text is changed here as well. The static file test compares with kUiContentSecurityPolicy
  // instead.
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
      "http:; font-src 'self' data:; connect-src 'self'; frame-src 'self' about: blob: data:; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
  EXPECT_EQ(h.url, "http://127.0.0.1:" + std::to_string(h.port) + "/?t=" + token);
  // The guard test relies on this length when it cuts the token to 32 characters.
  EXPECT_EQ(token.size(), 64u);

  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    bool sets_cookie;
  };
  // A right token in the query opens the page and sets the cookie. After that the cookie alone is
  // enough, even beside a wrong query token, and it is not set again.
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
    // get_header_value gives an empty string for a header that is absent, so this one comparison
    // also proves that no cookie was set in the other cases.
    EXPECT_EQ(res->get_header_value("Set-Cookie"),
              c.sets_cookie ? "corvane_session=" + token + "; Path=/; HttpOnly; SameSite=Strict" : "")
        << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, page) << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"), csp);
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN");
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(res->body, "forbidden") << c.path;
    }
  }

  // A UI tree without a start page: the token is right, so the request gets past the check and
  // fails with 500, not 403.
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
  // None of these requests sends a token. Paths are not tidied up: /css/../css/app.css and
  // /css//app.css would lead to an existing file once normalised, yet both give 404. An escaped
  // slash is decoded before the lookup, so /css%2Fapp.css finds the file.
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
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN") << c.path;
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
  // A route that returns a JSON value ends its body with a newline, while one that returns nothing
  // answers {} without it. The cache size of 5000000000 is above 4294967295, so it must not pass
  // through a 32-bit number.
  std::vector<Case> cases = {
      {"GET", "/api/info", 200,
       R"({"name":"Corvane","version":"1.2.3","commit":"abc1234","os":"linux","arch":"amd64","keyring":"Secret file"})"
       "\n"},
      {"GET", "/api/cache", 200, "{\"enabled\":true,\"size\":5000000000}\n"},
      {"DELETE", "/api/cache", 200, "{}"},
      {"GET", "/api/accounts/a1/folders", 503,
       "{\"error\":\"account is not connected: last error of a1\",\"code\":\"unavailable\"}\n"},
      {"GET", "/api/fail/offline", 503,
       "{\"error\":\"no connection to the server – the action is not possible offline (dial tcp: "
       "refused)\",\"code\":\"offline\"}\n"},
      {"GET", "/api/fail/timeout", 504, "{\"error\":\"read tcp: i/o timeout\",\"code\":\"deadline_exceeded\"}\n"},
      {"GET", "/api/fail/path", 400, "{\"error\":\"invalid path: \\\"..\\\"\",\"code\":\"invalid_argument\"}\n"},
      {"GET", "/api/fail/notfound", 404, "{\"error\":\"webdav: not found\",\"code\":\"not_found\"}\n"},
      {"GET", "/api/fail/other", 502, "{\"error\":\"imap: NO [SERVERBUG] broken\",\"code\":\"internal\"}\n"},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? cli.Get(c.path, h.with_token()) : cli.Delete(c.path, h.with_token());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.path;
  }
  // The table holds a single DELETE of the cache, so exactly one clear must have reached the
  // manager.
  EXPECT_EQ(h.manager.clears.load(), 1);

  // From here on the fake manager's clear fails. A plain error that matches no known kind is
  // answered with 502, its text unchanged.
  h.manager.clear_error = Error("cache: remove entry: permission denied");
  auto res = cli.Delete("/api/cache", h.with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "{\"error\":\"cache: remove entry: permission denied\",\"code\":\"internal\"}\n");
}

TEST(ServerRoutes, PreferencesMergeAndBadBodies) {
  Harness h;
  auto cli = h.client();
  auto put = [&](const std::string& body) { return cli.Put("/api/prefs", h.with_token(), body, "application/json"); };
  // A failed transfer yields a text that no expected body equals, so the comparison reports it and
  // no empty result is dereferenced.
  auto get = [&] {
    auto res = cli.Get("/api/prefs", h.with_token());
    return res ? res->body : std::string("(failed)");
  };
  // With nothing stored yet the route still gives an object. The newline tells it apart from the
  // bare {} that answers a successful PUT.
  EXPECT_EQ(get(), "{}\n");
  auto r1 = put(R"({"language":"fr","offlineCacheMB":800,"a":{"X":[1,2]}})");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "{}");
  // Keys come back sorted and not in the order sent.
  EXPECT_EQ(get(), R"({"a":{"X":[1,2]},"language":"fr","offlineCacheMB":800})"
                   "\n");
  // A PUT merges: null removes the key a, and keys it does not mention stay. Names are
  // case-sensitive, so Language is added beside language and sorts before it.
  auto r2 = put(R"({"a":null,"Language":"de"})");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(get(), R"({"Language":"de","language":"fr","offlineCacheMB":800})"
                   "\n");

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
    // Only the prefix is compared, because the parser's own message follows it.
    EXPECT_EQ(j["error"].get<std::string>().rfind("bad request: invalid JSON: ", 0), 0u) << b.name << res->body;
  }
  // None of the refused bodies may have changed what was stored.
  EXPECT_EQ(get(), R"({"Language":"de","language":"fr","offlineCacheMB":800})"
                   "\n");
}

// The opening text {"a": takes five bytes and kMaxBodyBytes blanks follow, so a cut at the limit
// falls among the blanks and drops the closing 1}. What remains is incomplete JSON, which is why
// the refusal is the ordinary 400 for a malformed body.
TEST(ServerRoutes, BodyLongerThan32MiBIsCutAndRefused) {
  Harness h;
  auto cli = h.client();
  // An object whose value runs past the limit: blanks keep the parse cheap.
  std::string body = "{\"a\":" + std::string(kMaxBodyBytes, ' ') + "1}";
  auto res = corvane::testing::send_large(cli, "PUT", "/api/prefs", body, "application/json", h.with_token());
  ASSERT_TRUE(res) << httplib::to_string(res.error());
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
  // The empty line followed by {} is the end of the headers plus the whole body of a successful
  // PUT.
  ASSERT_TRUE(c.read_until("\r\n\r\n{}"));
  // No token here, and the nine body bytes go out together with the head. The server has to take
  // them off the connection, or they would be read as the start of the next request.
  c.send("PUT /api/prefs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
         "\r\nContent-Length: 9\r\n\r\n{\"x\":\"y\"}");
  ASSERT_TRUE(c.read_until("unauthorized"));
  c.send("GET /api/prefs HTTP/1.1\r\n" + head + "\r\n");
  ASSERT_TRUE(c.read_until("{\"k\":1}\n"));
  // The refused body must be neither stored nor echoed anywhere in what the connection received.
  EXPECT_EQ(c.received.find("\"x\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::api

namespace corvane::api {
namespace {

TEST(ServerConnections, LargeUnreadBodyClosesTheConnectionAfterTheAnswer) {
  Harness h;
  RawConn c(h.port);
  // Serves only to announce a length of 4194304 bytes; none of it is sent.
  std::string body(4u << 20, 'x');
  c.send("PUT /api/prefs HTTP/1.1\r\nHost: " + h.server->host() + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  // The answer comes before the body is sent; the connection then ends.
  ASSERT_TRUE(c.read_to_end());
  EXPECT_NE(c.received.find("{\"error\":\"unauthorized\",\"code\":\"unauthenticated\"}\n"), std::string::npos)
      << c.received;
  EXPECT_NE(c.received.find("Connection: close\r\n"), std::string::npos) << c.received;
  // The answer must not promise to keep a connection that is about to end.
  EXPECT_EQ(c.received.find("Connection: Keep-Alive"), std::string::npos) << c.received;
}

}  // namespace
}  // namespace corvane::api

// Hostile local clients: none of them gets to hold the server's memory,
// threads or descriptors, and none keeps the page from its answers.
namespace corvane::api {
namespace {

// Sends what the peer takes; false once it stops taking (closed or reset).
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the server has closed would raise SIGPIPE and end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns a connected loopback socket that the caller has to close, or -1 with nothing left open.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; nothing on a hang.
std::optional<std::string> read_to_end(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 60 seconds apply to each wait, not to the whole read. A poll that times out or fails
    // gives nullopt, which the tests treat as a hang.
    if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as an end too, so an answer that arrived before it is still returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Counts both ends of every loopback connection, as they share this process. The descriptor that
// reads the directory is counted as well, equally on each call, so two counts can be compared.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ServerHostileClients, HeaderBytesPerRequestAreBounded) {
  Harness h;
  struct Case {
    std::string name;
    std::string headers;  // after the Host and token lines
  };
  std::string many;
  // Adds lines of 511 to 513 bytes until 200 KiB are reached, which takes 400 of them. No single
  // line is long, so only a bound on the total or on the number of lines can refuse them.
  for (int i = 0; many.size() < 200 * 1024; ++i)
    many += "X-Pad-" + std::to_string(i) + ": " + std::string(500, 'a') + "\r\n";
  std::vector<Case> cases = {
      {"many lines", many},
      {"one long line", "X-Long: " + std::string(300 * 1024, 'b') + "\r\n"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(h.port);
    ASSERT_GE(fd, 0);
    // The result is ignored on purpose: the server may answer and close before it has taken
    // everything, and then send_all returns false.
    send_all(fd, "GET /api/info HTTP/1.1\r\nHost: " + h.server->host() + "\r\nX-Corvane-Token: " + h.server->token() +
                     "\r\n" + c.headers + "\r\n");
    auto got = read_to_end(fd);
    ::close(fd);
    ASSERT_TRUE(got) << c.name;
    // rfind with position 0 matches only at the start, so this tests a prefix.
    EXPECT_EQ(got->rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << got->substr(0, 200);
  }
  // Headers within the bound still pass.
  httplib::Headers fits;
  // Ten headers of 4000 bytes, about 40 KB together, must still be accepted.
  for (int i = 0; i < 10; ++i) fits.emplace("X-Pad-" + std::to_string(i), std::string(4000, 'c'));
  auto res = h.client().Get("/api/info", h.with_token(fits));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerHostileClients, RefusedRequestsEndWithoutReadingTheirBody) {
  Harness h;
  // Announced bodies the drain after an answer would otherwise wait for.
  for (std::string length : {"1048576", "100"}) {
    // Only the head is sent. With 100 bytes announced as with a full mebibyte, the server must
    // close and not wait for them; in the keep-alive test the refused body has already been sent,
    // so that connection can go on.
    RawConn c(h.port);
    c.send("PUT /api/prefs HTTP/1.1\r\nHost: " + h.server->host() + "\r\nContent-Length: " + length + "\r\n\r\n");
    ASSERT_TRUE(c.read_to_end()) << length;
    EXPECT_NE(c.received.find("{\"error\":\"unauthorized\",\"code\":\"unauthenticated\"}\n"), std::string::npos)
        << c.received;
    EXPECT_NE(c.received.find("Connection: close\r\n"), std::string::npos) << c.received;
  }
}

TEST(ServerHostileClients, HeaderTimeRunsFromTheAccept) {
  ListenerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(500);
  Harness h({}, testing::default_ui(), std::chrono::seconds(30), Logger(), limits);
  // A connection that never sends a byte is closed by the header time limit,
  // not kept for the idle time (two minutes) first.
  RawConn idle(h.port);
  EXPECT_TRUE(idle.read_to_end());
  // The connection ends silently, without an error answer.
  EXPECT_EQ(idle.received, "");
}

TEST(ServerHostileClients, WritesToAClientThatStopsReadingEnd) {
  // Shared because the nested lambdas capture it by copy and a promise cannot be copied.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  auto flood = [done](Router& r, Deps&) {
    r.handle("GET /api/flood", [done](Request&, Response& res) {
      res.stream("application/octet-stream", [done](StreamWriter& w) {
        std::string chunk(64 * 1024, 'x');
        // Runs until write reports failure, so the promise is fulfilled only once the server has
        // given up on this client.
        while (w.write(chunk)) {
        }
        // A promise takes one value and throws on a second, so this route may be requested only
        // once.
        done->set_value();
      });
    });
  };
  ListenerLimits limits;
  limits.io_timeout = std::chrono::milliseconds(500);
  Harness h({flood}, testing::default_ui(), std::chrono::seconds(30), Logger(), limits);
  // Has to stay open until the wait below is over: a closed connection would end the writer as
  // well and prove nothing about the time limit.
  RawConn c(h.port);
  c.send("GET /api/flood HTTP/1.1\r\nHost: " + h.server->host() + "\r\nX-Corvane-Token: " + h.server->token() +
         "\r\n\r\n");
  // The client reads nothing: once the buffers are full the writer gives up.
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(ServerHostileClients, IdleSocketsBeyondTheDescriptorLimitLeaveThePageAnswered) {
  Harness h;
  // The page's kept-alive connection, already used once.
  RawConn page(h.port);
  std::string get_info =
      "GET /api/info HTTP/1.1\r\nHost: " + h.server->host() + "\r\nX-Corvane-Token: " + h.server->token() + "\r\n\r\n";
  page.send(get_info);
  // In the info answer keyring is the last key, so finding it means that nearly the whole body has
  // arrived.
  ASSERT_TRUE(page.read_until("\"keyring\""));

  // Client and server share this process: give it the desktop's limit plus
  // what the idle sockets take on the client side.
  constexpr size_t kIdle = 1100;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t base = open_descriptors();
  rlimit lim = old;
  // Capped at the hard limit, which an ordinary process cannot exceed. If the cap does not bite,
  // there is room for base + 2124 descriptors, while 1100 idle connections need 2200 when both
  // ends stay open. The server therefore cannot simply keep them all.
  lim.rlim_cur = std::min<rlim_t>(old.rlim_max, base + kIdle + 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    int fd = connect_to(h.port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // A new connection of the page and the kept-alive one are both answered.
  auto res = h.client().Get("/api/info", h.with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Cleared so that the search below can match only the second answer.
  page.received.clear();
  page.send(get_info);
  EXPECT_TRUE(page.read_until("\"keyring\""));
  // The server holds only a bounded number of them (pushed-out connections
  // close on their own threads: wait for them).
  size_t bound = base + kIdle + ListenerLimits{}.max_untrusted + 16;
  // Waits up to 30 seconds, in 600 rounds of 50 ms. The client ends account for base + kIdle,
  // which leaves the server's share under the bound: max_untrusted plus 16 to spare.
  for (int i = 0; i < 600 && open_descriptors() >= bound; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(open_descriptors(), bound);
  // These are bare descriptors that nothing else closes. The old limit is put back afterwards
  // because it holds for the whole process, including tests that run later.
  for (int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ServerHostileClients, RequestsWithMoreThanOneHostAreRefused) {
  Harness h;
  std::string own = "Host: " + h.server->host() + "\r\n";
  std::string foreign = "Host: evil.example\r\n";
  // Both orders are tried, so that taking the first or the last Host would show. Repeating the
  // right host is refused as well, and a header name in small letters counts as the same header.
  for (const std::string& hosts :
       {own + foreign, foreign + own, own + own, std::string("host: ") + h.server->host() + "\r\n" + own}) {
    RawConn c(h.port);
    c.send("GET /api/info HTTP/1.1\r\n" + hosts + "X-Corvane-Token: " + h.server->token() +
           "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.read_to_end()) << hosts;
    EXPECT_EQ(c.received.rfind("HTTP/1.1 400 ", 0), 0u) << hosts << c.received;
  }
}

// The event stream answers the page's event source only: not an image, a
// frame or anything else a message can make the engine load with the cookie.
TEST(ServerHostileClients, EventStreamOnlyForThePagesEventSource) {
  Harness h;
  std::string cookie = "Cookie: corvane_session=" + h.server->token() + "\r\n";
  std::string token = "X-Corvane-Token: " + h.server->token() + "\r\n";
  struct Case {
    std::string name, headers;
    bool allowed;
  };
  // With the cookie, Accept must name text/event-stream, and fetch metadata, where sent, must fit
  // an event source of the same origin. Missing metadata is accepted, contradicting metadata is
  // not. The token header passes without these checks.
  std::vector<Case> cases = {
      {"event source", cookie + "Accept: text/event-stream\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Site: same-origin\r\n",
       true},
      {"event source without metadata", cookie + "Accept: text/event-stream\r\n", true},
      {"image",
       cookie + "Accept: image/avif,image/webp,*/*\r\nSec-Fetch-Dest: image\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"image without metadata", cookie + "Accept: image/avif,image/webp,*/*\r\n", false},
      {"frame", cookie + "Accept: text/html\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"from a sandboxed frame",
       cookie + "Accept: text/event-stream\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"claims the type but is an image", cookie + "Accept: text/event-stream\r\nSec-Fetch-Dest: image\r\n", false},
      {"token header", token + "Sec-Fetch-Dest: image\r\n", true},
  };
  for (const auto& c : cases) {
    RawConn conn(h.port);
    conn.send("GET /api/events HTTP/1.1\r\nHost: " + h.server->host() + "\r\n" + c.headers + "\r\n");
    if (c.allowed) {
      // An accepted stream stays open, so the test reads up to the first event-stream comment and
      // not to the end.
      EXPECT_TRUE(conn.read_until(": connected\n\n")) << c.name << conn.received;
    } else {
      ASSERT_TRUE(conn.read_until("{\"error\":\"unauthorized\",\"code\":\"unauthenticated\"}")) << c.name;
      EXPECT_EQ(conn.received.rfind("HTTP/1.1 401 ", 0), 0u) << c.name << conn.received;
    }
  }
}

}  // namespace
}  // namespace corvane::api
