// The client's exact wire behaviour against a scripted loopback peer.

#include "imap/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/imap_log.h"
#include "support/scripted_peer.h"
#include "imap/utf7.h"
#include "support/temp_dir.h"

namespace corvane::imap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CapturedLog;
using corvane::testing::ScriptedPeer;

// The capability code in the greeting tells the client the set at once, so scripts that use it
// start with the tested command as A1 instead of a CAPABILITY. It offers no literal extension,
// ENABLE, MOVE or UIDPLUS.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 IDLE] hi";

// A client connected to a peer that plays the script after its greeting.
class Session {
 public:
  // In a script, "C: " entries are what the peer expects from the client and "S: " entries are
  // what it sends. The greeting goes in front because it is the first thing a client reads. The
  // peer has to be running before the dial, which does not return until that greeting has been
  // read.
  explicit Session(std::vector<std::string> script, std::string greeting = kGreeting) : log_(dir_ / "log") {
    script.insert(script.begin(), "S: " + greeting);
    peer_.run(std::move(script));
    DialOptions opts;
    opts.timeout = 20s;
    opts.logger = log_.logger();
    client_ = Client::dial(Context(), peer_.address(), "none", nullptr, opts);
  }
  // The two operators let a test use the session like a pointer to its client, as in s->noop().
  Client& operator*() { return *client_; }
  Client* operator->() { return client_.get(); }
  // The script went exactly as written.
  void verify() { EXPECT_THAT(peer_.finish(), IsEmpty()); }
  const CapturedLog& log() const { return log_; }

 private:
  // The order of these members matters. log_ is built from a path inside dir_, so dir_ comes
  // first. Destruction runs in reverse, so the client goes before the peer, the log it writes to
  // and the directory.
  corvane::testing::TempDir dir_;
  CapturedLog log_;
  ScriptedPeer peer_;
  std::unique_ptr<Client> client_;
};

// Runs fn and returns the text of the Error it throws. Without one it returns "(no error)", so a
// comparison with the expected text fails readably. Exceptions of other types pass through and
// fail the test by themselves.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

TEST(ClientWireTest, TextArgumentsAreQuotedOrSentAsLiterals) {
  struct Case {
    std::string name;
    std::string arg;
    std::string wire;  // what follows "A1 X " (a literal's first line)
    std::string rest;  // the literal's bytes and the end of the command, if any
  };
  // This is the longest argument that still goes out quoted; one byte more makes it a literal.
  const std::string k1000(1000, 'a');
  // Literal sizes count bytes, not characters: ü takes two in UTF-8, so "Entwürfe" is {9+}. The
  // NUL case passes its length of 3 explicitly, because a string built from the bare C literal
  // would stop after "a".
  const std::vector<Case> cases = {
      {"plain", "INBOX", "\"INBOX\"", ""},
      {"escapes", "a\"b\\c", "\"a\\\"b\\\\c\"", ""},
      {"1000 bytes", k1000, "\"" + k1000 + "\"", ""},
      {"1001 bytes", k1000 + "a", "{1001+}", k1000 + "a"},
      {"beyond ASCII", "Entwürfe", "{9+}", "Entwürfe"},
      {"NUL", std::string("a\0b", 3), "{3+}", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script = {"C: A1 X " + c.wire};
    // A quoted argument fits on the command line, so an empty rest adds no second entry. For a
    // literal the bytes follow directly, because LITERAL+ in the greeting spares the wait for a
    // go-ahead.
    if (!c.rest.empty()) script.push_back("C: " + c.rest);
    script.push_back("S: A1 OK done");
    Session s(script, "* OK [CAPABILITY IMAP4rev1 LITERAL+] hi");
    s->execute("X", {c.arg});
    s.verify();
  }
}

TEST(ClientWireTest, NumbersAndRawArguments) {
  // Numbers go out in decimal and Raw text goes out as it stands, while an ordinary string is
  // quoted. 4294967295 is the largest 32-bit unsigned value and must not turn into -1.
  Session s({"C: A1 X 42 4294967295 (\\Seen) -7 \"t\"", "S: A1 OK"});
  s->execute("X", {42, uint32_t{4294967295u}, Raw{"(\\Seen)"}, -7L, "t"});
  s.verify();
}

TEST(ClientWireTest, LiteralForms) {
  struct Case {
    std::string name;
    std::string caps;
    size_t size;
    bool sync;
  };
  // LITERAL- allows the form without waiting up to 4096 bytes, so 4097 is the first size that
  // needs a go-ahead. LITERAL+ has no such limit, and with neither extension even 3 bytes must
  // wait.
  const std::vector<Case> cases = {
      {"LITERAL- small", "IMAP4rev1 LITERAL-", 4096, false},
      {"LITERAL- large", "IMAP4rev1 LITERAL-", 4097, true},
      {"LITERAL+ large", "IMAP4rev1 LITERAL+", 100000, false},
      {"no extension", "IMAP4rev1", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, 'x');
    std::vector<std::string> script;
    if (c.sync) {
      // The untagged EXISTS comes before the go-ahead and must not be taken for it: the bytes may
      // follow the "+" line and nothing earlier.
      script = {"C: A1 APPEND \"INBOX\" {" + std::to_string(c.size) + "}", "S: * 1 EXISTS", "S: + go ahead",
                "C: " + bytes, "S: A1 OK [APPENDUID 38505 3955] done"};
    } else {
      // Nothing is awaited: the whole command arrives before any answer.
      script = {"C: A1 APPEND \"INBOX\" {" + std::to_string(c.size) + "+}", "C: " + bytes,
                "S: A1 OK [APPENDUID 38505 3955] done"};
    }
    Session s(script, "* OK [CAPABILITY " + c.caps + "] hi");
    // The APPENDUID code holds the mailbox's UIDVALIDITY and then the new message's UID; append()
    // returns the second number, 3955.
    EXPECT_EQ(s->append("INBOX", {}, std::nullopt, bytes), 3955u);
    s.verify();
  }
}

TEST(ClientWireTest, RefusedSynchronisingLiteralSendsNothingMore) {
  // A tagged reply in place of the "+" line ends the command. The five bytes of "hello" must then
  // stay unsent, or the server would read them as a command; the script proves it by expecting A2
  // NOOP next.
  Session s({"C: A1 APPEND \"INBOX\" {5}", "S: * 2 EXISTS", "S: A1 no [TOOBIG] too big", "C: A2 NOOP", "S: A2 OK"});
  try {
    s->append("INBOX", {}, std::nullopt, "hello");
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), "no");  // taken as received
    EXPECT_EQ(e.reply(), "[TOOBIG] too big");
    EXPECT_EQ(e.text(), "imap APPEND: no [TOOBIG] too big");
  }
  EXPECT_FALSE(s->closed());
  EXPECT_NO_THROW(s->noop());
  s.verify();
}

TEST(ClientWireTest, UntaggedByeOutsideLogoutClosesTheClient) {
  Session s({"C: A1 NOOP", "S: * BYE shutting down", "EOF"});
  std::string err = error_text([&] { s->noop(); });
  EXPECT_EQ(err, "imap: server closed connection: shutting down");
  EXPECT_TRUE(s->closed());
  // The second call fails inside the client: the script expects no further command, so a line sent
  // now would break it.
  try {
    s->noop();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrClosed));
    EXPECT_EQ(e.text(), "imap: connection closed");
  }
  s.verify();
}

TEST(ClientWireTest, UnselectAndCloseForgetTheSelectedMailbox) {
  for (const char* verb : {"UNSELECT", "CLOSE"}) {
    // The EXISTS line and the tagged reply share one script entry, so the client has to split them
    // itself.
    Session s({"C: A1 SELECT \"INBOX\"", "S: * 3 EXISTS\r\nA1 OK [READ-WRITE] done", std::string("C: A2 ") + verb,
               "S: A2 OK"});
    s->select("INBOX", false);
    EXPECT_EQ(s->selected(), "INBOX");
    // The verb goes through plain execute(), so the selected mailbox is forgotten for these
    // commands even without a dedicated method.
    s->execute(verb);
    EXPECT_EQ(s->selected(), "") << verb;
    s.verify();
  }
}

TEST(ClientWireTest, ByeDuringLogoutIsExpected) {
  // The same untagged BYE that is an error during NOOP is part of a normal LOGOUT. The client
  // reads on to the tagged OK and then closes its side, which the final EOF entry waits for.
  Session s({"C: A1 LOGOUT", "S: * BYE bye", "S: A1 OK done", "EOF"});
  EXPECT_NO_THROW(s->logout());
  EXPECT_TRUE(s->closed());
  s.verify();
}

TEST(ClientWireTest, ReadFailureClosesWithNetworkKind) {
  // The connection ends in the middle of an untagged line, so the client must report a broken read
  // and not act on the fragment "* 1 EXI".
  Session s({"C: A1 NOOP", "S: * 1 EXI", "CLOSE"});
  try {
    s->noop();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("imap: ", 0), 0u) << e.text();
    EXPECT_EQ(net_kind(e), NetKind::unexpected_eof) << e.text();
    // A broken connection is not a StatusError, which stands for a server's refusal and leaves the
    // client open in the tests here.
    EXPECT_FALSE(is_status_error(e));
  }
  EXPECT_TRUE(s->closed());
  s.verify();
}

TEST(ClientWireTest, ForeignTagsAndContinuationsDuringCommand) {
  // Of the five lines, the one tagged Z9 belongs to no command of this client and is dropped. The
  // stray "+" is kept, so noop() returns EXISTS, "+", RECENT and its own tagged reply, in the
  // order received.
  Session s({"C: A1 NOOP", "S: * 1 EXISTS\r\nZ9 OK not yours\r\n+ stray\r\n* 2 RECENT", "S: A1 OK done"});
  auto lines = s->noop();
  ASSERT_EQ(lines.size(), 4u);
  // Fields are counted after the tag: in "* 1 EXISTS", field 0 is the number and field 1 the word.
  EXPECT_EQ(lines[0].field(1).text, "EXISTS");
  EXPECT_EQ(lines[1].tag, "+");
  EXPECT_EQ(lines[2].field(1).text, "RECENT");
  EXPECT_EQ(lines[3].tag, "A1");
  EXPECT_EQ(lines[3].text, "done");
  s.verify();
}

TEST(ClientWireTest, TaggedReplyWithoutStatusFailsButKeepsConnection) {
  // The bare "A1" still ends the command, because its tag matches. The stream stays in step, so
  // the error need not close the connection and A2 works.
  Session s({"C: A1 NOOP", "S: A1", "C: A2 NOOP", "S: A2 OK"});
  EXPECT_THROW(s->noop(), Error);
  EXPECT_FALSE(s->closed());
  EXPECT_NO_THROW(s->noop());
  s.verify();
}

TEST(ClientWireTest, CapabilityCodesInTaggedRepliesRefreshTheSet) {
  // The set is replaced twice: by the OK to A1, which adds MOVE, and by the NO to A2, which drops
  // it again and brings LITERAL+. A code counts even when its command was refused.
  Session s({"C: A1 NOOP", "S: A1 OK [CAPABILITY IMAP4rev2 MOVE] done", "C: A2 X",
             "S: A2 NO [CAPABILITY IMAP4rev1 literal+] refused", "C: A3 Y {2+}", "C: ab", "S: A3 OK"});
  EXPECT_FALSE(s->has("MOVE"));  // the greeting's set
  s->noop();
  EXPECT_TRUE(s->has("move"));
  EXPECT_TRUE(s->has("IMAP4REV2"));
  EXPECT_THROW(s->execute("X"), StatusError);
  EXPECT_FALSE(s->has("MOVE"));
  EXPECT_TRUE(s->has("LITERAL+"));
  // The refreshed set also steers what is sent: with LITERAL+ now known, the literal goes out as
  // {2+} without waiting for a go-ahead.
  s->execute("Y", {Literal{"ab"}});
  s.verify();
}

TEST(ClientWireTest, CapabilityCommandWhenSetUnknown) {
  // This greeting carries no capability code, so the first has() must send CAPABILITY itself
  // before it can answer.
  Session s({"C: A1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 Literal+ IDLE", "S: A1 OK"}, "* OK hi");
  EXPECT_TRUE(s->has("literal+"));
  EXPECT_TRUE(s->has("IDLE"));
  EXPECT_FALSE(s->has("MOVE"));  // no second CAPABILITY: the set is known now
  s.verify();
}

TEST(ClientWireTest, GreetingForms) {
  {
    // PREAUTH is accepted like OK, and a command works without a login.
    Session s({"C: A1 NOOP", "S: A1 OK"}, "* PREAUTH [CAPABILITY IMAP4rev1] welcome back");
    EXPECT_NO_THROW(s->noop());
    s.verify();
  }
  {
    // The peer is used directly here, because a refused greeting makes dial() throw and a Session
    // could not be constructed.
    ScriptedPeer peer;
    peer.run({"S: * BYE too many connections"});
    EXPECT_EQ(error_text([&] { Client::dial(Context(), peer.address(), "none", nullptr); }),
              "imap: server refused connection: too many connections");
    EXPECT_THAT(peer.finish(), IsEmpty());
  }
  {
    ScriptedPeer peer;
    peer.run({"S: (garbage"});
    // Just the prefix is compared, since the rest of the text depends on how the line failed to
    // parse.
    EXPECT_EQ(
        error_text([&] { Client::dial(Context(), peer.address(), "none", nullptr); }).rfind("imap: read greeting: ", 0),
        0u);
    EXPECT_THAT(peer.finish(), IsEmpty());
  }
}

TEST(ClientWireTest, StartTlsWithDataAfterTheReplyIsRefused) {
  ScriptedPeer peer;
  // The extra line sits in the same script entry as the tagged OK, so it arrives in plain text
  // ahead of the handshake. Taking it as part of the session would treat unencrypted bytes as if
  // they had come through TLS, so dial() gives up instead.
  peer.run({"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] hi", "C: A1 STARTTLS", "S: A1 OK begin\r\n* injected"});
  EXPECT_EQ(error_text([&] { Client::dial(Context(), peer.address(), "starttls", nullptr); }),
            "imap: unexpected data after STARTTLS response");
  EXPECT_THAT(peer.finish(), IsEmpty());

  // This greeting names no capabilities, yet STARTTLS is still the first command. The refusal
  // comes back as the usual status error for that command, and the dial fails instead of going on
  // without TLS.
  ScriptedPeer refusing;
  refusing.run({"S: * OK hi", "C: A1 STARTTLS", "S: A1 BAD no TLS here"});
  EXPECT_EQ(error_text([&] { Client::dial(Context(), refusing.address(), "starttls", nullptr); }),
            "imap STARTTLS: BAD no TLS here");
  EXPECT_THAT(refusing.finish(), IsEmpty());
}

TEST(ClientLoginTest, EnablesUtf8OnlyWhenOffered) {
  struct Case {
    std::string name;
    std::string caps;
    bool enable_sent;
    bool enable_ok;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"both", "IMAP4rev1 ENABLE UTF8=ACCEPT", true, true, true},
      {"rejected", "IMAP4rev1 ENABLE UTF8=ACCEPT", true, false, false},
      {"no ENABLE", "IMAP4rev1 UTF8=ACCEPT", false, false, false},
      {"no UTF8=ACCEPT", "IMAP4rev1 ENABLE", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login reply already carries a capability code, but the client asks again, and the set
    // from A2 is what decides about ENABLE.
    std::vector<std::string> script = {"C: A1 LOGIN \"bob\" \"pw\"", "S: A1 OK [CAPABILITY IMAP4rev1] in",
                                       "C: A2 CAPABILITY", "S: * CAPABILITY " + c.caps, "S: A2 OK"};
    if (c.enable_sent) {
      script.push_back("C: A3 ENABLE UTF8=ACCEPT");
      // The bare OK is enough to switch UTF-8 on; no untagged ENABLED line is sent. After a NO the
      // login still succeeds and names stay in modified UTF-7.
      script.push_back(c.enable_ok ? "S: A3 OK enabled" : "S: A3 NO not today");
    }
    // The NOOP's tag shows whether ENABLE was sent: A4 after it, A3 without it. An ENABLE that
    // should not be there would take A3 and break the script.
    script.push_back("C: A" + std::to_string(c.enable_sent ? 4 : 3) + " NOOP");
    script.push_back("S: A" + std::to_string(c.enable_sent ? 4 : 3) + " OK");
    Session s(script);
    s->login("bob", "pw");
    EXPECT_EQ(s->utf8_enabled(), c.utf8);
    EXPECT_EQ(s->mailbox_name("Entwürfe"), c.utf8 ? "Entwürfe" : "Entw&APw-rfe");
    s->noop();
    s.verify();
  }
}

TEST(ClientLoginTest, MechanismChoiceAndRefusal) {
  {
    // AUTH=PLAIN with SASL-IR: one command with base64("\0bob\0pw").
    Session s({"C: A1 AUTHENTICATE PLAIN AGJvYgBwdw==", "S: A1 NO [AUTHENTICATIONFAILED] Invalid credentials"},
              "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi");
    try {
      s->login("bob", "pw");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrIMAPAuthFailed));
      EXPECT_EQ(e.text(), "imap: authentication failed: [AUTHENTICATIONFAILED] Invalid credentials");
    }
    EXPECT_FALSE(s->closed());
    // The log keeps the command name but masks what follows, since the base64 text would give away
    // the password.
    EXPECT_THAT(s.log().commands(), ElementsAre("AUTHENTICATE ***"));
    s.verify();
  }
  {
    // AUTH=PLAIN is offered here without SASL-IR, and LOGIN is disabled, so login() fails before
    // sending anything. The NOOP that follows therefore gets the first tag, A1.
    Session s({"C: A1 NOOP", "S: A1 OK"}, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LOGINDISABLED] hi");
    EXPECT_EQ(error_text([&] { s->login("bob", "pw"); }),
              "imap: server disabled LOGIN on this connection (TLS required)");
    s->noop();  // nothing was sent for the login
    s.verify();
  }
  {
    // BAD is not an authentication failure.
    Session s({"C: A1 LOGIN \"bob\" {3+}", "C: p\xc3\xa9", "S: A1 BAD syntax"},
              "* OK [CAPABILITY IMAP4rev1 LITERAL+] hi");
    // NO means that the server judged the credentials, while BAD means that it did not accept the
    // command, so the error here must not count as a wrong password. The password is 3 bytes,
    // because é takes two, and goes out as a literal.
    try {
      s->login("bob", "p\xc3\xa9");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_FALSE(is(e, ErrIMAPAuthFailed));
      EXPECT_EQ(e.text(), "imap LOGIN: BAD syntax");
    }
    s.verify();
  }
}

TEST(ClientCommandTest, ListExtendedIsOneCommand) {
  const std::string want = "C: A1 LIST \"\" \"*\" RETURN (SUBSCRIBED CHILDREN SPECIAL-USE STATUS (MESSAGES UNSEEN))";
  // IMAP4rev2 alone must have the same effect as the three extensions named one by one.
  for (std::string caps : {"IMAP4rev1 LIST-EXTENDED SPECIAL-USE LIST-STATUS", "IMAP4rev2"}) {
    SCOPED_TRACE(caps);
    // Each STATUS line is matched to its mailbox by name. \NonExistent and a NIL name drop an
    // entry from the result, so four LIST lines give two mailboxes.
    Session s({want, "S: * LIST (\\HasNoChildren \\Subscribed) \"/\" INBOX", "S: * STATUS INBOX (MESSAGES 3 UNSEEN 1)",
               "S: * LIST (\\Sent \\HasNoChildren) \"/\" \"Sent Items\"", "S: * STATUS \"Sent Items\" (MESSAGES 5)",
               "S: * LIST (\\NonExistent \\Subscribed) \"/\" Gone", "S: * LIST (\\Noselect) NIL", "S: A1 OK done",
               "C: A2 NOOP", "S: A2 OK"},
              "* OK [CAPABILITY " + caps + "] hi");
    auto boxes = s->list();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].raw, "INBOX");
    EXPECT_TRUE(boxes[0].subscribed);
    EXPECT_EQ(boxes[0].messages, 3);
    EXPECT_EQ(boxes[0].unseen, 1);
    EXPECT_EQ(boxes[0].special_use(), "inbox");
    EXPECT_EQ(boxes[1].name, "Sent Items");
    EXPECT_FALSE(boxes[1].subscribed);
    // A STATUS line without UNSEEN still counts as a status.
    EXPECT_TRUE(boxes[1].has_status);
    EXPECT_EQ(boxes[1].messages, 5);
    EXPECT_EQ(boxes[1].special_use(), "sent");
    s->noop();
    s.verify();
  }
}

TEST(ClientCommandTest, ListOnPlainServerUsesLsubAndStatus) {
  // The numbers for Early come before its LIST line, LSUB names a mailbox that LIST never gave,
  // Parent is \Noselect and gets no STATUS command, and the STATUS for the fourth name is refused.
  // None of this may make list() fail or add an entry, so four mailboxes come back in LIST order.
  Session s({"C: A1 LIST \"\" \"*\"", "S: * STATUS Early (MESSAGES 9 UNSEEN 4)",
             "S: * LIST (\\HasNoChildren) \"/\" inbox", "S: * LIST (\\Noselect \\HasChildren) \"/\" Parent",
             "S: * LIST () \"/\" \"Parent/&AOQ-rger\"", "S: * LIST () \"/\" Early", "S: A1 OK", "C: A2 LSUB \"\" \"*\"",
             "S: * LSUB () \"/\" inbox", "S: * LSUB () \"/\" Unknown", "S: A2 OK",
             "C: A3 STATUS \"inbox\" (MESSAGES UNSEEN)", "S: * STATUS inbox (MESSAGES 2 UNSEEN 0)", "S: A3 OK",
             "C: A4 STATUS \"Parent/&AOQ-rger\" (MESSAGES UNSEEN)", "S: A4 NO no access",
             "C: A5 STATUS \"Early\" (MESSAGES UNSEEN)", "S: A5 OK"});
  auto boxes = s->list();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].special_use(), "inbox");
  EXPECT_TRUE(boxes[0].subscribed);
  EXPECT_TRUE(boxes[0].has_status);
  EXPECT_EQ(boxes[0].messages, 2);
  EXPECT_FALSE(boxes[1].subscribed);
  EXPECT_FALSE(boxes[1].has_status);  // \Noselect: no STATUS sent
  EXPECT_EQ(boxes[2].name, "Parent/ärger");
  EXPECT_FALSE(boxes[2].has_status);  // refused STATUS is ignored
  // The OK to A5 brings no STATUS line with it, so 9 and 4 can come from the early one alone.
  EXPECT_EQ(boxes[3].messages, 9);    // STATUS before its LIST line still counts
  EXPECT_EQ(boxes[3].unseen, 4);
  s.verify();
}

TEST(ClientCommandTest, RefusedLsubLeavesEverythingSubscribed) {
  // LIST-STATUS without LIST-EXTENDED: a plain LIST and no STATUS commands at all.
  Session s({"C: A1 LIST \"\" \"*\"", "S: * LIST () \"/\" A", "S: * LIST () \"/\" B", "S: A1 OK",
             "C: A2 LSUB \"\" \"*\"", "S: A2 BAD no LSUB", "C: A3 NOOP", "S: A3 OK"},
            "* OK [CAPABILITY IMAP4rev1 LIST-STATUS] hi");
  auto boxes = s->list();
  ASSERT_EQ(boxes.size(), 2u);
  // When the server refuses LSUB the client cannot know what is subscribed, so it counts the
  // mailboxes as subscribed and list() succeeds.
  EXPECT_TRUE(boxes[0].subscribed);
  EXPECT_TRUE(boxes[1].subscribed);
  EXPECT_FALSE(boxes[0].has_status);
  s->noop();
  s.verify();
}

TEST(ClientCommandTest, SpecialUseRoles) {
  struct Case {
    std::vector<std::string> attrs;
    std::string raw;
    std::string role;
  };
  // The first attribute with a known role decides, so \Archive before \Trash gives "archive" and
  // the reverse order gives "trash". Case does not matter. An attribute beats the name, hence
  // INBOX with \Junk is "junk"; the name decides when no attribute does. \Flagged gives no role.
  const std::vector<Case> cases = {
      {{"\\HasNoChildren", "\\Sent"}, "Gesendet", "sent"},
      {{"\\Archive", "\\Trash"}, "X", "archive"},
      {{"\\TRASH", "\\Archive"}, "X", "trash"},
      {{}, "inbox", "inbox"},
      {{"\\Junk"}, "INBOX", "junk"},
      {{"\\Drafts"}, "d", "drafts"},
      {{"\\Flagged"}, "f", ""},
  };
  for (const auto& c : cases) {
    MailboxInfo b;
    b.attributes = c.attrs;
    b.raw = c.raw;
    EXPECT_EQ(b.special_use(), c.role) << c.raw;
  }
  MailboxInfo b;
  b.attributes = {"\\HasChildren"};
  EXPECT_TRUE(b.has_attr("\\haschildren"));
  EXPECT_FALSE(b.has_attr("\\HasNoChildren"));
}

TEST(ClientCommandTest, SelectReadsCountsAndReadOnly) {
  // SELECT was asked for writing, but the reply says READ-ONLY, so read_only follows the server
  // and not the argument. The UIDVALIDITY value lies above 2147483647 and needs an unsigned 32-bit
  // field.
  Session s({"C: A1 SELECT \"INBOX\"", "S: * 172 EXISTS", "S: * OK [UIDVALIDITY 3857529045] UIDs valid",
             "S: * OK [UIDNEXT 4392] next", "S: A1 OK [READ-ONLY] SELECT completed", "C: A2 EXAMINE \"Gone\"",
             "S: A2 NO no such mailbox"});
  SelectResult r = s->select("INBOX", false);
  EXPECT_EQ(r.exists, 172);
  EXPECT_EQ(r.uid_validity, 3857529045u);
  EXPECT_EQ(r.uid_next, 4392u);
  EXPECT_TRUE(r.read_only);
  EXPECT_EQ(s->selected(), "INBOX");
  // The refused EXAMINE also ends the earlier selection, so the client must not go on reporting
  // INBOX as selected.
  EXPECT_THROW(s->select("Gone", true), StatusError);
  EXPECT_EQ(s->selected(), "");
  s.verify();
}

TEST(ClientCommandTest, ListAfterSelectSendsNoopFirst) {
  // With a mailbox selected, list() sends a NOOP before LIST; in the tests above, with none
  // selected, LIST comes first. The RETURN options name what the server offers, so SPECIAL-USE and
  // STATUS are missing here.
  Session s({"C: A1 EXAMINE \"INBOX\"", "S: A1 OK", "C: A2 NOOP", "S: A2 OK",
             "C: A3 LIST \"\" \"*\" RETURN (SUBSCRIBED CHILDREN)", "S: A3 OK"},
            "* OK [CAPABILITY IMAP4rev1 LIST-EXTENDED] hi");
  s->select("INBOX", true);
  EXPECT_THAT(s->list(), IsEmpty());
  s.verify();
}

TEST(ClientCommandTest, SearchCharsetAndSort) {
  {
    // "ALL" has no text argument, so no charset is named; the search with text names UTF-8. In the
    // results 0 and "x" are no valid UIDs and are skipped, the server's order is kept, and the two
    // SORT lines are joined into 7, 3, 5.
    Session s(
        {"C: A1 UID SEARCH ALL", "S: * SEARCH 4 2 0 x 9", "S: A1 OK", "C: A2 UID SEARCH CHARSET UTF-8 SUBJECT {5+}",
         "C: \xc3\xbc"
         "ber",
         "S: * SEARCH", "S: A2 OK", "C: A3 UID SORT (REVERSE DATE) UTF-8 FROM \"bob\"", "S: * SORT 7 3", "S: * SORT 5",
         "S: A3 OK"},
        "* OK [CAPABILITY IMAP4rev1 LITERAL+] hi");
    EXPECT_THAT(s->uid_search("ALL"), ElementsAre(4, 2, 9));
    // The literal is split because a hex escape takes as many hex digits as follow it: in
    // "\xbcber" the b and e would become part of the escape.
    EXPECT_THAT(s->uid_search("SUBJECT", {"\xc3\xbc"
                                          "ber"}),
                IsEmpty());
    EXPECT_THAT(s->uid_sort("REVERSE DATE", "FROM", {"bob"}), ElementsAre(7, 3, 5));
    s.verify();
  }
  {
    // With UTF8=ACCEPT enabled no charset is named.
    Session s({"C: A1 LOGIN \"u\" \"p\"", "S: A1 OK", "C: A2 CAPABILITY",
               "S: * CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT", "S: A2 OK", "C: A3 ENABLE UTF8=ACCEPT", "S: A3 OK",
               "C: A4 UID SEARCH TEXT \"x\"", "S: * SEARCH 1", "S: A4 OK"});
    s->login("u", "p");
    EXPECT_THAT(s->uid_search("TEXT", {"x"}), ElementsAre(1));
    s.verify();
  }
}

TEST(ClientCommandTest, SearchNumberBeyond32BitsFailsInsteadOfNamingAnotherMessage) {
  // 4294967297 cut to 32 bits would be UID 1.
  Session s({"C: A1 UID SEARCH ALL", "S: * SEARCH 5 4294967297", "S: A1 OK", "CLOSE"});
  std::string err = error_text([&] { s->uid_search("ALL"); });
  EXPECT_EQ(err, "imap: number beyond 32 bits in a search or sort result");
  EXPECT_TRUE(s->closed());
}

TEST(ClientCommandTest, FetchItemNames) {
  // Names are stored in upper case without PEEK or the partial origin, so "body.peek[text]" is
  // found as BODY[TEXT] and "BODY[]<0>" as BODY[]. The trailing "odd" has no value and is dropped.
  Session s({"C: A1 UID FETCH 1:3 (UID FLAGS BODY.PEEK[HEADER.FIELDS (IMPORTANCE X-PRIORITY)] BODY.PEEK[]<0.10>)",
             "S: * 1 FETCH (UID 1 FLAGS (\\Seen) BODY[HEADER.FIELDS (IMPORTANCE X-PRIORITY)] {10}\r\nX-Priori: "
             "BODY[]<0> {3}\r\nabc)",
             "S: * 7 FETCH (FLAGS (\\Deleted))",
             "S: * 2 fetch (uid 3 body.peek[text] \"t\" flags () flags (\\Answered) odd)", "S: A1 OK"});
  auto items = s->uid_fetch("1:3", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (IMPORTANCE X-PRIORITY)] BODY.PEEK[]<0.10>)");
  ASSERT_EQ(items.size(), 2u);  // the unsolicited FETCH without UID is left out
  EXPECT_EQ(items[0].seq, 1);
  EXPECT_EQ(items[0].uid, 1u);
  EXPECT_EQ(as_bytes(items[0].item("BODY[HEADER.FIELDS (IMPORTANCE X-PRIORITY)]")),
            std::optional<std::string_view>("X-Priori: "));
  EXPECT_EQ(as_bytes(items[0].item("BODY[]")), std::optional<std::string_view>("abc"));
  EXPECT_EQ(items[1].uid, 3u);
  EXPECT_EQ(as_string(items[1].item("BODY[TEXT]")), "t");
  ASSERT_EQ(as_list(items[1].item("FLAGS")).size(), 1u);  // the later item wins
  EXPECT_EQ(as_list(items[1].item("FLAGS"))[0].text, "\\Answered");
  EXPECT_EQ(items[1].items.count("ODD"), 0u);
  s.verify();
}

TEST(ClientCommandTest, MoveFallsBackToCopyAndDelete) {
  struct Case {
    std::string caps;
    std::vector<std::string> script;
  };
  // MOVE or IMAP4rev2 needs one command. Otherwise the messages are copied, flagged \Deleted and
  // expunged, by UID if UIDPLUS is offered. The copy comes first, so when it is refused nothing
  // has been flagged and the messages stay where they are.
  const std::vector<Case> cases = {
      {"IMAP4rev1 MOVE", {"C: A1 UID MOVE 1:3,7 \"Trash\"", "S: A1 OK"}},
      {"IMAP4rev2", {"C: A1 UID MOVE 1:3,7 \"Trash\"", "S: A1 OK"}},
      {"IMAP4rev1 UIDPLUS",
       {"C: A1 UID COPY 1:3,7 \"Trash\"", "S: A1 OK", "C: A2 UID STORE 1:3,7 +FLAGS.SILENT (\\Deleted)", "S: A2 OK",
        "C: A3 UID EXPUNGE 1:3,7", "S: A3 OK"}},
      {"IMAP4rev1",
       {"C: A1 UID COPY 1:3,7 \"Trash\"", "S: A1 OK", "C: A2 UID STORE 1:3,7 +FLAGS.SILENT (\\Deleted)", "S: A2 OK",
        "C: A3 EXPUNGE", "S: A3 OK"}},
      {"IMAP4rev1",
       {"C: A1 UID COPY 1:3,7 \"Trash\"", "S: A1 NO [TRYCREATE] no such mailbox", "C: A2 NOOP", "S: A2 OK"}},
  };
  for (const auto& c : cases) {
    // Two cases share the same capabilities, so the last script entry is added to tell them apart.
    SCOPED_TRACE(c.caps + " " + c.script.back());
    Session s(c.script, "* OK [CAPABILITY " + c.caps + "] hi");
    // Entry 1 is the reply to the first command; a NO there marks the case in which uid_move()
    // must throw and send nothing more, as the NOOP with tag A2 confirms.
    if (c.script[1].find("NO") != std::string::npos) {
      EXPECT_THROW(s->uid_move(format_uid_set({7, 1, 2, 3}), "Trash"), StatusError);
      s->noop();
    } else {
      // format_uid_set() sorts the UIDs and joins runs, so {7, 1, 2, 3} becomes 1:3,7.
      s->uid_move(format_uid_set({7, 1, 2, 3}), "Trash");
    }
    s.verify();
  }
}

TEST(ClientCommandTest, MailboxAndFlagCommands) {
  const Instant date = Instant::from_unix(1709798700, 0, 3600);
  Session s({"C: A1 UID STORE 5 +FLAGS.SILENT (\\Seen \\Flagged)",
             "S: A1 OK",
             "C: A2 UID STORE 6:7 -FLAGS.SILENT ()",
             "S: A2 OK",
             "C: A3 CREATE \"Entw&APw-rfe\"",
             "S: A3 OK",
             "C: A4 RENAME \"a\" \"b\"",
             "S: A4 OK",
             "C: A5 DELETE \"b\"",
             "S: A5 OK",
             "C: A6 SUBSCRIBE \"x\"",
             "S: A6 OK",
             "C: A7 UNSUBSCRIBE \"x\"",
             "S: A7 OK",
             "C: A8 APPEND \"Sent\" (\\Seen $Forwarded) \"07-Mar-2024 09:05:00 +0100\" {3+}",
             "C: msg",
             "S: A8 OK [APPENDUID 1 2 3] odd code",
             "C: A9 APPEND \"Sent\" {3+}",
             "C: msg",
             "S: A9 OK [APPENDUID 1 99999999999] big",
             "C: A10 APPEND \"Sent\" {3+}",
             "C: msg",
             "S: A10 OK [APPENDUID 1 x] not a number"},
            "* OK [CAPABILITY IMAP4rev1 LITERAL+] hi");
  s->uid_store("5", "+FLAGS.SILENT", {"\\Seen", "\\Flagged"});
  // An empty flag list is still sent, as "()".
  s->uid_store("6:7", "-FLAGS.SILENT", {});
  s->create(s->mailbox_name("Entwürfe"));
  s->rename("a", "b");
  s->delete_mailbox("b");
  s->subscribe("x", true);
  s->subscribe("x", false);
  // A UID that cannot be read from the reply gives 0 and no error, because the message has been
  // stored: here the code holds three numbers instead of two, and in the third append a word. A
  // number that is too big is capped at 4294967295.
  EXPECT_EQ(s->append("Sent", {"\\Seen", "$Forwarded"}, date, "msg"), 0u);
  EXPECT_EQ(s->append("Sent", {}, std::nullopt, "msg"), 4294967295u);
  EXPECT_EQ(s->append("Sent", {}, std::nullopt, "msg"), 0u);
  s.verify();
}

TEST(ClientCommandTest, InternalDateForm) {
  struct Case {
    Instant t;
    std::string want;
  };
  // The time is shown in the instant's own offset, with a two-digit day. At -0930, 08:05 UTC falls
  // on the evening before: 08:05 less 9:30 is 22:35 on 6 March. The last two rows cover a leap day
  // and a moment before 1970.
  const std::vector<Case> cases = {
      {Instant::from_unix(1709798700, 0, 3600), "07-Mar-2024 09:05:00 +0100"},
      {Instant::from_unix(1709798700, 0, 0), "07-Mar-2024 08:05:00 +0000"},
      {Instant::from_unix(1709798700, 0, -(9 * 3600 + 30 * 60)), "06-Mar-2024 22:35:00 -0930"},
      {Instant::from_unix(951782400, 0, 0), "29-Feb-2000 00:00:00 +0000"},
      {Instant::from_unix(-1, 0, 0), "31-Dec-1969 23:59:59 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_internal_date(c.t), c.want);
}

// IDLE against a peer. The longest waits are long unless a case needs the
// timer, so that every DONE seen comes from the path under test.
TEST(ClientIdleTest, UpdateBeforeContinuationSendsDoneAtOnce) {
  // DONE may not be sent before the server's "+" line, so an update that comes earlier has to be
  // remembered and answered as soon as the continuation arrives.
  Session s({"C: A1 IDLE", "S: * 3 EXISTS", "S: + idling", "C: DONE", "S: A1 OK done", "C: A2 NOOP", "S: A2 OK"});
  EXPECT_TRUE(s->idle(Context(), 600s));
  s->noop();
  s.verify();
}

TEST(ClientIdleTest, TwoUpdatesOneDone) {
  // Both updates arrive in one entry, and another follows after DONE. The client reads on to the
  // tagged reply without answering again.
  Session s({"C: A1 IDLE", "S: + idling", "S: * 4 EXPUNGE\r\n* 7 FETCH (FLAGS (\\Seen))", "C: DONE", "S: * 5 EXISTS",
             "S: A1 OK done", "C: A2 NOOP", "S: A2 OK"});
  EXPECT_TRUE(s->idle(Context(), 600s));
  s->noop();  // the next line after DONE is this command: no second DONE
  s.verify();
}

TEST(ClientIdleTest, NoUpdateEndsAtLongestWait) {
  // An untagged OK, a foreign tag and a second "+" are no mailbox updates, so none of them ends
  // the wait or makes the result true. DONE comes from the 200 ms timer.
  Session s({"C: A1 IDLE", "S: + idling", "S: * OK Still here", "S: Z1 OK other", "S: + again", "C: DONE",
             "S: A1 OK done", "C: A2 NOOP", "S: A2 OK"});
  EXPECT_FALSE(s->idle(Context(), 200ms));
  s->noop();
  s.verify();
}

TEST(ClientIdleTest, RefusedIdleIsStatusErrorAndConnectionStays) {
  // No continuation arrives, so DONE must not be sent even though an update was seen: the next
  // line from the client is A2 NOOP.
  Session s({"C: A1 IDLE", "S: * 2 EXISTS", "S: A1 NO not now", "C: A2 NOOP", "S: A2 OK"});
  try {
    s->idle(Context(), 600s);
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.status(), "BAD");
    EXPECT_EQ(e.reply(), "not now");
    EXPECT_EQ(e.cmd(), "IDLE");
    EXPECT_EQ(e.text(), "imap IDLE: BAD not now");
  }
  EXPECT_FALSE(s->closed());
  s->noop();
  s.verify();
}

TEST(ClientIdleTest, CancelledContextStillRunsTheCycle) {
  // Stopping halfway would leave the connection inside IDLE, where the next command could not be
  // read as one. The cycle therefore runs to its tagged reply, and DONE follows the continuation
  // without waiting for the 600 s.
  Session s({"C: A1 IDLE", "S: + idling", "C: DONE", "S: A1 NO whatever", "C: A2 NOOP", "S: A2 OK"});
  Context ctx;
  ctx.cancel();
  EXPECT_FALSE(s->idle(ctx, 600s));  // a tagged NO after DONE is no error
  s->noop();
  s.verify();
}

TEST(ClientIdleTest, WatchdogClosesWhenTheCycleDoesNotEnd) {
  // DONE arrives after the cancellation, but the server never answers it.
  Session s({"C: A1 IDLE", "S: + idling", "C: DONE", "EOF"});
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  try {
    s->idle(ctx, 600s);
    // ADD_FAILURE() goes on where FAIL() would return from the test. The thread must still be
    // joined below, because destroying it while joinable would end the program.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("imap: ", 0), 0u) << e.text();
    EXPECT_FALSE(is_status_error(e));
    // The failure has a network kind and is no StatusError, so a caller can tell it from a server
    // that refused IDLE.
    EXPECT_NE(net_kind(e), NetKind::none) << e.text();
  }
  canceller.join();
  EXPECT_TRUE(s->closed());
  EXPECT_NE(s.log().text().find("IDLE did not end in time, closing connection"), std::string::npos);
  // The log gives the longest wait as a duration: 600 s is written 10m0s.
  EXPECT_NE(s.log().text().find("maxWait=10m0s"), std::string::npos) << s.log().text();
  EXPECT_THROW(s->idle(Context(), 1s), Error);  // closed for good
  s.verify();
}

}  // namespace
}  // namespace corvane::imap
