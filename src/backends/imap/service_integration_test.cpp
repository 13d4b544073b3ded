#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/reader.h"
#include "mail/mime_parse.h"
#include "mail/raw_cache.h"
#include "support/process.h"
#include "support/scripted_peer.h"
#include "support/imap_account_fixture.h"
#include "support/imap_account_servers.h"

namespace corvane::imapacct {
namespace {

using testing::AccountTest;
using testing::caught;
using testing::message;
using testing::text_of;

// An account on a scripted peer that takes the login "u" / "p" in the clear.
Config peer_config(const std::string& address, const corvane::testing::TempDir& dir) {
  Config cfg;
  cfg.imap_addr = address;
  cfg.imap_security = "none";
  cfg.username = "u";
  cfg.password = "p";
  cfg.upload_dir = (dir / "u").string();
  return cfg;
}

// A scripted peer's answers up to the structure of message 5, which a
// first open reads whole and finds large: the login, the selection, the
// whole read and the structure with its header.
std::vector<std::string> large_message_known(const std::string& raw, const std::string& header,
                                             const std::string& structure) {
  return {"S: * OK [CAPABILITY IMAP4rev1] hi",
          "C: A1 LOGIN \"u\" \"p\"",
          "S: A1 OK in",
          "C: A2 CAPABILITY",
          "S: * CAPABILITY IMAP4rev1",
          "S: A2 OK",
          "ANY",
          "S: A3 OK [READ-WRITE] selected",
          "C: A4 UID FETCH 5 (UID FLAGS BODY.PEEK[])",
          fmt::format("S: * 1 FETCH (UID 5 FLAGS () BODY[] {{{}}}\r\n{})", raw.size(), raw),
          "S: A4 OK done",
          "C: A5 UID FETCH 5 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])",
          fmt::format("S: * 1 FETCH (UID 5 FLAGS () RFC822.SIZE {} BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})",
                      raw.size(), structure, header.size(), header),
          "S: A5 OK done"};
}

TEST(ImapacctServiceNew, RefusesAMissingAddressAndOpensNothing) {
  corvane::testing::TempDir dir;
  Config c;
  c.upload_dir = (dir / "u").string();
  EXPECT_EQ(text_of([&] { make_service(c); }), "IMAP server address is missing");
  // A server that is not there: construction still succeeds.
  c.imap_addr = "127.0.0.1:1";
  EXPECT_NO_THROW(make_service(c));
}

TEST(ImapacctServiceNew, ConnectFailureKeepsItsNetworkCause) {
  corvane::testing::TempDir dir;
  Config c;
  c.imap_addr = "127.0.0.1:1";
  c.upload_dir = (dir / "u").string();
  auto svc = make_service(c);
  auto err = caught([&] { svc->test(Context()); });
  ASSERT_TRUE(err);
  EXPECT_EQ(net_kind(*err), NetKind::refused) << err->text();
}

TEST(ImapacctServiceNew, GivesUpAfterTheSecondLostConnection) {
  testing::DroppingPeer peer;
  corvane::testing::TempDir dir;
  imap::testing::CapturedLog log(dir / "log");
  Config c;
  c.imap_addr = peer.address();
  c.username = "u";
  c.password = "p";
  c.upload_dir = (dir / "u").string();
  c.log = log.logger();
  auto svc = make_service(c);
  auto err = caught([&] { svc->test(Context()); });
  ASSERT_TRUE(err);
  // The last cause's text is kept for the user to see.
  EXPECT_EQ(err->text().rfind("IMAP connection could not be re-established: imap: ", 0), 0u) << err->text();
  EXPECT_NE(err->text().find("EOF"), std::string::npos) << err->text();
  EXPECT_EQ(err->cause(), nullptr);
  EXPECT_EQ(net_kind(*err), NetKind::none);
  EXPECT_EQ(peer.connections(), 2);
  auto lines = split(log.text(), '\n');
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("level=WARN") != std::string::npos &&
                                   l.find("connection lost, reconnecting") != std::string::npos;
                          }),
            2);
}

class ImapacctService : public AccountTest {};

TEST_F(ImapacctService, TestsTheConnectionOverEverySecurityMode) {
  struct Case {
    std::string security;
    std::string addr;
  };
  const Case cases[] = {
      {"none", dovecot_.imap_address()}, {"starttls", dovecot_.imap_address()}, {"tls", dovecot_.imaps_address()}};
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.imap_security = c.security;
    cfg.imap_addr = c.addr;
    cfg.tls = dovecot_.pinned_tls();
    auto svc = make_service(cfg);
    EXPECT_NO_THROW(svc->test(Context())) << c.security;
    svc->close();
  }
}

TEST_F(ImapacctService, RejectedLoginKeepsTheAuthenticationFailure) {
  Config cfg = config();
  cfg.password = "wrong";
  auto svc = make_service(cfg);
  auto err = caught([&] { svc->test(Context()); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(istarts_with(err->text(), "IMAP login failed: imap: authentication failed")) << err->text();
  EXPECT_TRUE(is(*err, imap::ErrIMAPAuthFailed));
}

TEST_F(ImapacctService, ReconnectsAfterTheServerDropsTheConnection) {
  service().test(Context());
  dovecot_.kick(kUser);
  auto folders = service().folders(Context());
  EXPECT_NE(find_folder(folders, "INBOX"), nullptr);
  EXPECT_NE(log_.text().find("connection lost, reconnecting"), std::string::npos);
}

TEST_F(ImapacctService, ListsFoldersWithRoles) {
  admin().create("Archiv");
  admin().create("Work");
  admin().create("Work/Sub");
  admin().subscribe("Work", true);
  put("INBOX", message("one"));
  put("INBOX", message("two"), {"\\Seen"});

  auto folders = service().folders(Context());
  struct Want {
    std::string raw;
    std::string role;
    std::string name;
    std::string parent;
  };
  const Want want[] = {
      {"INBOX", "inbox", "INBOX", ""}, {"Drafts", "drafts", "Drafts", ""},  {"Sent", "sent", "Sent", ""},
      {"Trash", "trash", "Trash", ""}, {"Archiv", "archive", "Archiv", ""}, {"Work", "", "Work", ""},
      {"Work/Sub", "", "Sub", "Work"},
  };
  ASSERT_EQ(folders.size(), std::size(want));
  for (const auto& w : want) {
    const mail::Folder* f = find_folder(folders, w.raw);
    ASSERT_NE(f, nullptr) << w.raw;
    EXPECT_EQ(f->role, w.role) << w.raw;
    EXPECT_EQ(f->name, w.name) << w.raw;
    EXPECT_EQ(f->parent_id, w.parent.empty() ? "" : folder_id(w.parent)) << w.raw;
    EXPECT_EQ(f->delimiter, "/") << w.raw;
  }
  const mail::Folder* inbox = find_folder(folders, "INBOX");
  EXPECT_EQ(inbox->sort_order, 0);
  EXPECT_EQ(inbox->total, 2);
  EXPECT_EQ(inbox->unread, 1);
  EXPECT_TRUE(find_folder(folders, "Work")->subscribed);
  EXPECT_FALSE(find_folder(folders, "Work/Sub")->subscribed);
  EXPECT_GE(find_folder(folders, "Work")->sort_order, 10);
}

// A server that separates levels with "." says so with every folder.
class ImapacctServiceDotSeparator : public AccountTest {
 protected:
  ImapacctServiceDotSeparator() : AccountTest({"namespace inbox {\n  separator = .\n}"}) {}
};

TEST_F(ImapacctServiceDotSeparator, FoldersCarryTheServersSeparator) {
  admin().create("Work");
  admin().create("Work.Sub");
  auto folders = service().folders(Context());
  ASSERT_NE(find_folder(folders, "Work.Sub"), nullptr);
  for (const auto& f : folders) EXPECT_EQ(f.delimiter, ".") << f.name;
  EXPECT_EQ(find_folder(folders, "Work.Sub")->parent_id, folder_id("Work"));
  EXPECT_EQ(find_folder(folders, "Work.Sub")->name, "Sub");
}

// Subfolders move with their parent and keep whether they were subscribed.
TEST_F(ImapacctService, RenamingAParentKeepsItsSubfoldersSubscriptions) {
  Context ctx;
  std::string customers = service().create_folder(ctx, "Kunden", "");
  service().folders(ctx);  // the new parent's delimiter
  service().create_folder(ctx, "Nord", customers);
  std::string south = service().create_folder(ctx, "Sued", customers);
  service().set_folder_subscribed(ctx, south, false);

  service().rename_folder(ctx, customers, "Kunden 2026", std::nullopt);
  auto folders = service().folders(ctx);
  EXPECT_EQ(find_folder(folders, "Kunden/Nord"), nullptr);
  const mail::Folder* north = find_folder(folders, "Kunden 2026/Nord");
  ASSERT_NE(north, nullptr);
  EXPECT_TRUE(north->subscribed);
  const mail::Folder* moved_south = find_folder(folders, "Kunden 2026/Sued");
  ASSERT_NE(moved_south, nullptr);
  EXPECT_FALSE(moved_south->subscribed);
}

TEST_F(ImapacctService, CreatesRenamesSubscribesAndDeletesFolders) {
  Context ctx;
  EXPECT_EQ(text_of([&] { service().create_folder(ctx, "  ", ""); }), "folder name is empty");
  EXPECT_EQ(text_of([&] { service().create_folder(ctx, "x", "SU5CT1g="); }), "invalid folder id");

  std::string work = service().create_folder(ctx, "Work", "");
  service().folders(ctx);  // the new parent's delimiter
  std::string office = service().create_folder(ctx, "Büro", work);
  EXPECT_EQ(folder_raw(office), "Work/B&APw-ro");
  auto folders = service().folders(ctx);
  const mail::Folder* f = find_folder(folders, "Work/B&APw-ro");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "Büro");
  EXPECT_EQ(f->parent_id, work);
  EXPECT_TRUE(f->subscribed);

  // Nothing to do: nothing is sent.
  new_commands();
  service().rename_folder(ctx, office, "", std::nullopt);
  EXPECT_TRUE(new_commands().empty());

  // To the top level, keeping the encoded leaf; then a new name in place,
  // while the folder is selected.
  service().rename_folder(ctx, office, "", std::string());
  std::string top = folder_id("B&APw-ro");
  service().list(ctx, mail::Query{top, "", false, false, "date", false, 0, 10});
  service().rename_folder(ctx, top, "Entwürfe", std::nullopt);
  folders = service().folders(ctx);
  EXPECT_EQ(find_folder(folders, "Work/B&APw-ro"), nullptr);
  EXPECT_EQ(find_folder(folders, "B&APw-ro"), nullptr);
  const mail::Folder* renamed = find_folder(folders, "Entw&APw-rfe");
  ASSERT_NE(renamed, nullptr);
  EXPECT_TRUE(renamed->subscribed);
  EXPECT_EQ(renamed->parent_id, "");

  // The folder still works after being renamed while selected.
  std::string id = put("Entw&APw-rfe", message("kept"));
  EXPECT_EQ(service().get(ctx, id).subject, "kept");

  service().set_folder_subscribed(ctx, renamed->id, false);
  EXPECT_FALSE(find_folder(service().folders(ctx), "Entw&APw-rfe")->subscribed);

  service().delete_folder(ctx, renamed->id);
  EXPECT_EQ(find_folder(service().folders(ctx), "Entw&APw-rfe"), nullptr);
  // A refused command keeps the connection and reports the server's answer.
  auto err = caught([&] { service().delete_folder(ctx, renamed->id); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(imap::is_status_error(*err)) << err->text();
  EXPECT_EQ(log_.text().find("connection lost"), std::string::npos);

  // A folder deleted while selected: a new one of the same name is selected afresh.
  std::string again = service().create_folder(ctx, "Again", "");
  put("Again", message("a1"));
  service().list(ctx, mail::Query{again, "", false, false, "date", false, 0, 10});
  service().delete_folder(ctx, again);
  service().create_folder(ctx, "Again", "");
  std::string a2 = put("Again", message("a2"));
  mail::FlagChange seen;
  seen.seen = true;
  service().set_flags(ctx, {a2}, seen);
  EXPECT_EQ(server_flags(a2), (std::vector<std::string>{"\\Seen"}));
}

// Folder names the server refuses read in plain words, with the code of an
// invalid request; the server's answer goes to the log.
TEST_F(ImapacctService, RefusedFolderNamesReadInPlainWords) {
  Context ctx;
  std::string taken = service().create_folder(ctx, "Taken", "");
  std::string other = service().create_folder(ctx, "Other", "");
  struct Case {
    std::string name;
    std::function<void()> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"create beside a folder of that name", [&] { service().create_folder(ctx, "Taken", ""); },
       "a folder named \"Taken\" already exists"},
      {"rename onto a folder of that name", [&] { service().rename_folder(ctx, other, "Taken", std::nullopt); },
       "a folder named \"Taken\" already exists"},
      {"create under a name the server refuses", [&] { service().create_folder(ctx, "a\tb", ""); },
       "the server does not accept this folder name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = caught(c.op);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
    EXPECT_EQ(err->code(), ErrorCode::invalid_argument);
  }
  EXPECT_NE(log_.text().find("Mailbox already exists"), std::string::npos) << log_.text();
  service().delete_folder(ctx, taken);
  service().delete_folder(ctx, other);
}

TEST_F(ImapacctService, FlagsOfAMessageNoLongerInItsFolderAreNotFound) {
  Context ctx;
  std::string kept = put("INBOX", message("kept"));
  std::string gone = put("INBOX", message("gone"));
  admin().select("INBOX", false);
  admin().uid_move(std::to_string(parse_message_id(gone).uid), "Trash");

  const std::string read_error = text_of([&] { service().get(ctx, gone); });
  EXPECT_EQ(read_error, "message not found (it may have been moved or deleted)");
  mail::FlagChange seen;
  seen.seen = true;
  const struct {
    const char* name;
    std::vector<std::string> ids;
  } cases[] = {{"alone", {gone}}, {"beside one still there", {kept, gone}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of([&] { service().set_flags(ctx, c.ids, seen); }), read_error);
  }
  EXPECT_TRUE(server_flags(kept).empty());
  service().set_flags(ctx, {kept}, seen);
  EXPECT_EQ(server_flags(kept), (std::vector<std::string>{"\\Seen"}));
}

TEST(ImapacctServicePeer, RefusedDeleteOfAParentRestoresTheSubscriptionAndSaysWhy) {
  const struct {
    const char* name;
    bool subscribed;
  } cases[] = {{"subscribed", true}, {"not subscribed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::ScriptedPeer peer;
    std::vector<std::string> script = {"S: * OK [CAPABILITY IMAP4rev1] hi",
                                       "C: A1 LOGIN \"u\" \"p\"",
                                       "S: A1 OK in",
                                       "C: A2 CAPABILITY",
                                       "S: * CAPABILITY IMAP4rev1",
                                       "S: A2 OK",
                                       "C: A3 LSUB \"\" \"Parent\""};
    if (c.subscribed) script.push_back("S: * LSUB () \"/\" Parent");
    script.insert(script.end(), {"S: A3 OK", "C: A4 UNSUBSCRIBE \"Parent\"", "S: A4 OK", "C: A5 DELETE \"Parent\"",
                                 "S: A5 NO [HASCHILDREN] Mailbox has inferior hierarchical names"});
    int next = 6;
    if (c.subscribed) {
      script.insert(script.end(), {"C: A6 SUBSCRIBE \"Parent\"", "S: A6 OK"});
      next = 7;
    }
    const std::string logout = "A" + std::to_string(next);
    script.insert(script.end(), {"C: " + logout + " LOGOUT", "S: * BYE bye", "S: " + logout + " OK", "EOF"});
    peer.run(script);

    corvane::testing::TempDir dir;
    auto svc = make_service(peer_config(peer.address(), dir));
    auto err = caught([&] { svc->delete_folder(Context(), folder_id("Parent")); });
    svc->close();
    auto problems = peer.finish();
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "the server does not delete a folder that has subfolders: delete or move them first "
              "(imap DELETE: NO [HASCHILDREN] Mailbox has inferior hierarchical names)");
    EXPECT_TRUE(imap::is_status_error(*err));
  }
}

// A large message whose structure claims parts larger than the message is
// read whole, not part by part.
TEST(ImapacctServicePeer, ALargeMessageWhosePartsClaimTooMuchIsReadWhole) {
  std::string filler;
  while (filler.size() <= mail::RawCache::kDefaultLargest) filler += std::string(76, 'Q') + "\r\n";
  const std::string raw =
      "From: a@example.org\r\nSubject: Big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      filler + "--b--\r\n";
  const std::string header = raw.substr(0, raw.find("\r\n\r\n") + 4);
  const std::string whole = fmt::format("S: * 1 FETCH (UID 5 FLAGS () BODY[] {{{}}}\r\n{})", raw.size(), raw);
  const std::string structure = fmt::format(
      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)"
      "(\"application\" \"octet-stream\" NIL NIL NIL \"base64\" {} NIL) \"mixed\" (\"boundary\" \"b\"))",
      raw.size() * 2);
  corvane::testing::ScriptedPeer peer;
  std::vector<std::string> script = large_message_known(raw, header, structure);
  script.insert(script.end(), {"C: A6 UID FETCH 5 (UID FLAGS BODY.PEEK[])", whole, "S: A6 OK done", "ANY",
                               "S: * BYE bye", "S: A7 OK", "EOF"});
  peer.run(script);
  corvane::testing::TempDir dir;
  auto svc = make_service(peer_config(peer.address(), dir));
  const std::string id = message_id("INBOX", 5);
  const mail::Message first = svc->get(Context(), id);  // now known to be large
  EXPECT_EQ(first.text, "Hello");
  std::optional<mail::Message> again;
  auto err = caught([&] { again = svc->get(Context(), id); });
  svc->close();
  auto problems = peer.finish();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE(err) << err->text();
  EXPECT_TRUE(again && *again == first);
}

// A large message opened part by part shows each part at the size the
// server sent, whatever its structure claims: small parts are read, larger
// ones counted as they go by.
TEST(ImapacctServicePeer, APartShowsTheSizeTheServerSentNotTheOneItsStructureClaims) {
  std::string filler;  // in the preamble, so that the parts stay small
  while (filler.size() <= mail::RawCache::kDefaultLargest) filler += std::string(76, 'Q') + "\r\n";
  std::string content;
  for (int i = 0; i < 141; ++i) content += std::string(76, 'x') + "\r\n";
  ASSERT_EQ(content.size(), 10998u);
  const struct {
    const char* encoding;  // empty: no header field
    std::int64_t claimed;
    bool counted;  // claimed large enough to be counted rather than read
  } cases[] = {
      {"7bit", 1, false}, {"8bit", 1, false}, {"binary", 1, false}, {"", 20000, false}, {"8bit", 2 << 20, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} claiming {}", k.encoding, k.claimed));
    const std::string mime1 = "Content-Type: text/plain\r\n\r\n";
    std::string mime2 = "Content-Type: application/octet-stream; name=a.bin\r\n";
    if (*k.encoding != '\0') mime2 += fmt::format("Content-Transfer-Encoding: {}\r\n", k.encoding);
    mime2 += "\r\n";
    const std::string header =
        "From: a@example.org\r\nSubject: Big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    const std::string raw =
        header + filler + "--b\r\n" + mime1 + "Hello\r\n--b\r\n" + mime2 + content + "\r\n--b--\r\n";
    const std::string structure = fmt::format(
        "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)"
        "(\"application\" \"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"{}\" {}) \"mixed\" (\"boundary\" \"b\"))",
        *k.encoding != '\0' ? k.encoding : "7bit", k.claimed);
    std::vector<std::string> script = large_message_known(raw, header, structure);
    script.insert(script.end(),
                  {
                      "C: A6 UID FETCH 5 (UID BODY.PEEK[1.MIME] BODY.PEEK[2.MIME])",
                      fmt::format("S: * 1 FETCH (UID 5 BODY[1.MIME] {{{}}}\r\n{} BODY[2.MIME] {{{}}}\r\n{})",
                                  mime1.size(), mime1, mime2.size(), mime2),
                      "S: A6 OK done",
                  });
    const std::string part1 = "BODY[1] {5}\r\nHello";
    const std::string part2 = fmt::format("BODY[2] {{{}}}\r\n{}", content.size(), content);
    if (k.counted) {
      script.insert(script.end(),
                    {"C: A7 UID FETCH 5 (UID BODY.PEEK[2])", "S: * 1 FETCH (UID 5 " + part2 + ")", "S: A7 OK done",
                     "C: A8 UID FETCH 5 (UID BODY.PEEK[1])", "S: * 1 FETCH (UID 5 " + part1 + ")", "S: A8 OK done"});
    } else {
      script.insert(script.end(), {"C: A7 UID FETCH 5 (UID BODY.PEEK[1] BODY.PEEK[2])",
                                   "S: * 1 FETCH (UID 5 " + part1 + " " + part2 + ")", "S: A7 OK done"});
    }
    script.insert(script.end(), {"ANY", "S: * BYE bye", k.counted ? "S: A9 OK" : "S: A8 OK", "EOF"});
    corvane::testing::ScriptedPeer peer;
    peer.run(script);
    corvane::testing::TempDir dir;
    auto svc = make_service(peer_config(peer.address(), dir));
    const std::string id = message_id("INBOX", 5);
    const mail::Message first = svc->get(Context(), id);  // read whole, now known to be large
    std::optional<mail::Message> again;
    auto err = caught([&] { again = svc->get(Context(), id); });
    svc->close();
    auto problems = peer.finish();
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_FALSE(err) << err->text();
    ASSERT_EQ(first.attachments.size(), 1u);
    EXPECT_EQ(first.attachments[0].size, 10998);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->attachments.size(), 1u);
    EXPECT_EQ(again->attachments[0].size, 10998);
    EXPECT_TRUE(*again == first);
  }
}

// What a reader opened by `open` read while the peer held its answer back
// at a HOLD line, and whether its first `first` bytes came before the peer
// was let go on.
struct HeldRead {
  std::string got;
  std::optional<Error> failed;
  bool early = false;
};

HeldRead read_while_held(corvane::testing::ScriptedPeer& peer, std::size_t first,
                         const std::function<ReaderPtr()>& open) {
  HeldRead out;
  std::mutex mu;
  std::condition_variable cv;
  std::thread reader([&] {
    out.failed = caught([&] {
      auto r = open();
      std::string all;
      char buf[4096];
      for (std::size_t n; (n = r->read(buf, sizeof buf)) > 0;) {
        all.append(buf, n);
        std::lock_guard lock(mu);
        out.got = all;
        cv.notify_all();
      }
    });
  });
  {
    std::unique_lock lock(mu);
    out.early = cv.wait_for(lock, std::chrono::seconds(30), [&] { return out.got.size() >= first; });
  }
  peer.release();
  reader.join();
  return out;
}

// A part of a large message opened part by part is read to where the
// server's answer ends, not to the size its structure claims, and goes out
// from its first piece: here the server holds the second piece back until
// the reader has had the first.
TEST(ImapacctServicePeer, APartOfALargeMessageStreamsToItsRealEnd) {
  std::string filler;
  while (filler.size() <= mail::RawCache::kDefaultLargest) filler += std::string(76, 'Q') + "\r\n";
  std::string content;
  while (content.size() < 150'000) content += "a line of the attachment\r\n";
  const std::string raw =
      "From: a@example.org\r\nSubject: Big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\n\r\n" +
      filler + "\r\n--b\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--b--\r\n";
  const std::string header = raw.substr(0, raw.find("\r\n\r\n") + 4);
  const std::string mime = "Content-Type: application/octet-stream\r\n\r\n";
  // The attachment claims 2 MiB, taken from its neighbour's claim so that
  // the claims still fit the message: both are counted, not read.
  const std::string structure = fmt::format(
      "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)"
      "(\"application\" \"octet-stream\" NIL NIL NIL \"7bit\" {} NIL)"
      "(\"application\" \"octet-stream\" NIL NIL NIL \"7bit\" {} NIL) \"mixed\" (\"boundary\" \"b\"))",
      filler.size() - (2 << 20), 2 << 20);
  constexpr std::size_t kFirst = 64 << 10;
  const std::string first = content.substr(0, kFirst), rest = content.substr(kFirst);
  corvane::testing::ScriptedPeer peer;
  std::vector<std::string> script = large_message_known(raw, header, structure);
  script.insert(script.end(),
                {"C: A6 UID FETCH 5 (UID BODY.PEEK[1.MIME] BODY.PEEK[2.MIME] BODY.PEEK[3.MIME])",
                 fmt::format("S: * 1 FETCH (UID 5 BODY[1.MIME] {{28}}\r\nContent-Type: text/plain\r\n\r\n"
                             " BODY[2.MIME] {{{0}}}\r\n{1} BODY[3.MIME] {{{0}}}\r\n{1})",
                             mime.size(), mime),
                 "S: A6 OK done",
                 // Both large leaves are counted as they go by, the second to
                 // where the server ends it, not to the 2 MiB it claims.
                 "C: A7 UID FETCH 5 (UID BODY.PEEK[2])",
                 fmt::format("S: * 1 FETCH (UID 5 BODY[2] {{{}}}\r\n{})", filler.size(), filler), "S: A7 OK done",
                 "C: A8 UID FETCH 5 (UID BODY.PEEK[3])",
                 fmt::format("S: * 1 FETCH (UID 5 BODY[3] {{{}}}\r\n{})", content.size(), content), "S: A8 OK done",
                 "C: A9 UID FETCH 5 (UID BODY.PEEK[1])", "S: * 1 FETCH (UID 5 BODY[1] {5}\r\nHello)", "S: A9 OK done",
                 fmt::format("C: A10 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[3.MIME] BODY.PEEK[3]<0.{}>)", kFirst),
                 fmt::format("S: * 1 FETCH (UID 5 RFC822.SIZE {} BODY[3.MIME] {{{}}}\r\n{} BODY[3]<0> {{{}}}\r\n{})",
                             raw.size(), mime.size(), mime, first.size(), first),
                 "S: A10 OK done", "HOLD",
                 fmt::format("C: A11 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[3]<{}.{}>)", kFirst, 1 << 20),
                 fmt::format("S: * 1 FETCH (UID 5 RFC822.SIZE {} BODY[3]<{}> {{{}}}\r\n{})", raw.size(), kFirst,
                             rest.size(), rest),
                 "S: A11 OK done", "ANY", "S: * BYE bye", "S: A12 OK", "EOF"});
  peer.run(script);
  corvane::testing::TempDir dir;
  auto svc = make_service(peer_config(peer.address(), dir));
  const std::string id = message_id("INBOX", 5);
  svc->get(Context(), id);  // now known to be large
  const mail::Message opened = svc->get(Context(), id);
  ASSERT_EQ(opened.attachments.size(), 2u);
  EXPECT_EQ(opened.attachments[1].size, static_cast<std::int64_t>(content.size()));
  const HeldRead read =
      read_while_held(peer, first.size(), [&] { return svc->attachment(Context(), id, "3", "", ""); });
  svc->close();
  auto problems = peer.finish();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE(read.failed) << read.failed->text();
  EXPECT_TRUE(read.early) << "the first bytes came only with the whole part";
  EXPECT_EQ(read.got.size(), content.size());
  EXPECT_TRUE(read.got == content);
}

// A raw download starts with the first bytes the server sends, not after
// the whole message: here the server holds the rest back until the reader
// has had the first bytes.
TEST(ImapacctServicePeer, ARawSourceGoesOutFromItsFirstBytes) {
  corvane::testing::ScriptedPeer peer;
  const std::string first = std::string(999, 'x') + "\n";
  const std::string rest = std::string(1000, 'y');
  peer.run({"S: * OK [CAPABILITY IMAP4rev1] hi", "C: A1 LOGIN \"u\" \"p\"", "S: A1 OK in", "C: A2 CAPABILITY",
            "S: * CAPABILITY IMAP4rev1", "S: A2 OK", "ANY", "S: A3 OK [READ-WRITE] selected", "ANY",
            "S: * 1 FETCH (UID 5 BODY[] {2000}\r\n" + first, "HOLD", "S: " + rest + ")", "S: A4 OK done", "ANY",
            "S: * BYE bye", "S: A5 OK", "EOF"});
  corvane::testing::TempDir dir;
  auto svc = make_service(peer_config(peer.address(), dir));
  const HeldRead read =
      read_while_held(peer, first.size(), [&] { return svc->raw(Context(), message_id("INBOX", 5)); });
  svc->close();
  auto problems = peer.finish();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE(read.failed) << read.failed->text();
  EXPECT_TRUE(read.early) << "the first bytes came only with the whole message";
  EXPECT_TRUE(read.got == first + rest);
}

// A folder whose subfolders remain is kept as a placeholder, and deleting
// that placeholder is refused.
class ImapacctServiceFsLayout : public AccountTest {
 protected:
  ImapacctServiceFsLayout() : AccountTest({"mail_location = maildir:~/fs:LAYOUT=fs"}) {}
};

TEST_F(ImapacctServiceFsLayout, RefusedDeleteKeepsTheSubscriptionAsItWas) {
  Context ctx;
  admin().create("Parent");
  admin().create("Parent/Child");
  admin().delete_mailbox("Parent");
  for (bool subscribed : {true, false}) {
    SCOPED_TRACE(subscribed);
    admin().subscribe("Parent", subscribed);
    auto err = caught([&] { service().delete_folder(ctx, folder_id("Parent")); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(imap::is_status_error(*err)) << err->text();
    auto folders = service().folders(ctx);
    const mail::Folder* f = find_folder(folders, "Parent");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->subscribed, subscribed);
  }
}

TEST_F(ImapacctService, ListsSearchesSortsAndPages) {
  Context ctx;
  put("INBOX", message("Charlie report", "Zed <zed@example.org>", "", std::string(300, 'x')));
  put("INBOX", message("alpha", "Bea <bea@example.org>"), {"\\Seen"});
  put("INBOX", message("bravo report", "Ann <ann@example.org>", "", std::string(100, 'y')), {"\\Flagged"});
  put("INBOX", message("delta", "Report Team <team@example.org>"), {"\\Seen", "\\Flagged"});

  auto subjects_of = [](const mail::ListResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) out.push_back(m.subject);
    return out;
  };
  auto query = [](std::string sort, bool asc) {
    mail::Query q;
    q.folder_id = "SU5CT1g";
    q.sort = std::move(sort);
    q.ascending = asc;
    return q;
  };
  using S = std::vector<std::string>;
  struct Case {
    std::string what;
    mail::Query q;
    S want;
    int64_t total;
  };
  std::vector<Case> cases;
  cases.push_back({"newest first", query("date", false), S{"delta", "bravo report", "alpha", "Charlie report"}, 4});
  cases.push_back({"unknown sort key sorts by date", query("thread", true),
                   S{"Charlie report", "alpha", "bravo report", "delta"}, 4});
  cases.push_back(
      {"subject ascending", query("subject", true), S{"alpha", "bravo report", "Charlie report", "delta"}, 4});
  cases.push_back({"size descending", query("size", false), S{"Charlie report", "bravo report", "delta", "alpha"}, 4});
  cases.push_back({"from ascending", query("from", true), S{"bravo report", "alpha", "delta", "Charlie report"}, 4});
  {
    mail::Query q = query("date", true);
    q.text = "  report ";
    cases.push_back({"text in subject or from", q, S{"Charlie report", "bravo report", "delta"}, 3});
  }
  {
    mail::Query q = query("date", true);
    q.unread_only = true;
    cases.push_back({"unread only", q, S{"Charlie report", "bravo report"}, 2});
  }
  {
    mail::Query q = query("date", true);
    q.flagged = true;
    q.unread_only = true;
    cases.push_back({"unread and flagged", q, S{"bravo report"}, 1});
  }
  {
    mail::Query q = query("date", true);
    q.offset = 1;
    q.limit = 2;
    cases.push_back({"a page", q, S{"alpha", "bravo report"}, 4});
  }
  {
    mail::Query q = query("date", true);
    q.offset = -5;
    q.limit = 501;
    cases.push_back({"limits out of range", q, S{"Charlie report", "alpha", "bravo report", "delta"}, 4});
  }
  for (const auto& c : cases) {
    mail::ListResult r = service().list(ctx, c.q);
    EXPECT_EQ(subjects_of(r), c.want) << c.what;
    EXPECT_EQ(r.total, c.total) << c.what;
    EXPECT_EQ(r.offset, std::max<int64_t>(0, c.q.offset)) << c.what;
  }

  // Beyond the end: the total, no messages, no FETCH.
  mail::Query q = query("date", true);
  q.offset = 4;
  new_commands();
  mail::ListResult r = service().list(ctx, q);
  EXPECT_EQ(r.total, 4);
  EXPECT_TRUE(r.messages.empty());
  for (const auto& cmd : new_commands()) EXPECT_EQ(cmd.find("FETCH"), std::string::npos) << cmd;

  // The summary fields.
  r = service().list(ctx, query("subject", true));
  const mail::Summary& alpha = r.messages[0];
  EXPECT_EQ(alpha.from, (std::vector<mail::Address>{{"Bea", "bea@example.org"}}));
  EXPECT_EQ(alpha.to, (std::vector<mail::Address>{{"", "bob@example.org"}}));
  EXPECT_TRUE(alpha.flags.seen);
  EXPECT_GT(alpha.size, 0);
  EXPECT_FALSE(alpha.date.is_zero());
  EXPECT_EQ(alpha.folder_ids, (std::vector<std::string>{"SU5CT1g"}));

  EXPECT_EQ(text_of([&] {
              service().list(ctx, mail::Query{"%%", "", false, false, "date", false, 0, 10});
            }),
            "invalid folder id");
}

class ImapacctServiceWithoutSort : public AccountTest {
 protected:
  ImapacctServiceWithoutSort()
      : AccountTest({"imap_capability = IMAP4rev1 SASL-IR LITERAL+ ENABLE IDLE UIDPLUS MOVE SPECIAL-USE "
                     "LIST-EXTENDED LIST-STATUS UNSELECT"}) {}
};

TEST_F(ImapacctServiceWithoutSort, OrdersByUid) {
  put("INBOX", message("b", "Zed <zed@example.org>"));
  put("INBOX", message("a", "Ann <ann@example.org>"));
  put("INBOX", message("c", "Bea <bea@example.org>"));
  mail::Query q;
  q.folder_id = "SU5CT1g";
  q.sort = "from";
  mail::ListResult r = service().list(Context(), q);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].subject, "c");
  EXPECT_EQ(r.messages[1].subject, "a");
  EXPECT_EQ(r.messages[2].subject, "b");
  q.ascending = true;
  q.text = "Bea";
  r = service().list(Context(), q);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].subject, "c");
}

const std::string kWithAttachment =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Cc: carol@example.org\r\n"
    "Subject: Report\r\n"
    "Date: Thu, 07 Mar 2024 09:05:00 +0100\r\n"
    "Message-ID: <r1@example.org>\r\n"
    "Importance: high\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "See the report.\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQKJcOkw7zDtsOf\r\n"
    "--b1--\r\n";

TEST_F(ImapacctService, ReadsMessagesRawAndAttachments) {
  Context ctx;
  std::string id = put("INBOX", kWithAttachment, {"\\Flagged", "Work"});

  mail::ListResult r = service().list(ctx, mail::Query{"SU5CT1g", "", false, false, "date", false, 0, 10});
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].has_attachment);
  EXPECT_EQ(r.messages[0].importance, "high");
  EXPECT_EQ(r.messages[0].id, id);

  mail::Message m = service().get(ctx, id);
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.folder_ids, (std::vector<std::string>{"SU5CT1g"}));
  EXPECT_EQ(m.subject, "Report");
  EXPECT_EQ(m.message_id, "r1@example.org");
  EXPECT_EQ(trim(m.text), "See the report.");
  EXPECT_TRUE(m.flags.flagged);
  EXPECT_EQ(m.categories, (std::vector<std::string>{"Work"}));
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].id, "2");
  EXPECT_EQ(m.attachments[0].name, "report.pdf");

  new_commands();
  EXPECT_EQ(read_all(*service().raw(ctx, id)), kWithAttachment);
  EXPECT_EQ(read_all(*service().attachment(ctx, id, "2", "report.pdf", "application/pdf")),
            "%PDF-1.4\n%\xc3\xa4\xc3\xbc\xc3\xb6\xc3\x9f");
  // Served from the cache: no command, and a parsed message without marks.
  mail::Message again = service().get(ctx, id);
  EXPECT_TRUE(new_commands().empty());
  EXPECT_FALSE(again.flags.flagged);
  EXPECT_TRUE(again.categories.empty());

  EXPECT_EQ(text_of([&] { service().attachment(ctx, id, "9", "", ""); }), "part \"9\" not found");
  EXPECT_EQ(text_of([&] { service().get(ctx, "SU5CT1g~999"); }),
            "message not found (it may have been moved or deleted)");
  EXPECT_EQ(text_of([&] { service().get(ctx, "SU5CT1g~0"); }), "invalid message id");
}

// A body too large for the message record is listed as a part, and the
// part route reads it whole from the server's source.
TEST_F(ImapacctService, ALargeBodyIsReadThroughItsPart) {
  Context ctx;
  std::string body;
  while (body.size() <= mail::kMaxBodyText) body += "A line of a very long message text.\r\n";
  const std::string raw = "From: a@example.org\r\nSubject: Long\r\nContent-Type: text/plain\r\n\r\n" + body;
  std::string id = put("INBOX", raw, {});
  mail::Message m = service().get(ctx, id);
  EXPECT_EQ(m.subject, "Long");
  EXPECT_TRUE(m.text.empty());
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].id, "1");
  EXPECT_EQ(m.attachments[0].type, "text/plain");
  EXPECT_EQ(m.attachments[0].size, static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(read_all(*service().attachment(ctx, id, "1", m.attachments[0].name, "text/plain")) == body);
}

// A message too large for the raw cache whose structure the server reads
// otherwise (a part without a boundary): a part request reads it whole and
// walks it once, and the next ones fetch only their own part's bytes, not
// the whole source.
TEST_F(ImapacctService, PartsOfALargeKnownMessageFetchOnlyTheirOwnBytes) {
  Context ctx;
  std::string filler;
  const std::string line(76, 'f');
  while (filler.size() <= mail::RawCache::kDefaultLimit / 4) filler += line + "\r\n";
  const std::string raw =
      "From: a@example.org\r\nSubject: Large\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=big.bin\r\n\r\n" +
      filler +
      "\r\n--b\r\n\r\nA part without a header\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=third.txt\r\n\r\nVGhpcmQgcGFydA==\r\n"
      "--b\r\nContent-Type: multipart/mixed\r\n\r\nno boundary\r\n--b--\r\n";
  const std::string id = put("INBOX", raw);
  EXPECT_EQ(read_all(*service().attachment(ctx, id, "4", "third.txt", "text/plain")), "Third part");
  new_commands();
  struct Case {
    const char* part;
    std::string want;
  } cases[] = {{"1", "Hello"}, {"3", "A part without a header"}, {"4", "Third part"}, {"2", filler}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.part);
    EXPECT_TRUE(read_all(*service().attachment(ctx, id, k.part, "", "")) == k.want);
    // Ranges of the source only, a large part in several.
    auto commands = new_commands();
    ASSERT_FALSE(commands.empty());
    for (const auto& c : commands) EXPECT_NE(c.find(" BODY.PEEK[]<"), std::string::npos) << c;
  }
  EXPECT_EQ(text_of([&] { service().attachment(ctx, id, "9", "", ""); }), "part \"9\" not found");
  EXPECT_TRUE(new_commands().empty());
}

// A message too large for the raw cache, listed or read whole once, comes out
// as when read whole, though only its header, structure and shown parts are
// kept (a large part is measured as it goes by); its large part is then
// fetched alone. A message whose parts the
// server reads otherwise, or cannot decode, is read whole.
TEST_F(ImapacctService, ALargeListedMessageOpensFromItsShownPartsAlone) {
  Context ctx;
  std::string filler;
  const std::string line(76, 'Q');
  while (filler.size() <= mail::RawCache::kDefaultLargest) filler += line + "\r\n";
  const std::string head =
      "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\r\nTo: b@example.org, Undisclosed recipients:;\r\n"
      "Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\nDate: Thu, 07 Mar 2024 09:05:00 +0100\r\nMessage-ID: <a@x>\r\n"
      "Importance: high\r\nMIME-Version: 1.0\r\n";
  struct Case {
    const char* name;
    std::string raw;
    const char* large_part;
    const char* large_section;  // as the server names it
    bool by_parts;
  } cases[] = {
      {"nested",
       head +
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\npreamble\r\n"
           "--outer\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
           "--rel\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
           "--alt\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe, see the picture=\r\n below.\r\n"
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "PGI+SGk8L2I+\r\n--alt--\r\n"
           "--rel\r\nContent-Type: image/png\r\nContent-ID: <pic@x>\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--rel--\r\n"
           "--outer\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@example.org\r\nSubject: inner\r\n\r\n"
           "Inner text\r\n"
           "--outer\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
           "Content-Disposition: attachment; filename*=UTF-8''gro%C3%9F.bin\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           filler +
           "--outer\r\n\r\nA part without a header\r\n"
           "--outer\r\nContent-Type: text/plain; name=notes.txt\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db\r\n--outer--\r\n",
       "3", "3", true},
      {"one long text",
       head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + filler, "1",
       "TEXT", true},
      {"a long html body",
       head +
           "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nShort\r\n"
           "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" +
           filler + "</p>\r\n--b--\r\n",
       "2", "2", true},
      {"too odd",
       head +
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nSee the file\r\n"
           "--b\r\nContent-Type: multipart/mixed\r\n\r\nno boundary\r\n"
           "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           filler + "!!\r\n--b--\r\n",
       "2", "2", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = put("INBOX", k.raw, {"\\Flagged"});
    // Read whole by a service that has not listed it.
    auto whole = make_service(config());
    const mail::Message want = whole->get(ctx, id);
    const std::string want_part = read_all(*whole->attachment(ctx, id, k.large_part, "", ""));
    ASSERT_GT(want.size, mail::RawCache::kDefaultLargest);
    // Once read whole, its size is known too.
    new_commands();
    EXPECT_TRUE(whole->get(ctx, id) == want);
    const auto again = new_commands();
    whole->close();
    if (k.by_parts) {
      for (const auto& c : again) EXPECT_EQ(c.find(" BODY.PEEK[]"), std::string::npos) << c;
    }

    subjects("INBOX");
    new_commands();
    const mail::Message got = service().get(ctx, id);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.html, want.html);
    ASSERT_EQ(got.attachments.size(), want.attachments.size());
    for (std::size_t i = 0; i < want.attachments.size(); ++i) {
      EXPECT_EQ(got.attachments[i].id, want.attachments[i].id);
      EXPECT_EQ(got.attachments[i].name, want.attachments[i].name);
      EXPECT_EQ(got.attachments[i].size, want.attachments[i].size) << want.attachments[i].id;
    }
    EXPECT_TRUE(got == want);
    const auto opened = new_commands();
    EXPECT_TRUE(read_all(*service().attachment(ctx, id, k.large_part, "", "")) == want_part);
    const auto part = new_commands();
    if (!k.by_parts) continue;
    // The large part is at most measured as it goes by, asked for alone.
    const std::string alone = fmt::format("(UID BODY.PEEK[{}])", k.large_section);
    for (const auto& c : opened) {
      EXPECT_EQ(c.find(" BODY.PEEK[]"), std::string::npos) << c;
      if (c.find(fmt::format(" BODY.PEEK[{}]", k.large_section)) != std::string::npos) {
        EXPECT_EQ(c.substr(c.find('(')), alone);
      }
    }
    // Then the part alone, in pieces.
    ASSERT_FALSE(part.empty());
    for (const auto& c : part) {
      EXPECT_EQ(c.find(" BODY.PEEK[]"), std::string::npos) << c;
      EXPECT_NE(c.find(fmt::format(" BODY.PEEK[{}]<", k.large_section)), std::string::npos) << c;
    }
  }
}

// Whether a FETCH command asks for a whole content, of the message or of
// one of its parts, rather than a range of it or a header.
bool fetches_whole_content(const std::string& command) {
  for (std::size_t at = command.find("BODY.PEEK["); at != std::string::npos; at = command.find("BODY.PEEK[", at + 1)) {
    const std::size_t close = command.find(']', at);
    if (close == std::string::npos) return true;
    const std::string section = command.substr(at + 10, close - at - 10);
    if (section.ends_with("HEADER") || section.ends_with("MIME")) continue;
    if (command.compare(close + 1, 1, "<") != 0) return true;
  }
  return false;
}

// The parts of a large message go out piece by piece as the server sends
// them, decoded as they come: each is what the part of the whole message
// decodes to, byte for byte, whatever its transfer encoding and wherever its
// lines and escapes fall against the pieces. Alike when the message was
// opened part by part, when it was read whole (its parts' places kept), and
// when it was never listed nor opened (as after a restart with the message
// still on the page): then its structure is read first, never its whole.
TEST_F(ImapacctService, ALargeMessagesPartsStreamDecodedInPieces) {
  Context ctx;
  std::mt19937 rng(2045);
  std::string random(mail::RawCache::kDefaultLargest * 3 / 4 + 1000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string encoded = base64_encode(random), b64;
  for (std::size_t at = 0; at < encoded.size(); at += 76) b64 += encoded.substr(at, 76) + "\r\n";
  std::string qp;
  while (qp.size() < 1'500'000) qp += "Gr=FC=DFe =3D caf=C3=A9\t=\r\nplain = text =3d, a tail  \r\n=41=\r\n";
  qp += std::string(300'000, 'x') + "=3D=\r\n" + std::string(200'000, 'y') + " \r\nlast";
  std::string seven;
  while (seven.size() < 1'200'000) seven += "A seven-bit line of text.\r\n";
  auto part = [](const std::string& type, const std::string& encoding, const std::string& content) {
    return "--b\r\nContent-Type: " + type + "\r\nContent-Disposition: attachment\r\n" +
           (encoding.empty() ? "" : "Content-Transfer-Encoding: " + encoding + "\r\n") + "\r\n" + content + "\r\n";
  };
  const std::string body =
      "From: a@example.org\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
      part("text/plain", "", "See the files.") + part("application/octet-stream", "base64", b64) +
      part("text/plain", "quoted-printable", qp) + part("text/plain", "7bit", seven) +
      part("application/octet-stream", "base64", "QUJD\r\nRA==\r\n") +
      part("application/octet-stream", "BASE64", "QUJDRA=QUJD" + b64.substr(0, 200'000));
  struct Case {
    const char* name;
    std::string raw;
    bool opened;  // listed and opened before the downloads
  } cases[] = {
      {"opened part by part", body + "--b--\r\n", true},
      // A part without a boundary is read otherwise by the server: read whole.
      {"read whole", body + "--b\r\nContent-Type: multipart/mixed\r\n\r\nno boundary\r\n--b--\r\n", true},
      {"never opened", body + "--b--\r\n", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_GT(std::ssize(k.raw), mail::RawCache::kDefaultLargest);
    const std::string id = put("INBOX", k.raw);
    if (k.opened) {
      subjects("INBOX");
      service().get(ctx, id);
      // Read whole, the message's parts are placed by the first download.
      read_all(*service().attachment(ctx, id, "6", "", ""));
    }
    new_commands();
    for (const char* path : {"2", "3", "4", "5", "6"}) {
      SCOPED_TRACE(path);
      const std::string want = mail::extract_part(k.raw, path).body;
      // Each download of a message never opened by a service of its own.
      std::shared_ptr<Service> fresh = k.opened ? nullptr : make_service(config());
      Service& svc = k.opened ? service() : *fresh;
      const std::string got = read_all(*svc.attachment(ctx, id, path, "", ""));
      if (fresh) fresh->close();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      const auto commands = new_commands();
      ASSERT_FALSE(commands.empty());
      for (const auto& c : commands) {
        if (c.find("FETCH") == std::string::npos) continue;
        if (!k.opened) {
          // Headers and the structure, then ranges of the part.
          EXPECT_FALSE(fetches_whole_content(c)) << c;
          continue;
        }
        // Ranges only: never the whole part or the whole message at once.
        EXPECT_NE(c.find("]<"), std::string::npos) << c;
        EXPECT_EQ(c.find(" BODY.PEEK[])"), std::string::npos) << c;
      }
    }
  }
}

// The source of a message too large for the raw cache is read from the
// server each time; a reader closed early leaves the connection in step.
TEST_F(ImapacctService, ARawSourceReadInPartOrWholeLeavesTheConnectionInStep) {
  Context ctx;
  std::string body;
  while (body.size() <= mail::RawCache::kDefaultLimit / 4) body += "A line of a very long message text.\r\n";
  const std::string raw = "From: a@example.org\r\nSubject: Long\r\n\r\n" + body;
  const std::string id = put("INBOX", raw);
  {
    auto r = service().raw(ctx, id);
    char buf[1024];
    ASSERT_GT(r->read(buf, sizeof buf), 0u);
    r->close();
  }
  EXPECT_EQ(subjects("INBOX"), std::vector<std::string>{"Long"});
  EXPECT_TRUE(read_all(*service().raw(ctx, id)) == raw);
  EXPECT_TRUE(read_all(*service().raw(ctx, id)) == raw);
  EXPECT_EQ(text_of([&] { service().raw(ctx, message_id("INBOX", 999)); }),
            "message not found (it may have been moved or deleted)");
}

// Messages whose list entry the server answers beyond the reader's limits.
struct HostileMessage {
  std::string name;
  std::string raw;
};

std::vector<HostileMessage> hostile_messages() {
  const std::string head =
      "From: Mallory <m@example.org>\r\nTo: bob@example.org\r\n"
      "Date: Thu, 07 Mar 2024 09:05:00 +0100\r\n";
  std::vector<HostileMessage> out;
  {
    std::string body = "--b70\r\nContent-Type: text/plain\r\n\r\ndeep\r\n--b70--\r\n";
    for (int i = 69; i >= 0; --i) {
      body = "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
             "\r\n\r\n" + body + "\r\n--b" + std::to_string(i) + "--\r\n";
    }
    out.push_back(
        {"70 nested multiparts", head +
                                     "Subject: hostile\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n"
                                     "Content-Type: text/plain\r\n\r\nvisible\r\n--top\r\n"
                                     "Content-Type: multipart/mixed; boundary=b0\r\n\r\n" +
                                     body + "\r\n--top--\r\n"});
  }
  {
    std::string inner = "Subject: innermost\r\n\r\nvisible\r\n";
    for (int i = 0; i < 1000; ++i) inner = "Subject: level\r\nContent-Type: message/rfc822\r\n\r\n" + inner;
    out.push_back({"1,000 nested attached messages",
                   head +
                       "Subject: hostile\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n"
                       "Content-Type: text/plain\r\n\r\nvisible\r\n--top\r\n"
                       "Content-Type: message/rfc822\r\n\r\n" +
                       inner + "\r\n--top--\r\n"});
  }
  // Unfolded, so that the server sends them as quoted strings rather than literals.
  out.push_back({"2 MiB Reply-To", head + "Subject: hostile\r\nReply-To: \"" + std::string(2u << 20, 'r') +
                                       "\" <r@example.org>\r\n\r\nvisible\r\n"});
  {
    std::string subject;
    while (subject.size() < 4'200'000) subject += "=?utf-8?b?w6Rhw6Rhw6Rhw6Rh?= ";
    out.push_back({"4.2 MB encoded Subject", head + "Subject: " + subject + "end\r\n\r\nvisible\r\n"});
  }
  return out;
}

TEST_F(ImapacctService, OneHostileMessageLeavesItsFolderListable) {
  Context ctx;
  int n = 0;
  for (const auto& hostile : hostile_messages()) {
    SCOPED_TRACE(hostile.name);
    const std::string raw = "Hostile" + std::to_string(++n);
    admin().create(raw);
    std::string bad_id;
    for (int i = 0; i < 10; ++i) {
      put(raw, message("ordinary " + std::to_string(i)));
      if (i == 4) bad_id = put(raw, hostile.raw);
    }
    mail::Query q;
    q.folder_id = folder_id(raw);
    q.ascending = true;
    mail::ListResult page;
    ASSERT_NO_THROW(page = service().list(ctx, q));
    ASSERT_EQ(page.messages.size(), 11u);
    int ordinary = 0;
    for (const auto& m : page.messages) {
      if (m.id == bad_id) {
        EXPECT_TRUE(m.incomplete);
        EXPECT_EQ(m.from, (std::vector<mail::Address>{{"Mallory", "m@example.org"}}));
        continue;
      }
      EXPECT_FALSE(m.incomplete);
      EXPECT_EQ(m.subject, "ordinary " + std::to_string(ordinary++));
    }
    // Opening it shows what can be shown.
    mail::Message m;
    ASSERT_NO_THROW(m = service().get(ctx, bad_id));
    EXPECT_EQ(m.text.substr(0, 7), "visible");
    EXPECT_EQ(m.from, (std::vector<mail::Address>{{"Mallory", "m@example.org"}}));
  }
  // No listing lost its connection on the way.
  EXPECT_EQ(log_.text().find("connection lost"), std::string::npos);
}

TEST_F(ImapacctService, SetsFlagsAndCategories) {
  Context ctx;
  std::string a = put("INBOX", message("a"), {"\\Answered"});
  std::string b = put("INBOX", message("b"));
  std::string s = put("Sent", message("s"));

  mail::FlagChange change;
  change.seen = true;
  change.flagged = true;
  change.answered = false;
  change.forwarded = true;
  service().set_flags(ctx, {a, b, s}, change);
  const std::vector<std::string> want{"$Forwarded", "\\Flagged", "\\Seen"};
  EXPECT_EQ(server_flags(a), want);
  EXPECT_EQ(server_flags(b), want);
  EXPECT_EQ(server_flags(s), want);

  mail::FlagChange unflag;
  unflag.flagged = false;
  service().set_flags(ctx, {a}, unflag);
  EXPECT_EQ(server_flags(a), (std::vector<std::string>{"$Forwarded", "\\Seen"}));

  // An empty change stores nothing.
  new_commands();
  service().set_flags(ctx, {a}, mail::FlagChange{});
  for (const auto& cmd : new_commands()) EXPECT_EQ(cmd.find("STORE"), std::string::npos) << cmd;

  service().set_categories(ctx, {a, b}, {"Büro (2)", "", "Work"}, {});
  EXPECT_EQ(server_flags(b), (std::vector<std::string>{"$Forwarded", "B_ro__2_", "Work", "\\Flagged", "\\Seen"}));
  service().set_categories(ctx, {b}, {}, {"Work"});
  mail::ListResult r = service().list(ctx, mail::Query{"SU5CT1g", "", false, false, "date", true, 0, 10});
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].categories, (std::vector<std::string>{"B_ro__2_", "Work"}));
  EXPECT_EQ(r.messages[1].categories, (std::vector<std::string>{"B_ro__2_"}));
  EXPECT_EQ(r.messages[1].flags, (mail::Flags{true, true, false, true, false}));

  // One bad id fails the whole call before anything is sent.
  new_commands();
  EXPECT_EQ(text_of([&] { service().set_flags(ctx, {a, "SU5CT1g~x"}, change); }), "invalid message id");
  EXPECT_TRUE(new_commands().empty());
}

TEST_F(ImapacctService, MovesCopiesDeletesAndEmpties) {
  Context ctx;
  admin().create("Work");
  std::string a = put("INBOX", message("a"));
  std::string b = put("INBOX", message("b"));
  std::string w = put("Work", message("w"));
  std::string work = folder_id("Work");

  // Moving into the folder a message is in sends nothing for it.
  new_commands();
  service().move(ctx, {a, w}, work);
  auto moved = new_commands();
  EXPECT_EQ(std::count_if(moved.begin(), moved.end(),
                          [](const std::string& c) { return c.find("MOVE") != std::string::npos; }),
            1);
  EXPECT_EQ(subjects("INBOX"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(subjects("Work"), (std::vector<std::string>{"a", "w"}));

  // Copying into the same folder copies.
  service().copy(ctx, {b}, "SU5CT1g");
  service().copy(ctx, {b}, work);
  EXPECT_EQ(subjects("INBOX"), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(subjects("Work"), (std::vector<std::string>{"a", "b", "w"}));

  // Deleting moves to the trash; deleting there removes for good.
  service().delete_messages(ctx, {b}, false, "");
  EXPECT_EQ(subjects("INBOX"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(subjects("Trash"), (std::vector<std::string>{"b"}));
  mail::ListResult trash = service().list(ctx, mail::Query{folder_id("Trash"), "", false, false, "date", false, 0, 10});
  service().delete_messages(ctx, {trash.messages[0].id}, false, "");
  EXPECT_TRUE(subjects("Trash").empty());

  // The permanent mark removes at once.
  mail::ListResult in_work = service().list(ctx, mail::Query{work, "", false, false, "date", true, 0, 10});
  service().delete_messages(ctx, {in_work.messages[0].id}, true, "");
  EXPECT_EQ(subjects("Work"), (std::vector<std::string>{"b", "w"}));
  EXPECT_TRUE(subjects("Trash").empty());

  // Emptying an empty folder sends SELECT and UID SEARCH ALL only.
  new_commands();
  service().empty_folder(ctx, folder_id("Trash"));
  auto cmds = new_commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_TRUE(istarts_with(cmds[0], "SELECT"));
  EXPECT_EQ(cmds[1], "UID SEARCH ALL");

  service().empty_folder(ctx, work);
  EXPECT_TRUE(subjects("Work").empty());
  EXPECT_EQ(text_of([&] { service().move(ctx, {a}, "SU5CT1g="); }), "invalid folder id");
}

class ImapacctServiceWithoutTrash : public AccountTest {
 protected:
  ImapacctServiceWithoutTrash()
      : AccountTest({"namespace inbox {\n  mailbox Trash {\n    auto = no\n    special_use =\n  }\n}"}) {}
};

TEST_F(ImapacctServiceWithoutTrash, DeletesForGood) {
  Context ctx;
  std::string a = put("INBOX", message("a"));
  for (const auto& f : service().folders(ctx)) EXPECT_NE(f.role, "trash") << f.name;
  service().delete_messages(ctx, {a}, false, "");
  EXPECT_TRUE(subjects("INBOX").empty());
  // A trash folder made later counts only after the next folder list.
  admin().create("Trash");
  std::string b = put("INBOX", message("b"));
  service().delete_messages(ctx, {b}, false, "");
  EXPECT_TRUE(subjects("Trash").empty());
  service().folders(ctx);
  std::string c = put("INBOX", message("c"));
  service().delete_messages(ctx, {c}, false, "");
  EXPECT_EQ(subjects("Trash"), (std::vector<std::string>{"c"}));
}

class ImapacctServiceWithQuota : public AccountTest {
 protected:
  ImapacctServiceWithQuota()
      : AccountTest({"mail_plugins = $mail_plugins quota",
                     "protocol imap {\n  mail_plugins = $mail_plugins imap_quota\n}",
                     "plugin {\n  quota = count:User quota\n  quota_rule = *:storage=1M:messages=100\n"
                     "  quota_vsizes = yes\n}"}) {}
};

TEST_F(ImapacctServiceWithQuota, ReadsQuotas) {
  put("INBOX", message("a", "Alice <alice@example.org>", "", std::string(4000, 'x')));
  auto quotas = service().quotas(Context());
  ASSERT_EQ(quotas.size(), 2u);
  EXPECT_EQ(quotas[0].id, "User quota/STORAGE");
  EXPECT_EQ(quotas[0].name, "STORAGE");
  EXPECT_EQ(quotas[0].type, "octets");
  EXPECT_EQ(quotas[0].limit, 1024 * 1024);
  EXPECT_GT(quotas[0].used, 0);
  EXPECT_EQ(quotas[1].id, "User quota/MESSAGE");
  EXPECT_EQ(quotas[1].type, "count");
  EXPECT_EQ(quotas[1].used, 1);
  EXPECT_EQ(quotas[1].limit, 100);
}

// Changes the server refuses read in plain words with a code of their kind,
// as JMAP's do; the server's answer goes to the log.
TEST_F(ImapacctServiceWithQuota, RefusedChangesReadInPlainWords) {
  Context ctx;
  const std::string big = put("INBOX", message("big", "Alice <alice@example.org>", "", std::string(700 * 1024, 'x')));
  mail::Draft draft;
  draft.from = {"Alice", kUser};
  draft.subject = "too big";
  draft.text = std::string(1200 * 1024, 'y');
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"a draft over the quota", [&] { service().save_draft(ctx, draft); },
       "the server refused to save the draft: it has no space left", ErrorCode::insufficient_storage},
      {"a copy over the quota", [&] { service().copy(ctx, {big}, folder_id("Trash")); },
       "the server refused to copy the messages: it has no space left", ErrorCode::insufficient_storage},
      {"a move to a folder that is gone", [&] { service().move(ctx, {big}, folder_id("Gone")); },
       "the server refused to move the messages: the folder no longer exists", ErrorCode::not_found},
      {"deleting a folder that is gone", [&] { service().delete_folder(ctx, folder_id("Gone")); },
       "the server refused to delete the folder \"Gone\": it no longer exists", ErrorCode::not_found},
      {"deleting the inbox", [&] { service().delete_folder(ctx, folder_id("INBOX")); },
       "the server refused to delete the folder \"INBOX\": the inbox cannot be deleted", ErrorCode::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = caught(c.change);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
    EXPECT_EQ(err->code(), c.code);
    EXPECT_TRUE(imap::is_status_error(*err));
  }
  EXPECT_NE(log_.text().find("OVERQUOTA"), std::string::npos) << log_.text();
  // Nothing was changed, and the connection still serves.
  EXPECT_EQ(service().get(ctx, big).subject, "big");
  EXPECT_NE(find_folder(service().folders(ctx), "INBOX"), nullptr);
}

TEST_F(ImapacctService, NoQuotasWithoutTheCapabilityAndConfiguredIdentities) {
  EXPECT_TRUE(service().quotas(Context()).empty());
  Config cfg = config();
  mail::Identity id;
  id.id = "i1";
  id.name = "Alice";
  id.email = "alice@example.org";
  id.bcc = {{"", "archive@example.org"}};
  cfg.identities = {id};
  auto svc = make_service(cfg);
  EXPECT_EQ(svc->identities(Context()), cfg.identities);
}

}  // namespace
}  // namespace corvane::imapacct
