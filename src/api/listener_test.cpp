// The listener with many connections at once: idle kept-alive connections
// hold no worker, long answers and waiting requests leave the others
// answered, its workers are as many as the processors it may run on, its
// waits sleep until their deadline, and the stop ends within its limit with
// connections still open.

#include "api/listener.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "api/json_io.h"
#include "api/listener_conn.h"
#include "api/listener_pool.h"
#include "api/listener_stream.h"
#include "base/crypto.h"
#include "support/api_harness.h"
#include "support/eventually.h"

namespace corvane::api {
namespace {

using testing::Harness;
using testing::RawConn;

size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

std::string info_request(const Harness& h) {
  return "GET /api/info HTTP/1.1\r\nHost: " + h.server->host() + "\r\nX-Corvane-Token: " + h.server->token() +
         "\r\n\r\n";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Requests that wait until released, as long polls do; the count of those
// that arrived.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> arrived{0};
  std::atomic<int> given_up{0};  // stuck requests whose context ended

  RouteGroup routes() {
    return [this](Router& r, Deps&) {
      r.json("GET /api/wait", [this](Request&) -> JsonResult {
        ++arrived;
        opened.wait();
        return {};
      });
      // Waits until the server gives up on it.
      r.json("GET /api/stuck", [this](Request& req) -> JsonResult {
        ++arrived;
        req.context().wait();
        ++given_up;
        return {};
      });
    };
  }
};

// The loop and the socket waits sleep until their deadline: a wait that
// came out as 0 before it would spin through the last millisecond.
TEST(ListenerWaits, SleepUntilTheDeadlineRoundedUp) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const struct {
    Clock::duration left;
    int ms;
  } cases[] = {
      {Clock::duration::zero(), 0},
      {-milliseconds(5), 0},
      {nanoseconds(1), 1},
      {microseconds(999), 1},
      {milliseconds(1), 1},
      {milliseconds(1) + nanoseconds(1), 2},
      {milliseconds(99) + microseconds(400), 100},
      {std::chrono::hours(24 * 365 * 100), std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait_ms(c.left), c.ms) << std::chrono::duration_cast<nanoseconds>(c.left).count() << " ns";
  }
}

// The threads of this process.
std::set<std::string> process_tasks() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

// Wake-ups so far of those threads that are not among `others`.
long wakeups_besides(const std::set<std::string>& others) {
  long n = 0;
  for (const auto& id : process_tasks()) {
    if (others.count(id) > 0) continue;
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(24));
    }
  }
  return n;
}

// An idle server sleeps until its next deadline, and with no connection
// until something comes; the deadlines it keeps still end on time.
TEST(ListenerWaits, AnIdleServerSleeps) {
  ListenerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  const auto others = process_tasks();
  Harness h({}, testing::default_ui(), std::chrono::seconds(30), Logger(), limits);
  {
    RawConn used(h.port);
    used.send(info_request(h));
    ASSERT_TRUE(used.read_until("\"keyring\""));
    // Kept alive, then closed by the server once idle for its time.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(used.read_to_end());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = wakeups_besides(others);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A loop that looked every 100 ms would have woken 20 times.
  EXPECT_LE(wakeups_besides(others) - before, 2);
  auto res = h.client().Get("/api/info", h.with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ListenerConnections, ManyKeptAliveConnectionsShareFewThreads) {
  Harness h;
  constexpr int kConns = 300;
  size_t before = process_threads();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<RawConn>(h.port));
  // Every connection has a request in at once, twice over.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : conns) {
      c->received.clear();
      c->send(info_request(h));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      ASSERT_TRUE(conns[i]->read_until("\"keyring\"")) << i;
      EXPECT_EQ(conns[i]->received.rfind("HTTP/1.1 200 ", 0), 0u) << i;
    }
  }
  // With all of them open and idle, a new connection is answered.
  auto res = h.client().Get("/api/info", h.with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A thread per connection would be hundreds.
  EXPECT_LT(process_threads(), before + 64);
}

TEST(ListenerConnections, PipelinedAndPiecemealRequests) {
  Harness h;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t infos;    // answers of GET /api/info
    size_t answers;  // all answers
  };
  std::string get = info_request(h);
  std::vector<Case> cases = {
      {"two requests in one write", {get + get}, 2, 2},
      {"a request and the start of the next", {get + get.substr(0, 20), get.substr(20)}, 2, 2},
      {"headers in pieces", {get.substr(0, 5), get.substr(5, 30), get.substr(35)}, 1, 1},
      {"body and the next request together",
       {"PUT /api/prefs HTTP/1.1\r\nHost: " + h.server->host() + "\r\nX-Corvane-Token: " + h.server->token() +
        "\r\nContent-Length: 7\r\n\r\n{\"k\":1}" + get},
       1,
       2},
  };
  for (const auto& c : cases) {
    RawConn conn(h.port);
    for (const auto& p : c.pieces) {
      conn.send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(conn.read_until_count("\"keyring\"", c.infos)) << c.name << conn.received;
    EXPECT_EQ(count(conn.received, "HTTP/1.1 200 "), c.answers) << c.name << conn.received;
  }
}

// A large body reaches its route whole, however it is cut against the head
// and the pieces the server reads, and the request after it on the same
// connection is read as its own.
TEST(ListenerConnections, LargeBodiesInAnyPiecesAndTheRequestAfter) {
  Harness h({[](Router& r, Deps&) {
    r.json("POST /api/body", [](Request& req) -> JsonResult {
      bool cut = false;
      const std::string body = req.read_body(std::size_t{8} << 20, &cut);
      return Json{{"sha", crypto::sha256_hex(body)}, {"size", body.size()}, {"cut", cut}};
    });
  }});
  std::string body(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  body += "end";
  const std::string head = "POST /api/body HTTP/1.1\r\nHost: " + h.server->host() +
                           "\r\nX-Corvane-Token: " + h.server->token() +
                           "\r\nContent-Type: application/octet-stream\r\n";
  const std::string sized = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 300'001) {
    const std::string piece = body.substr(at, 300'001);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string get = info_request(h);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  const std::size_t head_end = sized.find("\r\n\r\n") + 4;
  std::vector<Case> cases = {
      {"all in one write", {sized + get}},
      {"the head with a little of the body", {sized.substr(0, head_end + 1000), sized.substr(head_end + 1000) + get}},
      {"the head alone, the body in odd pieces",
       {sized.substr(0, head_end), sized.substr(head_end, 16'385), sized.substr(head_end + 16'385, 500'000),
        sized.substr(head_end + 516'385) + get}},
      {"chunked, in one write", {chunked + get}},
      {"chunked, cut inside a chunk", {chunked.substr(0, 200'000), chunked.substr(200'000) + get}},
  };
  const std::string want = "\"sha\":\"" + crypto::sha256_hex(body) + "\"";
  for (const auto& c : cases) {
    RawConn conn(h.port);
    for (const auto& p : c.pieces) {
      conn.send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(conn.read_until("\"keyring\"")) << c.name << conn.received.substr(0, 500);
    EXPECT_NE(conn.received.find(want), std::string::npos) << c.name << conn.received.substr(0, 500);
    EXPECT_NE(conn.received.find("\"cut\":false"), std::string::npos) << c.name;
    EXPECT_EQ(count(conn.received, "HTTP/1.1 200 "), 2u) << c.name << conn.received.substr(0, 500);
  }
}

TEST(ListenerConnections, OpenEventStreamsAndWaitingRequestsLeaveOthersAnswered) {
  Gate gate;
  Harness h({gate.routes()});
  // More of each than the pool has workers of its own.
  constexpr int kStreams = 40;
  constexpr int kWaiting = 24;
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawConn>(h.port));
    streams.back()->send(testing::events_request(h, "X-Corvane-Token: " + h.server->token() + "\r\n"));
    ASSERT_TRUE(streams.back()->read_until(": connected\n\n")) << i;
  }
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(h.port));
    waiting.back()->send("GET /api/wait HTTP/1.1\r\nHost: " + h.server->host() +
                         "\r\nX-Corvane-Token: " + h.server->token() + "\r\n\r\n");
  }
  ASSERT_TRUE(corvane::testing::eventually([&] { return gate.arrived == kWaiting; }));
  for (int i = 0; i < 10; ++i) {
    auto res = h.client().Get("/api/info", h.with_token());
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  // The streams still carry events, and the waiting requests end when let go.
  h.manager.bus().publish("mail.changed", "acc");
  for (auto& s : streams) EXPECT_TRUE(s->read_until("data: {\"type\":\"mail.changed\",\"account\":\"acc\"}\n\n"));
  gate.open.set_value();
  for (auto& w : waiting) EXPECT_TRUE(w->read_until("\r\n\r\n{}"));
}

TEST(ListenerConnections, ClientThatHangsUpEndsItsRequestContext) {
  Gate gate;
  Harness h({gate.routes()});
  RawConn kept(h.port);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    RawConn conn(h.port);
    conn.send("GET /api/stuck HTTP/1.1\r\nHost: " + h.server->host() + "\r\nX-Corvane-Token: " + h.server->token() +
              "\r\n\r\n");
    ASSERT_TRUE(corvane::testing::eventually([&] { return gate.arrived == i; }));
    EXPECT_EQ(gate.given_up, i - 1);
    conn.close();
    ASSERT_TRUE(corvane::testing::eventually([&] { return gate.given_up == i; }));
    // A connection that stays is not touched by the other's end.
    kept.received.clear();
    kept.send(info_request(h));
    EXPECT_TRUE(kept.read_until("\"keyring\""));
  }
}

// Connections that come and go while others are served, some closed before
// their answer, some mid-request: every record a worker touches is alive
// (the sanitizer build checks), and the server answers throughout.
TEST(ListenerConnections, ChurnOfConnectionsLeavesTheServerAnswering) {
  Harness h;
  const std::string get = info_request(h);
  std::atomic<int> asked{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        RawConn conn(h.port);
        switch ((i + t) % 4) {
          case 0: break;                                // never sends
          case 1: conn.send(get.substr(0, 17)); break;  // half a request
          case 2: conn.send(get); break;                // gone before its answer
          case 3:
            conn.send(get + get);
            ++asked;
            if (conn.read_until_count("\"keyring\"", 2)) ++answered;
            break;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, asked.load());
  auto res = h.client().Get("/api/info", h.with_token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Workers beyond the processors the process may run on only take turns on
// them, and one put aside in the middle of a request holds that request up.
TEST(ListenerWorkers, AsManyAsTheProcessorsTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  // The listener's threads take the processors of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  const size_t before = process_threads();
  HttpListener listener([](Request&, Response& res) { res.text(200, "ok\n"); }, Logger());
  const int port = listener.open();
  listener.start();
  const size_t started = process_threads();
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_LE(started, before + 3) << "the loop and a worker per processor";

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok\n");
  EXPECT_TRUE(listener.stop(Context().with_timeout(std::chrono::seconds(10))));
}

// A burst of requests that hold every worker up: each look that finds them
// still held up starts twice as many workers as the one before, so that a
// quick request behind the burst is not left waiting a look per request.
TEST(ListenerWorkers, HeldUpWorkersAreJoinedInDoublingNumbers) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const int busy_fd = ::eventfd(1, EFD_CLOEXEC);  // stays readable: every worker takes it
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(epoll_fd, 0);
  const char stop_tag = 0;
  epoll_event busy{};
  busy.events = EPOLLIN;
  busy.data.fd = busy_fd;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.ptr = const_cast<char*>(&stop_tag);
  ASSERT_EQ(::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, busy_fd, &busy), 0);
  ASSERT_EQ(::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &stop), 0);

  HttpListener::Conn conn;
  std::atomic<int> held{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskGroup tasks;
    HttpListener::Pool pool(
        tasks, [&](const epoll_event&) { return &conn; },
        [&](HttpListener::Conn&) {
          ++held;
          released.wait();
        },
        [] {});
    pool.start(epoll_fd, &stop_tag);
    cpu_set_t cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const int core = std::clamp(CPU_COUNT(&cpus), 2, 16);  // one worker a processor
    ASSERT_TRUE(corvane::testing::eventually([&] { return held == core; }));
    // Each look comes a held-up wait after the last; looks further apart
    // would begin a new burst.
    auto now = Clock::now() + std::chrono::seconds(1);
    int expected = core;
    for (int look = 0, ramp = 1; look < 5; ++look, ramp *= 2) {
      now += std::chrono::milliseconds(150);
      pool.supervise(now);
      expected += ramp;
      ASSERT_TRUE(corvane::testing::eventually([&] { return held >= expected; })) << "look " << look;
    }
    EXPECT_EQ(held.load(), core + 1 + 2 + 4 + 8 + 16);
    // A look long after begins with one again.
    now += std::chrono::seconds(5);
    pool.supervise(now);
    ASSERT_TRUE(corvane::testing::eventually([&] { return held >= expected + 1; }));
    EXPECT_EQ(held.load(), expected + 1);

    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, busy_fd, nullptr);
    pool.stop();
    release.set_value();
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    tasks.wait();
  }
  ::close(stop_fd);
  ::close(busy_fd);
  ::close(epoll_fd);
}

TEST(ListenerShutdown, EndsWithinItsLimitWithConnectionsOpen) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "a request that does not end" : "idle connections and streams");
    Gate gate;
    auto h = std::make_unique<Harness>(std::vector<RouteGroup>{gate.routes()});
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 20; ++i) {
      conns.push_back(std::make_unique<RawConn>(h->port));
      conns.back()->send(info_request(*h));
      ASSERT_TRUE(conns.back()->read_until("\"keyring\""));
    }
    for (int i = 0; i < 3; ++i) {
      conns.push_back(std::make_unique<RawConn>(h->port));
      conns.back()->send(testing::events_request(*h, "X-Corvane-Token: " + h->server->token() + "\r\n"));
      ASSERT_TRUE(conns.back()->read_until(": connected\n\n"));
    }
    conns.push_back(std::make_unique<RawConn>(h->port));  // never sends
    if (stuck) {
      conns.push_back(std::make_unique<RawConn>(h->port));
      conns.back()->send("GET /api/stuck HTTP/1.1\r\nHost: " + h->server->host() +
                         "\r\nX-Corvane-Token: " + h->server->token() + "\r\n\r\n");
      ASSERT_TRUE(corvane::testing::eventually([&] { return gate.arrived == 1; }));
    }
    // Idle connections and streams end the stop long before its limit, which
    // is wide for a loaded machine; a stuck request holds it to the end.
    Context limit = Context().with_timeout(stuck ? std::chrono::milliseconds(300) : std::chrono::seconds(30));
    if (stuck) {
      EXPECT_THROW(h->server->shutdown(limit), Error);
    } else {
      EXPECT_NO_THROW(h->server->shutdown(limit));
      EXPECT_FALSE(limit.done());
    }
    // Every connection is closed: the idle ones at once, the streams with
    // the stop, the stuck request once given up on.
    for (auto& c : conns) EXPECT_TRUE(c->read_to_end());
    h.reset();
  }
}

}  // namespace
}  // namespace corvane::api
