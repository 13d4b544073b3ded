// The API server end to end with a "jmap" account: the account manager with
// the JMAP builder and a private Cyrus IMAP with JMAP (and its relay), every
// step as an HTTP request the page would make.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/mail_routes_server.h"
#include "api/account_routes.h"
#include "api/pim_routes.h"
#include "app/manager.h"
#include "backends/jmap/builder.h"
#include "support/cyrus.h"
#include "keyring/file_store.h"
#include "support/eventually.h"
#include "support/api_client.h"
#include "base/base64.h"
#include "base/text.h"

namespace corvane::api::testing {
namespace {

using namespace std::chrono_literals;
using jmap::testing::Cyrus;

using corvane::testing::eventually;

// The Cyrus that the tests without settings of their own share, started on
// first use and stopped when the program ends.
std::unique_ptr<Cyrus>& shared_cyrus() {
  // Being local to the function, the pointer exists as soon as anything asks for it, also from the
  // initializers of other namespace-scope objects.
  static std::unique_ptr<Cyrus> c;
  return c;
}

Cyrus& the_shared_cyrus() {
  // Starting a server is slow, so it happens only when a test needs it. A run that filters those
  // tests out never starts one.
  if (!shared_cyrus()) shared_cyrus() = std::make_unique<Cyrus>();
  return *shared_cyrus();
}

// The test framework calls TearDown after the last test but before RUN_ALL_TESTS returns. The
// server is therefore stopped while the program is still whole, not during the destruction of
// static objects.
class SharedCyrusStop : public ::testing::Environment {
 public:
  void TearDown() override { shared_cyrus().reset(); }
};

// The initializer runs before main, which registers the environment in time. The framework takes
// ownership of the object, so nothing here deletes it; the constant only gives the call a place to
// stand.
const auto* const kSharedCyrusStop = ::testing::AddGlobalTestEnvironment(new SharedCyrusStop);

// Each test gets its own configuration, manager and API server, whichever Cyrus it talks to. Only
// the mail server can be shared, so tests on the shared one have to keep apart by their user
// names.
class JmapApiEndToEnd : public ::testing::Test {
 protected:
  // settings: imapd.conf lines for a Cyrus of the test's own.
  explicit JmapApiEndToEnd(const std::vector<std::string>& settings = {})
      : own_cyrus_(std::make_unique<Cyrus>(settings)), cyrus_(*own_cyrus_) {
    start();
  }
  // On the shared Cyrus.
  explicit JmapApiEndToEnd(Cyrus& shared) : cyrus_(shared) { start(); }

  // Called by both constructors once cyrus_ is bound. The steps build on each other: configuration
  // and keyring, then the manager, then the view of it, then the server whose routes use that
  // view.
  void start() {
    cfg_ = config::open(cfg_dir_.path());
    keys_ = std::make_unique<keyring::FileStore>(cfg_dir_.path(), [] { return std::optional<std::string>("test"); });
    app::ManagerSettings s;
    s.connect_timeout = 30s;
    s.shutdown_wait = 3s;
    s.upload_dir = cfg_dir_.path() / "uploads";
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, Logger(), s);
    // Has to come before the start, so that the manager already knows how to build a "jmap"
    // account when it begins its work.
    jmapmail::register_jmap_builder(*mgr_);
    mgr_->start(Context());
    view_ = std::make_unique<ManagerView>(*mgr_);
    ui_ = embedded_ui_files({{"index.html", "x"}});
    discovery::DiscoveryLookups lookups;
    server_ = std::make_unique<Server>(
        Server::Options{*view_,
                        desktop_,
                        *ui_,
                        Logger(),
                        BuildInfo{"1", "c"},
                        {[this, lookups](Router& r, Deps& d) { register_account_routes(r, d, lookups); }, mail_routes(),
                         pim_routes()}});
    server_->listen();
    port_ = std::stoi(server_->host().substr(server_->host().rfind(':') + 1));
  }
  ~JmapApiEndToEnd() override {
    // The server goes first: its routes reach the manager through the view, so no request may
    // still be running when the manager shuts down.
    server_->shutdown(Context().with_timeout(30s));  // a loaded machine stops slowly
    mgr_->shutdown();
  }

  // One request on a client of its own, answered as parsed JSON. Any method other than GET and
  // POST is sent as PUT. A wrong status is recorded as a failure but the answer is still returned,
  // so a test goes on unless it asserts on the content.
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
            int want = 200) {
    httplib::Client c = corvane::testing::api_client(port_, server_->token());
    std::string text = body ? json::dump(*body) : std::string();
    httplib::Result res = method == "GET"    ? c.Get(path)
                          : method == "POST" ? c.Post(path, text, "application/json")
                                             : c.Put(path, text, "application/json");
    // Without an answer there is no result to look into, so the failure is recorded and a null
    // value returned.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return Json();
    }
    EXPECT_EQ(res->status, want) << method << " " << path << ": " << res->body;
    // Some routes may answer with no body at all, which the parser would reject.
    return res->body.empty() ? Json() : json::parse(res->body);
  }

  // Looks the account up in the full list. An unknown id gives an empty object, so a poll that
  // asks for "connected" with a default of false simply goes on waiting.
  Json status(const std::string& id) {
    for (const auto& s : call("GET", "/api/accounts")) {
      if (s.value("id", "") == id) return s;
    }
    return Json::object();
  }

  // A new "jmap" account of the user, connected; answers its API path.
  std::string connect(const std::string& user) {
    Json account = Json::object();
    account["type"] = "jmap";
    account["name"] = user;
    account["email"] = user + "@example.com";
    account["username"] = user;
    account["jmapUrl"] = cyrus_.session_url();
    account["authType"] = "basic";
    Json saved = call("POST", "/api/accounts", Json{{"account", account}, {"password", Cyrus::kPassword}});
    const std::string id = saved.value("id", "");
    EXPECT_EQ(id.size(), 16u) << saved;
    // Saving does not mean that the account is connected yet, so this polls until it is. The
    // status is printed on failure because it may hold the reason.
    EXPECT_TRUE(eventually([&] { return status(id).value("connected", false); })) << status(id);
    return "/api/accounts/" + id;
  }

  // Declared before cyrus_, which is bound to the object it holds. It stays empty when a test runs
  // on the shared Cyrus, and then nothing here stops that server.
  std::unique_ptr<Cyrus> own_cyrus_;
  Cyrus& cyrus_;
  corvane::testing::TempDir cfg_dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  // The manager is built from the configuration, the keyring and the bus, so it is declared after
  // them and destroyed before them.
  std::shared_ptr<app::Manager> mgr_;
  std::unique_ptr<ManagerView> view_;
  RecordingDesktop desktop_;
  std::unique_ptr<UiFiles> ui_;
  // Stands after the manager, the view, the desktop and the page files it is built with, so it is
  // the first of them to be destroyed.
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Follows one message all the way: read, flagged, moved to the archive, answered through a stored
// draft and sent. Later steps use the ids gained earlier, so the order matters.
TEST_F(JmapApiEndToEnd, AJmapAccountReadsFilesFlagsDraftsAndSends) {
  cyrus_.imap("dana", {"login"});
  cyrus_.append("dana", "INBOX",
                "From: Eve <eve@example.com>\r\nTo: dana@example.com\r\nSubject: lunch\r\n"
                "Message-ID: <lunch@example.com>\r\n\r\nNoon?\r\n");

  Json account = Json::object();
  account["type"] = "jmap";
  account["name"] = "Dana";
  account["email"] = "dana@example.com";
  account["username"] = "dana";
  account["jmapUrl"] = cyrus_.session_url();
  account["authType"] = "basic";
  Json save = Json::object();
  save["account"] = account;
  save["password"] = Cyrus::kPassword;
  Json saved = call("POST", "/api/accounts", save);
  const std::string id = saved.value("id", "");
  // Asserted, not just expected, because every later address is built from this id.
  ASSERT_EQ(id.size(), 16u) << saved;
  ASSERT_TRUE(eventually([&] { return status(id).value("connected", false); })) << status(id);
  const std::string base = "/api/accounts/" + id;

  std::map<std::string, std::string> role;
  // Maps each role to its folder's id. Folders without a role all share the empty key, where the
  // last one wins; the test never uses that entry.
  for (const auto& f : call("GET", base + "/folders")) role[f.value("role", "")] = f["id"].get<std::string>();
  // Checked before use, because operator[] on the map would quietly add an empty id for a missing
  // role, and the queries below would then ask for no folder.
  ASSERT_TRUE(role.count("inbox") && role.count("archive") && role.count("sent") && role.count("drafts"));
  auto query = [&](const std::string& folder) {
    Json q = Json::object();
    q["folderId"] = folder;
    return call("POST", base + "/messages/query", q);
  };
  Json list = query(role["inbox"]);
  ASSERT_EQ(list["total"], 1) << list;
  const std::string mid = list["messages"][0]["id"].get<std::string>();
  Json msg = call("GET", base + "/messages/" + mid);
  EXPECT_EQ(msg["subject"], "lunch");
  EXPECT_NE(msg.value("text", "").find("Noon?"), std::string::npos);

  // The flag is set before the move, so finding it in the archive shows that moving keeps flags.
  call("POST", base + "/messages/flags", Json{{"ids", Json::array({mid})}, {"flags", Json{{"flagged", true}}}});
  call("POST", base + "/messages/move", Json{{"ids", Json::array({mid})}, {"folderId", role["archive"]}});
  Json archived = query(role["archive"]);
  ASSERT_EQ(archived["total"], 1) << archived;
  EXPECT_EQ(archived["messages"][0]["flags"]["flagged"], true);

  Json draft = Json::object();
  draft["from"] = {{"name", "Dana"}, {"email", "dana@example.com"}};
  draft["to"] = Json::array({{{"name", "Eve"}, {"email", "eve@example.com"}}});
  draft["subject"] = "Re: lunch";
  draft["text"] = "Yes, noon.";
  // Names the original by the id it had in the inbox. The message has been moved since, so this
  // also needs the id to survive a move. Sending with this field is what marks the original as
  // answered, checked at the end.
  draft["replyToId"] = mid;
  Json stored = call("POST", base + "/drafts", draft);
  ASSERT_FALSE(stored.value("id", "").empty()) << stored;
  EXPECT_EQ(query(role["drafts"])["total"], 1);
  // With the id of the stored draft, sending replaces that draft: the drafts folder goes from one
  // message to none. Without the id the server could not tell which draft was meant.
  draft["id"] = stored["id"];
  call("POST", base + "/send", draft);
  // The copy in the sent folder may take a moment to appear, so this polls, while the drafts are
  // checked once afterwards.
  EXPECT_TRUE(eventually([&] { return query(role["sent"])["total"] == 1; }));
  EXPECT_EQ(query(role["drafts"])["total"], 0);
  Json replied = call("GET", base + "/messages/" + mid);
  EXPECT_EQ(replied["flags"]["answered"], true);
}

// A Cyrus whose JMAP offers no automatic replies.
class JmapApiWithoutReplies : public JmapApiEndToEnd {
 protected:
  // The setting needs a server of its own; on the shared one it would take automatic replies away
  // from other tests too.
  JmapApiWithoutReplies() : JmapApiEndToEnd({"jmap_vacation: no"}) {}
};

// The account is connected and says it offers no automatic replies; their
// routes refuse them as not offered, not as a server out of reach, and what
// the server does offer still answers.
TEST_F(JmapApiWithoutReplies, AutomaticRepliesAreRefusedAsNotOffered) {
  cyrus_.imap("vera", {"login"});
  const std::string base = connect("vera");
  // connect() answers "/api/accounts/" and the id, so the part after the last slash is the id that
  // status() looks for.
  const std::string id = base.substr(base.rfind('/') + 1);
  const Json caps = status(id)["capabilities"];
  EXPECT_TRUE(caps.value("mail", false)) << caps;
  // The default is true here and false for mail, each the opposite of what is expected. A
  // capability missing from the answer therefore fails the test instead of passing by accident.
  EXPECT_FALSE(caps.value("vacation", true)) << caps;
  // Reading and writing are separate routes, and both must refuse. GET goes without a body, and
  // PUT carries a complete, sensible setting, so the refusal cannot be blamed on its content.
  const std::pair<const char*, std::optional<Json>> refused[] = {
      {"GET", std::nullopt}, {"PUT", Json{{"isEnabled", true}, {"textBody", "away"}}}};
  for (const auto& [method, body] : refused) {
    const Json answer = call(method, base + "/vacation", body, 400);
    EXPECT_EQ(answer.value("code", ""), "invalid_argument") << method << ": " << answer;
    EXPECT_NE(answer.value("error", "").find("not supported by this account"), std::string::npos)
        << method << ": " << answer;
  }
  const Json identities = call("GET", base + "/identities");
  ASSERT_TRUE(identities.is_array()) << identities;
  EXPECT_FALSE(identities.empty());
  // The refusals must not count as a lost connection, so the account is still connected after
  // them.
  EXPECT_TRUE(status(id).value("connected", false)) << status(id);
}

class JmapApiReplies : public JmapApiEndToEnd {
 protected:
  // Binds to the shared server and thereby starts it if no earlier test has.
  JmapApiReplies() : JmapApiEndToEnd(the_shared_cyrus()) {}

  // Returns the body as it came. call() would try to parse it as JSON, which a raw message is not.
  std::string get_raw(const std::string& path) {
    httplib::Client c = corvane::testing::api_client(port_, server_->token());
    httplib::Result res = c.Get(path);
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET " << path << ": " << (res ? res->body : "no answer");
      return {};
    }
    return res->body;
  }

  // The envelope and content the relay took for the message whose content
  // holds needle; waits (bounded) for it.
  std::pair<Json, std::string> relayed(const std::string& needle) {
    // Looks through the relay's directory every 50 ms for up to 60 s, since handing over a message
    // happens after the send request has been answered.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      // The directory may not be there yet, and iterating over a missing one would throw.
      if (std::filesystem::exists(cyrus_.relay_dir())) {
        for (const auto& e : std::filesystem::directory_iterator(cyrus_.relay_dir())) {
          if (e.path().extension() != ".eml") continue;
          std::ifstream f(e.path(), std::ios::binary);
          std::string eml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          auto meta = e.path();
          meta.replace_extension(".json");
          // A message counts only when the .json file with its envelope is there as well. An .eml
          // file that is still alone is skipped and looked at again in the next round.
          if (eml.find(needle) == std::string::npos || !std::filesystem::exists(meta)) continue;
          std::ifstream m(meta);
          return {json::parse(std::string((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>())), eml};
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the relay got no message holding " << needle;
    // The null envelope makes the caller's comparison fail too, so a missing message cannot pass
    // unnoticed.
    return {};
  }
};

// The header lines of a raw message that start a field of this name.
std::vector<std::string> header_fields(const std::string& raw, std::string_view name) {
  std::vector<std::string> out;
  // Cuts off the body, so that a line there which looks like a header is not counted. The two
  // extra characters keep the line break of the last header line.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  for (const std::string& line : split(head, '\n')) {
    // A folded continuation line begins with a blank and so does not match; for a long field only
    // its first line is returned.
    if (istarts_with(line, std::string(name) + ":")) out.push_back(line);
  }
  return out;
}

// A received message whose sender name and subject decode to text with a
// line break and a Bcc line: a reply and a forward made as the page makes
// them go to their visible recipients alone, and no stored header holds the
// hidden address as a recipient.
TEST_F(JmapApiReplies, AReplyNeverCarriesAHeaderItsUserDidNotWrite) {
  cyrus_.imap("rita", {"login"});
  // Encoded this way, the line break travels inside an encoded word. The raw message has no Bcc
  // line of its own; one appears only when the name is decoded and written out again without care.
  const std::string name = base64_encode("Mallory\r\nBcc: hidden-name@example.com");
  const std::string subject = base64_encode("Plan\r\nBcc: hidden-subject@example.com");
  cyrus_.append("rita", "INBOX",
                "From: =?utf-8?b?" + name +
                    "?= <mallory@example.com>\r\nTo: rita@example.com\r\n"
                    "Subject: =?utf-8?b?" +
                    subject + "?=\r\nMessage-ID: <plan@example.com>\r\n\r\nSee you.\r\n");
  const std::string base = connect("rita");
  std::map<std::string, std::string> role;
  for (const auto& f : call("GET", base + "/folders")) role[f.value("role", "")] = f["id"].get<std::string>();
  Json q = Json::object();
  q["folderId"] = role["inbox"];
  const Json list = call("POST", base + "/messages/query", q);
  ASSERT_EQ(list["total"], 1) << list;
  const std::string mid = list["messages"][0]["id"].get<std::string>();
  const Json msg = call("GET", base + "/messages/" + mid);
  // Reading shows the text as the sender wrote it.
  ASSERT_NE(msg["from"][0].value("name", "").find("\nBcc: hidden-name"), std::string::npos) << msg;
  // Asserted because the rest depends on it: if the decoded text no longer held the line break,
  // the replies below would pass without testing anything.
  ASSERT_NE(msg.value("subject", "").find("\nBcc: hidden-subject"), std::string::npos) << msg;

  // The field mark is the draft's key that names the original, and want_rcpt is the one address
  // the envelope may hold. The reply takes its recipient from the received message, line break in
  // the name included; the forward has a harmless recipient and tests the subject alone.
  struct Case {
    const char* what;
    Json to;
    std::string prefix;
    const char* mark;
    std::string want_rcpt;
  };
  const Case cases[] = {
      {"reply", msg["from"], "AW: ", "replyToId", "mallory@example.com"},
      {"forward", Json::array({Json{{"name", "Friend"}, {"email", "friend@example.com"}}}), "WG: ", "forwardOfId",
       "friend@example.com"},
  };
  for (const Case& c : cases) {
    Json draft = Json::object();
    draft["from"] = {{"name", "Rita"}, {"email", "rita@example.com"}};
    draft["to"] = c.to;
    // Puts the decoded subject into the draft unchanged, line break and Bcc text included, so any
    // cleaning has to happen behind the send route.
    draft["subject"] = c.prefix + msg.value("subject", "");
    // The text differs for each case, and relayed() finds the right message by it in a directory
    // that the whole test program shares.
    draft["text"] = std::string("case ") + c.what;
    draft["inReplyTo"] = Json::array({msg.value("messageId", "")});
    draft["references"] = Json::array({msg.value("messageId", "")});
    draft[c.mark] = mid;
    call("POST", base + "/send", draft);

    const auto [envelope, eml] = relayed(std::string("case ") + c.what);
    // The envelope decides who really gets the message. Comparing the whole list means that one
    // additional address is enough to fail.
    EXPECT_EQ(envelope.value("rcpt_tos", Json()), Json::array({c.want_rcpt})) << c.what << ": " << envelope;
    EXPECT_TRUE(header_fields(eml, "Bcc").empty()) << c.what << ":\n" << eml;
    const std::string subject_line = header_fields(eml, "Subject").empty() ? "" : header_fields(eml, "Subject")[0];
    // The harmless start of the subject must survive, so dropping the whole field would not pass.
    // A missing field gives an empty line here and fails the same check.
    EXPECT_NE(subject_line.find("Plan"), std::string::npos) << c.what << ":\n" << eml;
  }

  // The stored copies in the sent folder.
  q["folderId"] = role["sent"];
  Json sent;
  // Two messages, one for each case. The answer is kept in sent inside the condition, so the loop
  // below works on the same list that met it.
  EXPECT_TRUE(eventually([&] { return (sent = call("POST", base + "/messages/query", q))["total"] == 2; })) << sent;
  for (const auto& m : sent["messages"]) {
    // Each copy is checked twice: here as raw header lines, then as the parsed message that the
    // page would show.
    const std::string raw = get_raw(base + "/messages/" + m["id"].get<std::string>() + "/raw");
    EXPECT_TRUE(header_fields(raw, "Bcc").empty()) << raw;
    const Json stored = call("GET", base + "/messages/" + m["id"].get<std::string>());
    // One recipient for the reply and one for the forward; a hidden address read as a second
    // recipient would make it two.
    EXPECT_EQ(stored["to"].size(), 1u) << stored;
    EXPECT_FALSE(stored.contains("bcc")) << stored;
    // The stored subject is a single line, although the draft's subject had a break in it.
    EXPECT_EQ(stored.value("subject", "").find('\n'), std::string::npos) << stored;
  }
}

}  // namespace
}  // namespace corvane::api::testing
