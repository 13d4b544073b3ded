/*
 * Drives HttpClient end to end over real loopback sockets and compares each response, or the Error
 * thrown in its place, with what the client promises. Fixture tests talk to a cpp-httplib server
 * on its own thread; the others script a raw socket peer or start a TLS server with a certificate
 * made for the test. Handlers that must hang wait on a flag guarded by a mutex, which teardown
 * sets before it stops the server and joins the thread. State written on a server thread is read
 * by a test only after the send that depended on it has returned.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include "base/text.h"
#include "netutil/http_client.h"
#include "support/tls_servers.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace corvane::netutil {
namespace {

using corvane::testing::ScopedEnv;

using namespace std::chrono_literals;
using testing::Peer;

// A cpp-httplib server on loopback with the routes the tests talk to.
class HttpServer : public ::testing::Test {
 protected:
  // Routes are registered before the listening thread starts, so the routing table does not change
  // while requests are served.
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello", "text/plain");
    });
    // Reports what reached the server as five fields joined by newlines: method, body,
    // Content-Type, Content-Length, Authorization. A header that was not sent leaves its field
    // empty, so a bare DELETE gives "DELETE\n\n\n\n".
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string text = req.method + "\n" + req.body + "\n" + req.get_header_value("Content-Type") + "\n" +
                         req.get_header_value("Content-Length") + "\n" + req.get_header_value("Authorization");
      res.set_content(text, "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    // The peer's port identifies the TCP connection: two equal answers mean that the same
    // connection was used again.
    server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again and again with the count of bytes written so far: offsets 0,
      // 1 and 2 each send one "x", offset 3 ends the body, which makes "xxx".
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset < 3) {
          sink.write("x", 1);
        } else {
          sink.done();
        }
        return true;
      });
    });
    // Sends a first piece, then nothing until the test ends.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // The second call comes with offset 5 and blocks, so the client has the head and "first" but
      // no end of the body.
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        wait_for_release();
        sink.done();
        return true;
      });
    });
    // Unlike /stall, not even the status line goes out before the release, because the response is
    // written after the handler returns.
    server_.Get("/block", [this](const httplib::Request&, httplib::Response& res) {
      wait_for_release();
      res.set_content("late", "text/plain");
    });
    // The status comes from the digits in the path and the target from the "to" parameter. The
    // default "/echo" is a relative Location, which the client has to resolve against the URL it
    // asked for.
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", req.has_param("to") ? req.get_param_value("to") : "/echo");
    };
    server_.Get(R"(/redirect/(\d+))", redirect);
    server_.Post(R"(/redirect/(\d+))", redirect);
    // Each hop leads to a new URL (/loop/0, /loop/1, ...), so a check for repeated addresses would
    // not end the chain; only a limit on the count does.
    server_.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    // Binding here rather than on the thread makes port_ known before a test builds its first URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind on, so requests queue until the loop runs.
  }

  // The release has to come before stop() and join(): a handler still parked in wait_for_release()
  // would keep the listening thread from finishing. Setting the flag under the mutex keeps a
  // waiter from missing the wake-up between its check and its sleep.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  // Returns at once when the flag is already set, and the predicate guards against spurious
  // wake-ups. Several handlers may wait here together, hence the notify_all() in TearDown.
  void wait_for_release() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static HttpRequest request(std::string method, std::string url, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; it changes once, from false to true, in TearDown.
  bool released_ = false;
};

TEST_F(HttpServer, RequestsAndAnswers) {
  HttpClient client = TLSOptions{}.http_client(30s);
  struct Case {
    std::string method, path, body, content_type;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/hello", "", "", 200, "hello"},
      {"HEAD", "/hello", "", "", 200, ""},
      {"POST", "/echo", "{\"a\":1}", "application/json", 200, "POST\n{\"a\":1}\napplication/json\n7\n"},
      // No body of their own: an empty one, and no form content type.
      {"POST", "/echo", "", "", 200, "POST\n\n\n0\n"},
      {"PUT", "/echo", "", "", 200, "PUT\n\n\n0\n"},
      {"DELETE", "/echo", "", "", 200, "DELETE\n\n\n\n"},
      {"GET", "/missing", "", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = request(c.method, url(c.path), c.body);
    // Set only for rows that name a type. libcurl adds a form content type to a POST by itself, so
    // the rows without one show that the client suppresses it.
    if (!c.content_type.empty()) req.headers.set("Content-Type", c.content_type);
    HttpResponse res = client.send(Context::background(), req);
    EXPECT_EQ(res.status, c.status);
    // The body of the 404 is the server's own business and is not compared.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.answer);
    }
    EXPECT_EQ(res.protocol, "HTTP/1.1");
    EXPECT_EQ(res.url, url(c.path));
  }
  HttpResponse hello = client.send(Context::background(), request("GET", url("/hello")));
  EXPECT_EQ(hello.reason, "OK");
  // The lower-case name also checks that lookup ignores case.
  EXPECT_EQ(hello.headers.get("x-test"), "yes");
  EXPECT_EQ(hello.headers.get("Content-Length"), "5");
}

TEST_F(HttpServer, BodyFromAReader) {
  HttpClient client = TLSOptions{}.http_client(30s);
  // Runs once with an unknown length, sent chunked, and once with the exact length of "hello
  // world", 11.
  for (std::int64_t size : {std::int64_t{-1}, std::int64_t{11}}) {
    std::string source = "hello world";
    size_t pos = 0;
    auto req = request("POST", url("/echo"));
    req.headers.set("Content-Type", "text/plain");
    req.body_size = size;
    req.body_reader = [&](char* buf, size_t n) {
      // Hands out at most 4 bytes per call however large the buffer is, so the body takes several
      // calls: 4, 4 and 3 bytes. After that the remainder is 0, which is the end mark.
      size_t take = std::min<size_t>(std::min<size_t>(n, 4), source.size() - pos);
      std::memcpy(buf, source.data() + pos, take);
      pos += take;
      return take;
    };
    HttpResponse res = client.send(Context::background(), req);
    // Only the start is compared, because the Content-Length field that follows depends on whether
    // the size was known.
    EXPECT_TRUE(res.body.starts_with("POST\nhello world\ntext/plain\n")) << res.body;
  }
}

TEST_F(HttpServer, StreamsTheBody) {
  HttpClient client = TLSOptions{}.http_client(30s);
  std::vector<std::string> events;
  auto req = request("GET", url("/stream"));
  // Head and chunks go into the same list, so the order of the two callbacks is tested as well.
  req.on_response = [&](const HttpResponse& head) { events.push_back("head " + std::to_string(head.status)); };
  req.on_body = [&](std::string_view chunk) { events.emplace_back(chunk); };
  HttpResponse res = client.send(Context::background(), req);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "head 200");
  std::string joined;
  // The pieces are joined before comparing, since chunk boundaries on the wire need not match the
  // calls to on_body.
  for (size_t i = 1; i < events.size(); ++i) joined += events[i];
  EXPECT_EQ(joined, "xxx");
  EXPECT_EQ(res.body, "");

  // Throwing from the body handler ends the transfer with that error.
  req.on_body = [](std::string_view) { throw Error("enough"); };
  try {
    client.send(Context::background(), req);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "enough");
  }
}

TEST_F(HttpServer, FollowsRedirects) {
  HttpClient client = TLSOptions{}.http_client(30s);
  const std::string other_host = "http://localhost:" + std::to_string(port_) + "/echo";
  struct Case {
    std::string method, path, answer;
  } cases[] = {
      {"POST", "/redirect/302", "GET\n\n\n\nBearer t"},
      {"POST", "/redirect/303", "GET\n\n\n\nBearer t"},
      {"POST", "/redirect/301", "GET\n\n\n\nBearer t"},
      {"POST", "/redirect/307", "POST\ndata\ntext/plain\n4\nBearer t"},
      {"POST", "/redirect/308", "POST\ndata\ntext/plain\n4\nBearer t"},
      {"GET", "/redirect/302?to=" + other_host, "GET\n\n\n\n"},  // credentials stay behind
  };
  // After 301, 302 and 303 a POST becomes a GET without body, Content-Type or Content-Length; 307
  // and 308 repeat method and body, "data" with length 4. The GET row is sent with a Content-Type
  // too, and its expected answer shows that this is gone after the redirect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = request(c.method, url(c.path), c.method == "POST" ? "data" : "");
    req.headers.set("Content-Type", "text/plain");
    req.headers.set("Authorization", "Bearer t");
    HttpResponse res = client.send(Context::background(), req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_TRUE(res.url.ends_with("/echo")) << res.url;
  }
  try {
    client.send(Context::background(), request("GET", url("/loop/0")));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "stopped after 10 redirects");
  }
}

TEST_F(HttpServer, RedirectsHandedBackAndNamesResolvedAsToldWhenAsked) {
  HttpClient client = TLSOptions{}.http_client(30s);
  auto req = request("GET", url("/redirect/302"));
  req.max_redirects = 0;
  HttpResponse res = client.send(Context::background(), req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.get("Location"), "/echo");

  const std::string host = "dav.example.test:" + std::to_string(port_);
  HttpClient named = client.with_resolve({host + ":127.0.0.1"});
  EXPECT_EQ(named.send(Context::background(), request("GET", "http://" + host + "/echo")).status, 200);
}

TEST_F(HttpServer, EachClientHasItsOwnConnections) {
  HttpClient a = TLSOptions{}.http_client(30s);
  HttpClient b = TLSOptions{}.http_client(30s);
  // Returns the client-side port of the connection that carried the request.
  auto port = [&](const HttpClient& c) { return c.send(Context::background(), request("GET", url("/port"))).body; };
  std::string first = port(a);
  EXPECT_EQ(port(a), first);                    // kept and used again
  EXPECT_EQ(port(a.with_timeout(0ms)), first);  // same pool, other time-out
  EXPECT_NE(port(b), first);                    // never another client's
}

TEST_F(HttpServer, TimeOutAfterTheServerTookTheRequestIsASlowServer) {
  // The server was reached: a slow server, never a network failure, whether
  // the client's own time-out or the caller's deadline ends the wait.
  HttpClient client = TLSOptions{}.http_client(100ms);
  HttpClient unbounded = TLSOptions{}.http_client(0ms);
  // The two paths stop at different stages: /block before the head, /stall in the middle of the
  // body. Both must give the same error.
  for (const char* path : {"/block", "/stall"}) {
    for (bool own : {true, false}) {
      try {
        if (own) {
          client.send(Context::background(), request("GET", url(path)));
        } else {
          // This client has no time-out of its own, so only the deadline can end the wait. The
          // Context is made anew for each request because its 100 ms start running when it is
          // created.
          unbounded.send(Context().with_timeout(100ms), request("GET", url(path)));
        }
        ADD_FAILURE() << path;
      } catch (const Error& e) {
        EXPECT_TRUE(is(e, ErrServerTimeout)) << e.text();
        EXPECT_TRUE(e.text().starts_with("the server did not answer in time (")) << e.text();
        EXPECT_EQ(net_kind(e), NetKind::none) << e.text();
        EXPECT_EQ(e.code(), ErrorCode::deadline_exceeded) << e.text();
      }
    }
  }
}

TEST_F(HttpServer, CancellingStopsATransferMidway) {
  // Without an overall time-out, only the cancellation can end this transfer.
  HttpClient client = TLSOptions{}.http_client(0ms);
  Context ctx;
  std::promise<void> started;
  auto req = request("GET", url("/stall"));
  std::string got;
  req.on_body = [&](std::string_view chunk) {
    // A promise can be fulfilled only once, so just the first chunk signals; a second set_value()
    // would throw.
    if (got.empty()) started.set_value();
    got += chunk;
  };
  auto call = std::async(std::launch::async, [&] { return client.send(ctx, req); });
  // Waiting for the first chunk makes sure the cancel hits a transfer in progress and not one that
  // has yet to start.
  started.get_future().wait();
  ctx.cancel();
  try {
    call.get();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCancelled)) << e.text();
  }
  // The string is filled on the async thread; reading it is in order here because get() has waited
  // for that call to end.
  EXPECT_EQ(got, "first");
}

TEST(HttpClientIntegration, NoAnswerCarriesANetworkKind) {
  std::string address;
  {
    // The listener lives only for this block. Its address then belongs to a port on which nobody
    // listens, so the connection is refused.
    testing::Listener gone;
    address = gone.address();
  }
  HttpClient client = TLSOptions{}.http_client(30s);
  HttpRequest req;
  req.url = "http://" + address + "/";
  try {
    client.send(Context::background(), req);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(net_kind(e), NetKind::refused) << e.text();
  }
  // A server that reads the request and closes without answering.
  Peer peer([](int fd, Peer&) {
    std::string line;
    // The whole head is read before closing: TCP answers a close with unread input by a reset,
    // which the client would see as something other than an early end of the stream.
    while (!(line = testing::recv_line(fd)).empty() && line != "\r\n") {
    }
  });
  req.url = "http://" + peer.address() + "/";
  try {
    client.send(Context::background(), req);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(net_kind(e), NetKind::unexpected_eof) << e.text();
  }
}

TEST(HttpClientIntegration, UsesTheProxyFromTheEnvironment) {
  std::string request_line;
  // A proxy that answers itself instead of going anywhere.
  Peer proxy([&](int fd, Peer&) {
    request_line = testing::recv_line(fd);
    while (true) {
      std::string line = testing::recv_line(fd);
      if (line.empty() || line == "\r\n") break;
    }
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  });
  // Set before the client is built, so the proxy is in place at construction as well as at
  // sending.
  ScopedEnv env("http_proxy", "http://" + proxy.address());
  HttpClient client = TLSOptions{}.http_client(30s);
  HttpRequest req;
  req.url = "http://corvane.test/path?q=1";
  HttpResponse res = client.send(Context::background(), req);
  EXPECT_EQ(res.body, "via proxy");
  // A proxy is sent the full URL in the request line, where a server gets only the path. The host
  // name need not resolve, since the client connects to the proxy alone.
  EXPECT_EQ(request_line, "GET http://corvane.test/path?q=1 HTTP/1.1\r\n");
}

TEST_F(HttpServer, LoopbackNeverGoesThroughAProxy) {
  std::string dead;
  {
    testing::Listener gone;
    dead = gone.address();
  }
  // Nothing listens at the proxy's address, so a request sent that way would fail; getting "hello"
  // shows that it went directly.
  ScopedEnv env("http_proxy", "http://" + dead);
  HttpClient client = TLSOptions{}.http_client(30s);
  EXPECT_EQ(client.send(Context::background(), request("GET", url("/hello"))).body, "hello");
}

TEST(HttpClientIntegration, CustomMethodWithBody) {
  std::string seen;
  Peer peer([&](int fd, Peer&) {
    std::string line;
    size_t length = 0;
    // The blank line that ends the head is not recorded, so in `seen` the body follows the last
    // header line directly.
    while (!(line = testing::recv_line(fd)).empty() && line != "\r\n") {
      seen += line;
      // "content-length:" is 15 characters long. From the rest, " 11\r\n", stoul skips the blank
      // and stops at the carriage return, giving 11.
      if (istarts_with(line, "content-length:")) length = std::stoul(line.substr(15));
    }
    std::string body(length, '\0');
    size_t got = 0;
    while (got < length) {
      // recv() may return less than asked for, so it is repeated until the announced length is
      // there. If the client closes early, the loop ends and the unfilled part stays zero bytes,
      // which the final ends_with check rejects.
      ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    seen += body;
    testing::send_all(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  HttpClient client = TLSOptions{}.http_client(30s);
  HttpRequest req;
  req.method = "PROPFIND";
  req.url = "http://" + peer.address() + "/dav/";
  req.headers.set("Depth", "1");
  req.headers.set("Content-Type", "application/xml");
  req.body = "<propfind/>";
  HttpResponse res = client.send(Context::background(), req);
  EXPECT_EQ(res.status, 207);
  EXPECT_EQ(res.reason, "Multi-Status");
  EXPECT_TRUE(seen.starts_with("PROPFIND /dav/ HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Depth: 1\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Content-Length: 11\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("<propfind/>")) << seen;
}

TEST(HttpClientIntegration, HttpsWithPinAndCAFile) {
  corvane::testing::TempDir dir;
  auto good = testing::make_cert(dir.path(), "good", "localhost", 2);
  auto expired = testing::make_cert(dir.path(), "expired", "localhost", -1);
  corvane::testing::write_text(dir / "file.txt", "secret\n");
  testing::SServer good_server(good, "-WWW", dir.path());
  testing::SServer expired_server(expired, "-WWW", dir.path());
  auto file_url = [](const testing::SServer& s, const std::string& host) {
    return "https://" + host + ":" + std::to_string(s.port()) + "/file.txt";
  };
  const std::string mismatch = "server certificate does not match the pinned fingerprint";
  struct Case {
    std::string name;
    TLSOptions opts;
    std::string url;
    std::string error;  // empty: the file comes back
  } cases[] = {
      {"pin, expired", {"", "  " + fingerprint(expired.der) + " "}, file_url(expired_server, "127.0.0.1"), ""},
      {"pin, host name not checked", {"", fingerprint(good.der)}, file_url(good_server, "127.0.0.1"), ""},
      {"wrong pin", {"", fingerprint(good.der)}, file_url(expired_server, "127.0.0.1"), mismatch},
      {"CA file", {good.cert.string(), ""}, file_url(good_server, "localhost"), ""},
      {"CA file, other host name", {good.cert.string(), ""}, file_url(good_server, "127.0.0.1"), "tls: "},
      {"system roots only", {}, file_url(good_server, "localhost"), "tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client = c.opts.http_client(30s);
    HttpRequest req;
    req.url = c.url;
    try {
      HttpResponse res = client.send(Context::background(), req);
      ASSERT_TRUE(c.error.empty()) << "answered " << res.status;
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "secret\n");
    } catch (const Error& e) {
      ASSERT_FALSE(c.error.empty()) << e.text();
      // The client's own mismatch text is compared in full; for other failures only the "tls: "
      // prefix is fixed.
      if (c.error == mismatch) {
        EXPECT_EQ(e.text(), mismatch);
      } else {
        EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
      }
      // No answer arrived: a network failure for the account manager.
      EXPECT_NE(net_kind(e), NetKind::none);
      // A wrong pin and a failed verification give the same code, so callers need not tell them
      // apart by text.
      EXPECT_EQ(e.code(), ErrorCode::certificate_refused) << e.text();
    }
  }
}

TEST(HttpClientIntegration, ConnectionsOfOnePoolShareTlsSessions) {
  corvane::testing::TempDir dir;
  auto cert = testing::make_cert(dir.path(), "server", "localhost", 2);
  httplib::SSLServer server(cert.cert.c_str(), cert.key.c_str());
  // TLS 1.2: the session exists as soon as the handshake ends.
  SSL_CTX_set_max_proto_version(server.ssl_context(), TLS1_2_VERSION);
  // `entered` tells the test that the handler is running, which means the first handshake is
  // complete; `release` lets the handler go. /hold may be requested only once, as a second
  // set_value() would throw.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  server.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    released.wait();
    res.set_content("held", "text/plain");
  });
  server.Get("/reused", [](const httplib::Request& req, httplib::Response& res) {
    // Asked on the server's side of the connection, where OpenSSL reports 1 if the handshake
    // resumed an earlier session.
    res.set_content(SSL_session_reused(req.ssl) == 1 ? "reused" : "new", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  // The pin lets the client accept this certificate for "localhost" at 127.0.0.1.
  TLSOptions opts{"", fingerprint(cert.der)};
  HttpClient client = opts.http_client(30s);
  auto get = [&](const HttpClient& c, const std::string& path) {
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(port) + path;
    return c.send(Context::background(), r).body;
  };
  // The held request keeps its connection busy, so the next one opens a
  // connection of its own, which resumes the first one's session.
  auto held = std::async(std::launch::async, [&] { return get(client, "/hold"); });
  // Without this wait the second request could go first and find no session to resume.
  entered.get_future().wait();
  EXPECT_EQ(get(client, "/reused"), "reused");
  // The same options but a new pool, so the handshake has to be a full one.
  EXPECT_EQ(get(opts.http_client(30s), "/reused"), "new") << "never another pool's session";
  // Must precede held.get() and the join, which would otherwise wait forever for the parked
  // handler.
  release.set_value();
  EXPECT_EQ(held.get(), "held");
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace corvane::netutil
