/*
 * Sends requests over HTTP to a test server and checks four things: the answer, the calls that
 * reached a fake mail backend, the events announced and, where a file is written, the file itself.
 * The fixture seeds one account and empties the recorded calls and events, so a test sees just
 * what its own requests cause. Most of the larger tests are tables of cases run in order against
 * the same account, so a row can depend on what earlier rows left behind. Later sections cover
 * message parts and raw source, saving parts to disk, and the outbox that takes over when sending
 * fails offline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/content_routes.h"
#include "support/mail_routes_server.h"
#include "support/api_harness.h"
#include "app/errors.h"
#include "base/file.h"

namespace corvane::api::testing {
namespace {

using corvane::testing::FakeMailBackend;

// The subject is derived from the id, so a test can tell which message came back: id "m/3" gives
// "Subject m/3". The message lies in exactly one folder.
mail::Message message(const std::string& id, const std::string& folder) {
  mail::Message m;
  m.id = id;
  m.folder_ids = {folder};
  m.subject = "Subject " + id;
  return m;
}

// The account name is ignored, so the mailbox is the same whichever account is seeded. The inbox
// is added first, and FoldersAndMessages relies on that order. All three messages lie in the
// inbox, which gives the total of 3 there. Only m1 and m/3 get a raw source, and only m1 has
// attachment content, under part "2". The slash in "m/3" is there to test escaping in paths.
void seed_mailbox(const std::string&, FakeMailBackend& b) {
  mail::Folder inbox;
  inbox.id = "inbox";
  inbox.name = "INBOX";
  inbox.role = "inbox";
  b.add_folder(inbox);
  mail::Folder drafts;
  drafts.id = "drafts";
  drafts.name = "Drafts";
  drafts.role = "drafts";
  b.add_folder(drafts);
  mail::Folder archive;
  archive.id = "archive";
  archive.name = "Archive";
  b.add_folder(archive);
  b.add_message(message("m1", "inbox"), "Subject: one\r\n\r\nbody one\r\n");
  b.add_message(message("m2", "inbox"));
  b.add_message(message("m/3", "inbox"), "Subject: three\r\n\r\n<script>x</script>\r\n");
  b.set_attachment_content("m1", "2", "PNGDATA");
}

class MailRoutes : public ::testing::Test {
 protected:
  // The seed function is set before the account is added, so that it is in place when the backend
  // is made. Adding an account may itself cause events and backend calls; both are dropped here,
  // so the tests can compare against exact lists.
  MailRoutes() {
    rig.seed = seed_mailbox;
    rig.add_account("a1");
    rig.events();
    b = rig.backend("a1");
    b->clear_calls();
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return c.Post(path.c_str(), body, "application/json");
  }

  // Must stay declared before the client: members are initialised in declaration order, and c is
  // built from rig. Destruction runs the other way, so the client goes before the server it talks
  // to.
  Rig rig;
  httplib::Client c = rig.client();
  // The backend of "a1". Tests that add further accounts fetch those backends from the rig.
  std::shared_ptr<FakeMailBackend> b;
};

TEST_F(MailRoutes, FoldersAndMessages) {
  auto res = c.Get("/api/accounts/a1/folders");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json folders = body_json(res);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0]["id"], "inbox");

  res = post("/api/accounts/a1/messages/query", R"({"folderId":"inbox","limit":10})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(body_json(res)["total"], 3);
  // The body names only the folder and the limit. The two arguments between them still reach the
  // backend, as "" and "0".
  EXPECT_EQ(b->calls().back().args, (std::vector<std::string>{"inbox", "", "0", "10"}));

  // An escaped slash stays inside the message id.
  res = c.Get("/api/accounts/a1/messages/m%2F3");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(body_json(res)["subject"], "Subject m/3");
  // Reading folders and messages announces no change.
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(MailRoutes, FolderChanges) {
  struct Case {
    std::string method, path, body;
    int status;
    // Written as "op arg,arg", in call order. An empty last argument leaves a trailing comma:
    // "create_folder Projects," is the name "Projects" and an empty parent.
    std::vector<std::string> ops;  // backend operations with their arguments
    // True when exactly one "mail.changed a1" is expected, false when no event is.
    bool changed;
  };
  // The rows share one backend, so the delete of "archive" has to stay last. A rename tells a
  // missing parent from an empty one: without "parentId" the last argument is "-", with
  // "parentId":"" it is empty. A missing name is passed as empty. Names lose their outer blanks,
  // and one that is blank throughout is refused before the backend is called. A PATCH of "{}"
  // calls nothing, yet still answers 200 and announces a change.
  std::vector<Case> cases = {
      {"POST",
       "/api/accounts/a1/folders",
       R"({"name":"  Projects ","parentId":""})",
       200,
       {"create_folder Projects,"},
       true},
      {"POST", "/api/accounts/a1/folders", R"({"name":"   "})", 400, {}, false},
      {"PATCH", "/api/accounts/a1/folders/archive", "{}", 200, {}, true},
      {"PATCH",
       "/api/accounts/a1/folders/archive",
       R"({"subscribed":false})",
       200,
       {"set_folder_subscribed archive,false"},
       true},
      {"PATCH",
       "/api/accounts/a1/folders/archive",
       R"({"name":" Old ","subscribed":true})",
       200,
       {"set_folder_subscribed archive,true", "rename_folder archive,Old,-"},
       true},
      {"PATCH", "/api/accounts/a1/folders/archive", R"({"parentId":""})", 200, {"rename_folder archive,,"}, true},
      {"PATCH",
       "/api/accounts/a1/folders/missing",
       R"({"subscribed":true})",
       502,
       {"set_folder_subscribed missing,true"},
       false},
      {"POST", "/api/accounts/a1/folders/archive/empty", "", 200, {"empty_folder archive"}, true},
      {"DELETE", "/api/accounts/a1/folders/archive", "", 200, {"delete_folder archive"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    b->clear_calls();
    // A method other than POST or PATCH is sent as DELETE, so a row with a new method needs a
    // branch here.
    httplib::Result res = tc.method == "POST"    ? post(tc.path, tc.body)
                          : tc.method == "PATCH" ? c.Patch(tc.path.c_str(), tc.body, "application/json")
                                                 : c.Delete(tc.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    std::vector<std::string> ops;
    for (const auto& call : b->calls()) ops.push_back(call.op + " " + join(call.args, ","));
    EXPECT_EQ(ops, tc.ops);
    // Reading the events also empties the list, so each row is compared with its own events alone.
    EXPECT_EQ(rig.events(), tc.changed ? std::vector<std::string>{"mail.changed a1"} : std::vector<std::string>{});
  }
}

TEST_F(MailRoutes, MessageSets) {
  struct Case {
    std::string route, body;
    int status;
    std::string op;  // the backend call, "" for none
    bool changed;
    // The exact error text. Left empty on a row with status 400, it means the error must be the
    // one for invalid JSON, whose detail is not pinned down.
    std::string error;
  };
  // In the flags call "-" stands for a flag the body did not mention, which differs from setting
  // it to false. Changing categories succeeds without announcing a change, unlike the other routes
  // here. "copy":true turns a move into a copy, and a delete that is not permanent goes to the
  // trash and passes the folder along. A missing "ids" counts as an empty list, while "ids" of the
  // wrong type is reported as invalid JSON, like a broken or empty body.
  std::vector<Case> cases = {
      {"flags", R"({"ids":["m1","m2"],"flags":{"seen":true}})", 200,
       "set_flags m1,m2|seen=true|flagged=-|answered=-|forwarded=-", true, ""},
      {"categories", R"({"ids":["m1"],"add":["red"],"remove":["blue"]})", 200, "set_categories m1|red|blue", false, ""},
      {"move", R"({"ids":["m1"],"folderId":"archive"})", 200, "move m1|archive", true, ""},
      {"move", R"({"ids":["m2"],"folderId":"archive","copy":true})", 200, "copy m2|archive", true, ""},
      {"move", R"({"ids":["m1"]})", 400, "", false, "bad request: target folder missing"},
      {"delete", R"({"ids":["m2"],"permanent":true})", 200, "delete m2|permanent", true, ""},
      {"delete", R"({"ids":["m1"],"folderId":"inbox"})", 200, "delete m1|trash|inbox", true, ""},
      {"delete", R"({"ids":[]})", 400, "", false, "bad request: no messages selected"},
      {"flags", R"({"flags":{"seen":true}})", 400, "", false, "bad request: no messages selected"},
      {"flags", R"({"ids":["m1"],)", 400, "", false, ""},
      {"flags", "", 400, "", false, ""},
      {"flags", R"({"ids":"m1"})", 400, "", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route + " " + tc.body);
    b->clear_calls();
    auto res = post("/api/accounts/a1/messages/" + tc.route, tc.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    auto calls = b->calls();
    // A refused request must stop before the backend, so no call at all may be recorded.
    if (tc.op.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op + " " + join(calls[0].args, "|"), tc.op);
    }
    EXPECT_EQ(rig.events(), tc.changed ? std::vector<std::string>{"mail.changed a1"} : std::vector<std::string>{});
    if (!tc.error.empty()) {
      EXPECT_EQ(body_json(res)["error"], tc.error);
    }
    if (tc.status == 400 && tc.error.empty()) {
      // rfind with position 0 looks only at the start, so equal to 0 means "begins with". The
      // parser's own text after the prefix may vary.
      EXPECT_EQ(body_json(res)["error"].get<std::string>().rfind("bad request: invalid JSON: ", 0), 0u) << res->body;
    }
  }
}

TEST_F(MailRoutes, IdLimits) {
  // Builds a request body with n distinct ids, "x0" up to "x" followed by n-1. None of them exists
  // in the seeded mailbox.
  auto ids = [](std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("x" + std::to_string(i));
    Json body = Json::object();
    body["ids"] = list;
    body["add"] = Json::array({"red"});
    return json::dump(body);
  };
  // Only the route's own calls count: the account's tasks may still be
  // reading the backend in the background.
  auto category_calls = [&] {
    auto ops = b->call_ops();
    return std::count(ops.begin(), ops.end(), "set_categories");
  };
  // 10000 ids reach the backend (which knows none of them).
  auto res = post("/api/accounts/a1/messages/categories", ids(10000));
  ASSERT_TRUE(res);
  // The limit is inclusive: 10000 ids pass the route's check, and the 502 is the backend's failure
  // on unknown ids, not a refusal by the route.
  EXPECT_EQ(res->status, 502) << res->body;
  EXPECT_EQ(category_calls(), 1);
  res = post("/api/accounts/a1/messages/categories", ids(10001));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_json(res)["error"], "bad request: too many messages");
  // Still the one call from before: the request with 10001 ids was turned down without reaching
  // the backend.
  EXPECT_EQ(category_calls(), 1);
}

// Tells the failures apart by status: an account that is not connected gives 503, a backend error
// such as an unknown message gives 502, and a backend that is offline gives 503 again.
TEST_F(MailRoutes, UnknownAccountAndBackendErrors) {
  auto res = c.Get("/api/accounts/nobody/folders");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(body_json(res)["error"].get<std::string>().find("account is not connected"), std::string::npos);

  res = c.Get("/api/accounts/a1/messages/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);

  // Affects a single "folders" call, so the failure does not outlast the next request.
  b->fail_once("folders", app::ErrOffline);
  res = c.Get("/api/accounts/a1/folders");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

TEST_F(MailRoutes, AccountWithoutMail) {
  // The rig gets nothing but the name, so the name decides the kind of account: "nomail1" has no
  // mail, and "srv1" further down is a server-side one.
  rig.add_account("nomail1");
  // One path or more from each of the mail, outbox and content routes, since they are registered
  // separately and must all refuse such an account in the same way.
  for (std::string path : {"/api/accounts/nomail1/folders", "/api/accounts/nomail1/outbox",
                           "/api/accounts/nomail1/messages/m1/parts/2", "/api/accounts/nomail1/messages/m1/raw"}) {
    auto res = c.Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << path;
    // Compares the whole body, so the field order, the error code and the final line break are
    // fixed as well.
    EXPECT_EQ(res->body, "{\"error\":\"bad request: the account has no mail\",\"code\":\"invalid_argument\"}\n")
        << path;
  }
}

// The sender is the address of account "a1". Recipients are taken as given, without a check, so
// tests can build invalid drafts; an empty list gives a draft without recipients.
mail::Draft draft_to(std::vector<std::string> to) {
  mail::Draft d;
  d.from.email = "a1@example.org";
  d.subject = "Hello";
  for (auto& e : to) d.to.push_back(mail::Address{"", e});
  return d;
}

TEST_F(MailRoutes, SendValidation) {
  struct Case {
    std::string name;
    mail::Draft draft;
    std::string error;  // empty: accepted
  };
  // Has a valid recipient, so that the sender is the only thing left to refuse.
  mail::Draft no_sender = draft_to({"b@example.org"});
  no_sender.from.email = "nobody";
  // Has no "to", and a single blank "cc". The expected error names the blank address instead of
  // asking for a recipient, which shows that "cc" is checked too and that a blank entry is not
  // skipped.
  mail::Draft blank_cc = draft_to({});
  blank_cc.cc.push_back({"", "   "});
  // Blanks around an address are accepted, blanks inside are not. A comma or angle brackets are
  // refused, so one entry cannot hold a list or a display form. The error quotes the address as it
  // was typed, blanks included.
  std::vector<Case> cases = {
      {"sender without @", no_sender, "bad request: sender address missing"},
      {"blank ends pass", draft_to({"  b@example.org "}), ""},
      {"space inside", draft_to({"b c@example.org"}), "bad request: invalid recipient address \"b c@example.org\""},
      {"comma", draft_to({"b@example.org,c@example.org"}),
       "bad request: invalid recipient address \"b@example.org,c@example.org\""},
      {"angle bracket", draft_to({"<b@example.org>"}), "bad request: invalid recipient address \"<b@example.org>\""},
      {"blank recipient", blank_cc, "bad request: invalid recipient address \"   \""},
      {"no domain", draft_to({"x@"}), "bad request: invalid recipient address \"x@\""},
      {"no local part", draft_to({"@example.org"}), "bad request: invalid recipient address \"@example.org\""},
      {"colon in the domain", draft_to({"juergen@:"}), "bad request: invalid recipient address \"juergen@:\""},
      {"no recipients", draft_to({}), "bad request: at least one recipient is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = post("/api/accounts/a1/send", json::encode(tc.draft));
    ASSERT_TRUE(res);
    if (tc.error.empty()) {
      EXPECT_EQ(res->status, 200) << res->body;
    } else {
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(body_json(res)["error"], tc.error);
    }
  }
  // Only the "blank ends pass" row is accepted, so a second sent message would mean that a refused
  // draft got through.
  EXPECT_EQ(b->sent().size(), 1u);
  // Saving a draft needs no recipient.
  auto res = post("/api/accounts/a1/drafts", json::encode(draft_to({})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(body_json(res)["id"].get<std::string>().empty());
}

// A draft is kept whatever its sender and recipients are: what is typed
// stays as typed, only line breaks go.
TEST_F(MailRoutes, DraftsKeepWhatWasTyped) {
  // The last recipient carries a line break followed by what would be a header line of its own if
  // it were written out unchanged.
  mail::Draft draft = draft_to({"max", "b c@example.org", "<b@example.org>", "x@example.org\r\nBcc: y@example.org"});
  draft.from.email = "nobody";
  auto res = post("/api/accounts/a1/drafts", json::encode(draft));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto saved = b->message(body_json(res)["id"].get<std::string>());
  ASSERT_TRUE(saved);
  std::vector<std::string> to;
  for (const auto& a : saved->to) to.push_back(a.email);
  // CR and LF each become one blank, hence the two blanks before "Bcc:". The text stays inside the
  // one recipient and adds no header.
  EXPECT_EQ(
      to, (std::vector<std::string>{"max", "b c@example.org", "<b@example.org>", "x@example.org  Bcc: y@example.org"}));
  EXPECT_EQ(saved->from.at(0).email, "nobody");
}

// An identity the server keeps without an address shows, saves and sends
// as the account's address.
TEST_F(MailRoutes, IdentityWithoutAddressUsesTheAccountAddress) {
  // The first address holds only blanks, which counts as having none. The second has its own
  // address and must come back unchanged.
  std::vector<mail::Identity> list(2);
  list[0].id = "i1";
  list[0].email = "  ";
  list[1].id = "i2";
  list[1].email = "other@example.org";
  b->set_identities(list);
  auto res = c.Get("/api/accounts/a1/identities");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Json got = body_json(res);
  EXPECT_EQ(got[0]["email"], "a1@example.org");
  EXPECT_EQ(got[1]["email"], "other@example.org");

  mail::Draft draft = draft_to({"b@example.org"});
  // An empty sender is filled in from the account for drafts and for sending alike. SendValidation
  // covers the other case, a sender that is present but has no "@", which is refused.
  draft.from.email = "";
  res = post("/api/accounts/a1/drafts", json::encode(draft));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto saved = b->message(body_json(res)["id"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->from.at(0).email, "a1@example.org");
  res = post("/api/accounts/a1/send", json::encode(draft));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(b->sent().size(), 1u);
  EXPECT_EQ(b->sent()[0].from.email, "a1@example.org");
}

// The order matters here: the change in the mailbox is announced before the sent event. The raw
// events are read because the plain list of strings does not show the data that goes with an
// event.
TEST_F(MailRoutes, SendAnnouncesChangeThenSent) {
  rig.events();
  auto res = post("/api/accounts/a1/send", json::encode(draft_to({"b@example.org"})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // An empty object means the message went out at once. A queued one answers with "queued" and
  // "outboxId" instead.
  EXPECT_EQ(res->body, "{}");
  auto evs = rig.raw_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, "mail.changed");
  EXPECT_EQ(evs[1].type, "mail.sent");
  EXPECT_EQ(evs[1].account, "a1");
  ASSERT_TRUE(evs[1].data);
  EXPECT_EQ((*evs[1].data)["subject"], "Hello");
}

TEST_F(MailRoutes, SendOfflineGoesToTheOutbox) {
  // Unlike fail_once, this failure stays for all the sends in this test. It wraps ErrOffline under
  // a longer text, as a real connection error would, so the route must recognise the wrapped error
  // and not compare texts.
  b->fail("send", wrapf(app::ErrOffline, "{} (connection refused)", app::ErrOffline));
  // Without an outbox the send error stands, with the outbox's refusal after it.
  rig.view->refuse = Error("the outbox is not available (offline cache disabled)");
  auto res = post("/api/accounts/a1/send", json::encode(draft_to({"b@example.org"})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  std::string err = body_json(res)["error"];
  // The send error has to come first, as it is the cause; the refusal of the outbox is only added
  // behind it.
  EXPECT_EQ(err.rfind(app::ErrOffline.text(), 0), 0u) << err;
  EXPECT_NE(err.find("; outbox: the outbox is not available"), std::string::npos) << err;
  EXPECT_TRUE(rig.events().empty());

  // The refusal has to go before the outbox is of use, as it would still be reported otherwise.
  rig.view->refuse.reset();
  rig.enable_outbox();
  res = post("/api/accounts/a1/send", json::encode(draft_to({"b@example.org"})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  Json j = body_json(res);
  EXPECT_EQ(j["queued"], true);
  std::string id = j["outboxId"];
  EXPECT_EQ(rig.view->box->get(id).draft.subject, "Hello");
  // Queueing announces only the outbox. No "mail.changed" or "mail.sent" may appear, as nothing
  // has been sent.
  EXPECT_EQ(rig.events(), std::vector<std::string>{"outbox.changed a1"});

  // The account manager's own outbox, through the same routes.
  rig.view->box.reset();
  res = post("/api/accounts/a1/send", json::encode(draft_to({"c@example.org"})));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  id = body_json(res)["outboxId"];
  res = c.Get("/api/accounts/a1/outbox");
  ASSERT_TRUE(res);
  Json list = body_json(res);
  ASSERT_EQ(list.size(), 1u) << res->body;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_TRUE(b->sent().empty());
}

TEST_F(MailRoutes, AttachmentSources) {
  rig.add_account("a2");
  rig.add_account("srv1");
  rig.add_account("srv2");
  mail::Draft d = draft_to({"b@example.org"});
  // Five attachments, in an order the expected lists below follow: no source, two server-side
  // accounts, an ordinary account, and one that does not exist.
  for (std::string src : {"", "srv1", "srv2", "a2", "gone"}) {
    mail::Upload u;
    u.id = "u-" + src;
    u.source_account = src;
    d.attachments.push_back(u);
  }
  auto sent_sources = [&](const std::string& acc) {
    auto res = post("/api/accounts/" + acc + "/send", json::encode(d));
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // lambda that returns one.
    EXPECT_TRUE(res && res->status == 200);
    std::vector<std::string> out;
    auto sent = rig.backend(acc)->sent();
    for (const auto& a : sent.back().attachments) out.push_back(a.source_account);
    return out;
  };
  // From a server-side account: itself clears, another server-side one gives its server id.
  EXPECT_EQ(sent_sources("srv1"), (std::vector<std::string>{"", "", "server-srv2", "", ""}));
  // From an account without a server-side service nothing is kept.
  EXPECT_EQ(sent_sources("a1"), (std::vector<std::string>{"", "", "", "", ""}));
}

TEST_F(MailRoutes, Upload) {
  struct Case {
    // Must begin with "name=", because the check below cuts the expected name out by position.
    std::string query;
    std::string type;
  };
  // Without a "type" the type comes from the file extension, whatever its case, and stays empty
  // when there is none. A "type" in the query wins over the extension: "x.png" is stored as
  // "image/special".
  std::vector<Case> cases = {
      {"name=Report.PDF", "application/pdf"},
      {"name=notes", ""},
      {"name=x.png&type=image/special", "image/special"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = c.Post(("/api/accounts/a1/upload?" + tc.query).c_str(), "raw bytes\0here", "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // Skips the 5 characters of "name=" and stops at the "&": in "name=x.png&type=..." that is at
    // 10, so 10-5 gives the 5 characters "x.png". Without an "&" the length becomes huge and
    // substr stops at the end of the string.
    EXPECT_EQ(b->calls().back().args, (std::vector<std::string>{tc.query.substr(5, tc.query.find('&') - 5), tc.type}));
    EXPECT_EQ(body_json(res)["id"], b->uploads().back().id);
    EXPECT_EQ(b->upload_content(b->uploads().back().id), "raw bytes");
  }
}

TEST_F(MailRoutes, IdentitiesAndQuota) {
  auto res =
      c.Put("/api/accounts/a1/identities", R"([{"name":"Work","email":"work@example.org"}])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Stored in the configuration (with a new id) by the manager.
  auto stored = rig.cfg->account("a1");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->identities.size(), 1u);
  EXPECT_EQ(stored->identities[0].email, "work@example.org");
  EXPECT_FALSE(stored->identities[0].id.empty());

  res = c.Get("/api/accounts/a1/quota");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // No quota is an empty list, not null or an error.
  EXPECT_EQ(res->body, "[]\n");
}

TEST_F(MailRoutes, ServerIdentities) {
  rig.add_account("srv1");
  auto backend = rig.backend("srv1");
  // Server-side accounts have this backend, which records the identities saved and deleted. The
  // cast fails for other accounts, so the test stops here if the rig gives the wrong kind.
  auto server = std::dynamic_pointer_cast<FakeServerMail>(backend);
  ASSERT_TRUE(server);
  std::vector<mail::Identity> current(3);
  current[0].id = "i1";
  current[0].may_delete = true;
  current[1].id = "i2";
  // The one identity that may not be deleted. It is left out of both lists sent below and still
  // must not show up among the deleted ones.
  current[1].may_delete = false;
  current[2].id = "i3";
  current[2].may_delete = true;
  backend->set_identities(current);

  // The list sent is the complete wanted state: i3 is kept and saved again, the entry without an
  // id is new, and the missing i1 is deleted. The missing i2 stays, as it may not be deleted.
  auto res = c.Put("/api/accounts/srv1/identities", R"([{"id":"i3","name":"Kept"},{"email":"n@example.org"}])",
                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(server->saved.size(), 2u);
  EXPECT_EQ(server->saved[0].name, "Kept");
  EXPECT_EQ(server->deleted, std::vector<std::string>{"i1"});

  // The record grows from request to request, so it is emptied first. The fake's own list is not
  // changed by a delete, which is why i1 is expected once more next to i3.
  server->deleted.clear();
  res = c.Put("/api/accounts/srv1/identities", "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(server->deleted, (std::vector<std::string>{"i1", "i3"}));
}

// ---- message content ----

TEST_F(MailRoutes, PartHeaders) {
  struct Case {
    std::string query;
    std::string type;         // Content-Type of the answer
    std::string disposition;  // start of Content-Disposition
    // The policy for everything but an inline PDF. Rows that leave it out get this default.
    std::string policy = "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'";
  };
  // The engines' PDF viewers do not run in a sandbox: a PDF shown inline
  // gets a policy without one that still lets no script run.
  const std::string pdf_policy =
      "script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
  // Only the media type in front of the parameters decides: "text/html; x=application/pdf" is
  // still HTML and is sent as a download. HTML, SVG and malformed types become an octet-stream
  // attachment. Types shown inline are lower-cased, parameters included ("name=X" becomes
  // "name=x"), and text is labelled utf-8 whatever charset was asked for. Only "download=1" forces
  // a download; a bare "download" has no effect. A downloaded PDF goes back to the sandbox policy.
  std::vector<Case> cases = {
      {"?name=d.pdf&type=application/pdf", "application/pdf", "inline; filename=d.pdf", pdf_policy},
      {"?name=d.pdf&type=Application/PDF;%20name=d.pdf", "application/pdf; name=d.pdf", "inline", pdf_policy},
      {"?name=d.pdf&type=application/pdf&download=1", "application/octet-stream", "attachment"},
      {"?name=p.html&type=text/html;%20x=application/pdf", "application/octet-stream", "attachment"},
      {"?name=a.png&type=image/png", "image/png", "inline; filename=a.png"},
      {"?name=a.png&type=image/png&download=1", "application/octet-stream", "attachment; filename=a.png"},
      {"?name=a.png&type=image/png&download", "image/png", "inline"},
      {"?name=p.html&type=text/html", "application/octet-stream", "attachment"},
      {"?name=p.svg&type=image/svg%2Bxml", "application/octet-stream", "attachment"},
      {"?name=t.txt&type=TEXT/PLAIN;%20charset=iso-8859-1", "text/plain; charset=utf-8", "inline"},
      {"?name=i.jpg&type=image/jpeg;%20name=X", "image/jpeg; name=x", "inline"},
      {"?name=x&type=not%20a%20type", "application/octet-stream", "attachment"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto res = c.Get(("/api/accounts/a1/messages/m1/parts/2" + tc.query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "PNGDATA");
    EXPECT_EQ(res->get_header_value("Content-Type"), tc.type);
    EXPECT_EQ(res->get_header_value("Content-Disposition").rfind(tc.disposition, 0), 0u)
        << res->get_header_value("Content-Disposition");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), tc.policy);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // On an error the requested type must not be used: the body is the JSON error, so it has to be
  // labelled as JSON although image/png was asked for.
  auto missing = c.Get("/api/accounts/a1/messages/m1/parts/9?type=image/png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 502);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(MailRoutes, PartNameCannotAddHeaders) {
  // Read off the wire: the client library would decode the header value.
  RawConn conn(rig.port);
  // "%0D%0A" in the name decodes to a line break, followed by what would be a separate header.
  // "Connection: close" makes the server end the connection, which read_to_end waits for.
  conn.send(
      "GET /api/accounts/a1/messages/m1/parts/2?type=image/png&name=a%0D%0AX-Evil:%201.png HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(rig.port) + "\r\nX-Corvane-Token: " + rig.server->token() + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(conn.read_to_end());
  // The line break, the colon and the blank stay percent-encoded in the extended "filename*" form,
  // so the name remains a single header value.
  EXPECT_NE(conn.received.find("Content-Disposition: inline; filename*=utf-8''a%0D%0AX-Evil%3A%201.png\r\n"),
            std::string::npos)
      << conn.received;
  // "X-Evil" does occur within the encoded name, so the search is for it at the start of a line,
  // where it would be a header.
  EXPECT_EQ(conn.received.find("\nX-Evil"), std::string::npos);
}

TEST_F(MailRoutes, PartWithOnlyTheCookie) {
  // A client of its own, without the token that the rig's client sends. The session cookie alone
  // is enough to load a part, but the raw source answers 401 to it.
  httplib::Client plain("127.0.0.1", rig.port);
  auto res = plain.Get("/api/accounts/a1/messages/m1/parts/2?type=image/png",
                       {{"Cookie", "corvane_session=" + rig.server->token()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = plain.Get("/api/accounts/a1/messages/m1/raw", {{"Cookie", "corvane_session=" + rig.server->token()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(MailRoutes, RawSource) {
  auto res = c.Get("/api/accounts/a1/messages/m%2F3/raw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "Subject: three\r\n\r\n<script>x</script>\r\n");
  // Sent as plain text, so the script in this message is shown as source and not run.
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_FALSE(res->has_header("Content-Disposition"));
  // Parts may be kept by the browser for an hour; the raw source carries no such header.
  EXPECT_FALSE(res->has_header("Cache-Control"));

  res = c.Get("/api/accounts/a1/messages/m1/raw?download=1");
  ASSERT_TRUE(res);
  // With "download=1" the type changes to that of a mail message, and the file name is fixed, not
  // taken from the subject.
  EXPECT_EQ(res->get_header_value("Content-Type"), "message/rfc822");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"message.eml\"");
}

TEST_F(MailRoutes, SavePart) {
  struct Case {
    std::string name;
    // False keeps the file in the downloads folder and shows it there; true writes it to a
    // "corvane-open-" directory and opens it.
    bool open;
    std::string expect_name;  // file name written
    std::string launch;       // desktop call that shows the file
  };
  // Only the last part of a name with directories is used: "../../etc/evil.png" is written as
  // "evil.png" in the downloads folder. The first row leaves "pic.png" behind, which the check
  // after the loop needs.
  std::vector<Case> cases = {
      {"pic.png", false, "pic.png", "reveal"},
      {"../../etc/evil.png", false, "evil.png", "reveal"},
      {"doc.png", true, "doc.png", "open_file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json body = Json::object();
    body["name"] = tc.name;
    body["type"] = "image/png";
    body["open"] = tc.open;
    auto res = post("/api/accounts/a1/messages/m1/parts/2/save", json::dump(body));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json j = body_json(res);
    std::filesystem::path path = j["path"].get<std::string>();
    EXPECT_EQ(path.filename(), tc.expect_name);
    EXPECT_EQ(j["blocked"], false);
    if (tc.open) {
      EXPECT_EQ(path.parent_path().filename().string().rfind("corvane-open-", 0), 0u) << path;
    } else {
      EXPECT_EQ(path.parent_path(), rig.downloads);
    }
    EXPECT_EQ(read_file(path), "PNGDATA");
    // Exactly read and write for the owner: the mask keeps all permission bits, so any right for
    // group or others fails the comparison.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(rig.desktop.calls().back(), tc.launch + " " + path.string());
    // Comes after the checks that read the file. The directory lies outside the downloads folder,
    // so the test removes it by itself.
    if (tc.open) std::filesystem::remove_all(path.parent_path());
  }
  // The name is taken now: the exclusive create refuses to write over it.
  auto res = post("/api/accounts/a1/messages/m1/parts/2/save", R"({"name":"pic.png"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(body_json(res)["error"].get<std::string>().rfind("create " + (rig.downloads / "pic.png").string(), 0), 0u);
}

// Gives some bytes, then fails.
class BreakingReader final : public Reader {
 public:
  // The first call gives one byte and the second throws, so the error comes when part of the data
  // has already been handed over.
  std::size_t read(char* buf, std::size_t n) override {
    if (done_) throw Error("connection reset");
    done_ = true;
    buf[0] = 'x';
    return n > 0 ? 1 : 0;
  }

 private:
  bool done_ = false;
};

TEST_F(MailRoutes, BrokenStreamLeavesNoFile) {
  BreakingReader data;
  std::string path = (rig.downloads / "x.bin").string();
  try {
    // Called directly and not through a route, so that the test can pass in a reader that breaks
    // midway.
    save_stream(rig.server->deps(), rig.downloads.string(), "x.bin", data);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The reader's own text is kept, with the action and the file path put in front of it.
    EXPECT_EQ(e.text(), "write " + path + ": connection reset");
  }
  // The partly written file must be gone, which also leaves its name free for another try, as
  // saving refuses an existing name.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- outbox ----

TEST_F(MailRoutes, OutboxUnavailable) {
  // The outbox routes answer this refusal with 400. The send route, in SendOfflineGoesToTheOutbox,
  // adds the same text to its own error and answers 503.
  rig.view->refuse = Error("the outbox is not available (offline cache disabled)");
  for (std::string path : {"/api/accounts/a1/outbox", "/api/accounts/a1/outbox/x"}) {
    auto res = c.Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_json(res)["error"], "bad request: the outbox is not available (offline cache disabled)");
  }
  auto res = post("/api/accounts/a1/outbox/send", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The refusal has to come before the flush, so no account may be recorded here.
  EXPECT_TRUE(rig.view->flushed().empty());
}

TEST_F(MailRoutes, OutboxRoutes) {
  rig.enable_outbox();
  auto res = c.Get("/api/accounts/a1/outbox");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[]\n");

  // Put straight into the box and not through the send route, so the test needs no offline
  // failure.
  std::string id = rig.view->box->enqueue(draft_to({"b@example.org"})).id;
  res = c.Get("/api/accounts/a1/outbox");
  ASSERT_TRUE(res);
  Json list = body_json(res);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);

  res = c.Get(("/api/accounts/a1/outbox/" + id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(body_json(res)["draft"]["subject"], "Hello");
  res = c.Get("/api/accounts/a1/outbox/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(body_json(res)["code"], "not_found");

  // Drops what has been announced so far; the checks below compare complete lists.
  rig.events();
  res = post("/api/accounts/a1/outbox/send", R"({"id":"x"})");
  ASSERT_TRUE(res);
  // An unknown id in the body of a send is a bad request, while the same kind of id in the path of
  // a GET gives 404.
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_json(res)["error"], "bad request: outbox item x not found");
  EXPECT_TRUE(rig.view->flushed().empty());
  EXPECT_TRUE(rig.events().empty());

  // An empty body and one that is not JSON are accepted like a valid one: a body that cannot be
  // read counts as naming no item. All three flush the account's outbox.
  for (std::string body : {std::string(), std::string("not json"), R"({"id":")" + id + R"("})"}) {
    res = post("/api/accounts/a1/outbox/send", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_EQ(res->body, "{}");
  }
  // One flush for each request, recorded by account. This list is not emptied between requests, so
  // it shows all three together.
  EXPECT_EQ(rig.view->flushed(), (std::vector<std::string>{"a1", "a1", "a1"}));
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"outbox.changed a1", "outbox.changed a1", "outbox.changed a1"}));

  res = c.Delete(("/api/accounts/a1/outbox/" + id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(rig.events(), std::vector<std::string>{"outbox.changed a1"});
  res = c.Get("/api/accounts/a1/outbox");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[]\n");
}

}  // namespace
}  // namespace corvane::api::testing
