// The Graph mail service against the Graph stand-in: a mailbox that stores,
// moves and pages messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

#include "backends/exchange/mail_service.h"
#include "base/json.h"
#include "base/reader.h"
#include "oauth/oauth.h"
#include "support/ms_fake.h"
#include "support/temp_dir.h"
#include "support/graph_access.h"

namespace corvane::exchange {
namespace {

using corvane::testing::MsFake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a real MailService and Graph client against an in-process fake server, and checks both what
// ends up in the fake mailbox and which requests were made to get there. The fake is shared by the
// whole suite, while the client, upload store and service are built anew for each test. SetUp puts
// the mailbox, faults, page size and log back, so tests do not depend on their order. A typical
// test arranges folders or messages through the fake, clears the log, calls the service, then
// reads the log or the mailbox.
class GraphMail : public ::testing::Test {
 protected:
  // The environment is set once, before a client exists, and points at the one fake that lives
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    fake = new MsFake();
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    fake->clear_faults();
    fake->reset_mailbox();
    // Several tests lower the page size to force paging, and the fake outlives them, so it is
    // raised again here.
    fake->set_page_size(1000);
    netutil::TLSOptions tls;
    tls.ca_file = fake->ca_file();
    client = std::make_shared<msgraph::Client>(tls.http_client(std::chrono::seconds(120)), fake->graph_url(),
                                               std::make_shared<testing::Tokens>(*fake), Logger());
    // A wait that the client makes through this hook returns at once, so it costs the tests no
    // time.
    client->set_sleep([](const Context&, std::chrono::milliseconds) {});
    uploads = std::make_shared<mail::UploadStore>(dir.path() / "uploads");
    msgraph::User me{"u-1", "Alice Example", "alice@example.com", "alice@example.com"};
    svc = MailService::make(Context(), client, me, "/me", uploads);
    inbox = fake->folder_id("inbox");
    // Comes last because make has already sent requests to resolve the folder roles; without this
    // they would be counted in the tests' request checks.
    fake->clear_log();
  }
  std::vector<MsFake::Logged> requests(const std::string& method, const std::string& part) {
    std::vector<MsFake::Logged> out;
    for (const auto& l : fake->log()) {
      // The method must be equal, while part may stand anywhere in the target. An empty part
      // matches each target, which the folder test uses to count PATCH requests of whatever kind.
      if (l.method == method && l.target.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  mail::Upload put_upload(const std::string& name, std::string bytes, std::int64_t declared = -1) {
    StringReader r(std::move(bytes));
    mail::Upload u = svc->upload(Context(), name, "application/octet-stream", r);
    // Lets a test declare a length that differs from the stored bytes. The default of -1 keeps the
    // size the upload reported, since 0 is itself a case under test: no size given.
    if (declared >= 0) u.size = declared;
    return u;
  }
  // Small and without HTML, so it goes up in one request until a test adds large attachments;
  // tests that need inline images or both text forms set html themselves.
  mail::Draft draft(const std::string& subject) {
    mail::Draft d;
    d.from = {"Alice Example", "alice@example.com"};
    d.to = {{"Bob", "bob@example.com"}};
    d.subject = subject;
    d.text = "Hello Bob";
    return d;
  }
  static MsFake* fake;
  corvane::testing::TempDir dir;
  std::shared_ptr<msgraph::Client> client;
  std::shared_ptr<mail::UploadStore> uploads;
  std::shared_ptr<MailService> svc;
  std::string inbox;
};
MsFake* GraphMail::fake = nullptr;

TEST_F(GraphMail, FolderTreeRolesHiddenAndSubscriptions) {
  fake->set_page_size(2);  // every level comes in pages
  std::string hidden = fake->folder_id("Conversation History");
  std::string hist = fake->add_folder("Below hidden", "");
  std::string proj = fake->add_folder("Projects", inbox);
  std::string deep = fake->add_folder("Deep", proj);
  for (int i = 0; i < 3; ++i) fake->add_folder("P" + std::to_string(i), proj);
  // Move one folder below the hidden one.
  {
    msgraph::Client& c = *client;
    Json req = {{"destinationId", fake->folders()[7].id}};
    c.call(Context(), "POST", "/me/mailFolders/" + hist + "/move", &req, nullptr);
  }
  svc->set_folder_subscribed(Context(), deep, false);
  auto folders = svc->folders(Context());
  std::map<std::string, mail::Folder> by_name;
  for (size_t i = 0; i < folders.size(); ++i) by_name[folders[i].name] = folders[i];
  EXPECT_EQ(by_name.count("Conversation History"), 0u);
  // The hidden parent is left out of the listing, so its child must not name it and appears at the
  // top level instead.
  EXPECT_EQ(by_name["Below hidden"].parent_id, "");
  EXPECT_EQ(by_name["Inbox"].role, "inbox");
  EXPECT_EQ(by_name["Inbox"].sort_order, 0);
  EXPECT_EQ(by_name["Drafts"].sort_order, 11);  // index 1 in the whole tree
  EXPECT_EQ(by_name["Sent Items"].role, "sent");
  EXPECT_EQ(by_name["Deleted Items"].role, "trash");
  EXPECT_EQ(by_name["Junk Email"].role, "junk");
  EXPECT_EQ(by_name["Archive"].role, "archive");
  EXPECT_EQ(by_name["Projects"].parent_id, inbox);
  EXPECT_EQ(by_name["Deep"].parent_id, proj);
  EXPECT_FALSE(by_name["Deep"].subscribed);
  EXPECT_TRUE(by_name["P2"].subscribed);
  EXPECT_EQ(by_name["Inbox"].total, 3);
  EXPECT_EQ(by_name["Inbox"].unread, 2);
  svc->set_folder_subscribed(Context(), deep, true);
  // Subscribing again writes "0" to the hidden-folder property and does not remove it.
  EXPECT_EQ(fake->folder(deep)->ext[kHiddenPropID], "0");
  // Asks for the listing again, as the change has to show there too and not just in the stored
  // property.
  for (const auto& f : svc->folders(Context())) {
    if (f.id == deep) {
      EXPECT_TRUE(f.subscribed);
    }
  }
  (void)hidden;
}

TEST_F(GraphMail, ConcurrentCallersShareOneListing) {
  // Held long enough, and the callers let go together, that a loaded machine
  // still has all four ask while the first listing is under way.
  fake->add_fault({"GET", "/me/mailFolders?", 0, "", 1, std::chrono::milliseconds(2000)});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  std::latch start(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // No thread passes until the fourth has arrived, which brings the four calls close together.
      start.arrive_and_wait();
      if (!svc->folders(Context()).empty()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Four answers from one GET: three callers joined the listing the first one had started.
  EXPECT_EQ(requests("GET", "/me/mailFolders?").size(), 1u);
  // A caller whose context ends first gets its context's error.
  fake->add_fault({"GET", "/me/mailFolders?", 0, "", 1, std::chrono::milliseconds(500)});
  svc->create_folder(Context(), "New", "");  // a change: next listing is new
  // The listing is held for 500 ms and this caller gives up after 50, so the error comes from its
  // own context and not from the server.
  EXPECT_THROW(svc->folders(Context().with_timeout(std::chrono::milliseconds(50))), Error);
}

TEST_F(GraphMail, ListingQueries) {
  struct Case {
    mail::Query q;
    std::string orderby, filter, top, skip;
    std::vector<std::string> subjects;
  } cases[] = {
      {{inbox, "", false, false, "date", false, 0, 0},
       "receivedDateTime desc",
       "",
       "100",
       "0",
       {"Invoice 42", "Lunch on Friday", "Quarterly report"}},
      {{inbox, "", false, false, "size", true, -5, 501},
       "receivedDateTime asc",
       "",
       "100",
       "0",
       {"Quarterly report", "Lunch on Friday", "Invoice 42"}},
      {{inbox, "", false, false, "subject", true, 1, 1}, "subject asc", "", "1", "1", {"Lunch on Friday"}},
      {{inbox, "", false, false, "from", false, 0, 10},
       "from/emailAddress/name desc",
       "",
       "10",
       "0",
       {"Quarterly report", "Invoice 42", "Lunch on Friday"}},
      {{inbox, "", true, false, "subject", true, 0, 10},
       "receivedDateTime asc",
       "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false",
       "10",
       "0",
       {"Lunch on Friday", "Invoice 42"}},
  };
  // The first two cases cover the fallbacks: a limit of 0 or 501 becomes 100, an offset of -5
  // becomes 0, and sorting by size becomes sorting by received date. The last shows that the
  // unread filter replaces the wanted subject order with the received date, which then stands in
  // the filter as well; the ascending direction is kept.
  for (const auto& c : cases) {
    fake->clear_log();
    mail::ListResult r = svc->list(Context(), c.q);
    auto reqs = requests("GET", "/messages?");
    // Stops the test here if the count is wrong, as reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    std::string t = reqs[0].target;
    std::vector<std::string> subjects;
    for (auto& m : r.messages) subjects.push_back(m.subject);
    EXPECT_EQ(subjects, c.subjects) << t;
    EXPECT_THAT(t, HasSubstr("$top=" + c.top));
    EXPECT_THAT(t, HasSubstr("$skip=" + c.skip));
    // The helper encodes the value the way the client does. It yields "?x=" and the value, and
    // substr(3) cuts those three characters off.
    EXPECT_THAT(t, HasSubstr("$orderby=" + msgraph::query("", {{"x", c.orderby}}).substr(3)));
    if (c.filter.empty())
      EXPECT_THAT(t, ::testing::Not(HasSubstr("$filter")));
    else
      EXPECT_THAT(t, HasSubstr("$filter=" + msgraph::query("", {{"x", c.filter}}).substr(3)));
    // The inbox starts with three messages, two of them unread; the total counts the matches, not
    // the page, so the case with a limit of 1 still expects 3.
    EXPECT_EQ(r.total, static_cast<std::int64_t>(c.q.unread_only ? 2 : 3));
    EXPECT_EQ(reqs[0].prefer, "IdType=\"ImmutableId\"");
  }
  // A default query names no folder, which is an error and not an empty list.
  EXPECT_THROW(svc->list(Context(), mail::Query{}), Error);
  // Newest first, so the last entry is the oldest message.
  auto first = svc->list(Context(), {inbox, "", false, false, "date", false, 0, 10}).messages.back();
  EXPECT_EQ(first.subject, "Quarterly report");
  EXPECT_GT(first.size, 100);
  EXPECT_EQ(first.from[0].email, "carol@example.com");
  EXPECT_TRUE(first.flags.seen);
}

TEST_F(GraphMail, SearchCollectsPagesAndCounts) {
  // Messages 0 to 21 get the dates of 1 to 22 February; the even ones are read, which leaves 11
  // unread.
  for (int i = 0; i < 22; ++i) {
    fake->add_message(
        inbox, corvane::testing::sample_mime("Match " + std::to_string(i), "x@example.com", "alice@example.com", false),
        fmt::format("2024-02-{:02}T10:00:00Z", i + 1), i % 2 == 0);
  }
  fake->set_page_size(10);
  // The text holds a quote and a backslash, which would break the quoted search phrase. The
  // request must carry neither: the word goes out with a space on both sides inside one pair of
  // quotes.
  mail::Query q{inbox, " \"match\\ ", false, false, "date", false, 20, 10};
  auto r = svc->list(Context(), q);
  EXPECT_EQ(r.total, 22);
  // Offset 20 of 22 matches leaves two, though the limit allows ten.
  EXPECT_EQ(r.messages.size(), 2u);
  EXPECT_THAT(requests("GET", "/messages?").front().target, HasSubstr("$search=%22%20match%20%22"));
  // Enough matches before the last page: one more than collected.
  q.offset = 0;
  q.limit = 5;
  r = svc->list(Context(), q);
  // The first page of 10 already covers offset 0 and limit 5, so the search stops there and
  // answers 10 + 1 to say that more follow.
  EXPECT_EQ(r.total, 11);
  EXPECT_EQ(r.messages.size(), 5u);
  q.unread_only = true;
  q.limit = 100;
  r = svc->list(Context(), q);
  // The same number for another reason: a limit of 100 makes the search read to the end, and this
  // is the exact count of unread matches.
  EXPECT_EQ(r.total, 11);
  for (auto& m : r.messages) EXPECT_FALSE(m.flags.seen);
  q.offset = 50;
  // An offset past the last match gives an empty page, not an error.
  EXPECT_TRUE(svc->list(Context(), q).messages.empty());
}

// Pages of read messages that never match the unread filter: the search
// stops at its pages bound and answers what it found, with a total that
// says more may follow; within the bound it reads to the last page.
TEST_F(GraphMail, SearchStopsAtItsPagesBound) {
  for (int i = 0; i < 22; ++i) {
    fake->add_message(
        inbox, corvane::testing::sample_mime("Match " + std::to_string(i), "x@example.com", "alice@example.com", false),
        fmt::format("2024-02-{:02}T10:00:00Z", i + 1), true);
  }
  fake->set_page_size(2);
  mail::Query q{inbox, "match", true, false, "date", false, 0, 10};
  // 22 messages in pages of 2 make 11 pages. With a bound of 3 the search has collected nothing
  // after 3 requests and answers 0 + 1; with 100 it reads the 11 pages and answers a true 0.
  const struct {
    std::size_t pages;
    std::size_t want_requests;
    std::int64_t want_total;
  } cases[] = {{3, 3, 1}, {100, 11, 0}};
  for (const auto& c : cases) {
    // The other bounds are set out of reach, so that the number of pages is what stops the search.
    svc->set_search_bounds({SIZE_MAX, SIZE_MAX, c.pages, std::chrono::seconds(60)});
    fake->clear_log();
    auto r = svc->list(Context(), q);
    EXPECT_EQ(requests("GET", "/messages?").size(), c.want_requests) << c.pages;
    EXPECT_TRUE(r.messages.empty()) << c.pages;
    EXPECT_EQ(r.total, c.want_total) << c.pages;
  }
}

TEST_F(GraphMail, ReadsMessagesRawAndParts) {
  auto msgs = fake->messages_in(inbox);
  std::string with_att = msgs[2].id;
  mail::Message m = svc->get(Context(), with_att);
  EXPECT_EQ(m.id, with_att);
  EXPECT_EQ(m.subject, "Invoice 42");
  EXPECT_EQ(m.folder_ids, std::vector<std::string>{inbox});
  ASSERT_EQ(m.attachments.size(), 1u);
  // The part is addressed by the id that get gave it; name and type may stay empty.
  auto part = svc->attachment(Context(), with_att, m.attachments[0].id, "", "");
  EXPECT_EQ(read_all(*part), "attachment-bytes-0123456789");
  EXPECT_THAT(read_all(*svc->raw(Context(), with_att)), HasSubstr("Subject: Invoice 42"));
  // get, attachment and raw needed the same source, yet it was fetched once.
  EXPECT_EQ(requests("GET", "/$value").size(), 1u);  // later reads come from the cache
  auto value = requests("GET", "/$value");
  EXPECT_EQ(value[0].accept, "*/*");
  // No Date header: the received date.
  std::string raw = "From: a@example.com\r\nSubject: undated\r\n\r\nbody\r\n";
  std::string id = fake->add_message(inbox, raw, "2023-05-06T07:08:09Z");
  EXPECT_EQ(svc->get(Context(), id).date.rfc3339(), "2023-05-06T07:08:09Z");
  EXPECT_THROW(svc->get(Context(), "missing"), Error);
}

// The cases run in order on one message and their effects add up, which the listing at the end
// relies on. With both answered and forwarded set, the values written are 104 and 262, the pair
// that sending a forward leaves, so forwarding wins. Clearing either one writes 0 and 256 and does
// not remove the properties.
TEST_F(GraphMail, FlagChangesWriteTheirProperties) {
  std::string id = fake->messages_in(inbox)[1].id;
  struct Case {
    mail::FlagChange ch;
    std::string body;  // "" when nothing is sent
  } cases[] = {
      {{true, {}, {}, {}}, R"({"isRead":true})"},
      {{{}, true, {}, {}}, R"({"flag":{"flagStatus":"flagged"}})"},
      {{{}, {}, true, true},
       R"({"singleValueExtendedProperties":[{"id":"Integer 0x1081","value":"104"},{"id":"Integer 0x1080","value":"262"}]})"},
      {{{}, {}, true, {}},
       R"({"singleValueExtendedProperties":[{"id":"Integer 0x1081","value":"102"},{"id":"Integer 0x1080","value":"261"}]})"},
      {{{}, {}, false, {}},
       R"({"singleValueExtendedProperties":[{"id":"Integer 0x1081","value":"0"},{"id":"Integer 0x1080","value":"256"}]})"},
      {{{}, {}, {}, false},
       R"({"singleValueExtendedProperties":[{"id":"Integer 0x1081","value":"0"},{"id":"Integer 0x1080","value":"256"}]})"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    fake->clear_log();
    svc->set_flags(Context(), {id}, c.ch);
    auto patches = requests("PATCH", "/me/messages/");
    if (c.body.empty()) {
      // A change with no field set must cost no request at all, so the whole log is checked and
      // not just the PATCH requests.
      EXPECT_TRUE(fake->log().empty());
    } else {
      ASSERT_EQ(patches.size(), 1u);
      // The body is compared as text, so the order of the properties counts too.
      EXPECT_EQ(patches[0].body, c.body);
    }
  }
  auto m = svc->list(Context(), {inbox, "", false, false, "date", false, 0, 10});
  for (auto& s : m.messages) {
    if (s.id == id) {
      EXPECT_TRUE(s.flags.seen);
      EXPECT_TRUE(s.flags.flagged);
      // The last write to the extended properties was 0 and 256, so the earlier answered mark is
      // gone, while seen and flagged were left alone by the later cases.
      EXPECT_FALSE(s.flags.answered);
    }
  }
}

TEST_F(GraphMail, CategoriesIgnoreLetterCase) {
  std::string id = fake->messages_in(inbox)[0].id;
  svc->set_categories(Context(), {id}, {"Red", "Blue"}, {});
  // "RED" is already there as "Red" and keeps its first spelling, "blue" removes "Blue", and
  // "Green" is new.
  svc->set_categories(Context(), {id}, {"RED", "Green"}, {"blue"});
  EXPECT_THAT(fake->message(id)->categories, ElementsAre("Red", "Green"));
  // One id of the two does not exist. The call fails, and the next check shows that the message
  // that does exist was not given "X" either.
  EXPECT_THROW(svc->set_categories(Context(), {id, "missing"}, {"X"}, {}), Error);
  EXPECT_THAT(fake->message(id)->categories, ElementsAre("Red", "Green"));
}

TEST_F(GraphMail, MoveCopyDeleteAndEmpty) {
  auto msgs = fake->messages_in(inbox);
  std::string trash = fake->folder_id("deleteditems");
  std::string archive = fake->folder_id("archive");
  svc->copy(Context(), {msgs[0].id}, archive);
  EXPECT_EQ(fake->messages_in(archive).size(), 1u);
  svc->move(Context(), {msgs[1].id}, trash);
  EXPECT_EQ(fake->message(msgs[1].id)->folder, trash);
  // One in Deleted Items goes for good, one in the inbox moves there, a gone one is skipped.
  fake->clear_log();
  svc->delete_messages(Context(), {msgs[1].id, msgs[2].id, "gone"}, false, "");
  EXPECT_FALSE(fake->message(msgs[1].id));
  EXPECT_EQ(fake->message(msgs[2].id)->folder, trash);
  EXPECT_EQ(requests("POST", "gone").size(), 0u);
  // With permanent set, a message in the inbox is removed without passing through Deleted Items.
  svc->delete_messages(Context(), {msgs[0].id}, true, "");
  EXPECT_FALSE(fake->message(msgs[0].id));
  // Emptying: an empty folder costs one GET.
  fake->clear_log();
  svc->empty_folder(Context(), fake->folder_id("junkemail"));
  // The whole log is counted, so this also rules out a delete request for a folder with nothing in
  // it.
  EXPECT_EQ(fake->log().size(), 1u);
  fake->set_page_size(1);
  svc->empty_folder(Context(), archive);
  svc->empty_folder(Context(), trash);
  EXPECT_TRUE(fake->messages_in(trash).empty());
  EXPECT_TRUE(fake->messages_in(archive).empty());
}

// A folder whose children come in many pages: the walk of the tree stops at
// its requests, and the listing, needed whole, fails naming the bound.
TEST_F(GraphMail, FolderWalkStopsAtItsRequests) {
  fake->set_page_size(2);
  // 20 children in pages of 2 take 10 requests, which fits a bound of 100. With a bound of 5 the
  // walk sends its five requests and then fails.
  for (int i = 0; i < 20; ++i) fake->add_folder("Child " + std::to_string(i), inbox);
  const struct {
    std::size_t requests;
    std::string error;
    std::size_t want_pages;  // of the inbox's children
  } cases[] = {
      {100, "", 10},
      {5, "Microsoft Graph: the mail folders passed their bound of requests", 5},
  };
  for (const auto& c : cases) {
    // A service of its own: a listing is kept until the folders change.
    auto fresh = MailService::make(Context(), client, svc->user(), "/me", uploads);
    fresh->set_folder_walk_bounds({SIZE_MAX, SIZE_MAX, c.requests, std::chrono::hours(1)});
    fake->clear_log();
    std::string error;
    try {
      fresh->folders(Context());
    } catch (const Error& e) {
      error = e.text();
    }
    // An empty text stands for success, so one comparison serves both cases.
    EXPECT_EQ(error, c.error) << c.requests;
    std::size_t pages = 0;
    for (const auto& l : fake->log()) pages += l.target.find(inbox + "/childFolders") != std::string::npos;
    EXPECT_EQ(pages, c.want_pages) << c.requests;
  }
}

TEST_F(GraphMail, FolderManagement) {
  std::string a = svc->create_folder(Context(), "A", "");
  std::string b = svc->create_folder(Context(), "B", a);
  EXPECT_EQ(fake->folder(b)->parent, a);
  // A missing parent means the folder stays where it is; compare the empty string further down,
  // which means the top.
  svc->rename_folder(Context(), b, "B2", std::nullopt);
  EXPECT_EQ(fake->folder(b)->name, "B2");
  EXPECT_EQ(fake->folder(b)->parent, a);
  fake->clear_log();
  // The reverse case: an empty name keeps the name, so there must be no PATCH, and the empty but
  // present parent moves the folder to the top of the store.
  svc->rename_folder(Context(), b, "", std::string());
  EXPECT_EQ(requests("PATCH", "").size(), 0u);
  EXPECT_EQ(fake->folder(b)->parent, fake->folders()[0].id);  // the top of the store
  EXPECT_EQ(fake->folder(b)->name, "B2");
  // Directly in Deleted Items: for good; deeper: DELETE.
  std::string trash = fake->folder_id("deleteditems");
  // Builds trash, then a, then b, so that one folder lies directly in Deleted Items and the other
  // one level deeper.
  svc->rename_folder(Context(), a, "", trash);
  svc->rename_folder(Context(), b, "", a);
  fake->clear_log();
  svc->delete_folder(Context(), b);
  EXPECT_EQ(requests("DELETE", "/mailFolders/" + b).size(), 1u);
  svc->delete_folder(Context(), a);
  EXPECT_EQ(requests("POST", "/mailFolders/" + a + "/permanentDelete").size(), 1u);
  EXPECT_FALSE(fake->folder(a));
  auto ids = svc->identities(Context());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].id, "default");
  EXPECT_EQ(ids[0].email, "alice@example.com");
  EXPECT_TRUE(svc->quotas(Context()).empty());
}

TEST_F(GraphMail, MailboxWithoutArchiveOrInbox) {
  auto archive = fake->folder_id("archive");
  // Removed through the client, behind the service's back. The roles are resolved in make, hence
  // the second service below.
  client->call(Context(), "POST", "/me/mailFolders/" + archive + "/permanentDelete", nullptr, nullptr);
  msgraph::User me{"u-1", "A", "alice@example.com", ""};
  auto s = MailService::make(Context(), client, me, "/me", uploads);
  for (const auto& f : s->folders(Context())) EXPECT_NE(f.role, "archive");
  try {
    MailService::make(Context(), client, me, mailbox_root("someone@else.example"), uploads);
    // Without this the test would pass if make did not throw.
    FAIL();
  } catch (const Error& e) {
    // The whole text is compared: the prefix comes from make, the rest is the client's error for a
    // mailbox the user may not open.
    EXPECT_EQ(e.text(), "the mailbox has no inbox: Microsoft Graph: Access is denied. (ErrorAccessDenied)");
  }
}

TEST_F(GraphMail, WatchCallsBackOnCountChangesOnly) {
  // Short enough for several polls to fit into each 400 ms wait below.
  svc->set_watch_interval(std::chrono::milliseconds(100));
  std::atomic<int> calls{0};
  Context ctx = Context().child();
  std::thread t([&] {
    svc->watch(
        ctx, [&] { ++calls; }, [](const Error&) {});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(calls.load(), 0);
  std::string id = fake->messages_in(inbox)[1].id;
  mail::FlagChange flag;
  flag.flagged = true;
  svc->set_flags(Context(), {id}, flag);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // A flag alters neither the total nor the unread count of a folder, so the watch must stay
  // silent.
  EXPECT_EQ(calls.load(), 0);
  mail::FlagChange seen;
  // Reading an unread message lowers the unread count, and that is what the watch compares.
  seen.seen = true;
  svc->set_flags(Context(), {id}, seen);
  // Waits up to 2.5 seconds but goes on as soon as the call arrives, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 50 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A few more polls, to show that one change is reported once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 1);
  // Has to come before join, as watch goes on until its context ends.
  ctx.cancel();
  t.join();
}

TEST_F(GraphMail, DraftsReplaceTheirEarlierVersion) {
  mail::Draft d = draft("Plans");
  d.bcc = {{"", "hidden@example.com"}};
  std::string first = svc->save_draft(Context(), d);
  auto m = fake->message(first);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_draft);
  EXPECT_EQ(m->folder, fake->folder_id("drafts"));
  // The Bcc line stands first in the stored message, so a saved draft keeps its hidden recipients.
  EXPECT_EQ(m->raw.rfind("Bcc: ", 0), 0u);
  EXPECT_THAT(m->raw.substr(0, m->raw.find("\r\n")), HasSubstr("hidden@example.com"));
  d.id = first;
  d.subject = "Plans v2";
  std::string second = svc->save_draft(Context(), d);
  // Saving creates a new message and then deletes the old one, so the id changes and callers must
  // keep the one returned.
  EXPECT_NE(first, second);
  EXPECT_FALSE(fake->message(first));
  EXPECT_EQ(fake->message(second)->subject, "Plans v2");
  // An earlier version that is already gone is no failure.
  d.id = "gone";
  EXPECT_NO_THROW(svc->save_draft(Context(), d));
}

TEST_F(GraphMail, SendingDirectDeferredAndMarks) {
  auto msgs = fake->messages_in(inbox);
  mail::Draft d = draft("Re: Lunch");
  // An empty draft has no recipients, which send refuses before it composes anything.
  EXPECT_THROW(svc->send(Context(), mail::Draft{}), Error);
  d.reply_to_id = msgs[1].id;
  d.send_at = Instant::from_unix(1000);  // in the past: straight through sendMail
  std::string saved = svc->save_draft(Context(), d);
  d.id = saved;
  svc->send(Context(), d);
  ASSERT_EQ(fake->sent().size(), 1u);
  EXPECT_THAT(fake->sent()[0].raw, HasSubstr("Subject: Re: Lunch"));
  // The saved version was named in d.id, so it disappears once the message has been sent.
  EXPECT_FALSE(fake->message(saved));
  // Sending a reply also marks the message it answers; the same pair of values is written when
  // set_flags sets answered alone.
  EXPECT_EQ(fake->message(msgs[1].id)->ext["Integer 0x1081"], "102");
  EXPECT_EQ(fake->message(msgs[1].id)->ext["Integer 0x1080"], "261");

  mail::Draft f = draft("Fwd: Invoice");
  f.forward_of_id = msgs[2].id;
  // An hour ahead, so this takes the way through a draft, although the message is small.
  f.send_at = Instant::from_unix(Instant::now().unix_seconds() + 3600, 0, 7200);
  svc->send(Context(), f);
  ASSERT_EQ(fake->sent().size(), 2u);
  // The expected text is rebuilt from whole seconds, just as send does, so the third argument
  // given above must not show in it.
  EXPECT_EQ(fake->sent()[1].ext["SystemTime 0x3FEF"], Instant::from_unix(f.send_at->unix_seconds()).rfc3339());
  EXPECT_EQ(fake->message(msgs[2].id)->ext["Integer 0x1081"], "104");
  EXPECT_TRUE(fake->messages_in(fake->folder_id("drafts")).empty());

  // A deferred send that fails removes its draft again.
  fake->add_fault({"POST", "/send", 400, "", 1, {}});
  EXPECT_THROW(svc->send(Context(), f), Error);
  EXPECT_TRUE(fake->messages_in(fake->folder_id("drafts")).empty());
  EXPECT_EQ(fake->sent().size(), 2u);
}

// Header lines of a raw message that start a field of this name.
size_t count_fields(const std::string& raw, const std::string& name) {
  // The line break in front lets the first header line match like the others, and the + 2 keeps
  // the break that ends the last one. A "Bcc:" in the middle of a line is not counted.
  const std::string head = "\r\n" + raw.substr(0, raw.find("\r\n\r\n") + 2);
  size_t n = 0;
  for (size_t at = head.find("\r\n" + name + ":"); at != std::string::npos;
       at = head.find("\r\n" + name + ":", at + 2)) {
    ++n;
  }
  return n;
}

// Text read from a hostile message (a name, a subject, an attachment name)
// never becomes a header line of its own, sent directly or as a large draft
// whose attachments go up one by one.
TEST_F(GraphMail, HeaderTextCarriesNoLineBreaks) {
  mail::Draft d = draft("Re: Plan\r\nBcc: hidden@example.com");
  d.to = {{"Mallory\r\nBcc: hidden-name@example.com", "mallory@example.com"}};
  svc->send(Context(), d);
  ASSERT_EQ(fake->sent().size(), 1u);
  const std::string raw = fake->sent()[0].raw;
  EXPECT_EQ(count_fields(raw, "Bcc"), 0u) << raw;
  EXPECT_EQ(count_fields(raw, "Subject"), 1u) << raw;

  // 3,000,000 bytes are 4,000,000 in Base64, above the limit of 3,500,000, so this save takes the
  // large-draft path, where the name goes into JSON and not through the MIME composer.
  mail::Upload big = put_upload("x", std::string(3'000'000, 'b'));
  big.name = "big\r\nBcc: hidden-file@example.com.bin";
  d.attachments = {big};
  const std::string id = svc->save_draft(Context(), d);
  auto m = fake->message(id);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attachments.size(), 1u);
  // The carriage return and the line feed have each become a space, hence the two spaces in the
  // name.
  EXPECT_EQ(m->attachments[0].name, "big  Bcc: hidden-file@example.com.bin");
  EXPECT_EQ(count_fields(m->raw, "Bcc"), 0u) << m->raw.substr(0, 2000);
}

TEST_F(GraphMail, AttachmentSizesChooseTheirWay) {
  struct Case {
    std::int64_t bytes;
    std::int64_t declared;
    int inline_posts;
    std::vector<std::string> ranges;
  } cases[] = {
      {2'500'000, 2'500'000, 1, {}},
      {2'500'001, 2'500'001, 0, {"bytes 0-2500000/2500001"}},
      {7'000'000,
       7'000'000,
       0,
       {"bytes 0-3276799/7000000", "bytes 3276800-6553599/7000000", "bytes 6553600-6999999/7000000"}},
      // Declared small but longer: the session carries the real length.
      {2'600'000, 10, 0, {"bytes 0-2599999/2600000"}},
      // No size given: read first, then sent with its length.
      {100, 0, 0, {"bytes 0-99/100"}},
  };
  // The cases sit on both sides of the limit: 2,500,000 bytes still go up in one POST, while one
  // byte more opens an upload session. Without a usable size even 100 bytes use a session, as
  // attach reads them first and then announces what it found.
  for (const auto& c : cases) {
    fake->clear_log();
    mail::Draft d = draft("Large " + std::to_string(c.bytes));
    d.in_reply_to = {"orig@example.com"};
    d.references = {"root@example.com", "orig@example.com"};
    d.html = "<p>Hello <b>Bob</b></p>";
    d.attachments = {put_upload("big.bin", std::string(static_cast<size_t>(c.bytes), 'z'), c.declared)};
    // A small second attachment keeps the draft large only for big ones.
    d.attachments.push_back(put_upload("pad.bin", std::string(2'700'000, 'p')));
    std::string id = svc->save_draft(Context(), d);
    auto m = fake->message(id);
    ASSERT_TRUE(m) << c.bytes;
    ASSERT_EQ(m->attachments.size(), 2u) << c.bytes;
    EXPECT_EQ(static_cast<std::int64_t>(m->attachments[0].bytes.size()), c.bytes);
    EXPECT_EQ(m->attachments[0].bytes, std::string(static_cast<size_t>(c.bytes), 'z'));
    // Session requests contain "/attachments" as well and are taken off to leave the single POSTs.
    // The second attachment is above 2,500,000 bytes and adds none.
    EXPECT_EQ(requests("POST", "/attachments").size() - requests("POST", "createUploadSession").size(),
              static_cast<size_t>(c.inline_posts) + 0u + (m->attachments[1].bytes.size() <= 2'500'000 ? 1u : 0u));
    std::vector<std::string> ranges;
    for (const auto& l : requests("PUT", "/upload/")) {
      // The chunks go to the session's own URL, without the account's authorization header.
      EXPECT_TRUE(l.authorization.empty());
      // Leaves out the second attachment's chunk, known by its total of 2,700,000.
      if (l.content_range.find("/2700000") == std::string::npos) ranges.push_back(l.content_range);
    }
    EXPECT_EQ(ranges, c.ranges) << c.bytes;
    // The large draft keeps its headers and both text forms.
    EXPECT_THAT(m->raw, HasSubstr("In-Reply-To: <orig@example.com>"));
    EXPECT_THAT(m->raw, HasSubstr("References: <root@example.com> <orig@example.com>"));
    EXPECT_THAT(m->raw, HasSubstr("text/plain"));
    EXPECT_THAT(m->raw, HasSubstr("text/html"));
  }
}

TEST_F(GraphMail, AttachmentFailuresRemoveTheIncompleteDraft) {
  struct Case {
    std::int64_t bytes, declared;
    std::string text;
  } cases[] = {
      {3'000'000, 3'100'000, "attachment \"big.bin\": read attachment: unexpected EOF"},
      {3'100'000, 3'000'000,
       "attachment \"big.bin\": read attachment: the attachment is longer than its declared size"},
  };
  // With too few bytes, the first read wants 3,100,000, gets 3,000,000 and fails before a chunk is
  // sent. With too many, the 3,000,000 declared bytes go up, and the single byte read after them
  // gives the surplus away.
  for (const auto& c : cases) {
    mail::Draft d = draft("Broken");
    // This one is added without trouble first, so the failure of the second leaves a draft that
    // already holds an attachment.
    d.attachments = {put_upload("pad.bin", std::string(2'700'000, 'p')),
                     put_upload("big.bin", std::string(static_cast<size_t>(c.bytes), 'z'), c.declared)};
    try {
      svc->save_draft(Context(), d);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.text);
    }
    EXPECT_TRUE(fake->messages_in(fake->folder_id("drafts")).empty());
  }
  mail::Draft d = draft("Gone");
  // An upload the store does not know. It declares 5 bytes, so this is no large draft: the error
  // arises while the message is composed.
  d.attachments = {mail::Upload{"0123456789abcdef0123456789abcdef", "lost.pdf", "application/pdf", 5, "", false, ""}};
  try {
    svc->save_draft(Context(), d);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.text(), HasSubstr("attachment \"lost.pdf\" is no longer available"));
  }
}

TEST_F(GraphMail, LargeDraftSendAndForwardedParts) {
  auto with_att = fake->messages_in(inbox)[2];
  mail::Draft d = draft("Forwarding");
  d.html = "<p>see <img src=\"cid:logo\"></p>";
  // Names part 2 of a stored message in place of an upload; its content is 27 bytes long, so
  // attach posts it in one request.
  mail::Upload part{with_att.id + "|2", "data.bin", "application/octet-stream", 27, "", false, ""};
  // Large enough to turn the message into a large draft and to need a session, so one sending
  // covers both ways an attachment can go.
  mail::Upload logo = put_upload("logo.png", std::string(3'000'000, 'l'));
  logo.cid = "logo";
  logo.inline_image = true;
  logo.type = "image/png";
  d.attachments = {part, logo};
  svc->send(Context(), d);
  ASSERT_EQ(fake->sent().size(), 1u);
  // Read from Sent Items, as a large message is created as a draft and then sent by its id.
  auto sent = fake->messages_in(fake->folder_id("sentitems"));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].attachments.size(), 2u);
  EXPECT_EQ(sent[0].attachments[0].bytes, "attachment-bytes-0123456789");
  EXPECT_TRUE(sent[0].attachments[1].is_inline);
  EXPECT_EQ(sent[0].attachments[1].content_id, "logo");
  // Without HTML an inline upload is an ordinary attachment.
  d.html.clear();
  d.subject = "plain";
  std::string id = svc->save_draft(Context(), d);
  EXPECT_FALSE(fake->message(id)->attachments[1].is_inline);
  EXPECT_TRUE(fake->message(id)->attachments[1].content_id.empty());
}

}  // namespace
}  // namespace corvane::exchange
