/*
 * Tests the link filter, the queue, the instance routes, instance.json and the hand-over. Most
 * tests build an Instance, pass its routes to a DesktopServer, send real HTTP requests and then
 * compare the answer with the events on the bus, the calls recorded by the fake desktop or the
 * links left in the queue. The Instance is declared before the server that holds its handlers, so
 * it is destroyed after it.
 */
#include "shell/instance.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/desktop_server.h"
#include "base/file.h"
#include "base/json.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using api::testing::DesktopServer;

// Takes events until try_receive has none left, so the action under test must have published
// before this is called.
std::vector<app::Event> drain(app::Subscription& sub) {
  std::vector<app::Event> out;
  while (auto ev = sub.try_receive()) out.push_back(*ev);
  return out;
}

// An event without data gives an empty text, which no expected JSON equals, so the comparison
// fails instead of dereferencing nothing.
std::string data_of(const app::Event& ev) { return ev.data ? ev.data->dump() : ""; }

TEST(Instance, FilterKeepsOnlyMailLinksInTheirSpelling) {
  // The prefix has 7 bytes, so these two texts are 8191 and 8192 bytes long: the longest that is
  // kept and the shortest that is dropped for its size.
  std::string long_ok = "mailto:" + std::string(8191 - 7, 'a');
  std::string too_long = "mailto:" + std::string(8192 - 7, 'a');
  std::vector<std::string> in{"MAILTO:Ann@Example.org",
                              "-headless",
                              "mailto:" + std::string(9000, 'x'),
                              long_ok,
                              too_long,
                              "https://example.org",
                              "mailto",
                              "/tmp/file",
                              "Mailto:b@c"};
  EXPECT_EQ(filter_args(in), (std::vector<std::string>{"MAILTO:Ann@Example.org", long_ok, "Mailto:b@c"}));
  EXPECT_TRUE(filter_args({}).empty());
}

TEST(Instance, QueuedLinksAreTakenOnce) {
  Instance inst;
  DesktopServer s({inst.routes()});
  inst.queue_args({"mailto:a@b", "--debug", "mailto:c@d"});
  auto sub = s.manager.bus().subscribe();
  auto c = s.client();
  auto r = c.Get("/api/pending", s.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), json::parse(R"(["mailto:a@b","mailto:c@d"])"));
  // The first request emptied the queue, so the second gets an empty list, not null or an error.
  r = c.Get("/api/pending", s.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body), json::parse("[]"));
  EXPECT_TRUE(drain(sub).empty()) << "queueing the command line announces nothing";
}

TEST(Instance, ActivateQueuesAndAnnounces) {
  struct Case {
    std::string body;
    std::string event_data;
    std::string pending;
  };
  // Covers a foreign link dropped before counting, a key in capitals, and a null or absent list,
  // which still announces an activation with 0 pending.
  const Case cases[] = {
      {R"({"args":["mailto:x@y","https://z","MAILTO:q@r"]})", R"({"pending":2})", R"(["mailto:x@y","MAILTO:q@r"])"},
      {R"({"ARGS":["mailto:x@y"]})", R"({"pending":1})", R"(["mailto:x@y"])"},
      {R"({"args":null})", R"({"pending":0})", "[]"},
      {R"({})", R"({"pending":0})", "[]"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    // A fresh instance and server for each case keep links and events of one case out of the next.
    Instance inst;
    DesktopServer s({inst.routes()});
    auto sub = s.manager.bus().subscribe();
    auto c = s.client();
    auto r = c.Post("/api/activate", s.auth(), cs.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{}");
    // The handler publishes before it returns its result, so the event is there once the answer
    // has arrived.
    auto events = drain(sub);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "ui.activate");
    EXPECT_EQ(events[0].account, "");
    EXPECT_EQ(data_of(events[0]), cs.event_data);
    r = c.Get("/api/pending", s.auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body), json::parse(cs.pending));
  }
  Instance inst;
  DesktopServer s({inst.routes()});
  auto c = s.client();
  // A single text is refused instead of being read as a list of one.
  auto r = c.Post("/api/activate", s.auth(), R"({"args":"mailto:x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // This call leaves out the auth headers on purpose, while the body itself is valid.
  r = c.Post("/api/activate", R"({"args":[]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401) << "no token, no activation";
}

TEST(Instance, BackstageOnlyForItsTwoSections) {
  Instance inst;
  DesktopServer s({inst.routes()});
  auto sub = s.manager.bus().subscribe();
  // The names are compared exactly, so "Options" with a capital is refused like "accounts" and the
  // empty text; of five calls only two reach the bus.
  for (const char* section : {"options", "about", "accounts", "", "Options"}) inst.show_backstage(section);
  auto events = drain(sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "ui.backstage");
  EXPECT_EQ(data_of(events[0]), R"({"section":"options"})");
  EXPECT_EQ(data_of(events[1]), R"({"section":"about"})");
}

TEST(Instance, Notify) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  };
  // The first two cases expect no desktop calls, which shows that the title is checked before
  // anything is displayed. The last case shows that member names match in any case.
  const Case cases[] = {
      {R"({"title":"   ","body":"x"})", 400, R"({"error":"bad request: title missing","code":"invalid_argument"})", {}},
      {R"({"body":"x"})", 400, R"({"error":"bad request: title missing","code":"invalid_argument"})", {}},
      {R"({"title":"Neu","body":""})", 200, "{}", {"notify Neu|"}},
      {R"({"Title":"Neu","Body":"Text"})", 200, "{}", {"notify Neu|Text"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    Instance inst;
    DesktopServer s({inst.routes()});
    auto r = s.client().Post("/api/notify", s.auth(), cs.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_EQ(json::parse(r->body), json::parse(cs.answer));
    EXPECT_EQ(s.desktop.calls(), cs.calls);
  }
  Instance inst;
  DesktopServer s({inst.routes()});
  // This message does not contain the system's text for a missing file, so the handler takes the
  // branch that logs the error, and still answers 200.
  s.desktop.fail_next(Error("no notification service"));
  auto r = s.client().Post("/api/notify", s.auth(), R"({"title":"T"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "a failed notification is no error";
}

TEST(Instance, DefaultMail) {
  {
    Instance inst;
    DesktopServer s({inst.routes()});
    s.desktop.supported = false;
    // Set to true although unsupported: the answer must still be false, and the recorded calls
    // show that the desktop was not even asked.
    s.desktop.is_default = true;
    auto r = s.client().Get("/api/default-mail", s.auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"isDefault":false,"supported":false})"));
    EXPECT_EQ(s.desktop.calls(), std::vector<std::string>{"default_mail_supported"});
  }
  {
    Instance inst;
    DesktopServer s({inst.routes()});
    s.desktop.is_default = true;
    auto r = s.client().Get("/api/default-mail", s.auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"isDefault":true,"supported":true})"));
    // The route discards the body, so text that is no JSON must not lead to a 400.
    r = s.client().Post("/api/default-mail", s.auth(), "not even json", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"isDefault":true,"supported":true})"));
    // The first desktop call in the POST handler is set_default_mail, so that is the one that
    // fails, and its message appears in the answer.
    s.desktop.fail_next(Error("xdg-mime failed"));
    r = s.client().Post("/api/default-mail", s.auth(), "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body),
              json::parse(R"({"error":"bad request: xdg-mime failed","code":"invalid_argument"})"));
  }
}

TEST(Instance, InstanceFileNamesThisProcessAndIsRemovedOnlyByIt) {
  Instance inst;
  DesktopServer s({inst.routes()});
  auto dir = s.dir.path() / "cfg";
  inst.write_instance_file(dir);
  auto text = read_file(dir / "instance.json");
  EXPECT_EQ(text.back(), '}') << "compact, no final newline";
  Json j = json::parse(text);
  EXPECT_EQ(j["base"], "http://" + s.server->host());
  EXPECT_EQ(j["token"], s.server->token());
  EXPECT_EQ(j["pid"], ::getpid());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance.json").c_str(), &st), 0);
  // The file holds the token, so only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "instance.json.tmp"));

  // Another instance's file stays.
  j["pid"] = ::getpid() + 1;
  corvane::testing::write_text(dir / "instance.json", j.dump());
  inst.remove_instance_file(dir);
  EXPECT_TRUE(fs::exists(dir / "instance.json"));
  // Text that cannot be parsed names no owner, so the file must stay, and the exception must not
  // leave remove_instance_file.
  corvane::testing::write_text(dir / "instance.json", "{broken");
  inst.remove_instance_file(dir);
  EXPECT_TRUE(fs::exists(dir / "instance.json"));

  // Writing replaces the broken file, after which the pid matches again and removal succeeds.
  inst.write_instance_file(dir);
  inst.remove_instance_file(dir);
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
  inst.remove_instance_file(dir);  // none left: nothing happens
}

// A port on which something listens but never answers.
struct SilentListener {
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
  // back. Nothing calls accept, yet the kernel completes connections from the backlog, so a client
  // can connect and send and then waits in vain for an answer.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(Instance, HandOver) {
  Instance inst;
  DesktopServer s({inst.routes()});
  // The case that uses this port runs until the hand-over's deadline, so the test takes about
  // three seconds.
  SilentListener silent;
  auto dir = s.dir.path() / "second";
  fs::create_directories(dir);
  std::string base = "http://" + s.server->host();
  std::string port = std::to_string(s.port);
  auto file = [&](const std::string& b, const std::string& token) {
    // The pid need not be that of the server: hand_over only checks that it is an integer.
    return Json{{"base", b}, {"token", token}, {"pid", 1}}.dump();
  };
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool handed;
  };
  // The refused bases differ from the accepted one in a single respect each. The wrong token does
  // reach the server, but the answer is not 200; the token with a line break is stopped before any
  // connection is made.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"not JSON", "{\"base\":", false},
      {"not an object", "[1]", false},
      {"host by name", file("http://localhost:" + port, s.server->token()), false},
      {"other host after the port", file(base + "@example.org", s.server->token()), false},
      {"path after the port", file(base + "/x", s.server->token()), false},
      {"https", file("https://127.0.0.1:" + port, s.server->token()), false},
      {"wrong token", file(base, std::string(64, '0')), false},
      {"token with a line break", file(base, s.server->token() + "\r\nX: y"), false},
      {"nothing listening", file("http://127.0.0.1:1", s.server->token()), false},
      {"no answer", file("http://127.0.0.1:" + std::to_string(silent.port), s.server->token()), false},
      {"running instance", file(base, s.server->token()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that the case without content really finds none.
    fs::remove(dir / "instance.json");
    if (c.content) corvane::testing::write_text(dir / "instance.json", *c.content);
    auto sub = s.manager.bus().subscribe();
    EXPECT_EQ(hand_over(dir, {"mailto:a@b", "-x", "MAILTO:c@d"}), c.handed);
    auto events = drain(sub);
    EXPECT_EQ(events.size(), c.handed ? 1u : 0u);
    // Taking the links also empties the shared queue for the next case.
    auto pending = inst.pending().take();
    std::vector<std::string> want;
    if (c.handed) want = {"mailto:a@b", "MAILTO:c@d"};
    EXPECT_EQ(pending, want);
  }
  // A plain second start reaches the running instance too.
  auto sub = s.manager.bus().subscribe();
  // Relies on the last case above being the valid one, since its instance.json is still in the
  // folder. An empty argument list is handed over as null and arrives as 0 pending links.
  EXPECT_TRUE(hand_over(dir, {}));
  auto events = drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(data_of(events[0]), R"({"pending":0})");
}

}  // namespace
}  // namespace corvane::shell
