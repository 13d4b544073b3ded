#include "smtp/smtp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>

#include "smtp/test_peer.h"

namespace corvane::smtp {
namespace {

using testing::ScriptedPeer;
using namespace std::chrono_literals;

const std::string kNoTLS = "refusing to send credentials over an unencrypted connection";

std::optional<Error> caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

std::string error_text(const std::function<void()>& f) {
  auto e = caught(f);
  return e ? e->text() : "<no error>";
}

TEST(SmtpMechanisms, RefuseToStartWithoutTLS) {
  PlainAuth plain("alice", "secret");
  LoginAuth login("alice", "secret");
  ServerInfo plain_conn{"mail.example", false, {"PLAIN", "LOGIN"}};
  EXPECT_EQ(error_text([&] { plain.start(plain_conn); }), kNoTLS);
  EXPECT_EQ(error_text([&] { login.start(plain_conn); }), kNoTLS);
}

TEST(SmtpMechanisms, PlainSendsEverythingInTheInitialResponse) {
  PlainAuth plain("alice", "secret");
  auto s = plain.start({"mail.example", true, {}});
  EXPECT_EQ(s.mechanism, "PLAIN");
  EXPECT_EQ(s.initial_response, std::string("\0alice\0secret", 13));
  EXPECT_EQ(plain.next("2.7.0 Authentication successful", false), std::nullopt);
  EXPECT_EQ(error_text([&] { plain.next("", true); }), "unexpected server challenge");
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
    std::string err = error_text([&] { got = login.next(c.challenge, c.more); });
    EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error) << c.challenge;
    EXPECT_EQ(got, c.answer) << c.challenge;
  }
}

TEST(SmtpChooseAuth, PrefersPlainUnlessOnlyOthersAreNamed) {
  struct Case {
    std::optional<std::string> params;
    std::string mechanism;
  };
  const std::vector<Case> cases = {
      {"LOGIN PLAIN", "PLAIN"}, {"plain", "PLAIN"},        {"LOGIN CRAM-MD5", "LOGIN"},
      {"", "PLAIN"},            {std::nullopt, "PLAIN"},   {"XPLAIN LOGIN", "LOGIN"},
      {"PLAIN-CLIENTTOKEN", "LOGIN"},
  };
  Settings settings;
  settings.username = "alice";
  settings.password = "secret";
  for (const auto& c : cases) {
    auto mech = choose_auth_for(c.params, settings);
    EXPECT_EQ(mech->start({"mail.example", true, {}}).mechanism, c.mechanism) << c.params.value_or("<none>");
  }
}

TEST(SmtpLocalName, FallsBackToLocalhost) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"box.example", "box.example"}, {"my box", "localhost"}, {"tab\tbox", "localhost"},
      {"", "localhost"},              {std::nullopt, "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_name_for(c.host), c.want) << c.host.value_or("<none>");
  EXPECT_FALSE(local_name().empty());
}

constexpr const char* kGreeting = "220 mail.example ESMTP\r\n";
constexpr const char* kEhlo = "250-mail.example\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string kMessage = "Subject: hi\r\n\r\n.dot line\r\nbye\r\n";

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
  EXPECT_EQ(error_text([&] { send(Context(), "a@example.org", {}, s, kMessage); }), "smtp: no recipients");
  EXPECT_EQ(error_text([&] { send(Context(), "a@example.org", {"b@example.org"}, s, kMessage); }),
            R"(smtp: invalid address "example.org": address example.org: missing port in address)");
}

TEST(SmtpSend, PlainConversationWithoutAuthentication) {
  ScriptedPeer peer({kGreeting, kEhlo, "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                     "250 2.0.0 queued\r\n", "221 bye\r\n"});
  send(Context(), "a@example.org", {"b@example.org", "c@example.org"}, plain_settings(peer), kMessage);
  EXPECT_EQ(peer.received(),
            (std::vector<std::string>{"EHLO " + local_name(), "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>",
                                      "RCPT TO:<c@example.org>", "DATA", "Subject: hi\r\n\r\n..dot line\r\nbye\r\n",
                                      "QUIT"}));
}

TEST(SmtpSend, DeclaresSmtpUtf8OnlyForAddressesBeyondAscii) {
  struct Case {
    std::string sender;
    std::string recipient;
    std::string mail_line;
  };
  const std::vector<Case> cases = {
      {"a@example.org", "b@example.org", "MAIL FROM:<a@example.org>"},
      {"a@example.org", "j\xc3\xb6rg@example.org", "MAIL FROM:<a@example.org> SMTPUTF8"},
      {"\xc3\xa5sa@example.org", "b@example.org", "MAIL FROM:<\xc3\xa5sa@example.org> SMTPUTF8"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({kGreeting, "250-mail.example\r\n250 SMTPUTF8\r\n", "250 ok\r\n", "250 ok\r\n",
                       "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    send(Context(), c.sender, {c.recipient}, plain_settings(peer), kMessage);
    auto got = peer.received();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1], c.mail_line);
    EXPECT_EQ(got[2], "RCPT TO:<" + c.recipient + ">");
  }
}

TEST(SmtpSend, EachStepFailsWithItsOwnText) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // after the greeting
    std::string security;
    std::string username;
    std::string error;
    size_t sent;  // lines the peer saw
  };
  const std::vector<Case> cases = {
      {"greeting", {}, "none", "", "smtp: greeting: 554 5.3.2 not now", 0},
      {"ehlo", {"500 no\r\n", "500 no either\r\n"}, "none", "", "smtp: EHLO: 500 no either", 2},
      {"starttls not offered", {kEhlo}, "starttls", "alice", "smtp: server does not offer STARTTLS", 1},
      {"credentials without tls", {kEhlo}, "none", "alice", "smtp: authentication: " + kNoTLS, 1},
      {"mail", {kEhlo, "553 5.1.8 bad sender\r\n"}, "none", "", "smtp: MAIL FROM: 553 5.1.8 bad sender", 2},
      {"second recipient",
       {kEhlo, "250 ok\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n"},
       "none",
       "",
       "smtp: recipient c@example.org rejected: 550 5.1.1 no such user",
       4},
      {"data", {kEhlo, "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "554 no data\r\n"}, "none", "",
       "smtp: DATA: 554 no data", 6},
      {"verdict",
       {kEhlo, "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "552 5.3.4 too big\r\n"},
       "none",
       "",
       "smtp: message rejected: 552 5.3.4 too big",
       7},
      {"quit",
       {kEhlo, "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
        "500 5.5.1 confused\r\n"},
       "none",
       "",
       "500 5.5.1 confused",
       8},
  };
  for (const auto& c : cases) {
    std::vector<std::string> replies{c.name == "greeting" ? "554 5.3.2 not now\r\n" : kGreeting};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    ScriptedPeer peer(replies);
    Settings s = plain_settings(peer);
    s.security = c.security;
    s.username = c.username;
    s.password = "secret";
    EXPECT_EQ(error_text([&] {
                send(Context(), "a@example.org", {"b@example.org", "c@example.org", "d@example.org"}, s, kMessage);
              }),
              c.error)
        << c.name;
    auto got = peer.received();
    EXPECT_EQ(got.size(), c.sent) << c.name;
    for (const auto& line : got) {
      EXPECT_EQ(line.find("AUTH"), std::string::npos) << c.name;
      EXPECT_EQ(line.find("secret"), std::string::npos) << c.name;
      if (c.name == "second recipient") {
        EXPECT_NE(line, "DATA");
      }
    }
  }
}

TEST(SmtpSend, QuitWithoutAnswerIsANetworkFailureAfterAcceptance) {
  ScriptedPeer peer({kGreeting, kEhlo, "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"});
  auto err = caught([&] { send(Context(), "a@example.org", {"b@example.org"}, plain_settings(peer), kMessage); });
  ASSERT_TRUE(err);
  // The peer closes with QUIT unread: the client sees the end of the stream
  // or, when the close beats its read, a reset. Either is a network failure.
  EXPECT_TRUE(net_kind(*err) == NetKind::unexpected_eof || net_kind(*err) == NetKind::reset) << err->text();
  auto got = peer.received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back(), "Subject: hi\r\n\r\n..dot line\r\nbye\r\n");  // the message itself went through
}

TEST(SmtpSend, ContextDeadlineEarlierThanTheTimeLimitEndsTheConversation) {
  ScriptedPeer peer({ScriptedPeer::kStall});
  Settings s = plain_settings(peer);
  s.timeout = 120s;
  Context ctx = Context().with_timeout(300ms);
  auto err = caught([&] { send(ctx, "a@example.org", {"b@example.org"}, s, kMessage); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("smtp: greeting: ", 0), 0u) << err->text();
  EXPECT_NE(net_kind(*err), NetKind::none) << err->text();
}

TEST(SmtpSend, CancellingClosesTheConnectionAndFailsTheStep) {
  ScriptedPeer peer({kGreeting, ScriptedPeer::kStall});
  Context ctx = Context().child();
  std::optional<Error> err;
  std::thread sender([&] {
    err = caught([&] { send(ctx, "a@example.org", {"b@example.org"}, plain_settings(peer), kMessage); });
  });
  peer.wait_stalled();  // the EHLO line has come, so the cancel hook is in place
  ctx.cancel();
  sender.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("smtp: EHLO: ", 0), 0u) << err->text();
  EXPECT_EQ(net_kind(*err), NetKind::closed) << err->text();
}

}  // namespace
}  // namespace corvane::smtp
