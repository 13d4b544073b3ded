// The JMAP mail backend against a private Cyrus IMAP with JMAP (started once
// for the program); each test works as a user of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/jmap/mail_service.h"
#include "mail/header.h"
#include "mail/mime_parse.h"
#include "base/text.h"
#include "support/jmap_backend_env.h"
#include "netutil/tls_options.h"

namespace corvane::jmapmail {
namespace {

using jmap::testing::Cyrus;
using testing::cyrus;
using testing::kMaxObjectsInSet;

// Drives the mail service end to end against a real server and checks what the server holds
// afterwards. Registering the environment in a namespace-scope initialiser puts it in place before
// the tests run, and googletest owns the object from then on. A test makes a User, seeds mail over
// IMAP through cyrus(), acts through the JMAP service, and reads the result back with new
// requests. Accounts differ from test to test, so tests may run in any order. The server and its
// relay directory are shared, so relayed mail has to be found by a unique subject.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::CyrusEnvironment);

// The subject doubles as the local part of the Message-ID, so two messages of one test need
// different subjects if they are to count as different mail. The Date is fixed, which means header
// dates cannot tell these messages apart.
std::string message(const std::string& subject, const std::string& from = "Bob <bob@example.com>",
                    const std::string& body = "Hello there\r\n") {
  return "From: " + from + "\r\nTo: Someone <someone@example.com>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

// One account with its own client and service. The lookups fetch from the server anew at each
// call, so a result reflects what the last change did there and not what the test remembers. Pick
// a name no other test uses: leftover mail would upset the exact counts and lists compared below.
struct User {
  // The parameter is moved into the member of the same name, so the body has to say this->name;
  // plain name would be the moved-from parameter.
  explicit User(std::string name) : name(std::move(name)) {
    cyrus().imap(this->name, {"login"});
    client = jmap::Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(120)), cyrus().session_url(),
                                {this->name, Cyrus::kPassword, ""});
    svc = MailService::make(ctx, client);
  }
  // Closes the service while ctx and client still exist, since members are destroyed after this
  // body has run.
  ~User() { svc->close(); }

  // Returns the first folder whose role or name matches, in the server's order. A folder without a
  // match gives an empty id and no failure, so a misspelt role shows up later, as a wrong listing.
  std::string folder(const std::string& role_or_name) {
    for (const auto& f : svc->folders(ctx)) {
      if (f.role == role_or_name || f.name == role_or_name) return f.id;
    }
    return {};
  }
  // Asks for a single page of 500, so a folder holding more would come back cut off. The limit
  // should not simply be raised: the service turns 501 into 100, as
  // ListSendsTheQueryAndKeepsItsOrder shows.
  std::vector<mail::Summary> all(const std::string& folder_id) {
    mail::Query q;
    q.folder_id = folder_id;
    q.limit = 500;
    return svc->list(ctx, q).messages;
  }
  // Sorted, so that a test can compare a folder's contents without relying on the listing order.
  // Duplicates stay, which lets a message listed twice fail the comparison.
  std::vector<std::string> subjects(const std::string& folder_id) {
    std::vector<std::string> out;
    for (const auto& m : all(folder_id)) out.push_back(m.subject);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the order of the listing, unlike subjects(). With more than one message, use it for sets
  // of ids or look ids up by subject.
  std::vector<std::string> ids(const std::string& folder_id) {
    std::vector<std::string> out;
    for (const auto& m : all(folder_id)) out.push_back(m.id);
    return out;
  }

  // Declared first, so it is constructed before the members that are made with it and destroyed
  // after them.
  Context ctx;
  std::string name;
  jmap::ClientPtr client;
  std::shared_ptr<MailService> svc;
};

TEST(JmapMailCyrus, FoldersCarryTheirRoles) {
  User u("folders");
  auto folders = u.svc->folders(u.ctx);
  std::map<std::string, std::string> roles;
  for (const auto& f : folders) {
    // Folders without a role would share the empty key and overwrite one another, which does no
    // harm as just named roles are looked up. A missing role reads as an empty name below and
    // fails its comparison.
    roles[f.role] = f.name;
    EXPECT_FALSE(f.read_only) << f.name;
  }
  EXPECT_EQ(roles["inbox"], "Inbox");
  EXPECT_EQ(roles["drafts"], "Drafts");
  EXPECT_EQ(roles["sent"], "Sent");
  EXPECT_EQ(roles["trash"], "Trash");
  EXPECT_EQ(roles["archive"], "Archive");
  EXPECT_EQ(u.svc->role_id(u.ctx, "trash"), u.folder("trash"));
  // EXPECT_THROW checks the type alone. The inner catch compares the text and then rethrows, so
  // both are tested; without the rethrow the outer check would report that nothing was thrown.
  EXPECT_THROW(
      {
        try {
          u.svc->role_id(u.ctx, "nosuchrole");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "no mailbox with role \"nosuchrole\"");
          throw;
        }
      },
      Error);
  EXPECT_TRUE(u.svc->quotas(u.ctx).empty());  // Cyrus lists no quota capability
}

// The three messages are built so that the sort keys disagree: by subject they run alpha, bravo,
// charlie, by sender Ann, Bea, Cid, which is alpha, charlie, bravo, and by size bravo leads with
// its 4000 characters. A sort that ignored its key would therefore fail at least one case.
TEST(JmapMailCyrus, ListsFiltersSortsAndPages) {
  User u("lister");
  cyrus().append("lister", "INBOX", message("alpha", "Ann <ann@example.com>"), "\\Seen");
  cyrus().append("lister", "INBOX", message("bravo", "Cid <cid@example.com>", std::string(4000, 'x') + "\r\n"),
                 "\\Flagged");
  cyrus().append("lister", "INBOX", message("charlie unique-word", "Bea <bea@example.com>"));
  // Runs after the last append, so that the text search further down can find the word in the
  // third message.
  cyrus().index("lister");
  const std::string inbox = u.folder("inbox");

  struct Case {
    std::string name;
    mail::Query q;
    std::vector<std::string> subjects;
    std::int64_t total;
  };
  // Builds a query on the inbox; the filter cases take a copy of its result and set one more
  // field, so a case tests one filter at a time.
  auto q = [&](std::string sort, bool asc, std::int64_t offset, std::int64_t limit) {
    mail::Query x;
    x.folder_id = inbox;
    x.sort = std::move(sort);
    x.ascending = asc;
    x.offset = offset;
    x.limit = limit;
    return x;
  };
  std::vector<Case> cases;
  cases.push_back({"subject ascending", q("subject", true, 0, 10), {"alpha", "bravo", "charlie unique-word"}, 3});
  // Descending order is charlie, bravo, alpha. Offset 1 with limit 1 cuts out bravo, while the
  // total still counts the 3 matches and not the page.
  cases.push_back({"subject descending, paged", q("subject", false, 1, 1), {"bravo"}, 3});
  cases.push_back({"size descending", q("size", false, 0, 1), {"bravo"}, 3});
  cases.push_back({"from ascending", q("from", true, 0, 3), {"alpha", "charlie unique-word", "bravo"}, 3});
  // alpha was appended as \Seen, so two messages are left and the total drops to 2: it counts what
  // passes the filter, not what the folder holds.
  auto unread = q("subject", true, 0, 10);
  unread.unread_only = true;
  cases.push_back({"unread only", unread, {"bravo", "charlie unique-word"}, 2});
  auto flagged = q("subject", true, 0, 10);
  flagged.flagged = true;
  cases.push_back({"flagged", flagged, {"bravo"}, 1});
  auto text = q("date", true, 0, 10);
  // The blanks around the word must not become part of the search; the case expects the match as
  // if they were not there.
  text.text = "  unique-word ";
  cases.push_back({"text", text, {"charlie unique-word"}, 1});
  // Uses EXPECT, so one failing case does not hide the others, and the case name in the output
  // tells which it was.
  for (const auto& c : cases) {
    auto r = u.svc->list(u.ctx, c.q);
    std::vector<std::string> got;
    for (const auto& m : r.messages) got.push_back(m.subject);
    EXPECT_EQ(got, c.subjects) << c.name;
    EXPECT_EQ(r.total, c.total) << c.name;
    EXPECT_EQ(r.offset, c.q.offset) << c.name;
  }
  // Ascending by subject puts alpha first, the one message from Ann with \Seen. at(0) throws on an
  // empty page, where plain indexing would be undefined.
  auto first = u.svc->list(u.ctx, q("subject", true, 0, 1)).messages.at(0);
  EXPECT_EQ(first.from, (std::vector<mail::Address>{{"Ann", "ann@example.com"}}));
  EXPECT_TRUE(first.flags.seen);
  EXPECT_EQ(first.folder_ids, std::vector<std::string>{inbox});
  EXPECT_FALSE(first.date.is_zero());
}

// Nested three deep: mixed holds a related part and the CSV, related holds an alternative part and
// the logo, and alternative holds the plain and HTML bodies. The HTML refers to the logo by its
// Content-ID, which is what makes it an inline image. Lines end in CRLF because the test later
// compares the stored source byte for byte.
const char* kRich =
    "From: Bob <bob@example.com>\r\n"
    "To: Al <al@example.com>\r\n"
    "Cc: Cy <cy@example.com>\r\n"
    "Subject: rich\r\n"
    "Message-ID: <rich@example.com>\r\n"
    "In-Reply-To: <earlier@example.com>\r\n"
    "Importance: high\r\n"
    "Disposition-Notification-To: Bob <bob@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=outer\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/related; boundary=rel\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: multipart/alternative; boundary=alt\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Plain text body\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>HTML body <img src=\"cid:logo@x\"></p>\r\n"
    "--alt--\r\n"
    "--rel\r\n"
    "Content-Type: image/png; name=logo.png\r\n"
    "Content-ID: <logo@x>\r\n"
    "Content-Disposition: inline; filename=logo.png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--rel--\r\n"
    "--outer\r\n"
    "Content-Type: text/csv; name=data.csv\r\n"
    "Content-Disposition: attachment; filename=data.csv\r\n"
    "\r\n"
    "a,b\r\n1,2\r\n"
    "--outer--\r\n";

TEST(JmapMailCyrus, ReadsMessageBodiesAttachmentsAndSource) {
  User u("reader");
  cyrus().append("reader", "INBOX", kRich);
  auto list = u.all(u.folder("inbox"));
  ASSERT_EQ(list.size(), 1u);
  auto m = u.svc->get(u.ctx, list[0].id);
  EXPECT_EQ(m.subject, "rich");
  EXPECT_EQ(m.importance, "high");
  EXPECT_EQ(m.message_id, "rich@example.com");
  EXPECT_EQ(m.in_reply_to, std::vector<std::string>{"earlier@example.com"});
  EXPECT_EQ(m.cc, (std::vector<mail::Address>{{"Cy", "cy@example.com"}}));
  EXPECT_EQ(m.read_receipt_to, "bob@example.com");
  // Trimmed because the line end around a body may or may not come with the value; the words are
  // what matter here.
  EXPECT_EQ(trim(m.text), "Plain text body");
  EXPECT_NE(m.html.find("<p>HTML body"), std::string::npos);
  // The inline image is both an HTML-body image and an attachment part of
  // the server's answer: it is listed once.
  std::map<std::string, mail::Attachment> by_name;
  // The map keeps one entry per name and would hide a doubled attachment. That is why the next
  // check counts the vector itself.
  for (const auto& a : m.attachments) by_name[a.name] = a;
  EXPECT_EQ(m.attachments.size(), 2u);
  // These stop the test when a name is missing; operator[] would otherwise insert an empty
  // attachment and the later checks would run on that.
  ASSERT_TRUE(by_name.count("data.csv"));
  ASSERT_TRUE(by_name.count("logo.png"));
  EXPECT_EQ(by_name["logo.png"].cid, "logo@x");
  EXPECT_TRUE(by_name["logo.png"].inline_image);
  EXPECT_FALSE(by_name["data.csv"].inline_image);

  auto csv = u.svc->attachment(u.ctx, m.id, by_name["data.csv"].id, "data.csv", "text/csv");
  // The part was written as "a,b", CRLF, "1,2", CRLF. In MIME the line break before a boundary
  // belongs to the boundary, so the last CRLF is not part of the content.
  EXPECT_EQ(read_all(*csv), "a,b\r\n1,2");
  auto raw = u.svc->raw(u.ctx, m.id);
  EXPECT_EQ(read_all(*raw), kRich);

  // An id the server does not know has to surface as an error, not as an empty message.
  EXPECT_THROW(u.svc->get(u.ctx, "Mnosuchid"), Error);
}

// A body too large for the message record is not read into it: it is listed
// as a part that reads whole.
TEST(JmapMailCyrus, ALargeBodyIsReadThroughItsPart) {
  User u("large");
  // A line below is 37 bytes with its CRLF and 36 with a bare line feed. The body therefore keeps
  // at least 1.25 * 36 / 37, about 1.21 times the bound, once the carriage returns are gone, and
  // still lands over it.
  std::string body;
  // Well over: the server hands the value with bare line feeds.
  while (body.size() <= mail::kMaxBodyText * 5 / 4) body += "A line of a very long message text.\r\n";
  cyrus().append("large", "INBOX", message("long", "Bob <bob@example.com>", body));
  auto list = u.all(u.folder("inbox"));
  ASSERT_EQ(list.size(), 1u);
  auto m = u.svc->get(u.ctx, list[0].id);
  EXPECT_EQ(m.subject, "long");
  EXPECT_TRUE(m.text.empty());
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].type, "text/plain");
  // The size counts the body as it was sent, carriage returns included, although the server's body
  // value lacks them.
  EXPECT_EQ(m.attachments[0].size, static_cast<std::int64_t>(body.size()));
  // Compared inside EXPECT_TRUE, so a failure does not print two very long bodies.
  EXPECT_TRUE(read_all(*u.svc->attachment(u.ctx, m.id, m.attachments[0].id, m.attachments[0].name, "text/plain")) ==
              body);
}

TEST(JmapMailCyrus, FlagsAndCategoriesInChunks) {
  User u("flagger");
  // Two full chunks and a rest of three, so the change needs three rounds, and a loop that dropped
  // the last partial chunk would leave three messages unmarked.
  const int n = 2 * kMaxObjectsInSet + 3;
  cyrus().append("flagger", "INBOX", message("bulk"), "", n);
  const std::string inbox = u.folder("inbox");
  auto ids = u.ids(inbox);
  // Stops here if the page did not hold the whole set; the flag checks would otherwise pass over
  // fewer messages than intended.
  ASSERT_EQ(ids.size(), static_cast<size_t>(n));

  mail::FlagChange change;
  change.seen = true;
  change.flagged = true;
  u.svc->set_flags(u.ctx, ids, change);
  for (const auto& m : u.all(inbox)) {
    EXPECT_TRUE(m.flags.seen && m.flags.flagged) << m.subject;
  }
  // Sets seen alone. A field left unset means no change, which differs from false, which removes
  // the mark.
  mail::FlagChange clear;
  clear.seen = false;
  u.svc->set_flags(u.ctx, {ids[0]}, clear);
  auto after = u.svc->get(u.ctx, ids[0]);
  EXPECT_FALSE(after.flags.seen);
  EXPECT_TRUE(after.flags.flagged);  // absent marks stay

  // Category names become keywords the server accepts (which it keeps in
  // lower case); none names a system keyword.
  u.svc->set_categories(u.ctx, {ids[0]}, {"Work Project", "$seen", "a/b~c", "Büro"}, {});
  auto cats = u.svc->get(u.ctx, ids[0]);
  // The category "$seen" was just added. Had it gone out as it stands, the message would now count
  // as read.
  EXPECT_FALSE(cats.flags.seen);
  std::vector<std::string> got = cats.categories;
  std::sort(got.begin(), got.end());
  // Characters a keyword cannot carry become underscores: "Work Project" turns into work_project,
  // and "a/b~c" into a_b_c. The ü is two bytes in UTF-8 yet leaves one underscore.
  EXPECT_EQ(got, (std::vector<std::string>{"_seen", "a_b_c", "b_ro", "work_project"}));
  // Removal takes the names as the user knows them, so it has to map them the same way as adding
  // did, or it would look for keywords the message does not have.
  u.svc->set_categories(u.ctx, {ids[0]}, {}, {"a/b~c", "Work Project"});
  got = u.svc->get(u.ctx, ids[0]).categories;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"_seen", "b_ro"}));
}

// One mailbox state is carried through the whole test, so the order of the steps matters: a later
// check relies on where the earlier steps left the messages.
TEST(JmapMailCyrus, MovesCopiesDeletesAndEmpties) {
  User u("mover");
  cyrus().append("mover", "INBOX", message("one"));
  cyrus().append("mover", "INBOX", message("two"));
  cyrus().append("mover", "INBOX", message("three"));
  const std::string inbox = u.folder("inbox"), archive = u.folder("archive"), trash = u.folder("trash");
  const std::string keep = u.svc->create_folder(u.ctx, "Keep", "");
  std::map<std::string, std::string> id;
  // Ids are noted once, before anything moves. In JMAP a message keeps its id when its folders
  // change, so they stay valid through the moves and copies below.
  for (const auto& m : u.all(inbox)) id[m.subject] = m.id;

  u.svc->move(u.ctx, {id["one"]}, archive);
  EXPECT_EQ(u.subjects(archive), std::vector<std::string>{"one"});
  EXPECT_EQ(u.subjects(inbox), (std::vector<std::string>{"three", "two"}));

  // A copy within the account adds a second folder to the same message. That explains why the
  // inbox still lists it, and why destroying id["two"] later clears Keep as well.
  u.svc->copy(u.ctx, {id["two"]}, keep);
  EXPECT_EQ(u.subjects(keep), std::vector<std::string>{"two"});
  EXPECT_EQ(u.subjects(inbox), (std::vector<std::string>{"three", "two"}));

  // Emptying the inbox removes only its membership of the copied message.
  u.svc->empty_folder(u.ctx, inbox);
  EXPECT_TRUE(u.subjects(inbox).empty());
  EXPECT_EQ(u.subjects(keep), std::vector<std::string>{"two"});

  // Delete moves to the trash; deleting again from the trash destroys.
  u.svc->delete_messages(u.ctx, {id["one"]}, false, "");
  EXPECT_TRUE(u.subjects(archive).empty());
  EXPECT_EQ(u.subjects(trash), std::vector<std::string>{"one"});
  u.svc->delete_messages(u.ctx, {id["one"]}, false, "");
  EXPECT_TRUE(u.subjects(trash).empty());

  // Permanent and with no folder named: the message itself is destroyed, so it leaves Keep without
  // a stop in the trash, and reading it fails.
  u.svc->delete_messages(u.ctx, {id["two"]}, true, "");
  EXPECT_TRUE(u.subjects(keep).empty());
  EXPECT_THROW(u.svc->get(u.ctx, id["two"]), Error);
}

// The last argument of delete_messages names the folder the user is looking at. With it, a
// deletion takes away that one membership as long as another folder still holds the message.
TEST(JmapMailCyrus, DeleteFromOneOfTwoFoldersLeavesOnlyThatFolder) {
  User u("twofolders");
  cyrus().append("twofolders", "INBOX", message("copied"));
  cyrus().append("twofolders", "INBOX", message("kept"));
  const std::string inbox = u.folder("inbox"), trash = u.folder("trash");
  const std::string keep = u.svc->create_folder(u.ctx, "Keep", "");
  std::map<std::string, std::string> id;
  for (const auto& m : u.all(inbox)) id[m.subject] = m.id;
  u.svc->copy(u.ctx, {id["copied"], id["kept"]}, keep);
  // In sorted order, as subjects() returns it.
  const std::vector<std::string> both{"copied", "kept"};
  ASSERT_EQ(u.subjects(keep), both);

  // Deleted in the inbox: gone from there only, not in the trash.
  u.svc->delete_messages(u.ctx, {id["copied"]}, false, inbox);
  EXPECT_EQ(u.subjects(inbox), std::vector<std::string>{"kept"});
  EXPECT_EQ(u.subjects(keep), both);
  EXPECT_TRUE(u.subjects(trash).empty());

  // Its last folder: into the trash.
  u.svc->delete_messages(u.ctx, {id["copied"]}, false, keep);
  EXPECT_EQ(u.subjects(keep), std::vector<std::string>{"kept"});
  EXPECT_EQ(u.subjects(trash), std::vector<std::string>{"copied"});

  // Deleted for good from one folder: the other keeps the message.
  u.svc->delete_messages(u.ctx, {id["kept"]}, true, keep);
  // With a folder named, even a permanent deletion stops at that folder. Compare the test above,
  // where an empty folder argument destroys the message everywhere.
  EXPECT_TRUE(u.subjects(keep).empty());
  EXPECT_EQ(u.subjects(inbox), std::vector<std::string>{"kept"});
  EXPECT_EQ(u.svc->get(u.ctx, id["kept"]).subject, "kept");
}

// Cyrus' event source answers 204 No Content: new mail is found by asking
// for the states on an interval instead.
TEST(JmapMailCyrus, NewMailIsAnnouncedThoughTheEventSourceAnswersNothing) {
  User u("pushless");
  // Set before the watcher starts, so that its checks run at this pace from the outset.
  u.client->set_poll_interval(std::chrono::milliseconds(100));
  // Atomic because the watcher thread increments it while the test thread polls it.
  std::atomic<int> email_changes{0};
  // A context for the watcher alone: cancelling it ends the watch and leaves the one in User as it
  // is.
  Context ctx = Context().child();
  std::thread watcher([&] {
    u.client->watch(ctx, {}, [&](const std::map<std::string, std::map<std::string, std::string>>& changed) {
      for (const auto& [account, states] : changed) {
        // The states come per account and then per type. A change of another type, such as a
        // mailbox count, is not taken for new mail.
        if (states.count("Email")) ++email_changes;
      }
    });
  });
  // The first check only learns the states: mail goes in until one is announced.
  bool announced = false;
  // Bounded at 20 rounds of up to 200 sleeps of 10 ms, about 2 seconds a round and 40 in total. A
  // single message would not do, since one arriving before the first check is part of the starting
  // state.
  for (int i = 0; i < 20 && !announced; ++i) {
    cyrus().append("pushless", "INBOX", message("new " + std::to_string(i)));
    for (int k = 0; k < 200 && email_changes == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    announced = email_changes > 0;
  }
  // Cancel has to come before join, because nothing else in the test ends the watch. The check
  // follows the join, so a failure cannot leave the thread running with references to these
  // locals.
  ctx.cancel();
  watcher.join();
  EXPECT_TRUE(announced);
}

TEST(JmapMailCyrus, ManagesFolders) {
  User u("folderer");
  const std::string parent = u.svc->create_folder(u.ctx, "Projects", "");
  ASSERT_FALSE(parent.empty());
  const std::string child = u.svc->create_folder(u.ctx, "Alpha", parent);
  // Fetches the list at each call, so the checks see the server's state. An unknown id gives a
  // default Folder with an empty id, which the last check uses to prove the deletion.
  auto find = [&](const std::string& id) {
    for (const auto& f : u.svc->folders(u.ctx)) {
      if (f.id == id) return f;
    }
    return mail::Folder{};
  };
  EXPECT_EQ(find(child).parent_id, parent);
  EXPECT_TRUE(find(child).subscribed);

  // The parent argument has two ways of being empty: nullopt leaves the folder where it is, while
  // the empty string in the second call moves it to the top level. An empty name likewise means
  // keep the name.
  u.svc->rename_folder(u.ctx, child, "Beta", std::nullopt);
  EXPECT_EQ(find(child).name, "Beta");
  EXPECT_EQ(find(child).parent_id, parent);
  u.svc->rename_folder(u.ctx, child, "", std::string());
  EXPECT_EQ(find(child).name, "Beta");
  EXPECT_EQ(find(child).parent_id, "");

  u.svc->set_folder_subscribed(u.ctx, child, false);
  EXPECT_FALSE(find(child).subscribed);

  // Reachable as plain "Beta" because the folder was moved to the top level above. The message
  // makes this the deletion of a folder that is not empty.
  cyrus().append("folderer", "Beta", message("inside"));
  u.svc->delete_folder(u.ctx, child);
  EXPECT_EQ(find(child).id, "");
}

// Folder names the server refuses read in plain words, with the code of an
// invalid request.
TEST(JmapMailCyrus, RefusedFolderNamesReadInPlainWords) {
  // The two folders are made first because the cases collide with "Projects", and the rename case
  // needs another folder to rename.
  User u("namer");
  const std::string taken = u.svc->create_folder(u.ctx, "Projects", "");
  const std::string other = u.svc->create_folder(u.ctx, "Other", "");
  struct Case {
    std::string name;
    std::function<void()> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"create beside a folder of that name", [&] { u.svc->create_folder(u.ctx, "Projects", ""); },
       "a folder named \"Projects\" already exists"},
      {"rename onto a folder of that name", [&] { u.svc->rename_folder(u.ctx, other, "Projects", std::nullopt); },
       "a folder named \"Projects\" already exists"},
      // Cyrus answers serverFail "Invalid mailbox name" for the first and
      // invalidProperties [name] for the second.
      {"create under a name the server refuses", [&] { u.svc->create_folder(u.ctx, "a%b", ""); },
       "the server does not accept this folder name"},
      {"create under a name with a tab", [&] { u.svc->create_folder(u.ctx, "a\tb", ""); },
       "the server does not accept this folder name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      // Reached when the call went through. ADD_FAILURE records a failure and does not throw, so
      // the catch below does not see it.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
      EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    }
  }
  u.svc->delete_folder(u.ctx, taken);
  u.svc->delete_folder(u.ctx, other);
}

TEST(JmapMailCyrus, IdentitiesComeFromTheServer) {
  User u("ident");
  auto ids = u.svc->identities(u.ctx);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(ids[0].id.empty());
  // Cyrus 3.6 offers no Identity/set: the caller learns in plain words which
  // action the server refused.
  mail::Identity id;
  // The id stays empty, which makes save_identity ask for a new identity and not for a change to
  // an existing one.
  id.name = "Second";
  id.email = "ident@example.com";
  try {
    u.svc->save_identity(u.ctx, id);
    ADD_FAILURE() << "Identity/set succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the server refused to save changes to the sender identities");
    EXPECT_EQ(e.code(), ErrorCode::internal);
  }
}

// The relay writes a message once it has delivered it, after accepting it:
// waits (bounded) until one that holds needle is there.
std::vector<std::filesystem::path> relayed(const std::string& needle) {
  std::vector<std::filesystem::path> out;
  // A wait written as a for loop: it ends with the first scan that finds a match, or after 60
  // seconds. The steady clock keeps the limit independent of changes to the system time.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       out.empty() && std::chrono::steady_clock::now() < end;) {
    // The directory is scanned afresh on each pass because files appear while the loop waits.
    // Other tests may have mail here too, so the needle must be unique to the caller.
    for (const auto& e : std::filesystem::directory_iterator(cyrus().relay_dir())) {
      if (e.path().extension() != ".eml") continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (s.find(needle) != std::string::npos) out.push_back(e.path());
    }
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Empty after a timeout; the caller has to check the size before it takes the first path.
  return out;
}

TEST(JmapMailCyrus, DraftsAndSending) {
  User u("sender");
  cyrus().append("sender", "INBOX", message("question"));
  const std::string inbox = u.folder("inbox"), drafts = u.folder("drafts"), sent = u.folder("sent");
  const std::string original = u.ids(inbox).at(0);

  StringReader data("attachment bytes");
  auto up = u.svc->upload(u.ctx, "notes.txt", "", data);
  EXPECT_FALSE(up.id.empty());
  // "attachment bytes" is 10 + 1 + 5 characters.
  EXPECT_EQ(up.size, 16);
  EXPECT_FALSE(up.type.empty());  // the server's type when none was given

  mail::Draft d;
  d.from = {"Sender", "sender@example.com"};
  d.to = {{"Rcpt", "receiver@example.com"}};
  d.subject = "Re: question";
  // Just HTML is given. The plain text checked further down, "Answer here", is made from it by the
  // service.
  d.html = "<p>Answer <b>here</b></p>";
  d.attachments = {up};
  d.reply_to_id = original;
  d.importance = "high";
  const std::string first = u.svc->save_draft(u.ctx, d);
  ASSERT_FALSE(first.empty());
  // Carrying the id over turns the next save into a replacement. A stored JMAP message cannot have
  // its content edited, so the service stores a new one under a new id and removes the old, which
  // leaves one draft.
  d.id = first;
  d.subject = "Re: question (2)";
  const std::string second = u.svc->save_draft(u.ctx, d);
  EXPECT_EQ(u.ids(drafts), std::vector<std::string>{second});
  auto saved = u.svc->get(u.ctx, second);
  EXPECT_TRUE(saved.flags.draft);
  EXPECT_EQ(saved.importance, "high");
  EXPECT_EQ(trim(saved.text), "Answer here");
  ASSERT_EQ(saved.attachments.size(), 1u);
  EXPECT_EQ(saved.attachments[0].name, "notes.txt");

  // Has to be the id of the latest save: sending clears away the draft it names, and the Drafts
  // folder is expected to be empty afterwards.
  d.id = second;
  d.subject = "Re: question sent";
  u.svc->send(u.ctx, d);
  EXPECT_TRUE(u.ids(drafts).empty());
  auto sent_list = u.all(sent);
  ASSERT_EQ(sent_list.size(), 1u);
  EXPECT_EQ(sent_list[0].subject, "Re: question sent");
  EXPECT_FALSE(sent_list[0].flags.draft);
  // The mark on the original comes from reply_to_id, which was set before the first save and went
  // along with the draft.
  EXPECT_TRUE(u.svc->get(u.ctx, original).flags.answered);
  auto files = relayed("Subject: Re: question sent");
  ASSERT_EQ(files.size(), 1u);
  std::ifstream f(files[0], std::ios::binary);
  std::string eml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(eml.find("notes.txt"), std::string::npos);

  mail::Draft none;
  none.from = d.from;
  // A recipient whose address is blank counts as no recipient at all, so the send is refused even
  // though the list has an entry.
  none.to = {{"", "  "}};
  try {
    u.svc->send(u.ctx, none);
    ADD_FAILURE() << "sent without recipients";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no recipients");
  }
}

// Recipients still being typed are no addresses: the header names each as a
// group without members, and each reads back as typed, whatever it holds.
TEST(JmapMailCyrus, ADraftKeepsRecipientsStillBeingTypedAsTyped) {
  User u("typist");
  // Chosen to strain the header syntax: commas, colons, semicolons, quotes, a backslash, an
  // unclosed angle bracket and letters outside ASCII. Unquoted, "foo, bar" would read back as two
  // entries.
  const std::vector<std::string> typed = {"Quit test from the window",
                                          "Jürgen Müller <juergen@",
                                          "a \"quoted\" \\ back",
                                          "foo, bar",
                                          "colon: here; semi",
                                          "x@",
                                          "Müller, Hans"};
  mail::Draft d;
  d.from = {"Typist", "typist@example.com"};
  d.to = {{"Rcpt", "receiver@example.com"}, {"", "max"}};
  d.cc = {{"", "bob@example.com"}};
  // Appended in order behind the finished address. The checks compare with typed itself, so the
  // order has to survive as well as the text.
  for (const auto& t : typed) d.cc.push_back({"", t});
  d.bcc = {{"", "half way"}};
  d.subject = "half typed";
  d.text = "Hello";
  const std::string id = u.svc->save_draft(u.ctx, d);
  auto saved = u.svc->get(u.ctx, id);
  EXPECT_EQ(saved.to, (std::vector<mail::Address>{{"Rcpt", "receiver@example.com"}}));
  EXPECT_EQ(saved.cc, (std::vector<mail::Address>{{"", "bob@example.com"}}));
  EXPECT_TRUE(saved.bcc.empty());
  EXPECT_EQ(saved.empty_groups,
            (std::map<std::string, std::vector<std::string>>{{"to", {"max"}}, {"cc", typed}, {"bcc", {"half way"}}}));
  // The line the server stored is an address list that names each text as a
  // group without members.
  const std::string raw = read_all(*u.svc->raw(u.ctx, id));
  const std::string cc = mail::read_header(raw).header.get("Cc");
  ASSERT_FALSE(cc.empty()) << raw;
  std::vector<std::string> groups;
  // Parses the stored line without the service: finished addresses are returned, and the names of
  // empty groups go into the vector.
  EXPECT_EQ(mail::parse_address_list(cc, &groups), (std::vector<mail::Address>{{"", "bob@example.com"}})) << cc;
  EXPECT_EQ(groups, typed) << cc;
}

// Many recipients and one still being typed: the To line we write goes in
// folded, so no stored line passes 78 characters, and reads back whole.
TEST(JmapMailCyrus, ALongTypedRecipientLineIsStoredFolded) {
  User u("folder");
  mail::Draft d;
  d.from = {"Folder", "folder@example.com"};
  // The first one alone is too long to follow "To: " within 78 characters.
  std::vector<mail::Address> want = {{"Person Number One Hundred", "person.number.one.hundred.and.one@example.com"}};
  // Every third entry has no display name, so the line mixes bare addresses with named ones: 15
  // bare and 30 named, besides the long one in front.
  for (int i = 0; i < 45; ++i) {
    want.push_back(
        {i % 3 == 0 ? "" : "Person Number " + std::to_string(i), "person" + std::to_string(i) + "@example.com"});
  }
  // Copied before the unfinished entry is added, so want stays the list of real addresses that
  // must read back.
  d.to = want;
  d.to.push_back({"", "still typing"});
  d.subject = "many";
  d.text = "Hello";
  const std::string id = u.svc->save_draft(u.ctx, d);
  const std::string raw = read_all(*u.svc->raw(u.ctx, id));
  // Cuts behind the CRLF of the last header line: find gives its position and the 2 keeps it. The
  // body is left out of the length check.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  for (const std::string& line : split(head, '\n')) EXPECT_LE(line.size(), 79u) << line;  // with its CR
  std::vector<std::string> groups;
  EXPECT_EQ(mail::parse_address_list(mail::read_header(head).header.get("To"), &groups), want) << head;
  EXPECT_EQ(groups, std::vector<std::string>{"still typing"});
}

TEST(JmapMailCyrus, RefusedSubmissionKeepsDraftAndMarksNothing) {
  User u("refused");
  cyrus().append("refused", "INBOX", message("forward me"));
  const std::string original = u.ids(u.folder("inbox")).at(0);
  mail::Draft d;
  d.from = {"", "refused@example.com"};
  // The address the submission is expected to fail on; without a refusal the test reports a
  // failure.
  d.to = {{"", "reject-me@example.com"}};
  d.subject = "Fwd: forward me";
  d.text = "see below";
  d.forward_of_id = original;
  try {
    u.svc->send(u.ctx, d);
    ADD_FAILURE() << "a refused submission was reported as sent";
  } catch (const Error& e) {
    // rfind with position 0 is a starts-with test. The rest of the text may carry the server's own
    // reason and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("the server refused to send the message", 0), 0u) << e.what();
  }
  // The original is marked once the submission has succeeded, so a refusal leaves it untouched,
  // and the draft stays where the user can send it again.
  EXPECT_FALSE(u.svc->get(u.ctx, original).flags.forwarded);
  EXPECT_EQ(u.subjects(u.folder("drafts")), std::vector<std::string>{"Fwd: forward me"});
}

TEST(JmapMailCyrus, SharedAccountsThroughAcl) {
  User owner("sharer");
  cyrus().append("sharer", "INBOX", message("shared one"));
  // Grants another user rights on this inbox. It is done before that user's session is read,
  // because the session is where shared accounts are listed.
  cyrus().imap("sharer", {"setacl", "INBOX", "reader2", "lrswipkxtecda"});
  User reader("reader2");
  reader.client->refresh_session(reader.ctx);
  auto shared = reader.client->shared_mail_accounts(reader.ctx);
  ASSERT_EQ(shared.size(), 1u);
  const std::string other = shared.begin()->first;
  EXPECT_EQ(shared.begin()->second.name, "sharer");
  // A second service on the reader's own login, aimed at the owner's account id. User::folder
  // would ask the reader's account, so the inbox is looked up by hand.
  auto svc = MailService::make_for(reader.client, other);
  std::string inbox;
  for (const auto& f : svc->folders(reader.ctx)) {
    if (f.role == "inbox") inbox = f.id;
  }
  ASSERT_FALSE(inbox.empty());
  mail::Query q;
  q.folder_id = inbox;
  auto r = svc->list(reader.ctx, q);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].subject, "shared one");
}

}  // namespace
}  // namespace corvane::jmapmail
