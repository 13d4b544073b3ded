/*
 * Tests the mechanisms and the selection rules by direct calls, then send() against ScriptedPeer.
 * In a script, "S: " is a reply of the peer, "C: " the exact line expected from the client, "ANY"
 * accepts whatever line comes, and "STALL" leaves the client waiting. An empty result from
 * finish() is taken as proof that the script was followed, and received() gives the client's lines
 * for counting and searching. Most conversations run without TLS, so they also show that
 * credentials stay unsent there.
 */
#include "smtp/smtp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>

#include "support/scripted_peer.h"
#include "support/failure.h"

namespace corvane::smtp {
namespace {

using ::corvane::testing::failure;

using corvane::testing::ScriptedPeer;
using namespace std::chrono_literals;

// Repeats the text of ErrNoTLS, which is local to smtp.cpp; the two must change together.
const std::string kNoTLS = "refusing to send credentials over an unencrypted connection";

// For tests that need net_kind() as well as the text; the others use failure(), which yields the
// text alone.
std::optional<Error> caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(SmtpMechanisms, RefuseToStartWithoutTLS) {
  PlainAuth plain("alice", "secret");
  LoginAuth login("alice", "secret");
  // The false is the TLS flag. Listing both mechanisms shows that the server's offer does not
  // override the refusal.
  ServerInfo plain_conn{"mail.example", false, {"PLAIN", "LOGIN"}};
  EXPECT_EQ(failure([&] { plain.start(plain_conn); }), kNoTLS);
  EXPECT_EQ(failure([&] { login.start(plain_conn); }), kNoTLS);
}

TEST(SmtpMechanisms, PlainSendsEverythingInTheInitialResponse) {
  PlainAuth plain("alice", "secret");
  auto s = plain.start({"mail.example", true, {}});
  EXPECT_EQ(s.mechanism, "PLAIN");
  // The length is given because the literal starts with a NUL; without it the string would end
  // there and be empty.
  EXPECT_EQ(s.initial_response, std::string("\0alice\0secret", 13));
  // With more false the text is the server's closing remark, not a challenge, so it needs no
  // answer.
  EXPECT_EQ(plain.next("2.7.0 Authentication successful", false), std::nullopt);
  EXPECT_EQ(failure([&] { plain.next("", true); }), "unexpected server challenge");
}

TEST(SmtpMechanisms, LoginAnswersItsPrompts) {
  LoginAuth login("alice", "secret");
  auto s = login.start({"mail.example", true, {}});
  EXPECT_EQ(s.mechanism, "LOGIN");
  EXPECT_EQ(s.initial_response, std::nullopt);
  struct Case {
    std::string challenge;
    bool more;
    std::optional<std::string> answer;
    std::string error;
  };
  // Prompts are matched by prefix after trimming and lower-casing, which is why "Code:" is quoted
  // as "code:" in the error. "use" is one letter short of "user". The last row has more false, so
  // its text is not examined at all.
  const std::vector<Case> cases = {
      {"Username:", true, "alice", ""},
      {"Password:", true, "secret", ""},
      {"  USER NAME \r\n", true, "alice", ""},
      {"pass", true, "secret", ""},
      {"Code:", true, std::nullopt, R"(unexpected LOGIN prompt "code:")"},
      {"use", true, std::nullopt, R"(unexpected LOGIN prompt "use")"},
      {"", true, std::nullopt, R"(unexpected LOGIN prompt "")"},
      {"Authentication successful", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    // failure() gives an empty text when nothing is thrown, so one table holds both outcomes. On a
    // throw, got keeps its initial nullopt, which is what those rows expect.
    std::string err = failure([&] { got = login.next(c.challenge, c.more); });
    EXPECT_EQ(err, c.error) << c.challenge;
    EXPECT_EQ(got, c.answer) << c.challenge;
  }
}

TEST(SmtpChooseAuth, PrefersPlainUnlessOnlyOthersAreNamed) {
  struct Case {
    std::optional<std::string> params;
    std::string mechanism;
  };
  // "XPLAIN" and "PLAIN-CLIENTTOKEN" contain the word without being it, so they must not select
  // PLAIN. An empty list and an absent extension both do.
  const std::vector<Case> cases = {
      {"LOGIN PLAIN", "PLAIN"}, {"plain", "PLAIN"},        {"LOGIN CRAM-MD5", "LOGIN"},    {"", "PLAIN"},
      {std::nullopt, "PLAIN"},  {"XPLAIN LOGIN", "LOGIN"}, {"PLAIN-CLIENTTOKEN", "LOGIN"},
  };
  Settings settings;
  settings.username = "alice";
  settings.password = "secret";
  for (const auto& c : cases) {
    auto mech = choose_auth_for(c.params, settings);
    // The chosen class is recognized by the name start() returns. The TLS flag has to be true, or
    // start() would throw instead.
    EXPECT_EQ(mech->start({"mail.example", true, {}}).mechanism, c.mechanism) << c.params.value_or("<none>");
  }
}

TEST(SmtpLocalName, FallsBackToLocalhost) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"box.example", "box.example"}, {"my box", "localhost"}, {"tab\tbox", "localhost"}, {"", "localhost"},
      {std::nullopt, "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_name_for(c.host), c.want) << c.host.value_or("<none>");
  // The real host name differs between machines, so only the promise of a non-empty result can be
  // checked.
  EXPECT_FALSE(local_name().empty());
}

constexpr const char* kGreetingLine = "220 mail.example ESMTP\r\n";
// Offers AUTH but not STARTTLS, SMTPUTF8 or 8BITMIME. The scripts built on it therefore expect
// MAIL FROM without options, and "starttls" must fail against it.
constexpr const char* kEhlo = "250-mail.example\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string kMessage = "Subject: hi\r\n\r\n.dot line\r\nbye\r\n";
// kMessage as the peer sees it: dot-stuffed, ended by a lone dot.
const std::vector<std::string> kData = {"C: Subject: hi", "C: ", "C: ..dot line", "C: bye", "C: ."};

// The script steps in order: greeting, then the rest as given.
std::vector<std::string> script(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The username stays empty, so authentication is skipped unless a test sets one. The timeout keeps
// a conversation that goes wrong from hanging the run.
Settings plain_settings(const ScriptedPeer& peer) {
  Settings s;
  s.address = peer.address();
  s.security = "none";
  s.timeout = 30s;
  return s;
}

TEST(SmtpSend, FailsBeforeConnectingOnBadInput) {
  Settings s;
  s.address = "example.org";
  // The address is bad here too, so this also fixes the order: recipients are checked before the
  // address is parsed.
  EXPECT_EQ(failure([&] { send(Context(), "a@example.org", {}, s, kMessage); }), "smtp: no recipients");
  EXPECT_EQ(failure([&] { send(Context(), "a@example.org", {"b@example.org"}, s, kMessage); }),
            R"(smtp: invalid address "example.org": address example.org: missing port in address)");
}

TEST(SmtpSend, PlainConversationWithoutAuthentication) {
  // The EHLO line is built with local_name() because the expected name depends on the machine
  // running the test.
  ScriptedPeer peer(script({{std::string("S: ") + kGreetingLine, "C: EHLO " + local_name(), std::string("S: ") + kEhlo,
                             "C: MAIL FROM:<a@example.org>", "S: 250 ok", "C: RCPT TO:<b@example.org>", "S: 250 ok",
                             "C: RCPT TO:<c@example.org>", "S: 250 ok", "C: DATA", "S: 354 go"},
                            kData,
                            {"S: 250 2.0.0 queued", "C: QUIT", "S: 221 bye"}}));
  send(Context(), "a@example.org", {"b@example.org", "c@example.org"}, plain_settings(peer), kMessage);
  EXPECT_EQ(peer.finish(), std::vector<std::string>{});
}

TEST(SmtpSend, DeclaresSmtpUtf8OnlyForAddressesBeyondAscii) {
  struct Case {
    std::string sender;
    std::string recipient;
    std::string mail_line;
  };
  // The escapes are UTF-8 bytes, such as c3 b6 for one letter. A hex escape runs on through
  // following hex digits, so an address with a letter from a to f right after one would need its
  // literal split.
  const std::vector<Case> cases = {
      {"a@example.org", "b@example.org", "MAIL FROM:<a@example.org>"},
      {"a@example.org", "j\xc3\xb6rg@example.org", "MAIL FROM:<a@example.org> SMTPUTF8"},
      {"\xc3\xa5sa@example.org", "b@example.org", "MAIL FROM:<\xc3\xa5sa@example.org> SMTPUTF8"},
  };
  for (const auto& c : cases) {
    // The peer offers SMTPUTF8 in every row, so the first row shows that the offer alone does not
    // make the client declare it.
    ScriptedPeer peer(script(
        {{std::string("S: ") + kGreetingLine, "ANY", "S: 250-mail.example\r\n250 SMTPUTF8\r\n", "C: " + c.mail_line,
          "S: 250 ok", "C: RCPT TO:<" + c.recipient + ">", "S: 250 ok", "C: DATA", "S: 354 go"},
         kData,
         {"S: 250 queued", "C: QUIT", "S: 221 bye"}}));
    send(Context(), c.sender, {c.recipient}, plain_settings(peer), kMessage);
    EXPECT_EQ(peer.finish(), std::vector<std::string>{}) << c.mail_line;
  }
}

TEST(SmtpSend, EachStepFailsWithItsOwnText) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;  // after the greeting
    std::string security;
    std::string username;
    std::string error;
    // Data lines count singly. The "data" row sends EHLO, MAIL, three RCPT and DATA, which makes
    // 6; "verdict" adds the 5 lines of kData for 11, and "quit" adds QUIT for 12.
    size_t sent;  // lines the peer saw
  };
  const std::string ehlo = "C: EHLO " + local_name();
  const std::string offer = std::string("S: ") + kEhlo;
  // The conversation up to the third accepted recipient, shared by the rows that fail at DATA or
  // later.
  const std::vector<std::string> to_d = {ehlo,
                                         offer,
                                         "C: MAIL FROM:<a@example.org>",
                                         "S: 250 ok",
                                         "C: RCPT TO:<b@example.org>",
                                         "S: 250 ok",
                                         "C: RCPT TO:<c@example.org>",
                                         "S: 250 ok",
                                         "C: RCPT TO:<d@example.org>",
                                         "S: 250 ok"};
  // In the "ehlo" row the client makes a second attempt after the first 500, and the error reports
  // the reply to that one. The "quit" row has no "smtp: " prefix because send() calls quit()
  // outside step().
  const std::vector<Case> cases = {
      {"greeting", {}, "none", "", "smtp: greeting: 554 5.3.2 not now", 0},
      {"ehlo", {ehlo, "S: 500 no", "ANY", "S: 500 no either"}, "none", "", "smtp: EHLO: 500 no either", 2},
      {"starttls not offered", {ehlo, offer}, "starttls", "alice", "smtp: server does not offer STARTTLS", 1},
      {"credentials without tls", {ehlo, offer}, "none", "alice", "smtp: authentication: " + kNoTLS, 1},
      {"mail",
       {ehlo, offer, "C: MAIL FROM:<a@example.org>", "S: 553 5.1.8 bad sender"},
       "none",
       "",
       "smtp: MAIL FROM: 553 5.1.8 bad sender",
       2},
      {"second recipient",
       {ehlo, offer, "C: MAIL FROM:<a@example.org>", "S: 250 ok", "C: RCPT TO:<b@example.org>", "S: 250 ok",
        "C: RCPT TO:<c@example.org>", "S: 550 5.1.1 no such user"},
       "none",
       "",
       "smtp: recipient c@example.org rejected: 550 5.1.1 no such user",
       4},
      {"data", script({to_d, {"C: DATA", "S: 554 no data"}}), "none", "", "smtp: DATA: 554 no data", 6},
      {"verdict", script({to_d, {"C: DATA", "S: 354 go"}, kData, {"S: 552 5.3.4 too big"}}), "none", "",
       "smtp: message rejected: 552 5.3.4 too big", 11},
      {"quit", script({to_d, {"C: DATA", "S: 354 go"}, kData, {"S: 250 queued", "C: QUIT", "S: 500 5.5.1 confused"}}),
       "none", "", "500 5.5.1 confused", 12},
  };
  for (const auto& c : cases) {
    // Row names steer the test: "greeting" swaps in a refusal here and "second recipient" adds a
    // check below, so renaming a row changes what is tested.
    std::vector<std::string> steps{std::string("S: ") + (c.name == "greeting" ? "554 5.3.2 not now" : kGreetingLine)};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    ScriptedPeer peer(steps);
    Settings s = plain_settings(peer);
    s.security = c.security;
    s.username = c.username;
    s.password = "secret";
    EXPECT_EQ(failure([&] {
                send(Context(), "a@example.org", {"b@example.org", "c@example.org", "d@example.org"}, s, kMessage);
              }),
              c.error)
        << c.name;
    EXPECT_EQ(peer.finish(), std::vector<std::string>{}) << c.name;
    auto got = peer.received();
    EXPECT_EQ(got.size(), c.sent) << c.name;
    for (const auto& line : got) {
      // The rows with a username stop at the missing STARTTLS or the missing TLS, so neither an
      // AUTH command nor the password may reach the peer.
      EXPECT_EQ(line.find("AUTH"), std::string::npos) << c.name;
      EXPECT_EQ(line.find("secret"), std::string::npos) << c.name;
      if (c.name == "second recipient") {
        // A refused recipient must end the conversation before the message is offered to those
        // already accepted.
        EXPECT_NE(line, "DATA");
      }
    }
  }
}

TEST(SmtpSend, QuitWithoutAnswerIsANetworkFailureAfterAcceptance) {
  // The script ends after the acceptance and has no step for QUIT, so the peer leaves without
  // answering it.
  ScriptedPeer peer(script({{std::string("S: ") + kGreetingLine, "ANY", std::string("S: ") + kEhlo, "ANY", "S: 250 ok",
                             "ANY", "S: 250 ok", "C: DATA", "S: 354 go"},
                            kData,
                            {"S: 250 queued"}}));
  auto err = caught([&] { send(Context(), "a@example.org", {"b@example.org"}, plain_settings(peer), kMessage); });
  ASSERT_TRUE(err);
  // The peer closes with QUIT unread: the client sees the end of the stream
  // or, when the close beats its read, a reset. Either is a network failure.
  EXPECT_TRUE(net_kind(*err) == NetKind::unexpected_eof || net_kind(*err) == NetKind::reset) << err->text();
  EXPECT_EQ(peer.finish(), std::vector<std::string>{});  // the message itself went through
  // EHLO, MAIL, RCPT and DATA make 4 lines, and kData adds 5; the unread QUIT is not among them.
  EXPECT_EQ(peer.received().size(), 9u);
}

TEST(SmtpSend, ContextDeadlineEarlierThanTheTimeLimitEndsTheConversation) {
  // Stalling as the first step means that no greeting comes, so the wait ends in read_greeting().
  ScriptedPeer peer({"STALL"});
  Settings s = plain_settings(peer);
  s.timeout = 120s;
  // send() takes the earlier of the two limits, here 300 ms against 120 s.
  Context ctx = Context().with_timeout(300ms);
  auto err = caught([&] { send(ctx, "a@example.org", {"b@example.org"}, s, kMessage); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("smtp: greeting: ", 0), 0u) << err->text();
  // Any network failure will do; the test does not fix which kind an expired deadline gives.
  EXPECT_NE(net_kind(*err), NetKind::none) << err->text();
}

TEST(SmtpSend, CancellingClosesTheConnectionAndFailsTheStep) {
  // "ANY" takes the EHLO line and the reply is then withheld, so the cancellation falls into
  // hello() and the error carries that stage's text.
  ScriptedPeer peer({std::string("S: ") + kGreetingLine, "ANY", "STALL"});
  Context ctx = Context().child();
  std::optional<Error> err;
  std::thread sender(
      [&] { err = caught([&] { send(ctx, "a@example.org", {"b@example.org"}, plain_settings(peer), kMessage); }); });
  peer.wait_stalled();  // the EHLO line has come, so the cancel hook is in place
  ctx.cancel();
  // Joining first makes the sender's write to err visible to the checks below.
  sender.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("smtp: EHLO: ", 0), 0u) << err->text();
  // The cancel hook closes the client's own end, which is told apart from a close or reset by the
  // peer.
  EXPECT_EQ(net_kind(*err), NetKind::closed) << err->text();
}

}  // namespace
}  // namespace corvane::smtp
