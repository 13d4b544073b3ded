// The plug-in routes, plug-in files and the services' method table, with real
// plug-in packages and a real service program in Python on a loopback server.

#include "api/plugin_routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "api/file_routes.h"
#include "api/json_io.h"
#include "api/router.h"
#include "support/api_harness.h"
#include "support/pim_routes_server.h"
#include "app/bus.h"
#include "base/json.h"
#include "config/store.h"
#include "plugins/manager.h"
#include "plugins/service_host.h"
#include "support/source_dir.h"
#include "support/zip_builder.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugins::testing::make_zip;

// A plug-in service that calls the program: "run" sends each listed call as
// a request of its own and answers with what came back. A call may name a
// count of "x" the service appends to its "content", so that a large content
// is made where it is sent instead of coming from the program first.
constexpr const char* kService = R"PY(#!/usr/bin/python3
import json, sys
out = sys.stdout
next_id = [100]

def send(msg):
    msg["jsonrpc"] = "2.0"
    out.write(json.dumps(msg) + "\n")
    out.flush()

def call(method, params):
    next_id[0] += 1
    mine = next_id[0]
    send({"id": mine, "method": method, "params": params})
    for line in sys.stdin:
        msg = json.loads(line)
        if msg.get("id") == mine and "method" not in msg:
            return {k: msg[k] for k in ("result", "error") if k in msg}
    sys.exit(0)

for line in sys.stdin:
    msg = json.loads(line)
    method = msg.get("method")
    if method in ("initialize", "shutdown"):
        send({"id": msg["id"], "result": None})
    elif method == "run":
        calls = msg["params"]["calls"]
        for c in calls:
            if len(c) > 2:
                c[1]["content"] += "x" * c[2]
        send({"id": msg["id"], "result": [call(c[0], c[1]) for c in calls]})
    elif method == "compose.beforeSend":
        send({"id": msg["id"], "result": {"cancel": "checked " + msg["params"]["compose"]}})
    elif "id" in msg:
        send({"id": msg["id"], "error": {"code": -32601, "message": "no " + method}})
)PY";

// Builds the smallest manifest the tests install. The id also forms the name, so org.test.full is
// named Plug org.test.full, the text the toast event test expects.
Json manifest(const std::string& id, std::vector<std::string> perms, bool service) {
  Json m{{"id", id}, {"name", "Plug " + id}, {"version", "1.0.0"}, {"apiVersion", "1.6"}};
  if (service) {
    // An install without this permission is refused for a package with a service. perms is a copy,
    // so kAll and other callers' lists stay as they were.
    perms.push_back("process");
    m["service"] = Json{{"executable", Json{{"linux", "bin/service.py"}}}};
  }
  m["permissions"] = perms;
  m["contributes"] = Json::object();
  return m;
}

// Zips the given entries, the manifest and, when the manifest has a service, the script above.
// Tests that change the manifest do so before this call, since the text is fixed here.
std::string package(const Json& man, std::vector<plugins::testing::ZipEntry> extra = {}) {
  extra.push_back({"corvane-plugin.json", json::dump(man)});
  if (man.contains("service")) extra.push_back({"bin/service.py", kService});
  return make_zip(extra);
}

// The length is given because the data holds zero bytes: without it the view would end after the
// first 8. The first byte, 0x89, can't begin a UTF-8 character, so files.read must refuse this
// file as text.
constexpr std::string_view kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Account a1 with every store the methods reach, each recording its calls.
std::shared_ptr<app::Account> full_account(testing::Kit& k) {
  // One fake, k.pim, stands behind calendars, contacts and directory. An account whose stores are
  // left unset, like a3 in the fixture, lets the tests see the missing capability error.
  auto acc = std::make_shared<app::Account>();
  acc->config.id = "a1";
  acc->mail = k.mail;
  acc->calendars = k.pim;
  acc->contacts = k.pim;
  acc->directory = k.pim;
  acc->meetings = k.settings;
  acc->files = k.files;
  mail::Folder inbox;
  inbox.id = "inbox";
  inbox.name = "INBOX";
  k.mail->add_folder(inbox);
  mail::Message m;
  // The slash and the blank check that an id reaches the store unchanged; one row of the method
  // table asks for exactly this id.
  m.id = "m/1 2";
  m.subject = "Hello";
  m.folder_ids = {"inbox"};
  k.mail->add_message(m);
  k.files->put("/a b.txt", "Grüße aus /a b.txt");
  k.files->put("/pic.png", std::string(kPng));
  return acc;
}

app::Status status(const std::string& id, bool connected, std::vector<std::string> caps) {
  app::Status s;
  s.id = id;
  s.name = "Account " + id;
  s.email = id + "@example.org";
  s.type = "imap";
  s.connected = connected;
  for (auto& c : caps) s.capabilities[c] = true;
  return s;
}

const std::vector<std::string> kAll = {"mail.read",      "mail.compose",  "calendar.read",
                                       "calendar.write", "contacts.read", "contacts.write",
                                       "files.read",     "files.write",   "compose.edit"};

class PluginRoutes : public ::testing::Test {
 protected:
  PluginRoutes()
      : cfg(config::open(tmp / "plugcfg")),
        plugins(*cfg, Logger()),
        dispatcher(plugins,
                   [] {
                     // a1 is connected with six capabilities, a2 is disconnected and a3 offers
                     // mail alone. With these the tests cover success, the unknown or disconnected
                     // error and the missing capability.
                     return std::vector<app::Status>{
                         status("a1", true, {"mail", "calendars", "contacts", "directory", "files", "onlineMeetings"}),
                         status("a2", false, {"mail"}), status("a3", true, {"mail"})};
                   }),
        // Calls here move 10 MB through the sanitizer build: on a loaded
        // machine they take longer than a page may wait.
        host(
            plugins, dispatcher, [](const std::string&, const std::string&, const Json&) {}, Logger(), "1.2.3",
            std::chrono::minutes(5)),
        h({plugin_routes(plugins, host, dispatcher), file_routes()}),
        sub(h.manager.bus().subscribe()) {
    // Only accounts listed as connected get an object. a3 is an empty one, without stores, and a2
    // has none at all.
    h.manager.accounts["a1"] = full_account(kit);
    h.manager.accounts["a3"] = std::make_shared<app::Account>();
  }

  // Runs before the members are destroyed. h is declared after host and so goes first; a service
  // still running then could call through the dispatcher into objects of h that no longer exist.
  ~PluginRoutes() override { host.close(); }

  // Installs and enables a package and waits for its service.
  void add(const Json& man, std::vector<plugins::testing::ZipEntry> extra = {}) {
    // Order matters: a package must be installed before it can be enabled, and sync() comes after
    // both, as the host is to find the plug-in enabled.
    plugins.install(package(man, std::move(extra)));
    plugins.set_enabled(man["id"].get<std::string>(), true);
    if (!man.contains("service")) return;
    host.sync();
    // Up to 1500 waits of 20 ms, so a service gets about 30 seconds to reach the running state.
    for (int i = 0; i < 1500; ++i) {
      auto st = host.status(plugins.get(man["id"].get<std::string>()));
      if (st && st->state == "running") return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "service of " << man["id"] << " did not start";
  }

  // The answers of the service's calls, each {"result"} or {"error"}.
  Json run(const std::string& id, const Json& calls) { return host.call(Context(), id, "run", Json{{"calls", calls}}); }
  Json run1(const std::string& id, const std::string& method, const Json& params, std::size_t filler = 0) {
    // A call is [method, params]; the count goes in as a third element only when above 0, since
    // the script looks for content in params as soon as there are more than two.
    Json one = Json::array({method, params});
    if (filler > 0) one.push_back(filler);
    return run(id, Json::array({one}))[0];
  }

  // The bus events published so far (without waiting).
  std::vector<app::Event> published() {
    std::vector<app::Event> out;
    // The 50 ms bound the wait for an event that may not come. Reading also empties the
    // subscription, so tests call published() after add() to count only what follows.
    Context quick = Context().with_timeout(50ms);
    while (auto ev = sub.receive(quick)) out.push_back(*ev);
    return out;
  }

  // What the stores of a1 were asked, in order: "op arg ...".
  std::vector<std::string> store_calls() {
    // Lines from kit.log come first, then those of the mail fake, so the order holds within each
    // source but not between them. Tests that need it make one call at a time.
    std::vector<std::string> out = kit.log.take();
    for (const auto& c : kit.mail->calls()) {
      // An empty argument still adds its blank: a query without text is recorded as "list inbox  0
      // 50", with two blanks before the offset.
      std::string line = c.op;
      for (const auto& a : c.args) line += " " + a;
      out.push_back(line);
    }
    kit.mail->clear_calls();
    return out;
  }

  // Members are built in this order and destroyed in reverse: the store needs tmp, the manager
  // needs the store, the host needs manager and dispatcher, and h needs all three for its routes.
  // sub comes last because it subscribes on the bus of h.
  testing::Kit kit;
  corvane::testing::TempDir tmp;
  std::unique_ptr<config::Store> cfg;
  plugins::Manager plugins;
  PluginDispatcher dispatcher;
  plugins::ServiceHost host;
  testing::Harness h;
  app::Subscription sub;
};

// One row of the tables below. With code 0, expect is searched in the answer; with another code,
// it is searched in the error message or compared to it, as the test decides. Rows without filler
// send their params as written.
struct Case {
  std::string name;
  std::string method;
  std::string params;
  int code;                // 0: a result
  std::string expect;      // the error text, or a piece of the result's JSON
  std::string call;        // what the account's store was asked ("" nothing)
  std::size_t filler = 0;  // "x"s the service appends to the "content" parameter
};

TEST_F(PluginRoutes, EveryMethodGrantedAnswersThroughTheAccountOperations) {
  // One plug-in with the grants in kAll serves the whole table, so no refusal below is due to a
  // missing permission.
  add(manifest("org.test.full", kAll, true));
  // Code -32602 stands for bad parameters, -32601 for an unknown method and -32000 for an
  // operation that failed. An empty call text claims that no store was asked. Limits are pinned
  // from both sides: a mail limit of 0 becomes 50 and 1000 becomes 200, offset -5 becomes 0, a
  // directory limit of 0 becomes 20 while 51 is refused, and 10485760 bytes of content are written
  // while 10485761 are not.
  const std::vector<Case> cases = {
      {"app info", "app.info", "{}", 0, R"("apiVersion":"1.6","version":"1.2.3","os":"linux")", ""},
      {"toast", "ui.toast", R"({"text":"hi"})", 0, "true", ""},
      {"toast empty", "ui.toast", R"({"text":""})", -32602, "text missing or longer than 500 characters", ""},
      {"toast long", "ui.toast", R"({"text":")" + std::string(501, 'a') + R"("})", -32602,
       "text missing or longer than 500 characters", ""},
      {"storage set", "storage.set", R"({"data":{"n":1}})", 0, "true", ""},
      {"storage get", "storage.get", "{}", 0, R"({"n":1})", ""},
      {"storage set list", "storage.set", R"({"data":[1]})", -32602, "plug-in storage must be a JSON object", ""},
      {"accounts", "accounts.list", "{}", 0, R"([{"id":"a1","name":"Account a1")", ""},
      {"folders", "mail.folders", R"({"acc":"a1"})", 0, R"("id":"inbox")", "folders"},
      {"folders of a disconnected account", "mail.folders", R"({"acc":"a2"})", -32602,
       R"(unknown or disconnected account "a2")", ""},
      {"folders without acc", "mail.folders", "{}", -32602, R"(parameter "acc" missing)", ""},
      {"calendars without capability", "calendar.calendars", R"({"acc":"a3"})", -32000,
       R"(the account does not support "calendars")", ""},
      {"query limit 0", "mail.query", R"({"acc":"a1","query":{"folderId":"inbox","limit":0}})", 0, R"("total":1)",
       "list inbox  0 50"},
      {"query limit 1000", "mail.query", R"({"acc":"a1","query":{"limit":1000,"offset":-5,"text":"hi"}})", 0,
       R"("offset":0)", "list  hi 0 200"},
      {"query bad", "mail.query", R"({"acc":"a1","query":{"limit":"x"}})", -32602, "query: ", ""},
      {"get", "mail.get", R"({"acc":"a1","id":"m/1 2"})", 0, R"("subject":"Hello")", "get m/1 2"},
      {"get climbing", "mail.get", R"({"acc":"a1","id":".."})", -32602, R"(parameter "id" is invalid)", ""},
      {"get without id", "mail.get", R"({"acc":"a1"})", -32602, R"(parameter "id" missing)", ""},
      {"get failing", "mail.get", R"({"acc":"a1","id":"missing"})", -32000, R"(fake: message "missing" not found)",
       "get missing"},
      {"compose", "mail.compose", R"({"to":"a@b.c","subject":"s","body":"b"})", 0, "true", ""},
      {"compose too large", "mail.compose", R"({"subject":")" + std::string(501, 's') + R"("})", -32602,
       "message too large", ""},
      {"compose update", "compose.update", R"({"compose":"c1","changes":{"subject":"x"}})", 0, "true", ""},
      {"compose update list", "compose.update", R"({"compose":"c1","changes":[1]})", -32602,
       "changes must be an object", ""},
      {"compose update without compose", "compose.update", R"({"changes":{}})", -32602,
       R"(parameter "compose" missing)", ""},
      {"calendars", "calendar.calendars", R"({"acc":"a1"})", 0, R"("id":"cal1")", "calendars"},
      {"occurrences", "calendar.occurrences",
       R"({"acc":"a1","from":"2024-05-01T10:00:00+02:00","to":"2024-05-02T00:00:00Z","tz":"Europe/Berlin","calendars":["x","y"]})",
       0, R"("eventId":"ev1")", "occurrences [x|y] 2024-05-01T10:00:00+02:00 2024-05-02T00:00:00Z Europe/Berlin"},
      {"occurrences bad", "calendar.occurrences", R"({"acc":"a1","from":"yesterday","to":"2024-05-02T00:00:00Z"})",
       -32602, "from/to must be RFC 3339 date-times", ""},
      {"occurrences backwards", "calendar.occurrences",
       R"({"acc":"a1","from":"2024-05-02T00:00:00Z","to":"2024-05-01T00:00:00Z"})", -32000,
       "bad request: invalid time range", ""},
      {"event", "calendar.event", R"({"acc":"a1","id":"e1"})", 0, R"("title":"Planning")", "event e1"},
      {"save new event", "calendar.saveEvent", R"({"acc":"a1","event":{"title":"T"}})", 0, R"({"id":"ev-new"})",
       R"(save_event  {"title":"T"} nosend)"},
      {"save event", "calendar.saveEvent", R"({"acc":"a1","id":"e1","event":{"title":"T"}})", 0, R"({"id":"e1"})",
       R"(save_event e1 {"title":"T"} nosend)"},
      {"save event not object", "calendar.saveEvent", R"({"acc":"a1","event":"x"})", -32602,
       "event must be a JSCalendar object", ""},
      {"meeting", "calendar.createOnlineMeeting",
       R"({"acc":"a1","meeting":{"provider":"p","subject":"s","start":"2024-05-01T10:00:00Z","end":null}})", 0,
       R"("https://meet.example.org/1")", "create_online_meeting p s 3600"},
      {"address books", "contacts.addressBooks", R"({"acc":"a1"})", 0, R"("id":"book1")", "address_books"},
      {"contacts", "contacts.list", R"({"acc":"a1","addressBook":"b 1"})", 0, R"("id":"card1")", "contacts [b 1]"},
      {"directory", "contacts.searchDirectory", R"({"acc":"a1","text":" ann ","limit":0})", 0, R"("Dana")",
       "search_directory ann 20"},
      {"directory limit", "contacts.searchDirectory", R"({"acc":"a1","text":"ann","limit":5})", 0, R"("Dana")",
       "search_directory ann 5"},
      {"directory short", "contacts.searchDirectory", R"({"acc":"a1","text":" a "})", -32602,
       "text must have 2 to 100 characters", ""},
      {"directory limit high", "contacts.searchDirectory", R"({"acc":"a1","text":"ann","limit":51})", -32602,
       "limit must be 1 to 50", ""},
      {"save contact", "contacts.save", R"({"acc":"a1","card":{"name":"N"}})", 0, R"({"id":"card-new"})",
       R"(save_contact  {"name":"N"})"},
      {"save contact not object", "contacts.save", R"({"acc":"a1","card":"{"})", -32602,
       "card must be a JSContact object", ""},
      {"info", "readingPane.setInfo", R"({"acc":"a1","id":"m1","info":{"text":"ok"}})", 0, "true", ""},
      {"info level", "readingPane.setInfo", R"({"acc":"a1","id":"m1","info":{"text":"ok","level":"notice"}})", -32602,
       R"(unknown level "notice")", ""},
      {"files list", "files.list", R"({"acc":"a1"})", 0, R"("name":"a b.txt")", "list /"},
      {"files read", "files.read", R"({"acc":"a1","path":"/a b.txt"})", 0, R"("Grüße aus /a b.txt")", "open /a b.txt"},
      {"files read png", "files.read", R"({"acc":"a1","path":"/pic.png"})", -32000,
       R"(the file is not UTF-8 text; use encoding "base64")", "open /pic.png"},
      {"files read png base64", "files.read", R"({"acc":"a1","path":"/pic.png","encoding":"base64"})", 0,
       R"("iVBORw0KGgoAAAANSUhEUg==")", "open /pic.png"},
      {"files read encoding", "files.read", R"({"acc":"a1","path":"/a b.txt","encoding":"hex"})", -32602,
       R"(unknown encoding "hex")", "open /a b.txt"},
      {"files write", "files.write",
       R"({"acc":"a1","name":"n.txt","content":"aGk=","encoding":"base64","overwrite":true})", 0,
       R"({"path":"/n.txt"})", "upload / n.txt text/plain overwrite"},
      {"files write limit", "files.write", R"({"acc":"a1","name":"big","dir":"/","content":""})", 0,
       R"({"path":"/big"})", "upload / big ", 10485760},
      {"files write over limit", "files.write", R"({"acc":"a1","name":"big","content":""})", -32602,
       "content exceeds 10 MB", "", 10485761},
      {"files write bad base64", "files.write", R"({"acc":"a1","name":"n","content":"*","encoding":"base64"})", -32602,
       "content is not valid base64", ""},
      {"unknown", "ui.openPanel", "{}", -32601, R"(unknown method "ui.openPanel")", ""},
      {"bad params", "mail.get", "[1]", -32602, "invalid parameters: ", ""},
  };
  for (const auto& c : cases) {
    Json a = run1("org.test.full", c.method, json::parse(c.params), c.filler);
    if (c.code == 0) {
      // ASSERT, because the lines after it read the result. The text is cut to 400 characters, as
      // an answer may be very large.
      ASSERT_TRUE(a.contains("result")) << c.name << ": " << json::dump(a).substr(0, 400);
      EXPECT_NE(json::dump(a["result"]).find(c.expect), std::string::npos)
          << c.name << ": " << json::dump(a["result"]).substr(0, 400);
    } else {
      ASSERT_TRUE(a.contains("error")) << c.name << ": " << json::dump(a).substr(0, 400);
      EXPECT_EQ(a["error"]["code"], c.code) << c.name;
      EXPECT_NE(a["error"]["message"].get<std::string>().find(c.expect), std::string::npos)
          << c.name << ": " << a["error"]["message"];
    }
    // Taken after each row, so a call the row shouldn't have made is reported under its own name.
    auto calls = store_calls();
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.name;
  }
  // aGk= is base64 for hi, so the service's content was decoded before the upload.
  EXPECT_EQ(kit.files->content("/n.txt"), "hi");
  // Shows that the content at the limit arrived whole, and that the refused row of one byte more,
  // with the same name, left it alone.
  EXPECT_EQ(kit.files->content("/big"), std::string(10485760, 'x'));
}

// A failing operation reaches the service with the text and the error code
// the page gets for it, and a change that succeeded is announced as the
// route announces it.
TEST_F(PluginRoutes, AccountErrorsKeepTheirCodeAndChangesAreAnnounced) {
  add(manifest("org.test.full", kAll, true));
  // Discards what came before, so the emptiness check further down concerns the failed calls
  // alone.
  published();
  Json a = run1("org.test.full", "files.read", Json{{"acc", "a1"}, {"path", "/gone.txt"}});
  ASSERT_TRUE(a.contains("error")) << json::dump(a);
  EXPECT_EQ(a["error"]["code"], -32000);
  // -32000 is the same for both failed operations here; the kind of failure is in data.code.
  EXPECT_EQ(a["error"]["data"]["code"], "not_found") << json::dump(a);
  // Asks for the same missing file through the page's route. Comparing the two answers, not fixed
  // texts, keeps the test right when the wording changes.
  auto page = h.client().Get("/api/accounts/a1/files/content?path=%2Fgone.txt", h.with_token());
  EXPECT_EQ(json::parse(page->body)["code"], a["error"]["data"]["code"]);
  EXPECT_EQ(json::parse(page->body)["error"], a["error"]["message"]);

  kit.log.fail_with(Error("not yours", ErrorCode::permission_denied));
  a = run1("org.test.full", "contacts.save", Json{{"acc", "a1"}, {"card", Json{{"name", "N"}}}});
  EXPECT_EQ(a["error"]["data"]["code"], "permission_denied") << json::dump(a);
  // Clears the failure; otherwise the saves below would fail and publish nothing.
  kit.log.fail_with(std::nullopt);
  // Neither the failed read nor the failed save may be announced as a change.
  EXPECT_TRUE(published().empty());

  run1("org.test.full", "calendar.saveEvent", Json{{"acc", "a1"}, {"event", Json{{"title", "T"}}}});
  run1("org.test.full", "contacts.save", Json{{"acc", "a1"}, {"card", Json{{"name", "N"}}}});
  run1("org.test.full", "files.write", Json{{"acc", "a1"}, {"name", "n.txt"}, {"content", "x"}});
  std::vector<std::string> seen;
  for (const auto& e : published()) seen.push_back(e.type + " " + e.account);
  EXPECT_EQ(seen, (std::vector<std::string>{"calendar.changed a1", "contacts.changed a1", "files.changed a1"}));
}

TEST_F(PluginRoutes, PermissionsRefuseMethodsAndRefusedCallsPublishNothing) {
  // files.write is the one grant that a method in the table needs; the network grant opens none of
  // them. The service starts because manifest() adds process.
  add(manifest("org.test.bare", {"network:example.org", "files.write"}, true));
  published();
  // With -32001 the method is refused for want of a permission. ui.toast needs none and fails on
  // its own check of the text, and files.write goes through, which shows that the service can call
  // at all.
  const std::vector<Case> cases = {
      {"accounts", "accounts.list", "{}", -32001, "no read permission granted"},
      {"folders", "mail.folders", R"({"acc":"a1"})", -32001, R"(permission "mail.read" missing)"},
      {"compose", "mail.compose", R"({"subject":"s"})", -32001, R"(permission "mail.compose" missing)"},
      {"update", "compose.update", R"({"compose":"c","changes":{}})", -32001, R"(permission "compose.edit" missing)"},
      {"save event", "calendar.saveEvent", R"({"acc":"a1","event":{}})", -32001,
       R"(permission "calendar.write" missing)"},
      {"contacts", "contacts.list", R"({"acc":"a1"})", -32001, R"(permission "contacts.read" missing)"},
      {"save contact", "contacts.save", R"({"acc":"a1","card":{}})", -32001, R"(permission "contacts.write" missing)"},
      {"info", "readingPane.setInfo", R"({"acc":"a1","id":"m"})", -32001, R"(permission "mail.read" missing)"},
      {"files read", "files.read", R"({"acc":"a1","path":"/a"})", -32001, R"(permission "files.read" missing)"},
      {"files write", "files.write", R"({"acc":"a1","name":"n","content":"x"})", 0, R"({"path":"/n"})"},
      {"toast refused", "ui.toast", R"({"text":""})", -32602, "text missing or longer than 500 characters"},
  };
  // All calls go out in one run. The script answers them in the same order, so answers[i] belongs
  // to cases[i].
  Json calls = Json::array();
  for (const auto& c : cases) calls.push_back(Json::array({c.method, json::parse(c.params)}));
  Json answers = run("org.test.bare", calls);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.code == 0) {
      EXPECT_NE(json::dump(answers[i]).find(c.expect), std::string::npos) << c.name << json::dump(answers[i]);
    } else {
      EXPECT_EQ(answers[i]["error"]["code"], c.code) << c.name << json::dump(answers[i]);
      EXPECT_EQ(answers[i]["error"]["message"], c.expect) << c.name;
    }
  }
  // Only the granted write is announced.
  auto events = published();
  // mail.compose, compose.update and readingPane.setInfo publish events once granted, so a single
  // event shows that their refusal came before publishing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "files.changed");

  // A read permission is enough for the account list.
  add(manifest("org.test.bare", {"network:example.org", "files.write", "files.read"}, true));
  Json list = run1("org.test.bare", "accounts.list", Json::object());
  ASSERT_TRUE(list.contains("result")) << json::dump(list);
  ASSERT_EQ(list["result"].size(), 2u);  // the connected accounts only
  EXPECT_EQ(list["result"][0]["capabilities"]["files"], true);
}

TEST_F(PluginRoutes, UserInterfaceMethodsPublishEventsForThePage) {
  add(manifest("org.test.full", kAll, true));
  published();
  run("org.test.full",
      Json::array(
          {Json::array({"ui.toast", Json{{"text", "hi"}, {"error", true}}}),
           Json::array({"mail.compose", Json{{"subject", "S"}}}),
           Json::array({"compose.update", Json{{"compose", "c1"}, {"changes", Json{{"subject", "x"}}}}}),
           Json::array({"readingPane.setInfo", Json{{"acc", "a9"}, {"id", "m1"}, {"info", Json{{"text", "t"}}}}})}));
  auto events = published();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, "plugin.toast");
  // The plug-in's id and name are added by the program; the service sent just text and error. The
  // texts are compared whole, so the key order counts as well.
  EXPECT_EQ(json::dump(*events[0].data),
            R"({"plugin":"org.test.full","name":"Plug org.test.full","text":"hi","error":true})");
  EXPECT_EQ(events[1].type, "plugin.compose");
  EXPECT_EQ(json::dump(*events[1].data), R"({"plugin":"org.test.full","to":"","subject":"S","body":""})");
  EXPECT_EQ(events[2].type, "plugin.composeUpdate");
  EXPECT_EQ(events[3].type, "plugin.readingPaneInfo");
  // No status or account a9 exists in the fixture: setInfo passes the id on without looking the
  // account up.
  EXPECT_EQ(events[3].account, "a9");
  // level and icon are filled in: info for a missing level and an empty text for a missing icon.
  EXPECT_EQ(json::dump((*events[3].data)["info"]), R"({"text":"t","level":"info","icon":""})");
}

// The page's frames call the service methods too: its permission table must
// not drift from the program's.
TEST(PluginMethodTable, ThePageAsksTheSamePermissionForEveryServiceMethod) {
  std::ifstream in(fs::path(corvane::testing::source_dir()) / "ui/web/js/plugins.js");
  ASSERT_TRUE(in) << "plugins.js not found";
  std::stringstream text;
  text << in.rdbuf();
  std::string page = text.str();
  auto begin = page.find("const METHOD_PERMISSIONS = Object.freeze({");
  ASSERT_NE(begin, std::string::npos);
  auto end = page.find("});", begin);
  ASSERT_NE(end, std::string::npos);
  std::string table = page.substr(begin, end - begin);
  std::map<std::string, std::string> on_page;
  // Expects one entry per line, indented by two blanks, with the name quoted or not. The
  // permission may be empty or hold a star, as in *.read.
  const RE2 entry(R"RE(\n  '?([\w.]+)'?: '([\w.*]*)',)RE");
  // FindAndConsume moves rest past each match, which ends the loop. rest only points into table,
  // so table has to stay alive and unchanged.
  re2::StringPiece rest(table);
  std::string name, permission;
  while (RE2::FindAndConsume(&rest, entry, &name, &permission)) on_page[name] = permission;
  // Catches a changed layout of the script: the pattern would then match little, and the failure
  // prints the table itself.
  ASSERT_GT(on_page.size(), 20u) << table;
  // Goes from the program's methods to the page's, so an entry that exists on the page alone isn't
  // reported.
  for (const auto& [name, permission] : plugin_method_permissions()) {
    auto found = on_page.find(std::string(name));
    ASSERT_NE(found, on_page.end()) << name << " is missing on the page";
    EXPECT_EQ(found->second, permission) << name;
  }
}

// ---- routes -------------------------------------------------------------------

TEST_F(PluginRoutes, InstallEnableDisableRemoveAnnounceChanges) {
  auto c = h.client();
  std::string zip = package(manifest("org.test.p1", {"mail.read"}, false), {{"index.html", "<p>hi</p>"}});
  auto r = c.Post("/api/plugins/install", h.with_token(), zip, "application/zip");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["id"], "org.test.p1");
  auto list = json::parse(c.Get("/api/plugins", h.with_token())->body);
  EXPECT_EQ(list["apiVersion"], "1.6");
  EXPECT_EQ(list["dir"], plugins.dir().string());
  EXPECT_EQ(list["plugins"][0]["enabled"], false);
  EXPECT_EQ(c.Post("/api/plugins/org.test.p1/enable", h.with_token(), "", "application/json")->status, 200);
  EXPECT_EQ(json::parse(c.Get("/api/plugins", h.with_token())->body)["plugins"][0]["enabled"], true);
  EXPECT_EQ(c.Post("/api/plugins/org.test.p1/disable", h.with_token(), "", "application/json")->status, 200);
  EXPECT_EQ(c.Delete("/api/plugins/org.test.p1", h.with_token())->status, 200);
  auto events = published();
  // Install, enable, disable and remove give one event each; the two listings in between give
  // none.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.type, "plugins.changed");

  // The plug-in was removed above, so enabling it fails. The text shows the prefix that
  // plugin_call puts before the manager's message.
  r = c.Post("/api/plugins/org.test.p1/enable", h.with_token(), "", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], R"(bad request: plug-in "org.test.p1" is not installed)");
  // A service without the process permission is no valid package.
  Json svc = manifest("org.test.svc", {}, true);
  // manifest() has added process for the service; the empty list takes it out again.
  svc["permissions"] = Json::array();
  r = c.Post("/api/plugins/install", h.with_token(), package(svc), "application/zip");
  EXPECT_EQ(r->status, 400);
  // Searched in the raw body, where JSON escapes the quotes, hence the backslashes.
  EXPECT_NE(r->body.find(R"(a service requires the permission \"process\")"), std::string::npos) << r->body;
  // An id that climbs out of the plug-in folder.
  r = c.Post("/api/plugins/install", h.with_token(), package(manifest("../evil", {}, false)), "application/zip");
  EXPECT_EQ(r->status, 400);
  // The place where ../evil would land if the id were joined to the plug-in folder unchecked.
  EXPECT_FALSE(fs::exists(plugins.dir().parent_path() / "evil"));
  EXPECT_TRUE(published().empty());
}

TEST_F(PluginRoutes, StorageRoutes) {
  add(manifest("org.test.p1", {}, false));
  auto c = h.client();
  auto r = c.Get("/api/plugins/org.test.p1/storage", h.with_token());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(c.Put("/api/plugins/org.test.p1/storage", h.with_token(), R"({"a":1})", "application/json")->status, 200);
  EXPECT_EQ(c.Get("/api/plugins/org.test.p1/storage", h.with_token())->body, R"({"a":1})");
  r = c.Put("/api/plugins/org.test.p1/storage", h.with_token(), "[1]", "application/json");
  EXPECT_EQ(json::parse(r->body)["error"], "bad request: plug-in storage must be a JSON object");
  // 3 << 20 is 3145728, more than the 2097152 bytes the route reads. The text is cut inside its
  // string and no longer parses, yet the error must name the size limit, so the size has to be
  // checked before the JSON.
  std::string huge = R"({"a":")" + std::string(3 << 20, 'x') + R"("})";
  r = c.Put("/api/plugins/org.test.p1/storage", h.with_token(), huge, "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], "bad request: plug-in storage is limited to 1024 KB");
  r = c.Get("/api/plugins/nope/storage", h.with_token());
  EXPECT_EQ(r->status, 400);
  // No "bad request: " in front, since the GET handler writes the manager's error directly.
  EXPECT_EQ(json::parse(r->body)["error"], R"(plug-in "nope" is not installed)");
  // Another plug-in's storage is not reachable by climbing from a path.
  EXPECT_EQ(c.Get("/api/plugins/org.test.p1/storage", h.with_token())->body, R"({"a":1})");
  // Without the token the route answers 401, unlike the files under /plugins/, which the tests
  // below fetch without one.
  EXPECT_EQ(c.Get("/api/plugins/org.test.p1/storage")->status, 401);
}

TEST_F(PluginRoutes, UiEventsReachEntitledServices) {
  add(manifest("org.test.edit", {"compose.edit"}, true));
  auto c = h.client();
  auto post = [&](const Json& body) {
    return c.Post("/api/plugins/ui-events", h.with_token(), json::dump(body), "application/json");
  };
  // Installed and enabled, but not entitled: the permission is checked last, after the event name
  // and the plug-in.
  auto r = post(Json{{"event", "readingPane.click"}, {"plugin", "org.test.edit"}, {"data", Json::object()}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], R"(bad request: plug-in "org.test.edit" lacks the permission "mail.read")");
  r = post(Json{{"event", "nope"}});
  EXPECT_EQ(json::parse(r->body)["error"], R"(bad request: unknown event "nope")");
  // This plug-in isn't even installed; the answer doesn't tell that apart from a disabled one.
  r = post(Json{{"event", "compose.click"}, {"plugin", "org.test.other"}});
  EXPECT_EQ(json::parse(r->body)["error"], R"(bad request: plug-in "org.test.other" is not enabled)");
  // data carries an account of its own, which the handler skips in favour of a1.
  EXPECT_EQ(post(Json{{"event", "compose.click"},
                      {"plugin", "org.test.edit"},
                      {"account", "a1"},
                      {"data", Json{{"account", "x"}}}})
                ->status,
            200);
  // No plug-in is named: the event isn't aimed at a single one, so neither lookup nor permission
  // check takes place in the handler.
  EXPECT_EQ(post(Json{{"event", "readingPane.message"}, {"data", Json::object()}})->status, 200);
}

TEST_F(PluginRoutes, ServiceCallRoute) {
  add(manifest("org.test.full", kAll, true));
  auto c = h.client();
  // The reply is what the script returned, passed on as it is: it puts the compose id c7 behind
  // "checked ".
  auto r = c.Post("/api/plugins/org.test.full/service/call", h.with_token(),
                  R"({"method":"compose.beforeSend","params":{"compose":"c7"}})", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["cancel"], "checked c7");
  // The script itself would answer shutdown with a result, so this 400 shows that the host doesn't
  // let the page send it.
  r = c.Post("/api/plugins/org.test.full/service/call", h.with_token(), R"({"method":"shutdown"})", "application/json");
  EXPECT_EQ(r->status, 400);
  r = c.Post("/api/plugins/none/service/call", h.with_token(), R"({"method":"x"})", "application/json");
  EXPECT_EQ(r->status, 400);
}

// ---- files --------------------------------------------------------------------

TEST_F(PluginRoutes, FilesCarryThePolicyOfTheirPlugin) {
  // Two network grants and one other, to show that only the network ones reach connect-src. The
  // entries cover a known extension, a binary file, a name without extension and a folder;
  // data.bin gets an explicit length as it starts with a zero byte.
  add(manifest("org.test.p1", {"network:api.example.org", "mail.read", "network:*.example.net:8443"}, false),
      {{"js/app.js", "let a = 1;"},
       {"index.html", "<p>x</p>"},
       {"data.bin", std::string("\0\1\2", 3)},
       {"README", "plain words"},
       {"dir/", ""}});
  add(manifest("org.test.p2", {}, false), {{"index.html", "two"}});
  auto c = h.client();
  auto r = c.Get("/plugins/org.test.p1/js/app.js");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "let a = 1;");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
  std::string origin = "http://" + h.server->host();
  EXPECT_EQ(
      r->get_header_value("Content-Security-Policy"),
      "default-src 'none'; script-src " + origin + "/plugins/org.test.p1/ " + origin + "/plugin-sdk/; style-src " +
          origin + "/plugins/org.test.p1/ " + origin + "/plugin-sdk/ 'unsafe-inline'; img-src " + origin +
          "/plugins/org.test.p1/ data: blob:; font-src " + origin + "/plugins/org.test.p1/; media-src " + origin +
          "/plugins/org.test.p1/; connect-src https://api.example.org https://*.example.net:8443; frame-ancestors " +
          origin + "; form-action 'none'; base-uri 'none'; sandbox allow-scripts");
  // p2 has no grants at all, so the directive is 'none'. The closing semicolon in the search makes
  // sure that nothing follows it.
  EXPECT_NE(
      c.Get("/plugins/org.test.p2/index.html")->get_header_value("Content-Security-Policy").find("connect-src 'none';"),
      std::string::npos);
  // The localhost name puts that origin into the policy.
  std::string alt = "localhost:" + std::to_string(h.port);
  r = c.Get("/plugins/org.test.p1/index.html", {{"Host", alt}});
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors http://" + alt + ";"),
            std::string::npos);
  EXPECT_EQ(c.Get("/plugins/org.test.p1/data.bin")->get_header_value("Content-Type"), "application/octet-stream");
  // README has no extension, so its type comes from its bytes; plain words hold no control
  // characters and count as UTF-8 text.
  EXPECT_EQ(c.Get("/plugins/org.test.p1/README")->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Turned off after it was served above, so its 404 below is due to the switch and not to a
  // missing file.
  plugins.set_enabled("org.test.p2", false);
  // The paths try a disabled plug-in, climbing in plain and in escaped form, a folder, a missing
  // file and an absolute path behind an escaped slash.
  for (const char* bad : {"/plugins/org.test.p2/index.html", "/plugins/org.test.p1/../org.test.p2/index.html",
                          "/plugins/org.test.p1/%2E%2E/org.test.p2/index.html", "/plugins/org.test.p1/dir",
                          "/plugins/org.test.p1/missing.js", "/plugins/..%2Fplugins/org.test.p1/index.html",
                          "/plugins/org.test.p1/%2Fetc%2Fpasswd"}) {
    r = c.Get(bad);
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body, "not found") << bad;
  }
}

TEST_F(PluginRoutes, FilesHonourRangesDatesAndHead) {
  // Each digit equals its own offset, so the expected bodies can be read off the ranges.
  add(manifest("org.test.p1", {}, false), {{"a.txt", "0123456789"}});
  auto c = h.client();
  auto r = c.Get("/plugins/org.test.p1/a.txt");
  std::string modified = r->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The server's own date is sent back. Equal counts as unchanged, since the handler compares with
  // <=.
  r = c.Get("/plugins/org.test.p1/a.txt", {{"If-Modified-Since", modified}});
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->body, "");
  r = c.Get("/plugins/org.test.p1/a.txt", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(r->status, 200);
  struct RangeCase {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // Of 10 bytes: a closed range, an open one from 7 to 9, the last two, an end cut back from 100
  // to 9, and a start past the end, which gives 416 with the size after the slash.
  for (const auto& rc : std::vector<RangeCase>{{"bytes=2-4", 206, "234", "bytes 2-4/10"},
                                               {"bytes=7-", 206, "789", "bytes 7-9/10"},
                                               {"bytes=-2", 206, "89", "bytes 8-9/10"},
                                               {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
                                               {"bytes=20-", 416, "", "bytes */10"}}) {
    r = c.Get("/plugins/org.test.p1/a.txt", {{"Range", rc.range}});
    EXPECT_EQ(r->status, rc.status) << rc.range;
    EXPECT_EQ(r->body, rc.body) << rc.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), rc.content_range) << rc.range;
  }
  // HEAD takes the same path as GET in the handler and drops the body at the end.
  r = c.Head("/plugins/org.test.p1/a.txt");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST(PluginPolicy, NoNetworkGrantMeansNoConnections) {
  // mail.read isn't a network grant and adds nothing. The separators in the search text pin 'none'
  // as the sole source of the directive.
  EXPECT_NE(plugin_file_policy("http://h", "x", {"mail.read"}).find("; connect-src 'none'; "), std::string::npos);
}

}  // namespace
}  // namespace corvane::api
