/*
 * Drives the IMAP client end to end against a Dovecot test server: login, TLS modes, mailbox
 * management, fetch, search, flags, moves and IDLE. The fixture owns the server and a log capture,
 * and dial() and login() open clients against it. Results are checked from two sides: what the
 * client returns, and which commands the captured log shows it sent. A second fixture limits the
 * capabilities the server announces, so the same calls have to take their fallback commands.
 * Message commands such as uid_fetch() and idle() come after a select() on the same client.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "imap/client.h"
#include "support/dovecot.h"
#include "support/imap_log.h"
#include "imap/utf7.h"

namespace corvane::imap {
namespace {

using testing::CapturedLog;
using corvane::testing::Dovecot;
using corvane::testing::test_message;
using namespace std::chrono_literals;

class ImapServerTest : public ::testing::Test {
 protected:
  // The log file lies in the server's directory, so server_ must be constructed before log_. That
  // is settled by the order in which the two members are declared, not by the order written here.
  explicit ImapServerTest(std::vector<std::string> settings = {})
      : server_(settings), log_(server_.dir() / "client.log") {}

  // "tls" goes to the separate IMAPS address; "none" and "starttls" share the plain one, where
  // STARTTLS upgrades the connection after it has opened. A null tls leaves the client on its
  // default certificate checks.
  std::unique_ptr<Client> dial(std::string_view security = "none", const netutil::TLSConfig* tls = nullptr) {
    std::string addr = security == "tls" ? server_.imaps_address() : server_.imap_address();
    DialOptions opts;
    opts.timeout = 30s;
    opts.logger = log_.logger();
    return Client::dial(Context(), addr, security, tls, opts);
  }

  std::unique_ptr<Client> login(const std::string& user = "bob") {
    auto c = dial();
    c->login(user, Dovecot::kPassword);
    return c;
  }

  Dovecot server_;
  CapturedLog log_;
};

// The zeroed sin_port asks the kernel to pick an unused port; getsockname() reads the choice back
// and the socket is closed. Nothing reserves the port afterwards, so callers should use the number
// at once.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> names_of(const std::vector<MailboxInfo>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) out.push_back(b.name);
  return out;
}

// The result points into boxes and is valid until that vector is changed or destroyed. An
// expression such as find_box(c->list(), name)->subscribed works because the temporary list lives
// to the end of the full expression. An absent name gives nullptr.
const MailboxInfo* find_box(const std::vector<MailboxInfo>& boxes, std::string_view name) {
  for (const auto& b : boxes) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// The flags of a FETCH answer, sorted, without the session flag \Recent.
std::string flags_of(const FetchItem& f) {
  std::vector<std::string> flags;
  for (const auto& t : as_list(f.item("FLAGS"))) {
    if (!iequals(as_string(t), "\\Recent")) flags.push_back(as_string(t));
  }
  // Sorting makes the answer independent of the order in which the server lists flags. The order
  // is by byte, so "$Label1" comes before "\Seen".
  std::sort(flags.begin(), flags.end());
  return join(flags, " ");
}

TEST_F(ImapServerTest, LogsInAndLearnsCapabilities) {
  auto c = dial();
  // has() matches without regard to case, as the lower-case names here and for UIDPLUS below show.
  EXPECT_TRUE(c->has("imap4rev1"));
  EXPECT_TRUE(c->has("AUTH=PLAIN"));
  EXPECT_FALSE(c->has("NO-SUCH-CAPABILITY"));
  c->login("bob", Dovecot::kPassword);
  // After login the set is asked again: the extensions of the authenticated state show.
  EXPECT_TRUE(c->has("MOVE"));
  EXPECT_TRUE(c->has("uidplus"));
  EXPECT_FALSE(c->closed());
  // The greeting named the capabilities, so the first command is the login:
  // SASL-IR and AUTH=PLAIN put the credentials into the command text, masked
  // in the log. After it the set is asked for exactly once.
  auto cmds = log_.commands();
  // ASSERT ends the test here on a short list, because the two index reads below would run past
  // its end.
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "AUTHENTICATE ***");
  EXPECT_EQ(cmds[1], "CAPABILITY");
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "CAPABILITY"), 1);
  EXPECT_EQ(log_.text().find(Dovecot::kPassword), std::string::npos);
  c->logout();
  EXPECT_TRUE(c->closed());
  try {
    c->noop();
    // FAIL() records the failure and returns from the test instead of throwing an Error, so the
    // catch below cannot take it for the expected one.
    FAIL() << "command on a closed client";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrClosed));
  }
  EXPECT_NO_THROW(c->logout());  // a second logout does nothing
}

TEST_F(ImapServerTest, WrongPasswordIsAuthenticationFailure) {
  auto c = dial();
  try {
    c->login("bob", "wrong");
    FAIL() << "login with a wrong password";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrIMAPAuthFailed));
    // rfind(prefix, 0) can match at index 0 and nowhere else, so a result of 0 means the text
    // starts with the prefix. Messages with a variable tail are checked this way throughout.
    EXPECT_EQ(e.text().rfind("imap: authentication failed: ", 0), 0u) << e.text();
    EXPECT_NE(e.text().find("AUTHENTICATIONFAILED"), std::string::npos) << e.text();
  }
  // A refused login leaves the connection usable.
  EXPECT_FALSE(c->closed());
  EXPECT_NO_THROW(c->login("bob", Dovecot::kPassword));
}

TEST_F(ImapServerTest, ConnectsWithEverySecurityMode) {
  netutil::TLSConfig pinned = server_.pinned_tls();
  // A new client is opened for each mode, and the pinned settings are passed even for "none". The
  // login and the read-only select show that commands work after the security step, not merely
  // that the connection opened.
  for (std::string security : {"none", "starttls", "tls"}) {
    SCOPED_TRACE(security);
    auto c = dial(security, &pinned);
    c->login("bob", Dovecot::kPassword);
    EXPECT_EQ(c->select("INBOX", true).read_only, true);
    c->logout();
  }
}

TEST_F(ImapServerTest, UnpinnedSelfSignedCertificateIsRejected) {
  // The default settings verify against the system's roots, which do not know the test certificate.
  try {
    dial("tls");
    FAIL() << "implicit TLS accepted an unknown certificate";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("imap: connect " + server_.imaps_address() + ": ", 0), 0u) << e.text();
  }
  try {
    // STARTTLS fails later than implicit TLS: the plain connection is already open when the
    // certificate is refused, so the error names the handshake instead of the connect step.
    dial("starttls");
    FAIL() << "STARTTLS accepted an unknown certificate";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("imap: STARTTLS handshake: ", 0), 0u) << e.text();
  }
  netutil::TLSOptions wrong;
  // A SHA-256 digest has 32 bytes, or 64 hex digits, so this pin has the right form and fails by
  // not matching the certificate.
  wrong.pinned_sha256 = std::string(64, 'a');
  netutil::TLSConfig wrong_pin = wrong.config();
  EXPECT_THROW(dial("tls", &wrong_pin), Error);
}

TEST_F(ImapServerTest, ConnectFailuresKeepTheirNetworkKind) {
  try {
    Client::dial(Context(), "127.0.0.1", "none", nullptr);
    FAIL() << "address without port";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("imap: invalid address \"127.0.0.1\": ", 0), 0u) << e.text();
  }
  // Nothing listens on a port that is free at this moment.
  std::string refused = "127.0.0.1:" + std::to_string(free_port());
  try {
    Client::dial(Context(), refused, "none", nullptr);
    FAIL() << "dial to a closed port";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("imap: connect " + refused + ": ", 0), 0u) << e.text();
    // net_kind() gets the cause out of the error, so a caller can tell a refused connection from
    // other failures without parsing the text.
    EXPECT_EQ(net_kind(e), NetKind::refused) << e.text();
  }
  Context cancelled;
  // The address used next is a working one, so the cancellation made before the dial is what has
  // to cause the error.
  cancelled.cancel();
  EXPECT_THROW(Client::dial(cancelled, server_.imap_address(), "none", nullptr), Error);
}

TEST_F(ImapServerTest, ManagesMailboxes) {
  auto c = login();
  auto boxes = c->list();
  const MailboxInfo* inbox = find_box(boxes, "INBOX");
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->special_use(), "inbox");
  // The first element fixes the type as a pair of C strings; the other braced entries convert to
  // it.
  for (auto [name, role] : {std::pair{"Drafts", "drafts"}, {"Sent", "sent"}, {"Trash", "trash"}}) {
    const MailboxInfo* b = find_box(boxes, name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->special_use(), role);
    EXPECT_TRUE(b->subscribed) << name;
    EXPECT_TRUE(b->has_status) << name;
    EXPECT_EQ(b->delimiter, "/");
  }

  // A name beyond ASCII travels in modified UTF-7 and is listed decoded.
  const std::string name = "Entwürfe & Ideen";
  // mailbox_name() gives the form this connection needs: the name unchanged once UTF-8 is enabled,
  // otherwise modified UTF-7, where ü becomes &APw- and a literal & becomes &-. The name above is
  // then "Entw&APw-rfe &- Ideen". The commands below take this raw form, while MailboxInfo::name
  // holds the decoded one.
  std::string raw = c->mailbox_name(name);
  EXPECT_EQ(raw, c->utf8_enabled() ? name : encode_mailbox(name));
  c->create(raw);
  c->append(raw, {}, std::nullopt, test_message("one"));
  boxes = c->list();
  const MailboxInfo* created = find_box(boxes, name);
  ASSERT_NE(created, nullptr) << join(names_of(boxes), ", ");
  EXPECT_EQ(created->raw, raw);
  // The one appended message carries no flags, so it counts both as a message and as unseen.
  EXPECT_EQ(created->messages, 1);
  EXPECT_EQ(created->unseen, 1);
  EXPECT_EQ(created->special_use(), "");

  c->subscribe(raw, false);
  EXPECT_FALSE(find_box(c->list(), name)->subscribed);
  c->subscribe(raw, true);
  EXPECT_TRUE(find_box(c->list(), name)->subscribed);

  std::string renamed = c->mailbox_name("Archiv/2024");
  c->rename(raw, renamed);
  // Assigning a new list ends the life of the entry that created points to, so the lookups from
  // here on start afresh.
  boxes = c->list();
  EXPECT_EQ(find_box(boxes, name), nullptr);
  ASSERT_NE(find_box(boxes, "Archiv/2024"), nullptr);
  EXPECT_EQ(find_box(boxes, "Archiv/2024")->messages, 1);

  c->delete_mailbox(renamed);
  EXPECT_EQ(find_box(c->list(), "Archiv/2024"), nullptr);

  // A refused command is a StatusError and the connection stays usable.
  try {
    c->select("No such folder", false);
    FAIL() << "select of a missing mailbox";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), "NO");
    EXPECT_EQ(e.cmd(), "SELECT");
    EXPECT_EQ(e.text(), "imap SELECT: NO " + e.reply());
    EXPECT_TRUE(is_status_error(e));
  }
  EXPECT_EQ(c->selected(), "");
  EXPECT_FALSE(c->closed());
}

TEST_F(ImapServerTest, AppendsSelectsAndFetches) {
  auto c = login();
  const Instant date = Instant::from_unix(1709798700, 0, 3600);  // 2024-03-07 09:05:00 +01:00
  uint32_t first = c->append("INBOX", {"\\Seen", "$Label1"}, date, test_message("first"));
  uint32_t second = c->append("INBOX", {}, std::nullopt, test_message("second"));
  // append() returns the UID that the server gave the message. Nothing else writes to this INBOX,
  // so the two run in sequence, and uid_next below is second + 1.
  EXPECT_GT(first, 0u);
  EXPECT_EQ(second, first + 1);

  SelectResult sel = c->select("INBOX", false);
  EXPECT_EQ(sel.exists, 2);
  EXPECT_GT(sel.uid_validity, 0u);
  EXPECT_EQ(sel.uid_next, second + 1);
  EXPECT_FALSE(sel.read_only);
  EXPECT_EQ(c->selected(), "INBOX");

  // PEEK keeps the fetch from setting \Seen, so the second message still shows no flags. The
  // partial <0.5> asks for five bytes from offset 0, which is why its BODY[] below is just
  // "From:".
  auto items = c->uid_fetch(format_uid_set({first, second}),
                            "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[]<0.5>)");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].uid, first);
  EXPECT_EQ(items[0].seq, 1);
  EXPECT_EQ(flags_of(items[0]), "$Label1 \\Seen");
  EXPECT_EQ(flags_of(items[1]), "");
  // The server keeps the moment; it may show it in another zone.
  EXPECT_TRUE(as_string(items[0].item("INTERNALDATE")) == "07-Mar-2024 09:05:00 +0100" ||
              as_string(items[0].item("INTERNALDATE")) == "07-Mar-2024 08:05:00 +0000")
      << as_string(items[0].item("INTERNALDATE"));
  EXPECT_EQ(as_number(items[0].item("RFC822.SIZE")), static_cast<int64_t>(test_message("first").size()));
  // Found under the names asked for without PEEK and without the partial origin.
  EXPECT_EQ(as_string(items[1].item("BODY[HEADER.FIELDS (SUBJECT)]")), "Subject: second\r\n\r\n");
  EXPECT_EQ(as_bytes(items[1].item("BODY[]")), std::optional<std::string_view>("From:"));

  // A big message goes through as one literal.
  std::string big = test_message("big", std::string(300000, 'x'));
  uint32_t third = c->append("INBOX", {}, std::nullopt, big);
  auto body = c->uid_fetch(std::to_string(third), "(BODY.PEEK[])");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(as_bytes(body[0].item("BODY[]")), std::optional<std::string_view>(big));

  SelectResult ro = c->select("INBOX", true);
  EXPECT_TRUE(ro.read_only);
  EXPECT_EQ(ro.exists, 3);
}

TEST_F(ImapServerTest, SearchesAndSorts) {
  auto c = login();
  std::vector<uint32_t> uids;
  for (auto subject : {"Banana", "apple", "Cherry über"})
    uids.push_back(c->append("INBOX", {}, std::nullopt, test_message(subject)));
  c->select("INBOX", false);

  EXPECT_EQ(c->uid_search("ALL"), uids);
  EXPECT_EQ(c->uid_search("SUBJECT", {"über"}), std::vector<uint32_t>{uids[2]});
  EXPECT_EQ(c->uid_search("SUBJECT", {"nothing like it"}), std::vector<uint32_t>{});
  // "an" occurs in "Banana" alone, and that message is unseen because it was appended without
  // flags.
  EXPECT_EQ(c->uid_search("UNSEEN SUBJECT", {"an"}), std::vector<uint32_t>{uids[0]});
  // The server's sort ignores case: apple, Banana, Cherry über. In plain byte order the lower-case
  // "apple" would come last.
  EXPECT_EQ(c->uid_sort("SUBJECT", "ALL"), (std::vector<uint32_t>{uids[1], uids[0], uids[2]}));
  // "e" occurs in "apple" and "Cherry über" but not in "Banana", so the reversed order leaves
  // uids[2], then uids[1].
  EXPECT_EQ(c->uid_sort("REVERSE SUBJECT", "SUBJECT", {"e"}), (std::vector<uint32_t>{uids[2], uids[1]}));

  auto cmds = log_.commands();
  bool utf8 = c->utf8_enabled();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "UID SEARCH ALL"), cmds.end());
  // The logged line ends before the search text. A charset is named while UTF-8 is not enabled on
  // the connection, and left out once it is.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), utf8 ? "UID SEARCH SUBJECT" : "UID SEARCH CHARSET UTF-8 SUBJECT"),
            cmds.end());
}

TEST_F(ImapServerTest, StoresFlagsCopiesMovesAndDeletes) {
  auto c = login();
  std::vector<uint32_t> uids;
  for (auto subject : {"a", "b", "c", "d"}) uids.push_back(c->append("INBOX", {}, std::nullopt, test_message(subject)));
  c->select("INBOX", false);

  c->uid_store(format_uid_set({uids[0], uids[1]}), "+FLAGS.SILENT", {"\\Seen", "\\Flagged"});
  // After this the first message has both flags, the second has \Seen alone, and the other two
  // were never touched.
  c->uid_store(std::to_string(uids[1]), "-FLAGS.SILENT", {"\\Flagged"});
  auto items = c->uid_fetch("1:*", "(UID FLAGS)");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(flags_of(items[0]), "\\Flagged \\Seen");
  EXPECT_EQ(flags_of(items[1]), "\\Seen");
  EXPECT_EQ(flags_of(items[2]), "");

  c->uid_copy(std::to_string(uids[0]), "Trash");
  c->uid_move(format_uid_set({uids[1], uids[2]}), "Sent");
  // The copy leaves "a" in INBOX, while the move takes "b" and "c" out. Once delete_uids() has
  // removed "a", just "d" remains, so the counts below are Trash 1, Sent 2 and INBOX 1.
  EXPECT_EQ(c->uid_search("ALL"), (std::vector<uint32_t>{uids[0], uids[3]}));
  c->delete_uids(std::to_string(uids[0]));
  EXPECT_EQ(c->uid_search("ALL"), (std::vector<uint32_t>{uids[3]}));

  auto boxes = c->list();
  EXPECT_EQ(find_box(boxes, "Trash")->messages, 1);
  EXPECT_EQ(find_box(boxes, "Sent")->messages, 2);
  EXPECT_EQ(find_box(boxes, "INBOX")->messages, 1);
  // The server has MOVE and UIDPLUS.
  auto cmds = log_.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "UID MOVE " + format_uid_set({uids[1], uids[2]})), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "UID EXPUNGE " + std::to_string(uids[0])), cmds.end());
}

TEST_F(ImapServerTest, IdleSeesDeliveredMessage) {
  auto c = login();
  c->select("INBOX", true);
  // The delivery runs beside idle(), so the message may land before or after the server has
  // entered IDLE. The result must be true in either case.
  std::thread delivery([&] { server_.deliver("bob", test_message("delivered")); });
  bool changed = false;
  try {
    changed = c->idle(Context(), 60s);
  } catch (...) {
    // The thread is joined before the exception travels on, because destroying a joinable
    // std::thread calls std::terminate and would end the whole test program instead of failing one
    // test.
    delivery.join();
    throw;
  }
  delivery.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(c->uid_search("ALL").size(), 1u);

  // A second client's APPEND is seen the same way.
  auto other = login();
  // The thread uses other while the main thread uses c, so neither client is shared between two
  // threads.
  std::thread append([&] { other->append("INBOX", {}, std::nullopt, test_message("appended")); });
  bool again = false;
  try {
    again = c->idle(Context(), 60s);
  } catch (...) {
    append.join();
    throw;
  }
  append.join();
  EXPECT_TRUE(again);
  // noop() returns its own tagged reply among the lines, so the result is not empty even when no
  // update is pending.
  EXPECT_EQ(c->noop().empty(), false);
}

TEST_F(ImapServerTest, IdleEndsAfterItsLongestWait) {
  auto c = login();
  c->select("INBOX", true);
  EXPECT_FALSE(c->idle(Context(), 500ms));
  EXPECT_FALSE(c->closed());
  EXPECT_NO_THROW(c->noop());
}

TEST_F(ImapServerTest, CancellationEndsIdle) {
  auto c = login();
  c->select("INBOX", true);
  {
    // Already cancelled: IDLE is still sent and ended right after the continuation request.
    Context ctx;
    ctx.cancel();
    EXPECT_FALSE(c->idle(ctx, 600s));
  }
  {
    Context ctx;
    // The thread holds ctx by reference and is therefore joined before ctx goes out of scope. With
    // a longest wait of 600 s, the cancellation after 200 ms is what ends the cycle, not the
    // timer.
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    bool changed = c->idle(ctx, 600s);
    canceller.join();
    EXPECT_FALSE(changed);
  }
  EXPECT_FALSE(c->closed());
  EXPECT_NO_THROW(c->noop());
  auto cmds = log_.commands();
  // Both cycles used tags of the command counter, so later commands still match their replies.
  EXPECT_EQ(cmds.back(), "NOOP");
}

// A server that announces only IMAP4rev1 and IDLE: the client falls back to
// LIST with LSUB and STATUS, LOGIN, synchronising literals and COPY with EXPUNGE.
class ImapPlainServerTest : public ImapServerTest {
 protected:
  // The setting has to go through the base constructor, because server_ already exists by the time
  // a test body runs.
  ImapPlainServerTest() : ImapServerTest({"imap_capability = IMAP4rev1 IDLE"}) {}
};

TEST_F(ImapPlainServerTest, FallsBackWithoutExtensions) {
  auto c = dial();
  c->login("carol", Dovecot::kPassword);
  EXPECT_FALSE(c->has("LITERAL+"));
  EXPECT_FALSE(c->has("MOVE"));
  EXPECT_FALSE(c->utf8_enabled());

  c->create("Notes");
  c->create("Empty");
  c->subscribe("Empty", false);
  // A synchronising literal: the client waits for the server's go-ahead.
  std::vector<uint32_t> uids;
  for (auto s : {"x", "y", "z"}) uids.push_back(c->append("Notes", {"\\Seen"}, std::nullopt, test_message(s)));

  auto boxes = c->list();
  const MailboxInfo* notes = find_box(boxes, "Notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_TRUE(notes->has_status);
  EXPECT_EQ(notes->messages, 3);
  EXPECT_EQ(notes->unseen, 0);
  EXPECT_TRUE(notes->subscribed == false);  // created without subscribing
  const MailboxInfo* empty = find_box(boxes, "Empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->subscribed);
  EXPECT_TRUE(find_box(boxes, "Sent")->subscribed);

  c->select("Notes", false);
  c->uid_move(std::to_string(uids[1]), "Trash");
  // The fallback flags "y" as \Deleted, and a plain EXPUNGE removes whatever carries that flag.
  // "x" and "z" have \Seen alone, so they stay.
  EXPECT_EQ(c->uid_search("ALL"), (std::vector<uint32_t>{uids[0], uids[2]}));

  auto cmds = log_.commands();
  // Gives the index of the first exact match, or cmds.size() when there is none, so comparing with
  // the size tests for presence. The closing chain copy < store < expunge < size thus proves that
  // the three commands were sent and in which order.
  auto pos = [&](const std::string& cmd) { return std::find(cmds.begin(), cmds.end(), cmd) - cmds.begin(); };
  EXPECT_LT(pos("LOGIN"), static_cast<long>(cmds.size()));  // arguments never reach the log
  EXPECT_EQ(log_.text().find(Dovecot::kPassword), std::string::npos);
  EXPECT_LT(pos("LSUB \"\" \"*\""), static_cast<long>(cmds.size()));
  EXPECT_LT(pos("STATUS"), static_cast<long>(cmds.size()));
  auto copy = pos("UID COPY " + std::to_string(uids[1]));
  auto store = pos("UID STORE " + std::to_string(uids[1]) + " +FLAGS.SILENT (\\Deleted)");
  auto expunge = pos("EXPUNGE");
  EXPECT_LT(copy, store);
  EXPECT_LT(store, expunge);
  EXPECT_LT(expunge, static_cast<long>(cmds.size()));
}

}  // namespace
}  // namespace corvane::imap
