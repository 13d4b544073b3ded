// The JMAP mail service against the fake server, for what Cyrus cannot be
// made to do: small set limits, role maps that change, folders that never
// empty, and the exact shape of what is sent.

#include "backends/jmap/mail_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/errors.h"
#include "app/manager.h"
#include "backends/jmap/builder.h"
#include "backends/jmap/json_fields.h"
#include "mail/mime_parse.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "support/temp_dir.h"
#include "support/jmap_fake.h"
#include "netutil/tls_options.h"
#include "support/failure.h"
#include "backends/jmap/record_rules.h"
#include "config/account_part.h"

namespace corvane::jmapmail {
namespace {

using ::corvane::testing::error_text;

using jmap::testing::FakeJmap;

// Checks the exact requests the mail service sends, and how it takes answers a real server would
// rarely give. A test installs a handler that maps a method name and its arguments to an answer,
// calls the service, and inspects the recorded calls. The handler often captures locals by
// reference, so a test can change the server's behaviour midway. The fake is declared first
// because the client needs its URL and because it must outlive client and service. Some tests use
// no rig: they call the conversion functions directly or build a whole account manager on a
// temporary directory.
struct MailServiceRig {
  // Answers of 100,000 records take their time on a loaded machine.
  explicit MailServiceRig(std::chrono::seconds limit = std::chrono::seconds(10)) {
    client = jmap::Client::make(netutil::TLSOptions{}.http_client(limit), fake.session_url(), {"u", "p", ""});
    svc = MailService::make(ctx, client);
  }
  ~MailServiceRig() { svc->close(); }
  // Starts from the default session each time, so an earlier change to the session is not kept.
  // The refresh makes the client work with the new limit from the next call on.
  void set_limit(int n) {
    Json s = fake.default_session();
    s["capabilities"]["urn:ietf:params:jmap:core"]["maxObjectsInSet"] = n;
    fake.set_session(s);
    client->refresh_session(ctx);
  }
  // Filters the recorded calls by method and keeps their order of arrival, as copies. An empty
  // result makes at(0) throw, so a call that was not sent fails its test cleanly.
  std::vector<std::pair<std::string, Json>> calls(const std::string& name) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& c : fake.calls()) {
      if (c.first == name) out.push_back(c);
    }
    return out;
  }

  FakeJmap fake;
  Context ctx;
  jmap::ClientPtr client;
  std::shared_ptr<MailService> svc;
};

// Answers a set call with nothing refused. The service takes this as success although the ids are
// not listed as updated, so a test that needs a refusal has to spell it out itself.
std::pair<std::string, Json> ok_set(const std::string& name, const Json&) {
  return {name, Json{{"updated", Json::object()}, {"destroyed", Json::array()}}};
}

TEST(JmapMailService, ChangesAreSplitIntoChunksOfTheServerLimit) {
  MailServiceRig r;
  // With a limit of 3, the 8 ids go out as 3, 3 and 2.
  r.set_limit(3);
  r.fake.set_methods(ok_set);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("m" + std::to_string(i));
  mail::FlagChange ch;
  // A false flag is sent as null, since JMAP removes a keyword by patching it to null, and a true
  // one as true. Both travel in one patch per message.
  ch.seen = false;
  ch.flagged = true;
  r.svc->set_flags(r.ctx, ids, ch);
  auto sets = r.calls("Email/set");
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].second["update"].size(), 3u);
  EXPECT_EQ(sets[2].second["update"].size(), 2u);
  EXPECT_EQ(sets[0].second["update"]["m0"], (Json{{"keywords/$seen", nullptr}, {"keywords/$flagged", true}}));
  EXPECT_EQ(r.fake.requests().size(), 3u);  // one request per chunk

  r.fake.clear_requests();
  // A change with no field set must cost no request at all.
  r.svc->set_flags(r.ctx, ids, {});
  EXPECT_TRUE(r.fake.requests().empty());
}

TEST(JmapMailService, ARejectedChunkStopsTheChange) {
  MailServiceRig r;
  r.set_limit(2);
  // Counts the method calls, so the second chunk is the one that fails.
  int n = 0;
  r.fake.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (++n == 2) return {name, Json{{"notUpdated", Json{{args["update"].begin().key(), Json{{"type", "notFound"}}}}}}};
    return ok_set(name, args);
  });
  // At a limit of 2 the chunks are a b, c d and e. The first is accepted, c is refused in the
  // second, and the third is not sent. What the first chunk changed stays changed: there is no
  // rollback.
  auto err = error_text([&] { r.svc->move(r.ctx, {"a", "b", "c", "d", "e"}, "box"); });
  EXPECT_EQ(err, "the server refused to save changes to the messages: it no longer exists");
  EXPECT_EQ(r.calls("Email/set").size(), 2u);
}

// Builds a Mailbox/get answer with or without a trash folder, so that one handler can play a
// server that gains or loses it.
Json mailboxes(bool with_trash) {
  Json l =
      Json::array({Json{{"id", "in"}, {"name", "Inbox"}, {"role", "inbox"}, {"myRights", {{"mayAddItems", true}}}}});
  if (with_trash) l.push_back(Json{{"id", "tr"}, {"name", "Trash"}, {"role", "trash"}});
  return Json{{"list", l}};
}

TEST(JmapMailService, DeleteLooksForTheTrashAgainBeforeDestroying) {
  MailServiceRig r;
  // Captured by reference: flipping it changes what the fake answers from the next request on.
  bool trash = false;
  r.fake.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Mailbox/get") return {name, mailboxes(trash)};
    if (name == "Email/get") {
      Json l = Json::array();
      for (const auto& id : args["ids"]) {
        std::string s = id.get<std::string>();
        if (s == "gone") continue;  // the server does not know it
        // Three kinds of membership: in the trash alone, in the trash and one more folder, and in
        // the inbox alone.
        Json boxes = s == "intrash" ? Json{{"tr", true}}
                     : s == "both"  ? Json{{"tr", true}, {"x", true}}
                                    : Json{{"in", true}};
        l.push_back(Json{{"id", s}, {"mailboxIds", boxes}});
      }
      return {name, Json{{"list", l}}};
    }
    return ok_set(name, args);
  });
  // Fills the service's role map while the server still has no trash. Deleting by that stale map
  // would destroy mail that could have been moved.
  r.svc->folders(r.ctx);  // a map without trash
  trash = true;           // the server has one by now
  // The four ids take four paths. "plain" has its folders replaced by the trash, "intrash" is
  // destroyed, "both" just loses its trash membership because folder x still holds it, and "gone"
  // is left out of both calls.
  r.svc->delete_messages(r.ctx, {"plain", "intrash", "both", "gone"}, false, "");
  auto sets = r.calls("Email/set");
  ASSERT_EQ(sets.size(), 2u);
  // "plain" gets the whole mailboxIds replaced, which drops its other folders. "both" gets a patch
  // of a single key, which leaves x alone.
  EXPECT_EQ(sets[0].second["update"],
            (Json{{"plain", Json{{"mailboxIds", Json{{"tr", true}}}}}, {"both", Json{{"mailboxIds/tr", nullptr}}}}));
  EXPECT_EQ(sets[1].second["destroy"], Json::array({"intrash"}));

  // Without any trash the messages are destroyed.
  trash = false;
  r.fake.clear_requests();
  // Reads the folders again, so that the map no longer names a trash from the first half.
  r.svc->folders(r.ctx);
  r.svc->delete_messages(r.ctx, {"plain"}, false, "");
  sets = r.calls("Email/set");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].second["destroy"], Json::array({"plain"}));
}

TEST(JmapMailService, EmptyingAFolderThatNeverEmptiesEnds) {
  MailServiceRig r;
  r.set_limit(2);
  int queries = 0;
  r.fake.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Email/query") {
      ++queries;
      // The same two ids and the same total come back each time, as if nothing was ever removed.
      return {name, Json{{"ids", Json::array({"a", "b"})}, {"total", 3}, {"position", 0}}};
    }
    if (name == "Email/get") return {name, Json{{"list", Json::array()}}};
    return ok_set(name, args);
  });
  auto err = error_text([&] { r.svc->empty_folder(r.ctx, "box"); });
  EXPECT_NE(err.find("does not become empty"), std::string::npos) << err;
  // Integer division makes 3 / 2 one, so the limit is 1 + 1 + 5 + 1 = 8 queries. The fake would
  // answer for ever, so the service has to stop by itself.
  EXPECT_LE(queries, 3 / 2 + 1 + 5 + 1);
}

// The query answer fixes the order as b, a, missing, while the get answer lists a before b. The
// result must follow the query and skip the id for which no record came.
TEST(JmapMailService, ListSendsTheQueryAndKeepsItsOrder) {
  MailServiceRig r;
  r.fake.set_methods([&](const std::string& name, const Json&) -> std::pair<std::string, Json> {
    if (name == "Email/query")
      return {name, Json{{"ids", Json::array({"b", "a", "missing"})}, {"position", 0}, {"total", 9}}};
    // $seen and $answered become flags and "work" becomes a category. "old" is present with the
    // value false and must not count as set.
    Json a{{"id", "a"},
           {"subject", "A"},
           {"sentAt", "2026-01-02T03:04:05Z"},
           {"keywords", Json{{"$seen", true}, {"$answered", true}, {"work", true}, {"old", false}}}};
    // Has no sentAt, and an X-Priority of 1 is what must read as high importance.
    Json b{{"id", "b"}, {"subject", "B"}, {"receivedAt", "2026-02-02T00:00:00Z"}, {"header:X-Priority:asText", "1"}};
    return {name, Json{{"list", Json::array({a, b})}}};
  });
  mail::Query q;
  q.folder_id = "in";
  q.unread_only = true;
  // Each of these inputs needs tidying: blank text adds no condition to the filter, "Date" is
  // matched whatever its case, a limit of 501 falls back to 100, and an offset of -1 becomes 0.
  q.text = "   ";
  q.sort = "Date";
  q.limit = 501;
  q.offset = -1;
  auto res = r.svc->list(r.ctx, q);
  ASSERT_EQ(res.messages.size(), 2u);
  EXPECT_EQ(res.messages[0].id, "b");
  EXPECT_EQ(res.messages[0].importance, "high");
  EXPECT_EQ(res.messages[1].date.rfc3339(), "2026-01-02T03:04:05Z");
  EXPECT_TRUE(res.messages[1].flags.seen && res.messages[1].flags.answered);
  EXPECT_EQ(res.messages[1].categories, std::vector<std::string>{"work"});
  EXPECT_EQ(res.total, 9);
  auto query = r.calls("Email/query").at(0).second;
  EXPECT_EQ(query["filter"],
            Json::parse(R"({"operator":"AND","conditions":[{"inMailbox":"in"},{"notKeyword":"$seen"}]})"));
  EXPECT_EQ(query["sort"], Json::parse(R"([{"property":"receivedAt","isAscending":false}])"));
  EXPECT_EQ(query["limit"], 100);
  EXPECT_EQ(query["position"], 0);
  // Without a folder, text or marks there is nothing to filter on, and the result is JSON null,
  // not an empty condition.
  EXPECT_EQ(list_filter(mail::Query{}), nullptr);
}

TEST(JmapMailService, MessageBodiesAndAttachmentsListedOnce) {
  // Part 9 has no entry in bodyValues and no blob, so it adds nothing. The image "both" appears in
  // htmlBody and in attachments, while "img" appears in htmlBody alone and would be lost if just
  // the attachments list were read.
  Json e = Json::parse(R"({
    "id": "m", "textBody": [{"partId": "1", "type": "text/plain"}, {"partId": "2", "type": "text/plain"},
                            {"partId": "9", "type": "text/plain"}],
    "htmlBody": [{"partId": "3", "type": "text/html"}, {"partId": "4", "type": "image/png", "blobId": "img", "name": "i.png"},
                 {"partId": "5", "type": "image/gif", "blobId": "both", "name": "b.gif", "cid": "c1"}],
    "attachments": [{"blobId": "both", "name": "b.gif", "type": "image/gif", "disposition": "inline", "cid": "c1"},
                    {"blobId": "doc", "name": "d.pdf", "type": "application/pdf", "disposition": "inline"}],
    "bodyValues": {"1": {"value": "one"}, "2": {"value": "two"}, "3": {"value": "<p>h</p>"}}})");
  auto m = message_of(e);
  // Two text parts are joined in order with nothing between them.
  EXPECT_EQ(m.text, "onetwo");
  EXPECT_EQ(m.html, "<p>h</p>");
  // Attachments come first, in the server's order, and then the images found in the HTML body that
  // were not listed yet: both, doc, img.
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[0].id, "both");
  EXPECT_TRUE(m.attachments[0].inline_image);
  EXPECT_FALSE(m.attachments[1].inline_image);  // inline without a content id
  EXPECT_EQ(m.attachments[2].id, "img");
  EXPECT_FALSE(m.attachments[2].inline_image);
}

// The message record carries at most kMaxBodyText of text and HTML; a value
// beyond it, or one the server cut short, is listed as a part to read whole.
TEST(JmapMailService, BodiesOverTheBoundAreListedAsParts) {
  // Exactly at the bound, the largest text the record may still carry.
  const std::string at_bound(mail::kMaxBodyText, 'a');
  // The bound applies to text and HTML together, and the text is counted first. In the first case
  // the text fills it completely, so even the 8 bytes of HTML are listed as a part. In the second
  // the cut text is left out and the HTML still fits. In the third, 3 bytes of text are enough to
  // push the HTML over.
  struct Case {
    const char* name;
    Json values;
    std::string text, html;
    std::vector<std::string> parts;
  } cases[] = {
      {"within the bound", Json{{"t", {{"value", at_bound}}}, {"h", {{"value", "<p>h</p>"}}}}, at_bound, "", {"bh"}},
      {"cut short by the server",
       Json{{"t", {{"value", "abc"}, {"isTruncated", true}}}, {"h", {{"value", "<p>h</p>"}}}},
       "",
       "<p>h</p>",
       {"bt"}},
      {"beyond the bound together", Json{{"t", {{"value", "abc"}}}, {"h", {{"value", at_bound}}}}, "abc", "", {"bh"}},
  };
  for (const auto& c : cases) {
    Json e{{"id", "m"},
           {"textBody", Json::array({{{"partId", "t"}, {"blobId", "bt"}, {"type", "text/plain"}, {"size", 10}}})},
           {"htmlBody", Json::array({{{"partId", "h"}, {"blobId", "bh"}, {"type", "text/html"}, {"size", 20}}})},
           {"bodyValues", c.values}};
    auto m = message_of(e);
    // Compared inside EXPECT_TRUE, so a failure does not print the full text.
    EXPECT_TRUE(m.text == c.text) << c.name;
    EXPECT_EQ(m.html, c.html) << c.name;
    std::vector<std::string> parts;
    for (const auto& a : m.attachments) parts.push_back(a.id);
    EXPECT_EQ(parts, c.parts) << c.name;
    // A body moved out to a part raises the attachment mark too, since the reader has to open it
    // from that list.
    EXPECT_EQ(m.has_attachment, !c.parts.empty()) << c.name;
  }
}

TEST(JmapMailService, DraftObjectShape) {
  mail::Draft d;
  d.from = {"Me", "me@example.com"};
  // The first address is trimmed before it is sent. The second is blank and is dropped, although
  // it has a name.
  d.to = {{"", " a@example.com "}, {"Blank", "  "}};
  d.subject = "";
  d.html = "<p>Hi <b>there</b></p>";
  d.importance = "High";
  d.read_receipt = true;
  // Both are flagged as inline, but the first has no content id that an HTML body could refer to.
  // It is therefore sent as a plain attachment, so that it stays visible to the recipient.
  d.attachments = {{"B1", "x.png", "image/png", 1, "", true, ""}, {"B2", "y.png", "image/png", 1, "cid2", true, ""}};
  Json o = draft_object(d, "dr");
  EXPECT_EQ(o["mailboxIds"], (Json{{"dr", true}}));
  EXPECT_EQ(o["to"], Json::parse(R"([{"name":"","email":"a@example.com"}])"));
  EXPECT_FALSE(o.contains("cc"));
  // An empty subject is still written, whereas an empty recipient list such as cc is left out
  // altogether.
  EXPECT_EQ(o["subject"], "");
  EXPECT_FALSE(o.contains("header:Importance:asText"));
  EXPECT_EQ(o["header:Disposition-Notification-To:asAddresses"], o["from"]);
  // With HTML alone, the draft gets a plain text part made by dropping the tags.
  EXPECT_EQ(o["bodyValues"]["t"]["value"], "Hi there");
  EXPECT_EQ(o["bodyValues"]["h"]["value"], d.html);
  EXPECT_EQ(o["attachments"][0]["disposition"], "attachment");
  EXPECT_EQ(o["attachments"][1]["disposition"], "inline");
  EXPECT_EQ(o["attachments"][1]["cid"], "cid2");
  d.importance = "low";
  o = draft_object(d, "dr");
  // Low importance goes out as X-Priority 5, the other end of the scale from the 1 that the list
  // test reads as high.
  EXPECT_EQ(o["header:X-Priority:asText"], "5");
}

// Maps a category to a keyword the protocol accepts: a leading $ is replaced so that it cannot
// name a system keyword, characters that are not permitted become underscores, and the length is
// cut to 255. Letter case is kept here; lowering it is left to the server.
TEST(JmapMailService, CategoryKeywords) {
  struct Case {
    std::string in, want;
  } cases[] = {{"Work", "Work"},
               {"$seen", "_seen"},
               {"$Forwarded", "_Forwarded"},
               {"a b(c)", "a_b_c_"},
               {"a/b~c", "a_b_c"},
               {"Büro", "B_ro"},
               {"", ""},
               {std::string(300, 'k'), std::string(255, 'k')}};
  for (const auto& c : cases) EXPECT_EQ(category_keyword(c.in), c.want) << c.in;
  // "~" has to be escaped before "/". The other way round, the "~1" made from a slash would be
  // escaped again into "~01".
  EXPECT_EQ(pointer_escape("a/b~c"), "a~1b~0c");
}

TEST(JmapMailService, ScheduledSendingAndIdentityChoice) {
  MailServiceRig r;
  r.fake.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Mailbox/get") {
      return {
          name,
          Json{{"list", Json::array({Json{{"id", "dr"}, {"role", "drafts"}}, Json{{"id", "se"}, {"role", "sent"}}})}}};
    }
    if (name == "Identity/get") {
      return {name, Json{{"list", Json::array({Json{{"id", "i1"}, {"email", "one@example.com"}},
                                               Json{{"id", "i2"}, {"email", "Two@Example.com"}}})}}};
    }
    if (name == "Email/set" && args.contains("create"))
      return {name, Json{{"created", Json{{"draft", Json{{"id", "new"}}}}}}};
    if (name == "EmailSubmission/set") return {name, Json{{"created", Json{{"sub", Json{{"id", "s"}}}}}}};
    return ok_set(name, args);
  });
  mail::Draft d;
  // Differs from the second identity in letter case alone and must still select it.
  d.from = {"", "two@example.com"};
  // The single recipient is a Bcc. It must reach the envelope, or the message would be submitted
  // to nobody.
  d.bcc = {{"", "hidden@example.com"}};
  d.subject = "later";
  d.reply_to_id = "orig";
  d.send_at = Instant::from_unix(Instant::now().unix_seconds() + 60);
  r.svc->send(r.ctx, d);
  auto sub = r.calls("EmailSubmission/set").at(0).second;
  EXPECT_EQ(sub["create"]["sub"]["identityId"], "i2");
  // Refers to the message by the creation id used in Email/set, since its real id is not known
  // when the submission is put together.
  EXPECT_EQ(sub["create"]["sub"]["emailId"], "#draft");
  auto env = sub["create"]["sub"]["envelope"];
  EXPECT_EQ(env["rcptTo"], Json::parse(R"([{"email":"hidden@example.com"}])"));
  EXPECT_EQ(env["mailFrom"]["parameters"]["HOLDUNTIL"], Instant::from_unix(d.send_at->unix_seconds()).rfc3339());
  // The server applies this patch itself once the submission succeeds: it removes the draft
  // keyword and swaps Drafts for Sent. A failed submission thus leaves a draft.
  EXPECT_EQ(sub["onSuccessUpdateEmail"]["#sub"],
            (Json{{"keywords/$draft", nullptr}, {"mailboxIds/dr", nullptr}, {"mailboxIds/se", true}}));
  auto sets = r.calls("Email/set");
  // The first call creates the message and the second marks the one replied to.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_FALSE(sets[0].second.contains("update"));  // marks only after the submission succeeded
  EXPECT_EQ(sets[1].second["update"], (Json{{"orig", Json{{"keywords/$answered", true}}}}));

  // A time already past means send now, so no envelope with a hold is sent. The sender matches no
  // identity this time, and the first one in the list is used.
  d.send_at = Instant::from_unix(Instant::now().unix_seconds() - 60);
  d.from.email = "nobody@example.com";
  r.fake.clear_requests();
  r.svc->send(r.ctx, d);
  sub = r.calls("EmailSubmission/set").at(0).second;
  EXPECT_FALSE(sub["create"]["sub"].contains("envelope"));
  EXPECT_EQ(sub["create"]["sub"]["identityId"], "i1");
}

// A message the server refuses as too large (Cyrus cannot be made to) reads in
// plain words with the code of too large; it stays a draft; the server's
// answer goes to the log.
TEST(JmapMailService, AMessageTooLargeForTheServerSaysSo) {
  MailServiceRig r;
  r.fake.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Mailbox/get") {
      return {
          name,
          Json{{"list", Json::array({Json{{"id", "dr"}, {"role", "drafts"}}, Json{{"id", "se"}, {"role", "sent"}}})}}};
    }
    if (name == "Identity/get") return {name, Json{{"list", Json::array({Json{{"id", "i1"}, {"email", "a@x"}}})}}};
    if (name == "Email/set" && args.contains("create"))
      return {name, Json{{"created", Json{{"draft", Json{{"id", "new"}}}}}}};
    if (name == "EmailSubmission/set") {
      // The message itself was created, and it is the submission that is refused. This exercises
      // the step where a draft already exists on the server.
      return {name, Json{{"notCreated", Json{{"sub", Json{{"type", "tooLarge"}, {"maxSize", 1000}}}}}}};
    }
    return ok_set(name, args);
  });
  mail::Draft d;
  d.from = {"", "a@x"};
  d.to = {{"", "b@x"}};
  d.subject = "big";
  try {
    // Has to throw: a return without an error would tell the user that the mail went out.
    r.svc->send(r.ctx, d);
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the message is larger than the server accepts");
    EXPECT_EQ(e.code(), ErrorCode::too_large);
  }
  // Nothing moved the draft to Sent.
  for (const auto& [id, args] : r.calls("Email/set")) EXPECT_FALSE(args.contains("update")) << args.dump();
}

TEST(JmapMailService, IdentityChangesAndForeignBlobs) {
  MailServiceRig r;
  r.fake.set_methods([&](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Identity/set" && args.contains("create"))
      return {name, Json{{"created", Json{{"i", Json{{"id", "idn"}}}}}}};
    if (name == "Mailbox/get") return {name, Json{{"list", Json::array({Json{{"id", "dr"}, {"role", "drafts"}}})}}};
    // Maps the id in the shared account to the id of the copy in the user's own. An id that is
    // absent from this map counts as not copied.
    if (name == "Blob/copy") return {name, Json{{"copied", Json{{"shared-blob", "own-blob"}}}}};
    if (name == "Email/set") return {name, Json{{"created", Json{{"draft", Json{{"id", "d1"}}}}}}};
    return ok_set(name, args);
  });
  mail::Identity id;
  id.name = "N";
  id.email = "n@example.com";
  // An empty id means create, and the id the server assigned is returned. With the id set, the
  // same call becomes an update and returns the id it was given.
  EXPECT_EQ(r.svc->save_identity(r.ctx, id), "idn");
  id.id = "idn";
  EXPECT_EQ(r.svc->save_identity(r.ctx, id), "idn");
  auto sets = r.calls("Identity/set");
  EXPECT_EQ(sets[0].second["create"]["i"]["email"], "n@example.com");
  EXPECT_EQ(sets[0].second["create"]["i"]["replyTo"], nullptr);
  // The address of a JMAP identity cannot be changed once it exists, so an update that carried it
  // could be refused as a whole.
  EXPECT_FALSE(sets[1].second["update"]["idn"].contains("email"));

  mail::Draft d;
  // The last field names the account that holds the blob. The first is in another account and must
  // be copied before the message can refer to it; the second is in the user's own and is used as
  // it is.
  d.attachments = {{"shared-blob", "f.txt", "text/plain", 3, "", false, "team"},
                   {"own", "g.txt", "text/plain", 3, "", false, "u1"}};
  EXPECT_EQ(r.svc->save_draft(r.ctx, d), "d1");
  auto copy = r.calls("Blob/copy").at(0).second;
  EXPECT_EQ(copy["fromAccountId"], "team");
  EXPECT_EQ(copy["blobIds"], Json::array({"shared-blob"}));
  auto made = r.calls("Email/set").at(0).second["create"]["draft"]["attachments"];
  // The copied id takes the place of the foreign one, and the order of the attachments is kept.
  EXPECT_EQ(made[0]["blobId"], "own-blob");
  EXPECT_EQ(made[1]["blobId"], "own");

  // The fake's answer does not mention this blob. The save must then fail and name the file, as a
  // draft without it would lose an attachment silently.
  d.attachments = {{"lost", "lost.txt", "text/plain", 3, "", false, "team"}};
  EXPECT_EQ(error_text([&] { r.svc->save_draft(r.ctx, d); }),
            "attachment \"lost.txt\" could not be copied from the shared mailbox");
}

TEST(JmapMailService, ARefusedLoginNeedsAPassword) {
  FakeJmap f;
  // The session request itself is refused, so the failure happens at login, before any method
  // call.
  f.set_session_answer(401, "{}");
  corvane::testing::TempDir dir;
  auto cfg = config::open(dir.path());
  keyring::FileStore keys(dir.path(), [] { return std::optional<std::string>("test"); });
  app::Bus bus;
  auto mgr = app::make_manager(*cfg, keys, bus, Logger());
  // Comes before reconnect, because the manager makes jmap accounts through the registered
  // builder.
  register_jmap_builder(*mgr);
  config::Account a;
  a.id = "a1";
  a.type = "jmap";
  a.name = "J";
  a.email = "j@example.com";
  a.username = "j";
  config::edit_part<jmapmail::RecordPart>(a, [&](jmapmail::RecordPart& p) { p.jmap_url = f.session_url(); });
  a.validate();
  // Both the account and its password have to be stored before the reconnect, which is given
  // nothing but the account id.
  cfg->put_account(a);
  keys.set(a.secret_key(), "wrong");
  // The failure is reported twice: thrown to the caller here, and kept in the account's status,
  // which the checks below read.
  EXPECT_THROW(mgr->reconnect(Context(), "a1"), Error);
  auto st = mgr->statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].needs_password, "rejected");
  EXPECT_EQ(st[0].error, "jmap: authentication failed");
  mgr->shutdown();
}

TEST(JmapMailService, HostileIdsStayInsideTheirPlace) {
  FakeJmap f;
  Json s = f.default_session();
  // An account id that would climb out of a directory if it were used as a path as it stands.
  s["accounts"]["../evil"] =
      Json{{"name", "Evil"}, {"accountCapabilities", Json{{"urn:ietf:params:jmap:mail", Json::object()}}}};
  f.set_session(s);
  f.set_methods([](const std::string& name, const Json& args) -> std::pair<std::string, Json> {
    if (name == "Mailbox/get") return {name, Json{{"accountId", args["accountId"]}, {"list", Json::array()}}};
    return ok_set(name, args);
  });
  corvane::testing::TempDir dir;
  // The configuration sits one level below the temporary directory, so that a path climbing out of
  // it would still land inside dir, where the last check can see it.
  auto cfg = config::open(dir / "config");
  keyring::FileStore keys(dir / "config", [] { return std::optional<std::string>("test"); });
  app::Bus bus;
  auto mgr = app::make_manager(*cfg, keys, bus, Logger());
  register_jmap_builder(*mgr);
  config::Account a;
  a.id = "a1";
  a.type = "jmap";
  a.name = "J";
  a.email = "j@example.com";
  a.username = "j";
  config::edit_part<jmapmail::RecordPart>(a, [&](jmapmail::RecordPart& p) { p.jmap_url = f.session_url(); });
  a.validate();
  cfg->put_account(a);
  keys.set(a.secret_key(), "pw");
  mgr->reconnect(Context(), "a1");
  std::vector<std::string> ids;
  for (const auto& st : mgr->statuses()) ids.push_back(st.id);
  // The account itself, and a child for the shared account that the session lists.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], app::shared_child_id("a1", "../evil"));
  EXPECT_EQ(ids[1].find('/'), std::string::npos);
  // The child still speaks to the server under the server's own id.
  auto child = mgr->get(ids[1]);
  // Drops what the connection sent, so that the search below sees the child's own request.
  f.clear_requests();
  child->mail->folders(Context());
  // (The parent's change checks may come in between.)
  bool own_id = false;
  // Looks through the recorded calls instead of taking the first, and wants the raw id: the local
  // form is for naming things here, and the server would not know it.
  for (const auto& [method, args] : f.calls())
    own_id = own_id || (method == "Mailbox/get" && args.value("accountId", "") == "../evil");
  EXPECT_TRUE(own_id);
  mgr->shutdown();
  // Anything beside "config" would mean that a file was made outside the place meant for it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "config");

  // A folder id with "/" and "~" stays one patch key.
  MailServiceRig r;
  r.fake.set_methods(ok_set);
  r.svc->copy(r.ctx, {"m1"}, "a/b~c");
  // In a JSON pointer an unescaped slash would split the id, and the patch would address "b~c"
  // inside "a". Escaped, it remains one key below mailboxIds.
  EXPECT_EQ(r.calls("Email/set").at(0).second["update"]["m1"], (Json{{"mailboxIds/a~1b~0c", true}}));
}

// A server id made of plain letters, digits, "-" and "_" is kept readable behind the parent's id.
// One that is empty, too long or holds other characters is replaced by a name of fixed length.
TEST(JmapMailService, ServerAccountIdsNameNoFolderOutsideTheirPlace) {
  struct Case {
    std::string server_id;
    bool kept;
  } cases[] = {{"bob", true},  {"A-b_9", true}, {"../x", false},
               {"a/b", false}, {"", false},     {std::string(256, 'a'), false},
               {"ü", false}};
  for (const auto& c : cases) {
    std::string id = app::shared_child_id("p1", c.server_id);
    EXPECT_EQ(id.rfind("p1~", 0), 0u);
    if (c.kept) {
      EXPECT_EQ(id, "p1~" + c.server_id);
    } else {
      // The search starts at 3, behind "p1~". What follows has 33 characters whether the input was
      // empty or 256 long, and uses lower-case letters, digits and "~" alone, so it holds no
      // separator.
      EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789~", 3), std::string::npos) << id;
      EXPECT_EQ(id.size(), 3u + 33u);
    }
  }
}

// A list item of another JSON type is an error, not an empty folder, and an
// answer makes no more records than the bound however small its items.
TEST(JmapMailService, FolderListsOfWrongTypesOrTooManyRecordsAreErrors) {
  // The longer time limit is for the two cases with about 100,000 records, which have to be built,
  // sent and parsed.
  MailServiceRig r(std::chrono::minutes(5));
  auto list_of_n = [](std::size_t n, const Json& item) {
    Json l = Json::array();
    for (std::size_t i = 0; i < n; ++i) l.push_back(item);
    return Json{{"list", std::move(l)}};
  };
  Json inbox{{"id", "in"}, {"name", "Inbox"}, {"role", "inbox"}};
  // The two bound cases sit on either side of the limit: kMaxListRecords empty objects are
  // accepted, and one more is an error. The number of items counts here, not their size.
  struct Case {
    const char* name;
    Json answer;
    std::string want;
  } cases[] = {
      {"strings", list_of_n(3, "x"), "jmap: an item of the answer's list is not an object"},
      {"a number among folders", Json{{"list", Json::array({inbox, 7})}},
       "jmap: an item of the answer's list is not an object"},
      {"a list", list_of_n(1, Json::array()), "jmap: an item of the answer's list is not an object"},
      {"records past the bound", list_of_n(kMaxListRecords + 1, Json::object()),
       "jmap: the answer lists more than 100000 records"},
      {"records at the bound", list_of_n(kMaxListRecords, Json::object()), "(no error)"},
  };
  for (const auto& c : cases) {
    r.fake.set_methods([&](const std::string& name, const Json&) -> std::pair<std::string, Json> {
      return {name, c.answer};
    });
    // Declared outside the lambda, so that the count is still there after the error check.
    std::size_t folders = 0;
    // "(no error)" is the text expected when nothing is thrown, which lets failing and passing
    // cases share one comparison.
    EXPECT_EQ(error_text([&] { folders = r.svc->folders(r.ctx).size(); }), c.want) << c.name;
    if (c.want == "(no error)") {
      EXPECT_EQ(folders, kMaxListRecords) << c.name;
    }
    // The service answers the next call.
    r.fake.set_methods([&](const std::string& name, const Json&) -> std::pair<std::string, Json> {
      return {name, Json{{"list", Json::array({inbox})}}};
    });
    // Shows that a bad answer leaves no lasting damage: the same service reads a proper list right
    // after it.
    EXPECT_EQ(r.svc->folders(r.ctx).size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace corvane::jmapmail
