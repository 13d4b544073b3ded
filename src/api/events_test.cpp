/*
 * Exercises the event stream, server shutdown, streamed answers and the request log against a real
 * server started by a Harness. Most checks talk through RawConn, whose received text keeps the
 * bytes read so far, headers and chunk framing included, so a test waits for a marker and then
 * searches what came before it. Tests that need a blocking handler register a route through the
 * Harness constructor. State captured by such routes is declared before the Harness, so it is
 * still alive while the server's threads are being joined.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/api_harness.h"
#include <fcntl.h>

#include "base/file.h"
#include "base/json.h"

namespace corvane::api {
namespace {

using testing::events_request;
using testing::Harness;
using testing::RawConn;

// The line end is part of the result, so callers can append further headers or the bare "\r\n"
// that closes a request.
std::string token_header(const Harness& h) { return "X-Corvane-Token: " + h.server->token() + "\r\n"; }

// Opens a stream and waits for its greeting.
std::unique_ptr<RawConn> open_stream(const Harness& h, const std::string& auth) {
  auto c = std::make_unique<RawConn>(h.port);
  c->send(events_request(h, auth));
  // The route subscribes before it writes the greeting, so once this returns, an event published
  // by the test reaches the stream. Without the wait a publish could run ahead of the
  // subscription. A null result means the greeting never came, and callers assert on it.
  if (!c->read_until(": connected\n\n")) return nullptr;
  return c;
}

TEST(EventStream, GreetingThenEveryBusEventToEveryStream) {
  Harness h;
  auto a = open_stream(h, token_header(h));
  // The second stream signs in with the session cookie instead of the header; both carry the same
  // token.
  auto b = open_stream(h, "Cookie: corvane_session=" + h.server->token() + "\r\n");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->received.find("Content-Type: text/event-stream"), std::string::npos) << a->received;
  EXPECT_NE(a->received.find("Cache-Control: no-store"), std::string::npos);
  // The records are searched as plain text below, which works only while the stream is not
  // compressed.
  EXPECT_EQ(a->received.find("Content-Encoding"), std::string::npos);

  auto& bus = h.manager.bus();
  bus.publish("mail.changed", "acc1");
  bus.publish("ui.activate", "", Json{{"pending", 2}});
  bus.publish("accounts.changed");
  for (auto* c : {a.get(), b.get()}) {
    // Waits for the event published last. As a stream keeps the publishing order, the two earlier
    // records are already in received by then and need no further reading.
    ASSERT_TRUE(c->read_until("data: {\"type\":\"accounts.changed\"}\n\n")) << c->received;
    auto first = c->received.find("data: {\"type\":\"mail.changed\",\"account\":\"acc1\"}\n\n");
    // Published with an empty account, which must be left out of the record, just as mail.changed
    // above carries no data field.
    auto second = c->received.find("data: {\"type\":\"ui.activate\",\"data\":{\"pending\":2}}\n\n");
    auto third = c->received.find("data: {\"type\":\"accounts.changed\"}\n\n");
    ASSERT_NE(first, std::string::npos) << c->received;
    ASSERT_NE(second, std::string::npos) << c->received;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
  }
}

TEST(EventStream, PingWhileNothingHappens) {
  // With a 20 ms interval and nothing published, the wait for an event runs into its deadline
  // almost at once and the route writes a ping.
  Harness h({}, testing::default_ui(), std::chrono::milliseconds(20));
  auto a = open_stream(h, token_header(h));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->read_until(": ping\n\n"));
  EXPECT_LT(a->received.find(": connected\n\n"), a->received.find(": ping\n\n"));
}

TEST(EventStream, NeedsTokenOrCookie) {
  Harness h;
  RawConn c(h.port);
  // The cookie has the right name but a value that is not the server's token.
  c.send(events_request(h, "Cookie: corvane_session=nope\r\n"));
  ASSERT_TRUE(c.read_until("{\"error\":\"unauthorized\",\"code\":\"unauthenticated\"}"));
  // Searching backwards from position 0 can match only at the start of the text, so this tests the
  // status line and nothing later.
  EXPECT_EQ(c.received.rfind("HTTP/1.1 401", 0), 0u);
}

TEST(EventStream, ShutdownEndsOpenStreamsAndIdleConnections) {
  bool hook_ran = false;
  // The hook is added while routes are registered and runs during shutdown; it holds hook_ran by
  // reference.
  Harness h({[&](Router&, Deps& d) { d.on_shutdown.push_back([&] { hook_ran = true; }); }});
  auto a = open_stream(h, token_header(h));
  auto b = open_stream(h, token_header(h));
  ASSERT_TRUE(a && b);
  // An idle kept-alive connection after one answer.
  RawConn idle(h.port);
  // HTTP/1.1 keeps the connection open unless told otherwise. Reading the answer first makes sure
  // the connection is idle, not busy, when shutdown begins.
  idle.send("GET /api/info HTTP/1.1\r\nHost: " + h.server->host() + "\r\n" + token_header(h) + "\r\n");
  ASSERT_TRUE(idle.read_until("\"name\":\"Corvane\""));

  // A stream that ignored the stop signal would use up the 30 seconds and make shutdown throw, as
  // the next test shows for a handler that keeps running.
  EXPECT_NO_THROW(h.server->shutdown(Context().with_timeout(std::chrono::seconds(30))));
  EXPECT_TRUE(hook_ran);
  for (auto* c : {a.get(), b.get(), &idle}) {
    EXPECT_TRUE(c->read_to_end()) << c->received;
  }
  // The streams ended with the last chunk of their answer.
  EXPECT_NE(a->received.find("\r\n0\r\n\r\n"), std::string::npos) << a->received;
  // No new connections afterwards.
  auto res = h.client().Get("/api/info", h.with_token());
  // A result without a response converts to false, which is how the client reports a failed
  // connection.
  EXPECT_FALSE(res);
}

TEST(ServerShutdown, GivesUpOnRequestsStillRunningAtTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  Harness h({[&](Router& r, Deps&) {
    r.json("GET /api/slow", [&](Request& req) -> JsonResult {
      {
        std::lock_guard lock(mu);
        started = true;
      }
      cv.notify_all();
      // The handler leaves only when its context ends, so a shutdown that merely waits for it must
      // reach the deadline.
      req.context().wait();
      std::lock_guard lock(mu);
      cancelled = true;
      return std::nullopt;
    });
  }});
  RawConn c(h.port);
  c.send("GET /api/slow HTTP/1.1\r\nHost: " + h.server->host() + "\r\n" + token_header(h) + "\r\n");
  {
    std::unique_lock lock(mu);
    // Shutdown may start only after the handler is running, or there would be no request to give
    // up on. The predicate also covers a notify that came before this wait.
    cv.wait(lock, [&] { return started; });
  }
  try {
    h.server->shutdown(Context().with_timeout(std::chrono::milliseconds(100)));
    // Reached only if shutdown returns normally; the expected way out is the exception below.
    ADD_FAILURE() << "shutdown returned although a request was still running";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.text();
  }
  EXPECT_TRUE(c.read_to_end());
  h.server.reset();  // joins the connection thread
  // Read without the mutex, because the thread that writes it has been joined by now.
  EXPECT_TRUE(cancelled);
}

TEST(StreamedAnswer, EndsWhenTheClientGoesAway) {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 1: streaming, 2: its context ended
  Harness h({[&](Router& r, Deps&) {
    r.handle("GET /api/wait", [&](Request&, Response& res) {
      res.stream("text/plain", [&](StreamWriter& w) {
        w.write("started\n");
        {
          std::lock_guard lock(mu);
          state = 1;
        }
        cv.notify_all();
        // Nothing more is written after this point, so the closed connection has to be noticed
        // without a failing write.
        w.context().wait();
        {
          std::lock_guard lock(mu);
          state = 2;
        }
        cv.notify_all();
      });
    });
  }});
  RawConn c(h.port);
  c.send("GET /api/wait HTTP/1.1\r\nHost: " + h.server->host() + "\r\n" + token_header(h) + "\r\n");
  ASSERT_TRUE(c.read_until("started\n"));
  c.close();
  // Declared after the Harness and therefore released before it is destroyed, so a handler that is
  // late can still take the mutex and finish.
  std::unique_lock lock(mu);
  // A generous bound only turns a hang into a failure.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return state == 2; }));
}

TEST(ServerLog, DebugLineForApiRequestsButNotTheEventStream) {
  corvane::testing::TempDir logs;
  std::string file = (logs / "api.log").string();
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner scope ends the server before the log file is read, so lines written late by its
    // threads are in the file.
    Harness h({}, testing::default_ui(), std::chrono::seconds(30),
              Logger(std::make_shared<LogSink>(std::vector<int>{fd}, LogLevel::debug)));
    auto cli = h.client();
    ASSERT_TRUE(cli.Get("/api/info", h.with_token()));
    // A GET here would stay open for as long as the stream does; HEAD asks the same path for
    // headers only and returns.
    ASSERT_TRUE(cli.Head("/api/events", h.with_token()));
    ASSERT_TRUE(cli.Get("/css/app.css"));
  }
  ::close(fd);
  // A missing file becomes empty text, which fails the first search instead of passing unnoticed.
  std::string text = read_file_if_exists(file).value_or("");
  EXPECT_NE(text.find("level=DEBUG msg=api component=api method=GET path=/api/info duration="), std::string::npos)
      << text;
  EXPECT_EQ(text.find("/api/events"), std::string::npos) << text;
  EXPECT_EQ(text.find("app.css"), std::string::npos) << text;
}

TEST(EventStream, ManyOpenStreamsDoNotHoldUpOtherRequests) {
  Harness h;
  std::vector<std::unique_ptr<RawConn>> streams;
  // Each open stream keeps its handler running, so a server with a small fixed number of workers
  // would have none left for the requests below.
  for (int i = 0; i < 40; ++i) {
    streams.push_back(open_stream(h, token_header(h)));
    ASSERT_TRUE(streams.back()) << i;
  }
  auto cli = h.client();
  for (int i = 0; i < 3; ++i) {
    auto res = cli.Get("/api/info", h.with_token());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // The data of an event may be a bare JSON number, not only an object.
  h.manager.bus().publish("mail.sent", "acc", Json(3));
  for (auto& s : streams) {
    EXPECT_TRUE(s->read_until("data: {\"type\":\"mail.sent\",\"account\":\"acc\",\"data\":3}\n\n"));
  }
}

}  // namespace
}  // namespace corvane::api
