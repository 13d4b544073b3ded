// The calendar, contact, settings and file routes over HTTP against the real
// account manager with the DAV and IMAP backends: a "dav" account on the
// private Radicale and Apache, an IMAP account on Dovecot with the same DAV
// services attached, and answers from the offline cache once the DAV server
// is gone.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api/file_routes.h"
#include "api/pim_routes.h"
#include "api/mail_routes.h"
#include "api/manager_view.h"
#include "api/server.h"
#include "support/recording_desktop.h"
#include "app/manager.h"
#include "backends/dav/builder.h"
#include "backends/dav/ids.h"
#include "base/json.h"
#include "config/store.h"
#include "support/dovecot.h"
#include "backends/imap/builder.h"
#include "keyring/file_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "webdav/client.h"
#include "support/dav_servers.h"
#include "support/cyrus.h"
#include "support/rule_shapes.h"
#include "support/api_client.h"
#include "support/http_clients.h"
#include "backends/imap/record_rules.h"
#include "config/account_part.h"

#include <httplib.h>

namespace corvane::api::testing {
namespace {

using ::corvane::testing::real_server_http;

using namespace std::chrono_literals;
using webdav::testing::apache;
using webdav::testing::radicale;
using webdav::testing::ScriptServer;
using webdav::testing::xandikos;

using ::corvane::testing::eventually;

using jmap::testing::Cyrus;

// With CalDAV, which the JMAP tests' servers leave off.
Cyrus& cyrus() {
  // Started at first use and shared by the tests of this process that ask for it.
  static Cyrus server({"httpmodules: jmap caldav"});
  return server;
}

// One server for the whole process, so a mailbox can hold mail that other tests delivered; look
// messages up by subject, not by position.
corvane::testing::Dovecot& dovecot() {
  static corvane::testing::Dovecot server;
  return server;
}

// Gives a test an empty WebDAV folder. The removal fails when there was no folder yet, which is
// expected. If a folder could not be removed, mkcol shows it, since WebDAV refuses to make a
// collection where one exists.
void fresh_folder(const std::string& name) {
  webdav::Client admin(real_server_http(), apache().url("/files/"), {"alice", "secret", ""});
  try {
    admin.remove(Context(), "/files/" + name + "/", "");
  } catch (const Error&) {
  }
  admin.mkcol(Context(), "/files/" + name + "/");
}

// What one request brought back. The status stays 0 when no answer came, body stays null when the
// answer was not JSON, and text holds the raw answer for failure messages.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// The program's account manager with its DAV and IMAP backends behind the
// API server, over a configuration folder that outlives restarts.
class Program {
 public:
  // The configuration and the keys are opened once, here, and not in start(), which is what lets
  // them carry over a restart. mgr->start() is not called: a new Program has no accounts until
  // add() brings one.
  Program() {
    cfg_ = config::open(dir_.path() / "config");
    keys_ =
        std::make_unique<keyring::FileStore>(dir_.path() / "config", [] { return std::optional<std::string>("test"); });
    ui_ = embedded_ui_files({{"index.html", "x"}});
    start();
  }
  ~Program() { stop(); }

  // Builds the manager, then the view on it, then the server on the view. The builders are
  // registered before any account can connect, since the manager needs them for the "imap" and
  // "dav" types.
  void start() {
    app::ManagerSettings s;
    s.connect_timeout = 30s;
    s.shutdown_wait = 3s;
    s.upload_dir = dir_.path() / "uploads";
    // An hour outlasts any test here, so an account goes offline or comes back through the
    // requests a test makes and not through a timed probe.
    s.offline.probe_tick = 1h;
    s.offline.retry_first = 1h;
    s.offline.retry_max = 1h;
    mgr = app::make_manager(*cfg_, *keys_, bus, Logger(), s);
    imapacct::register_imap_builder(*mgr);
    dav::register_dav_builder(*mgr);
    // Made anew at each start, because a view keeps a reference to the one manager it was given.
    view_ = std::make_unique<ManagerView>(*mgr);
    desktop_.downloads = (dir_.path()).string();
    server_ = std::make_unique<Server>(Server::Options{
        *view_, desktop_, *ui_, Logger(), BuildInfo{"1", "c"}, {mail_routes(), pim_routes(), file_routes()}});
    server_->listen();
    port_ = std::stoi(server_->host().substr(server_->host().rfind(':') + 1));
  }
  // The server goes first, so no request can reach a manager that is shutting down. It leaves
  // server_ null, so start() must run before the next stop(), the destructor's included.
  void stop() {
    server_->shutdown(Context().with_timeout(30s));  // a loaded machine stops slowly
    mgr->shutdown();
    server_.reset();
  }
  // As at the program's next start.
  void restart() {
    stop();
    start();
    // Here the accounts come from the saved configuration and not through add(). They may not be
    // there yet when this returns, so tests wait for them.
    mgr->start(Context());
  }

  // Reconnect is given the id alone, so the account and its password have to be stored before it
  // runs.
  void add(config::Account a, const std::string& password) {
    a.validate();
    cfg_->put_account(a);
    keys_->set(a.secret_key(), password);
    mgr->reconnect(Context(), a.id);
  }

  // Sends one request with the server's token. The client is made per call because a restart
  // brings a new server with its own port and token. GET and DELETE drop the body; a method not
  // named here goes out as POST.
  Answer call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    httplib::Client c = corvane::testing::api_client(port_, server_->token());
    std::string text = body ? json::dump(*body) : "";
    httplib::Result res = method == "GET"      ? c.Get(path)
                          : method == "DELETE" ? c.Delete(path)
                          : method == "PATCH"  ? c.Patch(path, text, "application/json")
                          : method == "PUT"    ? c.Put(path, text, "application/json")
                                               : c.Post(path, text, "application/json");
    // Records the failure without leaving the test; the status 0 in the result then fails the
    // caller's own check too.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    Answer a{res->status, Json(), res->body};
    try {
      a.body = json::parse(res->body);
    } catch (const Error&) {
    }
    return a;
  }

  // Takes the change events that have arrived since the last call, written as "calendar.changed
  // d1". It does not wait, which is enough because the routes publish before they answer. Tests
  // also call it for its effect alone, to drop the events of earlier steps. accounts.changed is
  // left out, so that what remains are changes to an account's content.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto ev = sub_.try_receive()) {
      if (ev->type.find(".changed") != std::string::npos && ev->type != "accounts.changed") {
        out.push_back(ev->type + " " + ev->account);
      }
    }
    return out;
  }

  app::Bus bus;
  std::shared_ptr<app::Manager> mgr;

 private:
  corvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::FileStore> keys_;
  // Initialised from bus, so bus has to be declared above it; members are destroyed in reverse,
  // which ends the subscription before its bus. It exists before the constructor starts the
  // manager and stays across restarts.
  app::Subscription sub_ = bus.subscribe();
  std::unique_ptr<ManagerView> view_;
  RecordingDesktop desktop_;
  std::unique_ptr<UiFiles> ui_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

config::Account dav_account(const std::string& id, const std::string& dav_url, const std::string& folder) {
  config::Account a;
  a.id = id;
  a.type = "dav";
  a.name = "DAV " + id;
  a.email = "alice@example.org";
  a.username = "alice";
  a.dav_url = dav_url;
  // Without a folder the account gets no file service, just calendars and contacts.
  if (!folder.empty()) a.webdav_url = apache().url("/files/" + folder);
  return a;
}

// Returns the id of the first calendar of that name, or an empty string when there is none.
std::string find_calendar(const Json& list, const std::string& name) {
  for (const auto& c : list) {
    if (c.value("name", "") == name) return c["id"];
  }
  return "";
}

TEST(DavRoutes, CalendarsEventsAddressBooksAndContacts) {
  fresh_folder("davroutes");
  Program p;
  p.add(dav_account("d1", radicale().url("/"), "davroutes"), "secret");
  // Drops whatever connecting the account announced, so the next comparison sees the new
  // calendar's event alone.
  p.events();

  // Calendars: create, rename, list.
  Answer a = p.call("POST", "/api/accounts/d1/calendars", Json{{"name", "Routes"}});
  // ASSERT and not EXPECT, because the id read next is missing from an error answer.
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string cal = a.body["id"];
  EXPECT_EQ(p.events(), std::vector<std::string>{"calendar.changed d1"});
  a = p.call("PATCH", "/api/accounts/d1/calendars/" + cal, Json{{"name", "Routes renamed"}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, (Json{{"id", cal}}));
  a = p.call("GET", "/api/accounts/d1/calendars");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(find_calendar(a.body, "Routes renamed"), cal);

  // Events: create, read, occurrences at the window's edges, change, delete.
  Json ev = {{"title", "Planning"},
             {"start", "2025-06-02T10:00:00"},
             {"timeZone", "Europe/Berlin"},
             {"duration", "PT1H"},
             {"calendarIds", {{cal, true}}}};
  a = p.call("POST", "/api/accounts/d1/events", Json{{"event", ev}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string eid = a.body["id"];
  p.events();
  a = p.call("GET", "/api/accounts/d1/events/" + eid);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["title"], "Planning");

  const std::string window = "/api/accounts/d1/occurrences?tz=Europe/Berlin&calendars=" + cal;
  // The longest range accepted: 365 days up to 2026-01-01 and 35 more up to 2026-02-05. The second
  // request below asks for one second beyond it and is refused.
  a = p.call("GET", window + "&from=2025-01-01T00:00:00Z&to=2026-02-05T00:00:00Z");  // 400 days
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(a.body.size(), 1u);
  EXPECT_EQ(a.body[0]["eventId"], eid);
  // The start was saved as local time with a zone; in June Berlin is on summer time, hence +02:00.
  EXPECT_EQ(a.body[0]["start"], "2025-06-02T10:00:00+02:00");
  a = p.call("GET", window + "&from=2025-01-01T00:00:00Z&to=2026-02-05T00:00:01Z");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "bad request: invalid time range");

  // Sends the title alone, and one save must announce one change.
  a = p.call("PATCH", "/api/accounts/d1/events/" + eid, Json{{"event", {{"title", "Planning, moved"}}}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, (Json{{"id", eid}}));
  EXPECT_EQ(p.events(), std::vector<std::string>{"calendar.changed d1"});

  // Invitations asked of a server without a scheduling outbox: saved, and said not sent.
  Json meeting = ev;
  meeting["title"] = "Meeting";
  meeting["participants"] = {{"p0", {{"calendarAddress", "mailto:bob@example.org"}, {"roles", {{"attendee", true}}}}}};
  a = p.call("POST", "/api/accounts/d1/events", Json{{"event", meeting}, {"sendScheduling", true}});
  ASSERT_EQ(a.status, 200) << a.text;
  // The save itself succeeds; the answer's extra field tells the page that nobody was invited.
  EXPECT_EQ(a.body["invitations"], "not-sent");
  EXPECT_EQ(p.call("GET", "/api/accounts/d1/events/" + a.body["id"].get<std::string>()).body["title"], "Meeting");
  ASSERT_EQ(p.call("DELETE", "/api/accounts/d1/events/" + a.body["id"].get<std::string>()).status, 200);
  p.events();
  // Read again after the meeting was made and deleted, to show that neither step touched the first
  // event.
  EXPECT_EQ(p.call("GET", "/api/accounts/d1/events/" + eid).body["title"], "Planning, moved");

  // A calendar's id never addresses it through the event routes.
  a = p.call("DELETE", "/api/accounts/d1/events/" + cal);
  EXPECT_NE(a.status, 200);
  EXPECT_TRUE(p.events().empty());
  // A WebDAV DELETE on a collection takes everything in it along, so an event route that accepted
  // this id would have lost the whole calendar.
  EXPECT_FALSE(find_calendar(p.call("GET", "/api/accounts/d1/calendars").body, "Routes renamed").empty());

  // The event has no participants to tell; notify=1 must not keep it from being deleted.
  a = p.call("DELETE", "/api/accounts/d1/events/" + eid + "?notify=1");
  ASSERT_EQ(a.status, 200) << a.text;
  a = p.call("GET", window + "&from=2025-01-01T00:00:00Z&to=2026-01-01T00:00:00Z");
  EXPECT_TRUE(a.body.empty()) << a.text;
  a = p.call("DELETE", "/api/accounts/d1/calendars/" + cal);
  ASSERT_EQ(a.status, 200) << a.text;
  p.events();

  // Address books and contacts.
  a = p.call("POST", "/api/accounts/d1/addressbooks", Json{{"name", "Routes book"}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string book = a.body["id"];
  EXPECT_EQ(p.events(), std::vector<std::string>{"contacts.changed d1"});
  a = p.call("POST", "/api/accounts/d1/contacts",
             Json{{"name", {{"full", "Carol Routes"}}}, {"addressBookIds", {{book, true}}}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string card = a.body["id"];
  a = p.call("GET", "/api/accounts/d1/contacts?addressbook=" + book);
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(a.body.size(), 1u);
  EXPECT_EQ(a.body[0]["name"]["full"], "Carol Routes");
  a = p.call("PATCH", "/api/accounts/d1/contacts/" + card, Json{{"name", {{"full", "Carol R."}}}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(p.call("GET", "/api/accounts/d1/contacts?addressbook=" + book).body[0]["name"]["full"], "Carol R.");
  a = p.call("DELETE", "/api/accounts/d1/contacts/" + card);
  ASSERT_EQ(a.status, 200) << a.text;
  // The book is still there and must answer with an empty list.
  EXPECT_TRUE(p.call("GET", "/api/accounts/d1/contacts?addressbook=" + book).body.empty());
  a = p.call("DELETE", "/api/accounts/d1/addressbooks/" + book);
  ASSERT_EQ(a.status, 200) << a.text;

  // What a "dav" account does not offer.
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/accounts/d1/ical/parse", 400, "bad request: feature not supported by this account"},
      {"POST", "/api/accounts/d1/ical/respond", 400, "bad request: feature not supported by this account"},
      {"PUT", "/api/accounts/d1/addressbooks/" + book + "/sharing", 400,
       "bad request: feature not supported by this account"},
      {"GET", "/api/accounts/d1/sieve", 400, "bad request: feature not supported by this account"},
      {"GET", "/api/accounts/d1/vacation", 400, "bad request: feature not supported by this account"},
      {"GET", "/api/accounts/d1/directory?q=al", 400,
       "bad request: the account has no address book of an organisation"},
      {"POST", "/api/accounts/d1/online-meetings", 400, "bad request: the account cannot create online meetings"},
      // Radicale has no scheduling outbox.
      {"POST", "/api/accounts/d1/availability", 400, "bad request: the account offers no free/busy information"},
  };
  for (const auto& c : cases) {
    // The same {} goes to each route, without the fields some of them need, and the book in the
    // sharing path is deleted by now. The expected errors still name the account's missing
    // feature, because the routes test for that before they look at the id or the body.
    SCOPED_TRACE(c.method + " " + c.path);
    a = p.call(c.method, c.path, Json::object());
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.body.value("error", ""), c.error);
  }
}

// Series another client wrote into the empty calendar at folder, one for
// each shape of rule whose parts limit its frequency, come through the
// account's occurrences route on the days the rule names; a rule with a part
// the expansion does not apply shows its start alone; and a change to a
// series writes its rule back as it was.
void expect_rule_shapes(Program& p, const std::string& account, webdav::Client& raw, const std::string& folder) {
  Context ctx;
  const auto& shapes = corvane::testing::rule_shapes();
  for (const auto& s : shapes) {
    raw.put(ctx, folder + s.name + ".ics", "text/calendar", corvane::testing::rule_shape_object(s), "", true);
  }
  // Asks for the year 2025 in this one calendar and groups the days by title. The titles are the
  // names of the shapes, so one request checks them all.
  auto days_by_title = [&] {
    Answer a = p.call("GET", "/api/accounts/" + account +
                                 "/occurrences?tz=Europe/Berlin&from=2025-01-01T00:00:00Z"
                                 "&to=2026-01-01T00:00:00Z&calendars=" +
                                 dav::encode_id(folder));
    EXPECT_EQ(a.status, 200) << a.text;
    std::map<std::string, std::vector<std::string>> got;
    // The first ten characters are the day: "2025-06-02T10:00:00+02:00" gives "2025-06-02".
    for (const auto& o : a.body) got[o["title"]].push_back(o["start"].get<std::string>().substr(0, 10));
    return got;
  };
  auto got = days_by_title();
  // A series missing from the answer comes out of the map as an empty list, so it fails the
  // comparison and names its rule.
  for (const auto& s : shapes) EXPECT_EQ(got[s.name], s.days) << s.rule;

  // A change of title leaves the rule as the other client wrote it.
  const auto& kept = shapes.back();
  // The event's id in the API is the encoded path of its calendar object, so the test can address
  // a series it wrote past the program.
  const std::string href = folder + kept.name + ".ics";
  Answer a = p.call("PATCH", "/api/accounts/" + account + "/events/" + dav::encode_id(href),
                    Json{{"event", {{"title", "renamed"}}}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string stored = raw.get(ctx, href, 1 << 20).data;
  // Looks for the line with both its line ends, so a rule with a part added, dropped or reordered
  // does not match.
  EXPECT_NE(stored.find("\r\nRRULE:" + kept.rule + "\r\n"), std::string::npos) << stored;
  // The days must be the same as before under the new title, so the rewritten object still expands
  // as it did.
  EXPECT_EQ(days_by_title()["renamed"], kept.days);
}

TEST(DavRoutes, RulesThatLimitTheirFrequencyShowOnlyTheirDays) {
  Program p;
  // Added before the calendar exists, so the route has to find one that another client makes
  // later.
  p.add(dav_account("d3", radicale().url("/"), ""), "secret");
  Context ctx;
  webdav::Client raw(real_server_http(), radicale().url("/"), {"alice", "secret", ""});
  const std::string folder = "/alice/rule-shapes/";
  try {
    // Clears what a run that broke off may have left, since mkcalendar needs a free path. An error
    // because nothing was there is expected.
    raw.remove(ctx, folder, "");
  } catch (const Error&) {
  }
  raw.mkcalendar(ctx, folder, "<D:displayname>Rule shapes</D:displayname>");
  expect_rule_shapes(p, "d3", raw, folder);
  // This Radicale also serves other tests, whose lists should not show this calendar.
  raw.remove(ctx, folder, "");
}

TEST(DavRoutes, RulesThatLimitTheirFrequencyShowOnlyTheirDaysOnCyrus) {
  Program p;
  cyrus().imap("alice", {"login"});
  p.add(dav_account("d4", cyrus().http_origin() + "/", ""), Cyrus::kPassword);
  Context ctx;
  webdav::Client raw(real_server_http(), cyrus().http_origin() + "/", {"alice", Cyrus::kPassword, ""});
  // Cyrus keeps a user's calendars under a path of its own; apart from this and the login, the
  // test is the same as on Radicale.
  const std::string folder = "/dav/calendars/user/alice/rule-shapes/";
  raw.mkcalendar(ctx, folder, "<D:displayname>Rule shapes</D:displayname>");
  expect_rule_shapes(p, "d4", raw, folder);
}

TEST(DavRoutes, RulesThatLimitTheirFrequencyShowOnlyTheirDaysOnXandikos) {
  Program p;
  p.add(dav_account("d5", xandikos().url("/"), ""), "secret");
  Context ctx;
  webdav::Client raw(real_server_http(), xandikos().url("/"), {"alice", "secret", ""});
  // The calendar home of this server, again with the same shapes and the same expected days.
  const std::string folder = "/alice/calendars/rule-shapes/";
  raw.mkcalendar(ctx, folder, "<D:displayname>Rule shapes</D:displayname>");
  expect_rule_shapes(p, "d5", raw, folder);
}

TEST(DavRoutes, ImapAccountWithDavServices) {
  fresh_folder("imaproutes");
  // Delivered before the account connects, so the message is in the mailbox when it is first read.
  dovecot().deliver("alice",
                    "From: Carol <carol@example.org>\r\nTo: alice@example.org\r\nSubject: Plan\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                    "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                    "--b\r\nContent-Type: text/plain; name=\"plan.txt\"\r\n"
                    "Content-Disposition: attachment; filename=\"plan.txt\"\r\n\r\nthe plan\r\n--b--\r\n");
  Program p;
  config::Account a;
  a.id = "i1";
  a.type = "imap";
  a.name = "Alice";
  a.email = "alice@example.org";
  a.username = "alice";
  // The mail server settings belong to the IMAP backend's own part of the account. Inside the
  // callback p is that part and not the Program.
  config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
    p.imap_host = "127.0.0.1";
    p.imap_port = std::stoi(dovecot().imap_address().substr(dovecot().imap_address().rfind(':') + 1));
    p.imap_security = "none";
    p.smtp_host = "127.0.0.1";
    // The test sends no mail, so nothing has to answer on this port.
    p.smtp_port = 1;
    p.smtp_security = "none";
  });
  a.dav_url = radicale().url("/");
  a.webdav_url = apache().url("/files/imaproutes");
  p.add(a, corvane::testing::Dovecot::kPassword);
  // The DAV services are attached after the mail connects.
  ASSERT_TRUE(eventually([&] { return p.call("GET", "/api/accounts/i1/files").status == 200; }));
  // Waited for separately, because files being ready does not show that calendars are.
  ASSERT_TRUE(eventually([&] { return p.call("GET", "/api/accounts/i1/calendars").status == 200; }));
  Answer r = p.call("GET", "/api/accounts/i1/calendars");
  EXPECT_FALSE(find_calendar(r.body, "work").empty() && r.body.empty()) << r.text;
  EXPECT_EQ(p.call("GET", "/api/accounts/i1/addressbooks").status, 200);

  // A mail attachment stored in the WebDAV folder, then attached to a new mail.
  r = p.call("GET", "/api/accounts/i1/folders");
  ASSERT_EQ(r.status, 200) << r.text;
  // The inbox is found by its role, as its id is the backend's to choose.
  std::string inbox;
  for (const auto& f : r.body) {
    if (f.value("role", "") == "inbox") inbox = f["id"];
  }
  r = p.call("POST", "/api/accounts/i1/messages/query", Json{{"folderId", inbox}, {"limit", 10}});
  ASSERT_EQ(r.status, 200) << r.text;
  std::string mid;
  for (const auto& m : r.body["messages"]) {
    if (m.value("subject", "") == "Plan") mid = m["id"];
  }
  // An empty id would turn the next request into one for another path and hide the real cause.
  ASSERT_FALSE(mid.empty()) << r.text;
  r = p.call("GET", "/api/accounts/i1/messages/" + mid);
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_FALSE(r.body["attachments"].empty()) << r.text;
  std::string part = r.body["attachments"][0]["id"];
  p.events();
  // The account in the path owns the file folder and mailAccount holds the message; here both are
  // the same account.
  r = p.call("POST", "/api/accounts/i1/files/from-attachment",
             Json{{"mailAccount", "i1"},
                  {"messageId", mid},
                  {"partId", part},
                  {"name", "plan.txt"},
                  {"type", "text/plain"},
                  {"dir", "/"}});
  ASSERT_EQ(r.status, 200) << r.text;
  // The path is dir and name joined, counted from the account's WebDAV folder and not from the
  // server's root. fresh_folder made sure that no plan.txt from an earlier run is in the way.
  EXPECT_EQ(r.body, (Json{{"path", "/plan.txt"}}));
  EXPECT_EQ(p.events(), std::vector<std::string>{"files.changed i1"});
  r = p.call("POST", "/api/accounts/i1/files/attach", Json{{"path", "/plan.txt"}, {"mailAccount", "i1"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["name"], "plan.txt");
  EXPECT_EQ(r.body["type"], "text/plain");
  // "the plan" is 8 bytes; the line break before the closing boundary belongs to the boundary and
  // not to the attachment.
  EXPECT_EQ(r.body["size"], 8);
}

TEST(DavRoutes, OfflineAnswersFromTheCacheOnceTheServerIsGone) {
  // A Radicale of the test's own, since it is going to be stopped and the shared one serves other
  // tests.
  auto own = std::make_unique<ScriptServer>("radicale.sh");
  Program p;
  p.add(dav_account("d2", own->url("/"), ""), "secret");
  Answer a = p.call("POST", "/api/accounts/d2/calendars", Json{{"name", "Kept"}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string cal = a.body["id"];
  Json ev = {{"title", "Cached"},
             {"start", "2025-03-03T09:00:00"},
             {"timeZone", "UTC"},
             {"duration", "PT30M"},
             {"calendarIds", {{cal, true}}}};
  ASSERT_EQ(p.call("POST", "/api/accounts/d2/events", Json{{"event", ev}}).status, 200);
  // One month around the event of 3 March. The string is reused unchanged below, so the cache is
  // asked for the very range it was filled with.
  const std::string window = "/api/accounts/d2/occurrences?from=2025-03-01T00:00:00Z&to=2025-04-01T00:00:00Z&tz=UTC";
  // Reads keep copies in the cache.
  ASSERT_EQ(p.call("GET", "/api/accounts/d2/calendars").status, 200);
  ASSERT_EQ(p.call("GET", window).body.size(), 1u);
  // These three reads are the ones repeated once the server is gone.
  ASSERT_EQ(p.call("GET", "/api/accounts/d2/addressbooks").status, 200);

  own.reset();  // the server is gone

  // The live account answers from the cache and is marked offline.
  a = p.call("GET", window);
  ASSERT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(a.body.size(), 1u);
  EXPECT_EQ(a.body[0]["title"], "Cached");
  // Probes are an hour apart, so it is the failed request above that set the mark.
  EXPECT_TRUE(p.mgr->is_offline("d2"));
  a = p.call("POST", "/api/accounts/d2/events", Json{{"event", ev}});
  // A write has no cached copy to fall back on, so it is refused as unavailable.
  EXPECT_EQ(a.status, 503) << a.text;

  // At the next start the server is still gone: a cache-only account.
  p.restart();
  // get() may throw until the manager has set the account up, which counts as not yet. The flag
  // read here is the account's own, set when it was built on the cache; is_offline() above asked
  // about a live account that lost its server.
  ASSERT_TRUE(eventually([&] {
    try {
      return p.mgr->get("d2")->offline;
    } catch (const Error&) {
      return false;
    }
  }));
  a = p.call("GET", "/api/accounts/d2/calendars");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(find_calendar(a.body, "Kept"), cal);
  a = p.call("GET", window);
  ASSERT_EQ(a.status, 200) << a.text;
  // Still one, so the event refused while offline left nothing in the cache.
  EXPECT_EQ(a.body.size(), 1u);
  EXPECT_EQ(p.call("GET", "/api/accounts/d2/addressbooks").status, 200);
  a = p.call("POST", "/api/accounts/d2/availability",
             Json{{"emails", {"bob@example.org"}}, {"from", "2025-03-01T00:00:00Z"}, {"to", "2025-03-02T00:00:00Z"}});
  // 400 and not 503: the availability route asks for the store and does not test for offline, and
  // a cache-only account has no such store.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "bad request: the account offers no free/busy information");
  a = p.call("GET", "/api/accounts/d2/directory?q=bob");
  // The live account d1 gets 400 for this route because it has no organisation's address book;
  // here being offline is answered first.
  EXPECT_EQ(a.status, 503);
  a = p.call("GET", "/api/accounts/d2/files");
  // Likewise 503, although d2 was set up without a WebDAV folder.
  EXPECT_EQ(a.status, 503);
}

}  // namespace
}  // namespace corvane::api::testing
