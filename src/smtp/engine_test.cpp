/*
 * Tests the SMTP engine over real connections to a ScriptedPeer, and the DotStuffer directly. A
 * script lists the conversation in order, "S: " for what the server says and "C: " for what the
 * client has to send. Client tests usually close the connection, then expect finish() to return an
 * empty list and received() to hold exactly the lines sent. Errors are compared by their full
 * text, since callers see the server's own words.
 */
#include "smtp/engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "smtp/smtp.h"
#include "support/scripted_peer.h"
#include "support/failure.h"

namespace corvane::smtp {
namespace {

using ::corvane::testing::failure;

using corvane::testing::ScriptedPeer;
using namespace std::chrono_literals;

// The deadlines make a conversation that gets stuck fail after 30 seconds instead of blocking the
// test run.
std::unique_ptr<netutil::Connection> dial(const ScriptedPeer& peer) {
  auto conn = netutil::Connection::dial(Context(), peer.address(), nullptr);
  conn->set_read_deadline(netutil::Connection::Clock::now() + 30s);
  conn->set_write_deadline(netutil::Connection::Clock::now() + 30s);
  return conn;
}

TEST(SmtpReply, ParsesSingleAndMultiLineReplies) {
  struct Case {
    std::string raw;
    int code;
    std::vector<std::string> lines;
  };
  // Besides the usual forms, these cover a code with no text, lines ended by a bare line feed, and
  // "334 ", whose text is empty. Both textless forms must give one empty line, not an empty list.
  const std::vector<Case> cases = {
      {"220 mail.example ESMTP ready\r\n", 220, {"mail.example ESMTP ready"}},
      {"250-mail.example\r\n250-SIZE 100\r\n250 8BITMIME\r\n", 250, {"mail.example", "SIZE 100", "8BITMIME"}},
      {"250\r\n", 250, {""}},
      {"250-first\n250 second\n", 250, {"first", "second"}},
      {"334 \r\n", 334, {""}},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({"S: " + c.raw});
    auto conn = dial(peer);
    Reply r = read_reply(*conn, Context());
    EXPECT_EQ(r.code, c.code) << c.raw;
    EXPECT_EQ(r.lines, c.lines) << c.raw;
  }
}

TEST(SmtpReply, RejectsMalformedReplies) {
  struct Case {
    std::string raw;
    std::string error;
  };
  // Each row breaks one rule: no digits, fewer than three characters, a wrong character after the
  // code, a first digit above 5, and a code that changes within the reply. In the last row the
  // error quotes the second line, the one that does not fit.
  const std::vector<Case> cases = {
      {"hello\r\n", R"(malformed reply: "hello")"},
      {"25\r\n", R"(malformed reply: "25")"},
      {"250x\r\n", R"(malformed reply: "250x")"},
      {"650 what\r\n", R"(malformed reply: "650 what")"},
      {"250-one\r\n251 two\r\n", R"(malformed reply: "251 two")"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({"S: " + c.raw});
    auto conn = dial(peer);
    EXPECT_EQ(failure([&] { read_reply(*conn, Context()); }), c.error) << c.raw;
  }
}

TEST(SmtpReply, EndOfStreamInsideAReplyIsANetworkFailure) {
  // The hyphen promises another line that never comes. The half-read reply must not be returned as
  // if it were complete.
  ScriptedPeer peer({"S: 250-one\r\n"});
  auto conn = dial(peer);
  try {
    read_reply(*conn, Context());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(net_kind(e), NetKind::unexpected_eof);
  }
}

TEST(SmtpReply, RefusedSignInIsUnauthenticated) {
  struct Case {
    int code;
    ErrorCode want;
  };
  for (auto c : std::vector<Case>{{535, ErrorCode::unauthenticated},
                                  {530, ErrorCode::unauthenticated},
                                  {550, ErrorCode::internal},
                                  {421, ErrorCode::internal}}) {
    // Both sign-in codes map to unauthenticated; 550 and 421 stand for the rest, which map to
    // internal.
    Error e = reply_error(Reply{c.code, {"no"}});
    EXPECT_EQ(e.text(), fmt::format("{} no", c.code));
    EXPECT_EQ(e.code(), c.want) << c.code;
  }
}

TEST(SmtpDotStuffer, StuffsDotsConvertsBareLineFeedsAndEndsTheData) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  // A dot is doubled only at a line start. A CR alone does not start a line, so "a\r.b" keeps its
  // single dot, while "\r\r\n.x" gets a second one. Input ending in "\r" gains only a line feed,
  // and empty input gives just the final dot line. The last two rows split a line end from the dot
  // after it, so the state has to survive between writes.
  const std::vector<Case> cases = {
      {{"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {{".x\r\n..y\r\n.\r\nz.\r\n"}, "..x\r\n...y\r\n..\r\nz.\r\n.\r\n"},
      {{"a\nb\n.c\n"}, "a\r\nb\r\n..c\r\n.\r\n"},
      {{"a\r\nb"}, "a\r\nb\r\n.\r\n"},
      {{"a\r"}, "a\r\n.\r\n"},
      {{""}, ".\r\n"},
      {{".\n"}, "..\r\n.\r\n"},
      {{"a\rb\r\n"}, "a\rb\r\n.\r\n"},
      {{"a\r.b\r\n"}, "a\r.b\r\n.\r\n"},
      {{"\r\r\n.x"}, "\r\r\n..x\r\n.\r\n"},
      {{"a\r", "\n.", "b\r\n"}, "a\r\n..b\r\n.\r\n"},
      {{"a\n", ".", "\n"}, "a\r\n..\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    DotStuffer s;
    std::string out;
    for (const auto& p : c.pieces) s.write(p, out);
    s.finish(out);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.pieces);
  }
}

TEST(SmtpDotStuffer, OutputDoesNotDependOnHowTheInputIsCut) {
  // Mixes CRLF with bare line feeds, single and double leading dots, a dot inside a line, a
  // doubled CR, a line of one dot and a last line without an end.
  const std::string msg = "Subject: x\r\n\r\n.first\n..second\r\nmid.dle\r\r\n.\r\nlast";
  DotStuffer whole;
  std::string want;
  whole.write(msg, want);
  whole.finish(want);
  // Two cuts make three pieces, and every pair of positions is tried. That includes cuts between
  // CR and LF or just before a dot, and empty pieces where a cut falls at either end or both
  // coincide.
  for (size_t cut1 = 0; cut1 <= msg.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= msg.size(); ++cut2) {
      DotStuffer s;
      std::string out;
      s.write(msg.substr(0, cut1), out);
      s.write(msg.substr(cut1, cut2 - cut1), out);
      s.write(msg.substr(cut2), out);
      s.finish(out);
      ASSERT_EQ(out, want) << cut1 << " " << cut2;
    }
  }
}

constexpr const char* kGreetingStep = "S: 220 mail.example ESMTP";

TEST(SmtpClient, KeepsTheExtensionsOfTheEhloReply) {
  ScriptedPeer peer({kGreetingStep, "C: EHLO client.test",
                     "S: 250-mail.example greets you\r\n250-SIZE 1000\r\n250-auth LOGIN PLAIN\r\n"
                     "250-8BITMIME\r\n250 STARTTLS\r\n"});
  Client c(dial(peer), "mail.example");
  c.read_greeting();
  c.hello("client.test");
  // The server wrote "auth" in lower case; keys are stored in upper case and the name asked for is
  // converted too.
  EXPECT_EQ(c.extension("AUTH"), "LOGIN PLAIN");
  EXPECT_EQ(c.extension("size"), "1000");
  // An empty string means the extension is offered without parameters, whereas nullopt means it
  // was not named.
  EXPECT_EQ(c.extension("8bitmime"), "");
  EXPECT_EQ(c.extension("StartTLS"), "");
  EXPECT_EQ(c.extension("PIPELINING"), std::nullopt);
  EXPECT_EQ(c.extension("mail.example"), std::nullopt);  // the greeting line names no extension
  c.close();
  EXPECT_EQ(peer.finish(), std::vector<std::string>{});
  EXPECT_EQ(peer.received(), std::vector<std::string>{"EHLO client.test"});
}

TEST(SmtpClient, FallsBackToHeloWhenEhloIsRefused) {
  ScriptedPeer peer({kGreetingStep, "C: EHLO client.test", "S: 502 5.5.1 unrecognized", "C: HELO client.test",
                     "S: 250 mail.example"});
  Client c(dial(peer), "mail.example");
  c.read_greeting();
  c.hello("client.test");
  // The list is filled from an EHLO reply only, so after HELO it is empty.
  EXPECT_EQ(c.extension("AUTH"), std::nullopt);
  c.close();
  EXPECT_EQ(peer.finish(), std::vector<std::string>{});
  EXPECT_EQ(peer.received(), (std::vector<std::string>{"EHLO client.test", "HELO client.test"}));
}

TEST(SmtpClient, RefusedHeloIsTheError) {
  ScriptedPeer peer(
      {kGreetingStep, "C: EHLO client.test", "S: 502 no ehlo", "C: HELO client.test", "S: 501 5.5.4 bad name"});
  Client c(dial(peer), "mail.example");
  c.read_greeting();
  // The error is the answer to HELO; the earlier 502 to EHLO only caused the fallback.
  EXPECT_EQ(failure([&] { c.hello("client.test"); }), "501 5.5.4 bad name");
}

TEST(SmtpClient, MailDeclaresEightBitAndUtf8WhenOfferedAndNeeded) {
  struct Case {
    std::string ehlo;
    bool utf8;
    std::string want;
  };
  // SMTPUTF8 needs both the offer and the caller's request: the first row lacks the request and
  // the third the offer. Without the offer the command goes out plain and no error is raised.
  const std::vector<Case> cases = {
      {"250-mail.example\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", false, "MAIL FROM:<a@example.org> BODY=8BITMIME"},
      {"250-mail.example\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", true,
       "MAIL FROM:<a@example.org> BODY=8BITMIME SMTPUTF8"},
      {"250 mail.example\r\n", true, "MAIL FROM:<a@example.org>"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({kGreetingStep, "C: EHLO h", "S: " + c.ehlo, "C: " + c.want, "S: 250 ok",
                       "C: RCPT TO:<b@example.org>", "S: 251 forwarded"});
    Client client(dial(peer), "mail.example");
    client.read_greeting();
    client.hello("h");
    client.mail("a@example.org", c.utf8);
    client.rcpt("b@example.org");  // 251 is an acceptance too
    client.close();
    EXPECT_EQ(peer.finish(), std::vector<std::string>{}) << c.want;
    EXPECT_EQ(peer.received(), (std::vector<std::string>{"EHLO h", c.want, "RCPT TO:<b@example.org>"})) << c.want;
  }
}

TEST(SmtpClient, AddressesWithLineBreaksNeverReachTheServer) {
  ScriptedPeer peer({kGreetingStep, "C: EHLO h", "S: 250 mail.example", "EOF"});
  Client c(dial(peer), "mail.example");
  c.read_greeting();
  c.hello("h");
  // Formatted into MAIL FROM, this address would make two command lines. send_line() throws before
  // writing, so the conversation stays in step and the next call can be tested on the same client.
  EXPECT_EQ(failure([&] { c.mail("a@example.org>\r\nRCPT TO:<x@evil.test"); }), "a line must not contain CR or LF");
  // A line feed without a CR is refused as well.
  EXPECT_EQ(failure([&] { c.rcpt("b@example.org\nDATA"); }), "a line must not contain CR or LF");
  c.close();
  EXPECT_EQ(peer.finish(), std::vector<std::string>{});
  // Only the EHLO arrived, so neither refused command was sent even in part.
  EXPECT_EQ(peer.received(), std::vector<std::string>{"EHLO h"});
}

// Lets a mechanism run over the plain test connection as if it had TLS.
class AsIfTLS : public Auth {
 public:
  explicit AsIfTLS(Auth& inner) : inner_(inner) {}
  Start start(const ServerInfo& server) override {
    // Changes a copy, so the server name and the mechanism list still reach the inner mechanism as
    // the engine gave them.
    ServerInfo s = server;
    s.tls = true;
    return inner_.start(s);
  }
  std::optional<std::string> next(std::string_view challenge, bool more) override {
    return inner_.next(challenge, more);
  }

 private:
  // Not owned: the wrapped mechanism must outlive this object.
  Auth& inner_;
};

TEST(SmtpClient, AuthExchanges) {
  struct Case {
    std::string name;
    bool login;
    std::vector<std::string> replies;  // after the EHLO reply
    std::vector<std::string> sent;     // after the EHLO line
    std::string error;                 // empty: success
  };
  // One pair of mechanisms serves all rows, so start() also has to work after an exchange that
  // broke off in an earlier row.
  PlainAuth plain("alice", "pw");
  LoginAuth login("alice", "pw");
  // PLAIN sends its credentials with the AUTH command, while LOGIN waits for two prompts. When the
  // mechanism or the base64 decoding fails, the client sends "*", reads the 501 and still reports
  // the first error, not the 501. A 535 comes from the server itself, so that row has no "*".
  const std::vector<Case> cases = {
      {"plain", false, {"235 2.7.0 ok\r\n"}, {"AUTH PLAIN AGFsaWNlAHB3"}, ""},
      {"login",
       true,
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 ok\r\n"},
       {"AUTH LOGIN", "YWxpY2U=", "cHc="},
       ""},
      {"login unknown prompt",
       true,
       {"334 Q29kZTo=\r\n", "501 cancelled\r\n"},
       {"AUTH LOGIN", "*"},
       R"(unexpected LOGIN prompt "code:")"},
      {"plain challenged",
       false,
       {"334 \r\n", "501 cancelled\r\n"},
       {"AUTH PLAIN AGFsaWNlAHB3", "*"},
       "unexpected server challenge"},
      {"bad base64",
       true,
       {"334 !!!!\r\n", "501 cancelled\r\n"},
       {"AUTH LOGIN", "*"},
       "malformed base64 in server challenge"},
      {"refused",
       false,
       {"535 5.7.8 Authentication credentials invalid\r\n"},
       {"AUTH PLAIN AGFsaWNlAHB3"},
       "535 5.7.8 Authentication credentials invalid"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> steps{kGreetingStep, "C: EHLO h", "S: 250-mail.example\r\n250 AUTH LOGIN PLAIN\r\n"};
    for (size_t i = 0; i < c.replies.size(); ++i) {
      // Reply i answers line i of sent. at() throws if a row lists fewer lines than replies,
      // instead of reading past the end.
      steps.push_back("C: " + c.sent.at(i));
      steps.push_back("S: " + c.replies[i]);
    }
    ScriptedPeer peer(steps);
    Client client(dial(peer), "mail.example");
    client.read_greeting();
    client.hello("h");
    // The casts give both branches the type Auth&; the two classes are unrelated to each other, so
    // the conditional would not compile without them.
    AsIfTLS mech(c.login ? static_cast<Auth&>(login) : static_cast<Auth&>(plain));
    std::string err = failure([&] { client.auth(mech); });
    EXPECT_EQ(err, c.error) << c.name;
    client.close();
    std::vector<std::string> want{"EHLO h"};
    want.insert(want.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(peer.finish(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(peer.received(), want) << c.name;
  }
}

TEST(SmtpClient, DataIsDotStuffedAndEndedWithADot) {
  // The script holds the lines as they travel: ".leading" arrives as "..leading" and "..two" as
  // "...two". The empty "C: " step is the blank line between header and body.
  ScriptedPeer peer({kGreetingStep, "C: EHLO h", "S: 250 mail.example", "C: DATA", "S: 354 go ahead",
                     "C: Subject: dots", "C: ", "C: ..leading", "C: ...two", "C: end", "C: .", "S: 250 2.0.0 queued",
                     "C: QUIT", "S: 221 bye"});
  Client c(dial(peer), "mail.example");
  c.read_greeting();
  c.hello("h");
  c.data();
  // Ends in a bare line feed, which has to become CRLF. The next call then begins at a line start,
  // so its first dot must be doubled although it is in another piece.
  c.write_data("Subject: dots\r\n\r\n.leading\n");
  c.write_data("..two\r\nend");
  // "end" was written without a line end; finishing the data adds it, so the dot arrives as a line
  // of its own.
  c.end_data();
  c.quit();
  EXPECT_EQ(peer.finish(), std::vector<std::string>{});
  EXPECT_EQ(peer.received(), (std::vector<std::string>{"EHLO h", "DATA", "Subject: dots", "", "..leading", "...two",
                                                       "end", ".", "QUIT"}));
}

}  // namespace
}  // namespace corvane::smtp
