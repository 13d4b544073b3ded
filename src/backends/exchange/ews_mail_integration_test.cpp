// The EWS mail service against the EWS stand-in: a mailbox that stores,
// pages, moves and deletes messages with their MIME content.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "backends/exchange/ews_mail.h"
#include "base/reader.h"
#include "mail/mime_parse.h"
#include "support/ews_fake.h"
#include "support/ms_fake.h"
#include "support/temp_dir.h"

namespace corvane::exchange {
namespace {

using corvane::testing::EwsFake;
using corvane::testing::sample_mime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the mail service through a real client against a fake Exchange server and checks both
// sides: what the service returns, and which requests and stored values reach the server. One
// server is shared by the suite and reset before each fixture test, while client, upload store,
// service and log file are built anew. The request log is emptied at the end of the set-up, so a
// test counts just the requests it causes itself. This token source passes on the server's current
// token and holds it by reference, so the server must outlive the clients. The last test needs no
// server and checks the summary conversion alone.
class FixedToken : public msgraph::TokenSource {
 public:
  explicit FixedToken(EwsFake& f) : f_(f) {}
  void invalidate() override {}
  std::string token(const Context&) override { return f_.token(); }

 private:
  EwsFake& f_;
};

class EwsMail : public ::testing::Test {
 protected:
  // Shared by the tests of the suite, so anything a test changes on it has to be undone by SetUp.
  static void SetUpTestSuite() { fake = new EwsFake(); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    // Faults and stored data of the test before must go first, because make below already sends a
    // request.
    fake->clear_faults();
    fake->reset();
    log_path = (dir.path() / "log.txt").string();
    int fd = ::open(log_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    // Stored after the check, so a failed open leaves -1. TearDown still runs then, and closing -1
    // merely returns an error.
    log_fd = fd;
    Logger log(std::make_shared<LogSink>(std::vector<int>{fd}, LogLevel::debug));
    client = std::make_shared<ews::Client>(netutil::HttpClient(), fake->url(), fake->mailbox(),
                                           std::make_shared<FixedToken>(*fake), log);
    // Pauses the client takes through this hook return at once, so tests with server faults do not
    // wait.
    client->set_sleep([](const Context&, std::chrono::milliseconds) {});
    uploads = std::make_shared<mail::UploadStore>(dir.path() / "uploads");
    svc = EwsMailService::make(Context(), client, uploads,
                               mail::Identity{"default", "Alice Example", "alice@example.com"});
    inbox = fake->folder_id("inbox");
    trash = fake->folder_id("deleteditems");
    // Drops the GetFolder request that make has sent, so the tests start from an empty request
    // log.
    fake->clear_log();
  }
  void TearDown() override { ::close(log_fd); }
  // Reads the log file anew on each call, so a test can look at it while the service is still
  // writing.
  std::string logged() {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Picks the requests of one operation in the order they arrived, so index 0 is the first page of
  // a paged read.
  std::vector<EwsFake::Logged> requests(const std::string& op) {
    std::vector<EwsFake::Logged> out;
    for (auto& l : fake->log()) {
      if (l.op == op) out.push_back(l);
    }
    return out;
  }
  // An empty folder means the inbox. The received time decides the place in a listing, which is
  // newest first unless a test asks otherwise.
  std::string add(const std::string& subject, const std::string& received, bool read = false,
                  const std::string& folder = "") {
    return fake->add_item(folder.empty() ? inbox : folder,
                          sample_mime(subject, "Bob <bob@example.com>", "Alice <alice@example.com>", false), received,
                          read);
  }
  // A sendable draft without id, Bcc or send time; tests add what they are about.
  mail::Draft draft(const std::string& subject) {
    mail::Draft d;
    d.from = {"Alice Example", "alice@example.com"};
    d.to = {{"Bob", "bob@example.com"}};
    d.subject = subject;
    d.text = "Hello Bob";
    return d;
  }

  static inline EwsFake* fake = nullptr;
  // Declared before the upload store and the service, so the directory is removed after the
  // objects that use it are gone.
  corvane::testing::TempDir dir;
  std::string log_path;
  int log_fd = -1;
  std::shared_ptr<ews::Client> client;
  std::shared_ptr<mail::UploadStore> uploads;
  std::shared_ptr<EwsMailService> svc;
  std::string inbox, trash;
};

TEST_F(EwsMail, FoldersWithRolesOrderClassesAndSubscriptions) {
  // The markup characters in the name check that it comes back intact through the XML.
  std::string work = fake->add_folder("Work & <Play>", inbox);
  std::string note = fake->add_folder("Receipts", "", "IPF.Note.Receipts");
  std::string tasks = fake->add_folder("Tasks", "", "IPF.Task");
  // The child is a mail folder while its parent is not, so it must be listed, but without a parent
  // id.
  std::string under_tasks = fake->add_folder("Under tasks", tasks);
  std::string hidden = fake->add_folder("Hidden", "");
  // The capital letter checks that the value is compared without regard to case.
  fake->set_folder_ext(hidden, "0x10f4", "True");
  std::string unsub = fake->add_folder("Unsubscribed", "");
  fake->set_folder_ext(unsub, "CorvaneHidden", "1");
  // A written "0" has to count as subscribed, just like a property that was never set.
  fake->set_folder_ext(work, "CorvaneHidden", "0");
  auto folders = svc->folders(Context());
  std::map<std::string, mail::Folder> by_id;
  std::vector<std::string> names;
  for (auto& f : folders) {
    by_id[f.id] = f;
    names.push_back(f.name);
  }
  // The tree order of the stand-in: Inbox, Drafts, Sent, Deleted, Junk, Calendar, Contacts, then the new ones.
  EXPECT_THAT(names, ElementsAre("Inbox", "Drafts", "Sent Items", "Deleted Items", "Junk Email", "Work & <Play>",
                                 "Receipts", "Under tasks", "Unsubscribed"));
  EXPECT_EQ(by_id[inbox].sort_order, 0);
  EXPECT_EQ(by_id[inbox].role, "inbox");
  // Deleted Items is the fourth folder of the tree, so index 3 plus 10.
  EXPECT_EQ(by_id[trash].sort_order, 13);
  EXPECT_EQ(by_id[trash].role, "trash");
  EXPECT_EQ(by_id[fake->folder_id("sentitems")].role, "sent");
  EXPECT_EQ(by_id[work].parent_id, inbox);
  EXPECT_TRUE(by_id[work].subscribed);
  // Its parent is the message root, which is not a listed folder, so the parent id stays empty.
  EXPECT_EQ(by_id[note].parent_id, "");
  EXPECT_EQ(by_id[under_tasks].parent_id, "");
  EXPECT_FALSE(by_id[unsub].subscribed);
  EXPECT_FALSE(by_id.count(hidden));
  EXPECT_FALSE(by_id.count(tasks));
}

TEST_F(EwsMail, AThousandFoldersAreReadPageByPage) {
  std::string parent = fake->add_folder("Many", "");
  for (int i = 0; i < 1226; ++i) fake->add_folder("f" + std::to_string(i), parent);
  fake->clear_log();
  // Five of the mailbox's own folders are mail folders, then "Many" and its 1226 children.
  // Calendar and Contacts are read but not listed.
  EXPECT_EQ(svc->folders(Context()).size(), 5u + 1 + 1226);
  auto finds = requests("FindFolder");
  // The tree has 7 + 1 + 1226 = 1234 folders, so pages of 500, 500 and 234.
  ASSERT_EQ(finds.size(), 3u);
  EXPECT_THAT(finds[0].body, HasSubstr("Offset=\"0\""));
  EXPECT_THAT(finds[1].body, HasSubstr("Offset=\"500\""));
  EXPECT_THAT(finds[2].body, HasSubstr("Offset=\"1000\""));
}

// A folder listing is needed whole: past a bound of what it may read it
// fails, naming the bound, without asking for the pages after it.
TEST_F(EwsMail, FolderListingStopsAtItsBounds) {
  std::string parent = fake->add_folder("Many", "");
  // Names of over 1,000 characters make the byte bound easy to reach with a few folders.
  for (int i = 0; i < 30; ++i) fake->add_folder(std::string(1'000, 'f') + std::to_string(i), parent);
  // With 7 own folders, "Many" and 30 children there are 38 to read, which takes four pages of at
  // most 10.
  fake->set_page_cap(10);
  const auto no_time = AnswerPager::Clock::duration::max();
  // The bounds are folders, bytes, requests and time. Each failing case sets one of them low, so
  // the error shows which one stopped the listing.
  const struct {
    const char* name;
    PageBounds bounds;
    std::string error;
    // A bound of 20 is full after two pages of 10; a bound of 15 is passed by the sixth folder of
    // the second page. Three requests read 30 of the 38 folders.
    std::size_t want_requests;
  } cases[] = {
      {"within every bound", {100, 1 << 20, 100, no_time}, "", 4},
      {"many small pages past the folders bound",
       {20, 1 << 20, 100, no_time},
       "Exchange Web Services: more than 20 folders",
       2},
      {"a folder past the bound inside a page",
       {15, 1 << 20, 100, no_time},
       "Exchange Web Services: more than 15 folders",
       2},
      // The first page is mostly the mailbox's own folders; the second crosses the bytes.
      {"few pages of huge folders",
       {100, 3'000, 100, no_time},
       "Exchange Web Services: the folder listing passed its bound of bytes",
       2},
      {"pages without end",
       {100, 1 << 20, 3, no_time},
       "Exchange Web Services: the folder listing passed its bound of requests",
       3},
  };
  for (const auto& c : cases) {
    svc->set_folder_bounds(c.bounds);
    fake->clear_log();
    // Stays empty when the listing succeeds, which is what the first case expects.
    std::string error;
    try {
      EXPECT_EQ(svc->folders(Context()).size(), 5u + 1 + 30) << c.name;
    } catch (const Error& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(requests("FindFolder").size(), c.want_requests) << c.name;
  }
}

TEST_F(EwsMail, ListingPagesFiltersAndSorts) {
  // The messages with even numbers are read, and m6 is the newest.
  for (int i = 0; i < 7; ++i)
    add("m" + std::to_string(i), "2024-01-0" + std::to_string(i + 1) + "T10:00:00Z", i % 2 == 0);
  mail::Query q;
  q.folder_id = inbox;
  q.limit = 3;
  q.offset = 2;
  mail::ListResult r = svc->list(Context(), q);
  // The total is the server's count for the folder, not the three messages of this page.
  EXPECT_EQ(r.total, 7);
  EXPECT_EQ(r.offset, 2);
  ASSERT_EQ(r.messages.size(), 3u);
  // Newest first the order is m6, m5, m4, so offset 2 starts at m4.
  EXPECT_EQ(r.messages[0].subject, "m4");
  EXPECT_EQ(r.messages[0].from[0].email, "bob@example.com");
  EXPECT_EQ(r.messages[0].to[0].email, "alice@example.com");
  EXPECT_EQ(r.messages[0].folder_ids, std::vector<std::string>{inbox});

  // Values out of range and an unknown sort key: the request below must show offset 0, 100 entries
  // and sorting by date.
  q.offset = -5;
  q.limit = 0;
  q.sort = "thread";
  q.ascending = true;
  q.unread_only = true;
  q.flagged = true;
  fake->clear_log();
  // Flags m4 and m3. As m4 is read, the unread filter has to drop it.
  svc->set_flags(Context(), {r.messages[0].id, r.messages[1].id}, mail::FlagChange{std::nullopt, true, {}, {}});
  r = svc->list(Context(), q);
  // m4 is read; m3 is unread and flagged.
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].subject, "m3");
  EXPECT_TRUE(r.messages[0].flags.flagged);
  auto finds = requests("FindItem");
  // One request is enough, because without search text both filters go to the server.
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_THAT(finds[0].body, HasSubstr("MaxEntriesReturned=\"100\" Offset=\"0\""));
  EXPECT_THAT(finds[0].body, HasSubstr("<t:And><t:IsEqualTo><t:FieldURI FieldURI=\"message:IsRead\"/>"));
  EXPECT_THAT(finds[0].body,
              HasSubstr("<t:FieldOrder Order=\"Ascending\"><t:FieldURI FieldURI=\"item:DateTimeReceived\"/>"));

  // A query without a folder is refused.
  EXPECT_THROW(svc->list(Context(), mail::Query{}), Error);
}

// Pages of read messages that never match the unread filter: the search
// stops at its pages bound and answers what it found, with a total that
// says more may follow; within the bound it reads to the last item.
TEST_F(EwsMail, SearchStopsAtItsPagesBound) {
  // All sixty messages are read, so the unread filter below rejects each match and the page asked
  // for never fills.
  for (int i = 0; i < 60; ++i) add("match " + std::to_string(i), fmt::format("2024-02-01T10:00:{:02d}Z", i), true);
  fake->set_page_cap(5);
  mail::Query q;
  q.folder_id = inbox;
  q.text = "match";
  q.unread_only = true;
  q.limit = 10;
  // At five items a page the sixty matches take twelve pages. Stopped after four, the total is 0
  // found plus 1 for what may follow; read to the end, it is 0.
  const struct {
    std::size_t pages;
    std::size_t want_requests;
    std::int64_t want_total;
  } cases[] = {{4, 4, 1}, {100, 12, 0}};
  for (const auto& c : cases) {
    // The bounds on items and bytes are set out of reach, so the number of pages decides.
    svc->set_search_bounds({SIZE_MAX, SIZE_MAX, c.pages, std::chrono::seconds(60)});
    fake->clear_log();
    mail::ListResult r = svc->list(Context(), q);
    EXPECT_EQ(requests("FindItem").size(), c.want_requests) << c.pages;
    EXPECT_TRUE(r.messages.empty()) << c.pages;
    EXPECT_EQ(r.total, c.want_total) << c.pages;
  }
}

TEST_F(EwsMail, SearchCollectsPagesAndItsTotalKeepsPagingOpen) {
  // Every third message matches, which makes 150. The matches are read and unread in turn, so 75
  // of them are unread.
  for (int i = 0; i < 450; ++i) {
    add((i % 3 == 0 ? "match " : "other ") + std::to_string(i),
        fmt::format("2024-02-01T10:{:02d}:{:02d}Z", i / 60, i % 60), i % 2 == 0);
  }
  fake->set_page_cap(40);
  mail::Query q;
  q.folder_id = inbox;
  // The spaces around the word must be gone from the query string that is sent.
  q.text = "  match ";
  q.limit = 50;
  fake->clear_log();
  mail::ListResult r = svc->list(Context(), q);
  ASSERT_EQ(r.messages.size(), 50u);
  // Two pages of 40 matches filled the request; more may follow.
  EXPECT_EQ(r.total, 81);
  auto finds = requests("FindItem");
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_THAT(finds[0].body, HasSubstr("<m:QueryString>match</m:QueryString>"));
  EXPECT_THAT(finds[0].body, HasSubstr("MaxEntriesReturned=\"200\" Offset=\"0\""));
  // The server caps pages at 40, so the second request starts at 40 although 200 were asked for.
  EXPECT_THAT(finds[1].body, HasSubstr("MaxEntriesReturned=\"200\" Offset=\"40\""));

  // Unread matches only: collecting goes on until the server's last item.
  q.unread_only = true;
  // Offset 50 and limit 50 need 100 unread matches. There are 75, so all four pages (40, 40, 40,
  // 30) are read and the last 25 matches returned.
  q.offset = 50;
  fake->clear_log();
  r = svc->list(Context(), q);
  EXPECT_EQ(requests("FindItem").size(), 4u);
  EXPECT_EQ(r.total, 75);  // 150 matches, every other one unread
  EXPECT_EQ(r.messages.size(), 25u);
  for (auto& m : r.messages) EXPECT_FALSE(m.flags.seen);

  // Exactly at a page boundary the total still says that more may follow.
  q.unread_only = false;
  q.offset = 0;
  q.limit = 40;
  r = svc->list(Context(), q);
  EXPECT_EQ(r.messages.size(), 40u);
  // The first page fills the request exactly, so reading stops before the server's end is known:
  // 40 + 1.
  EXPECT_EQ(r.total, 41);
  // The next page searches from the start again: 80 matches are collected and the second 40
  // returned.
  q.offset = 40;
  r = svc->list(Context(), q);
  EXPECT_EQ(r.messages.size(), 40u);
}

TEST_F(EwsMail, GetReadsMimeAndServerFlagsEvenFromTheCache) {
  std::string raw =
      "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: No date\r\n"
      "Content-Type: text/plain\r\n\r\nBody text\r\n";
  std::string id = fake->add_item(inbox, raw, "2024-03-04T05:06:07Z");
  mail::Message m = svc->get(Context(), id);
  EXPECT_EQ(m.subject, "No date");
  // The message has no Date header, so the date comes from the server's received time.
  EXPECT_EQ(m.date, *Instant::parse_rfc3339("2024-03-04T05:06:07Z"));
  EXPECT_FALSE(m.flags.seen);
  EXPECT_EQ(read_all(*svc->raw(Context(), id)), raw);

  // Marks the message as read and answered; both must show in the next get, although its content
  // was read before the change.
  svc->set_flags(Context(), {id}, mail::FlagChange{true, {}, true, {}});
  svc->set_categories(Context(), {id}, {"Blue"}, {});
  fake->clear_log();
  m = svc->get(Context(), id);
  EXPECT_TRUE(m.flags.seen);
  EXPECT_TRUE(m.flags.answered);
  EXPECT_EQ(m.categories, std::vector<std::string>{"Blue"});
  auto gets = requests("GetItem");
  ASSERT_EQ(gets.size(), 1u);
  // The second get asks for the properties without the MIME content, which has already been read.
  EXPECT_THAT(gets[0].body, HasSubstr("<t:IncludeMimeContent>false</t:IncludeMimeContent>"));

  // Content read earlier must not hide that the message is gone from the server.
  fake->remove_item(id);
  try {
    svc->get(Context(), id);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(ews::is_not_found(e)) << e.text();
  }
}

TEST_F(EwsMail, LargeMessagesAndAttachmentsReadBack) {
  // Six megabytes of text, broken into lines by the loop below. The content has to come back byte
  // for byte.
  std::string big(6 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 77) big[i] = '\n';
  std::string raw = "From: a@example.com\r\nSubject: big\r\n\r\n" + big;
  std::string id = fake->add_item(inbox, raw, "2024-03-04T05:06:07Z");
  EXPECT_EQ(read_all(*svc->raw(Context(), id)), raw);

  std::string with =
      fake->add_item(inbox, sample_mime("att", "bob@example.com", "alice@example.com", true), "2024-03-04T05:06:07Z");
  mail::Message m = svc->get(Context(), with);
  ASSERT_EQ(m.attachments.size(), 1u);
  // The part id comes from get, so this also checks that both methods number the parts alike.
  EXPECT_EQ(read_all(*svc->attachment(Context(), with, m.attachments[0].id, "", "")), "attachment-bytes-0123456789");
}

TEST_F(EwsMail, FlagsWriteTheExchangeMarks) {
  std::string a = add("a", "2024-01-01T00:00:00Z"), b = add("b", "2024-01-02T00:00:00Z"),
              c = add("c", "2024-01-03T00:00:00Z");
  // With answered and forwarded set together, the forwarded value 104 is the one stored.
  svc->set_flags(Context(), {a, b, c}, mail::FlagChange{{}, {}, true, true});
  auto ups = requests("UpdateItem");
  // Three messages are changed by a single request, with one ItemChange for each.
  ASSERT_EQ(ups.size(), 1u);
  size_t changes = 0;
  // Stepping on by one character moves past the match just found, or find would return it again
  // for ever.
  for (size_t p = 0; (p = ups[0].body.find("<t:ItemChange>", p)) != std::string::npos; ++p) ++changes;
  EXPECT_EQ(changes, 3u);
  for (auto& id : {a, b, c}) {
    EXPECT_EQ(fake->item(id)->ext["0x1081"], "104");
    EXPECT_EQ(fake->item(id)->ext["0x1080"], "262");
  }
  // Taking the answered mark away removes both properties instead of writing a neutral value.
  svc->set_flags(Context(), {a}, mail::FlagChange{{}, {}, false, {}});
  EXPECT_FALSE(fake->item(a)->ext.count("0x1081"));
  EXPECT_FALSE(fake->item(a)->ext.count("0x1080"));
  svc->set_flags(Context(), {b}, mail::FlagChange{{}, {}, true, {}});
  EXPECT_EQ(fake->item(b)->ext["0x1081"], "102");
  EXPECT_EQ(fake->item(b)->ext["0x1080"], "261");
  svc->set_flags(Context(), {c}, mail::FlagChange{{}, true, {}, {}});
  svc->set_flags(Context(), {c}, mail::FlagChange{{}, false, {}, {}});
  EXPECT_FALSE(fake->item(c)->ext.count("0x1090"));
  fake->clear_log();
  // A change that sets nothing, or one for no messages, must not reach the server at all.
  svc->set_flags(Context(), {a}, mail::FlagChange{});
  svc->set_flags(Context(), {}, mail::FlagChange{true, {}, {}, {}});
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(EwsMail, CategoriesIgnoreLetterCase) {
  std::string a = add("a", "2024-01-01T00:00:00Z");
  svc->set_categories(Context(), {a}, {"work", "Tom & Jerry <3"}, {});
  // "Work" is already there as "work", so nothing is added and the first spelling stays.
  svc->set_categories(Context(), {a}, {"Work"}, {});
  EXPECT_EQ(fake->item(a)->categories, (std::vector<std::string>{"work", "Tom & Jerry <3"}));
  svc->set_categories(Context(), {a}, {}, {"WORK", "tom & jerry <3"});
  EXPECT_TRUE(fake->item(a)->categories.empty());
  // Removing the last category deletes the field.
  EXPECT_THAT(requests("UpdateItem").back().body,
              HasSubstr("<t:DeleteItemField><t:FieldURI FieldURI=\"item:Categories\"/>"));

  fake->clear_log();
  std::string gone = add("gone", "2024-01-01T00:00:00Z");
  fake->remove_item(gone);
  // One missing message fails the whole call before anything is written, so the other message
  // keeps its categories.
  EXPECT_THROW(svc->set_categories(Context(), {a, gone}, {"x"}, {}), Error);
  EXPECT_TRUE(requests("UpdateItem").empty());
}

TEST_F(EwsMail, DeleteMovesToTrashOrDeletesForGood) {
  std::string a = add("a", "2024-01-01T00:00:00Z"), b = add("b", "2024-01-02T00:00:00Z");
  std::string in_trash = add("t", "2024-01-03T00:00:00Z", false, trash);
  std::string gone = add("gone", "2024-01-04T00:00:00Z");
  fake->remove_item(gone);
  // The four cases together: two messages to move, one already in the trash and one that no longer
  // exists, which is passed over without an error.
  svc->delete_messages(Context(), {a, in_trash, gone, b}, false, "");
  EXPECT_TRUE(fake->items_in(inbox).empty());
  auto t = fake->items_in(trash);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].subject, "a");
  EXPECT_EQ(t[1].subject, "b");
  auto deletes = requests("DeleteItem");
  ASSERT_EQ(deletes.size(), 2u);
  // The message that lay in the trash is deleted for good in a request of its own, before the
  // other two are moved there.
  EXPECT_THAT(deletes[0].body, HasSubstr("DeleteType=\"HardDelete\""));
  EXPECT_THAT(deletes[1].body, HasSubstr("DeleteType=\"MoveToDeletedItems\""));

  fake->clear_log();
  // A permanent delete treats the missing message the same way and asks for no item first.
  svc->delete_messages(Context(), {t[0].id, gone}, true, "");
  EXPECT_EQ(fake->items_in(trash).size(), 1u);
  EXPECT_EQ(requests("GetItem").size(), 0u);
}

TEST_F(EwsMail, DeleteReportsMessagesTheServerDidNotName) {
  std::string a = add("a", "2024-01-01T00:00:00Z"), refused = add("refused", "2024-01-02T00:00:00Z");
  fake->refuse_item(refused);
  try {
    svc->delete_messages(Context(), {a, refused}, false, "");
    FAIL();
  } catch (const Error& e) {
    // The error counts the failures against the whole request, names the message and carries the
    // server's reason.
    EXPECT_THAT(e.text(), HasSubstr("1 of 2 messages were not deleted (" + refused + ")"));
    EXPECT_THAT(e.text(), HasSubstr("Access is denied. (ErrorAccessDenied)"));
  }
  // The other one was still moved.
  ASSERT_EQ(fake->items_in(inbox).size(), 1u);
  EXPECT_EQ(fake->items_in(inbox)[0].id, refused);
  EXPECT_EQ(fake->items_in(trash).size(), 1u);
}

TEST_F(EwsMail, MoveCopyAndEmpty) {
  std::string work = fake->add_folder("Work", "");
  std::string a = add("a", "2024-01-01T00:00:00Z"), b = add("b", "2024-01-02T00:00:00Z");
  // Reads the message once, so that the check after the move also covers content that was read
  // before.
  svc->raw(Context(), a);
  svc->copy(Context(), {a}, work);
  svc->move(Context(), {a, b}, work);
  // The copy of a, then a and b themselves.
  EXPECT_EQ(fake->items_in(work).size(), 3u);
  EXPECT_TRUE(fake->items_in(inbox).empty());
  fake->clear_log();
  // The moved message is no longer read from the cache.
  EXPECT_THROW(svc->raw(Context(), a), Error);
  // The old id no longer names a message, so moving it again fails.
  EXPECT_THROW(svc->move(Context(), {a}, work), Error);
  std::string sub = fake->add_folder("Sub", work);
  add("s", "2024-01-02T00:00:00Z", false, sub);
  // Emptying removes the messages of the folder itself; the subfolder and its message stay.
  svc->empty_folder(Context(), work);
  EXPECT_TRUE(fake->items_in(work).empty());
  EXPECT_EQ(fake->items_in(sub).size(), 1u);
}

TEST_F(EwsMail, FolderManagement) {
  std::string top = svc->create_folder(Context(), "Top \"quoted\" & <odd>", "");
  auto f = fake->folder(top);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Top \"quoted\" & <odd>");
  // An empty parent id places the folder directly under the message root.
  EXPECT_EQ(f->parent, fake->folder_id("msgfolderroot"));
  std::string child = svc->create_folder(Context(), "Child", top);
  EXPECT_EQ(fake->folder(child)->parent, top);
  EXPECT_THROW(svc->create_folder(Context(), "Child", top), Error);

  // No parent value at all means that the folder stays where it is.
  svc->rename_folder(Context(), child, "Renamed", std::nullopt);
  EXPECT_EQ(fake->folder(child)->name, "Renamed");
  EXPECT_EQ(fake->folder(child)->parent, top);
  fake->clear_log();
  // An empty name keeps the name, while an empty parent moves the folder to the top. A single
  // MoveFolder is sent and no rename.
  svc->rename_folder(Context(), child, "", std::string());
  EXPECT_EQ(fake->folder(child)->parent, fake->folder_id("msgfolderroot"));
  EXPECT_THAT(fake->ops(), ElementsAre("MoveFolder"));

  svc->set_folder_subscribed(Context(), child, false);
  // The stored property says hidden, so its value is the reverse of subscribed.
  EXPECT_EQ(fake->folder(child)->ext["CorvaneHidden"], "1");
  svc->set_folder_subscribed(Context(), child, true);
  EXPECT_EQ(fake->folder(child)->ext["CorvaneHidden"], "0");

  // Elsewhere: moved to the trash; directly in the trash: gone for good;
  // deeper inside the trash: moved again.
  std::string nested = svc->create_folder(Context(), "Nested", top);
  svc->delete_folder(Context(), top);
  EXPECT_EQ(fake->folder(top)->parent, trash);
  // The folder went into the trash inside "Top", so its parent is not the trash itself and it is
  // moved, not deleted.
  svc->delete_folder(Context(), nested);
  EXPECT_EQ(fake->folder(nested)->parent, trash);
  svc->delete_folder(Context(), top);
  EXPECT_FALSE(fake->folder(top));
}

TEST_F(EwsMail, DraftsReplaceTheirPreviousVersion) {
  mail::Draft d = draft("Draft one");
  d.bcc = {{"Carl", "carl@example.com"}};
  std::string first = svc->save_draft(Context(), d);
  auto it = fake->item(first);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->folder, fake->folder_id("drafts"));
  // The Bcc line has to be in the stored draft, or the hidden recipients would be lost when it is
  // opened again.
  EXPECT_TRUE(it->mime.starts_with("Bcc: \"Carl\" <carl@example.com>\r\n")) << it->mime.substr(0, 80);
  EXPECT_TRUE(it->is_draft);

  // The id names the version to replace. The save creates a new message and then removes this one,
  // so callers must go on with the returned id.
  d.id = first;
  d.subject = "Draft two";
  std::string second = svc->save_draft(Context(), d);
  EXPECT_NE(second, first);
  EXPECT_FALSE(fake->item(first));
  EXPECT_EQ(fake->item(second)->subject, "Draft two");

  // Removing the previous version may fail; the save still counts.
  d.id = second;
  // Makes the removal fail after the new version is stored, so both versions remain and the log
  // has a warning.
  fake->add_fault({"DeleteItem", 500, "", "<html>oops</html>"});
  std::string third = svc->save_draft(Context(), d);
  EXPECT_TRUE(fake->item(third));
  EXPECT_TRUE(fake->item(second));
  EXPECT_THAT(logged(), HasSubstr("could not remove previous draft version"));
}

TEST_F(EwsMail, DraftSavedWithoutIdFailsAndKeepsTheOldOne) {
  std::string first = svc->save_draft(Context(), draft("Draft one"));
  // The server stores the draft but does not return its id. Without that id the save fails, and
  // the old version must not be deleted.
  fake->set_omit_created_ids(true);
  mail::Draft d = draft("Draft two");
  d.id = first;
  try {
    svc->save_draft(Context(), d);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.text(), HasSubstr("without naming it"));
  }
  EXPECT_TRUE(fake->item(first));
  EXPECT_TRUE(requests("DeleteItem").empty());
}

// A name or subject read from a hostile message never becomes a header
// line of its own.
TEST_F(EwsMail, HeaderTextCarriesNoLineBreaks) {
  mail::Draft d = draft("Re: Plan\r\nBcc: hidden@example.com");
  d.to = {{"Mallory\nBcc: hidden-name@example.com", "mallory@example.com"}};
  svc->send(Context(), d);
  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The line break put in front lets the search below find a header on the first line too, and the
  // + 2 keeps the break that ends the last header.
  const std::string head = "\r\n" + sent[0].mime.substr(0, sent[0].mime.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  // The carriage return and the line feed each become a space, hence the two spaces.
  EXPECT_NE(head.find("\r\nSubject: Re: Plan  Bcc: hidden@example.com\r\n"), std::string::npos) << head;
}

TEST_F(EwsMail, SendingNowAndLater) {
  std::string original = add("original", "2024-01-01T00:00:00Z");
  std::string forwarded = add("fwd", "2024-01-01T00:00:00Z");
  std::string old = svc->save_draft(Context(), draft("Reply"));
  mail::Draft d = draft("Reply");
  // Sending has to remove this stored draft, and the two ids below have to mark the original as
  // answered and the other message as forwarded.
  d.id = old;
  d.reply_to_id = original;
  d.forward_of_id = forwarded;
  d.bcc = {{"", "carl@example.com"}};
  svc->send(Context(), d);
  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].disposition, "SendAndSaveCopy");
  // An empty name leaves just the address in angle brackets, without quotes.
  EXPECT_TRUE(sent[0].mime.starts_with("Bcc: <carl@example.com>\r\n")) << sent[0].mime.substr(0, 40);
  EXPECT_FALSE(fake->item(old));
  EXPECT_EQ(fake->item(original)->ext["0x1081"], "102");
  EXPECT_EQ(fake->item(forwarded)->ext["0x1081"], "104");
  EXPECT_EQ(fake->items_in(fake->folder_id("sentitems")).size(), 1u);

  mail::Draft later = draft("Later");
  // Built from whole seconds, so its text can be compared exactly with the stored property below.
  Instant when = Instant::from_unix(Instant::now().unix_seconds() + 3600);
  later.send_at = when;
  svc->send(Context(), later);
  sent = fake->sent();
  ASSERT_EQ(sent.size(), 2u);
  // A later send goes out through a SendItem request on a stored draft, unlike an immediate one.
  EXPECT_EQ(sent[1].disposition, "SendItem");
  EXPECT_EQ(sent[1].ext["0xe07"], "8");
  EXPECT_EQ(sent[1].ext["0x3fef"], when.rfc3339());

  mail::Draft past = draft("Past");
  // A send time that has passed is treated as sending now.
  past.send_at = Instant::from_unix(Instant::now().unix_seconds() - 60);
  svc->send(Context(), past);
  EXPECT_EQ(fake->sent().back().disposition, "SendAndSaveCopy");

  // A refused deferred send leaves no draft behind.
  fake->add_fault({"SendItem", 500, "", "<html>no</html>"});
  size_t drafts = fake->items_in(fake->folder_id("drafts")).size();
  // The fault hits the step after the draft was created, so the service has to take that draft
  // away again before it throws.
  EXPECT_THROW(svc->send(Context(), later), Error);
  EXPECT_EQ(fake->items_in(fake->folder_id("drafts")).size(), drafts);

  fake->clear_log();
  mail::Draft nobody = draft("Nobody");
  nobody.to.clear();
  try {
    svc->send(Context(), nobody);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no recipients");
  }
  // The recipients are checked before any request goes out.
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(EwsMail, SendSucceedsWhenCleanupFails) {
  std::string old = svc->save_draft(Context(), draft("x"));
  mail::Draft d = draft("x");
  d.id = old;
  // Names no stored message, so marking the original fails, as the fault below makes the removal
  // of the draft fail.
  d.reply_to_id = "no-such-message";
  fake->add_fault({"DeleteItem", 500, "", "<html/>"});
  // The message has already gone out. An error here would lead the user to send it a second time,
  // so both failures are just logged.
  EXPECT_NO_THROW(svc->send(Context(), d));
  EXPECT_THAT(logged(), HasSubstr("could not remove draft after sending"));
  EXPECT_THAT(logged(), HasSubstr("could not mark original as answered"));
}

TEST_F(EwsMail, AttachmentsFromUploadsAndFromOtherMessages) {
  std::string with =
      fake->add_item(inbox, sample_mime("att", "bob@example.com", "alice@example.com", true), "2024-03-04T05:06:07Z");
  mail::Message m = svc->get(Context(), with);
  StringReader r("uploaded bytes");
  mail::Upload up = svc->upload(Context(), "notes.txt", "text/plain", r);
  mail::Draft d = draft("Fwd");
  mail::Upload ref;
  // An attachment of another message is named by the message id, a bar and the part id; its bytes
  // are fetched when the draft is sent.
  ref.id = with + "|" + m.attachments[0].id;
  ref.name = "data.bin";
  d.attachments = {up, ref};
  svc->send(Context(), d);
  mail::Message out = mail::parse(fake->sent().back().mime);
  ASSERT_EQ(out.attachments.size(), 2u);
  // The sent message keeps the order of the draft, so index 1 is the one taken from the other
  // message.
  EXPECT_EQ(read_all(*svc->attachment(Context(), fake->items_in(fake->folder_id("sentitems")).back().id,
                                      out.attachments[1].id, "", "")),
            "attachment-bytes-0123456789");

  mail::Upload lost;
  // An id the upload store does not hold: the send must fail and name the file, not go out without
  // it.
  lost.id = "0123456789abcdef0123456789abcdef";
  lost.name = "lost.txt";
  d.attachments = {lost};
  try {
    svc->send(Context(), d);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.text(), HasSubstr("attachment \"lost.txt\" is no longer available"));
  }
  EXPECT_TRUE(svc->quotas(Context()).empty());
  EXPECT_EQ(svc->identities(Context())[0].email, "alice@example.com");
}

TEST_F(EwsMail, WatchCallsBackWhenCountsChange) {
  // The default interval of a minute would make the test far too slow.
  svc->set_watch_interval(std::chrono::milliseconds(50));
  // Atomic because the watch thread raises it while the test thread reads it.
  std::atomic<int> changes{0};
  // A child context, so that cancelling it ends the watch.
  Context ctx = Context().child();
  std::thread t([&] {
    svc->watch(
        ctx, [&] { ++changes; }, [](const Error&) {});
  });
  // Waits up to about 20 seconds (2000 times 10 ms) and does not fail by itself; the check after
  // it does.
  auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && changes < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Two checks have run: the starting point is set and nothing changed since.
  for (int i = 0; i < 2000 && requests("FindFolder").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(changes, 0);
  add("new", "2024-01-01T00:00:00Z");
  wait_for(1);
  // One new message gives exactly one call, although the checks go on at 50 ms.
  EXPECT_EQ(changes, 1);
  // The checks fail for a while just as a folder is added. The watch has to survive that and still
  // report the change afterwards.
  fake->add_fault({"FindFolder", 500, "", "<html/>", std::nullopt, false, 3});
  fake->add_folder("Another", "");
  wait_for(2);
  EXPECT_EQ(changes, 2);
  ctx.cancel();
  // The thread uses local variables by reference, so it must have ended before the test returns.
  t.join();
  EXPECT_THAT(logged(), HasSubstr("change check failed"));
}

TEST_F(EwsMail, AMailboxWithoutInboxIsRefused) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<m:GetFolderResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\">"
      "<m:ResponseMessages><m:GetFolderResponseMessage ResponseClass=\"Error\"><m:ResponseCode>ErrorX</m:ResponseCode>"
      "</m:GetFolderResponseMessage><m:GetFolderResponseMessage ResponseClass=\"Error\"><m:MessageText>no inbox here"
      "</m:MessageText><m:ResponseCode>ErrorFolderNotFound</m:ResponseCode></m:GetFolderResponseMessage>"
      "</m:ResponseMessages></m:GetFolderResponse></s:Body></s:Envelope>";
  // The answer has status 200 and carries the errors inside: the first for the message root, the
  // second for the inbox. The inbox error is the one that must be reported.
  fake->add_fault({"GetFolder", 200, "", body});
  try {
    // A second service is needed, since the one from SetUp has its folder ids already.
    EwsMailService::make(Context(), client, uploads, mail::Identity{});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Exchange Web Services: no inbox here (ErrorFolderNotFound)");
  }
}

TEST(EwsSummary, MarksAddressesAndImportance) {
  ews::Item it;
  it.importance = "HIGH";
  it.to = {{"No address", ""}, {"Bo", "bo@example.com"}};
  // A sender without an address is dropped, just like the first recipient above.
  it.from = ews::Mailbox{"x", ""};
  // 103 counts as answered too, besides the 102 that the service writes itself.
  it.extended = {{"0x1081", "", "103"}, {"0x1090", "", "2"}};
  mail::Summary s = ews_summary(it);
  EXPECT_EQ(s.importance, "high");
  ASSERT_EQ(s.to.size(), 1u);
  EXPECT_EQ(s.to[0].email, "bo@example.com");
  EXPECT_TRUE(s.from.empty());
  EXPECT_TRUE(s.flags.answered);
  EXPECT_TRUE(s.flags.flagged);
  // The same item is used again; the new list of extended properties replaces both earlier ones.
  it.importance = "Normal";
  it.extended = {{"0x1081", "", "104"}};
  s = ews_summary(it);
  EXPECT_EQ(s.importance, "");
  EXPECT_TRUE(s.flags.forwarded);
  EXPECT_FALSE(s.flags.answered);
}

}  // namespace
}  // namespace corvane::exchange
