/*
 * Runs send() against Smtpd, a test server with one listener per kind of offer, and checks both
 * ends: the outcome the caller sees, and the messages and authentication log the server recorded.
 * Each TEST_F has its own SmtpServer fixture and expects to start with nothing stored or logged.
 * Within a test the cases share that server, so its log and mailbox carry over from case to case.
 * The last test needs no server, just a loopback port without a listener.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "smtp/smtp.h"
#include "support/smtpd.h"
#include "support/temp_dir.h"

extern char** environ;

namespace corvane::smtp {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Smtpd;

// Returns the Error itself and not just its text, so that a test can also ask for its net_kind().
std::optional<Error> caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

class SmtpServer : public ::testing::Test {
 protected:
  // The listener and the client's security mode are separate so that a test can mismatch them,
  // such as "starttls" against the "plain" listener. With login false the username stays empty,
  // which makes send() skip authentication.
  Settings settings(const std::string& listener, const std::string& security, bool login = true) {
    Settings s;
    s.address = server_.address(listener);
    s.security = security;
    // The pin is what makes the server's certificate acceptable; TLSSettingsDecideWhomToTrust
    // shows the default settings failing against it.
    s.tls = server_.pinned_tls();
    if (login) {
      s.username = Smtpd::kUser;
      s.password = Smtpd::kPassword;
    }
    s.timeout = 60s;
    return s;
  }

  Smtpd server_;
};

// The body probes dot-stuffing. Sent as it is, the lone "." would end the data early, and the
// other leading dots would lose one character at the server. The dot in mid-line must stay
// untouched.
const std::string kMessage =
    "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: dots\r\n\r\n"
    ".a line that starts with a dot\r\n..two dots\r\n.\r\nmiddle . dot\r\n";

TEST_F(SmtpServer, SubmitsOverEverySecurityMode) {
  struct Case {
    std::string listener;
    std::string security;
    bool login;
    std::string auth_log;  // what the server saw of authentication
    bool tls;
  };
  const std::string user = Smtpd::kUser;
  // The credentials are the same in the first three rows, so the LOGIN entry of "starttls_login"
  // comes from what that listener offers, not from the settings.
  const std::vector<Case> cases = {
      {"starttls", "starttls", true, "PLAIN " + user + " ok\n", true},
      {"starttls_login", "starttls", true, "LOGIN " + user + " ok\n", true},
      {"tls", "tls", true, "PLAIN " + user + " ok\n", true},
      {"starttls", "starttls", false, "", true},
      {"plain", "none", false, "", false},
  };
  size_t before = 0;
  std::string log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener + "/" + c.security + (c.login ? "/login" : ""));
    send(Context(), "alice@example.org", {"bob@example.org", "carol@example.org"},
         settings(c.listener, c.security, c.login), kMessage);
    auto stored = server_.messages();
    // Exactly one more message per send, although there are two recipients: both belong to one
    // envelope.
    ASSERT_EQ(stored.size(), before + 1);
    const auto& m = stored.back();
    EXPECT_EQ(m.meta.at("mail_from"), "alice@example.org");
    EXPECT_EQ(m.meta.at("rcpt_tos"), Json::parse(R"(["bob@example.org", "carol@example.org"])"));
    // send() passes no such option and the message is pure ASCII, so this comes from the client
    // engine's MAIL command.
    EXPECT_EQ(m.meta.at("mail_options"), Json::parse(R"(["BODY=8BITMIME"])"));
    EXPECT_EQ(m.meta.at("login"), c.login ? user : "");
    EXPECT_EQ(m.meta.at("tls"), c.tls);
    EXPECT_EQ(m.content, kMessage);
    // The log accumulates, so the whole of it is compared. Rows without login add nothing, and an
    // unexpected attempt would show up.
    log += c.auth_log;
    EXPECT_EQ(server_.auth_log(), log);
    before = stored.size();
  }
}

TEST_F(SmtpServer, LargeMessageWithBareLineFeedsArrivesWithCRLF) {
  std::string lf_message = "Subject: big\n\n";
  std::string want = "Subject: big\r\n\r\n";
  for (int i = 0; i < 20000; ++i) {
    std::string line = (i % 3 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + " of a long body";
    lf_message += line + "\n";
    want += line + "\r\n";
  }
  send(Context(), "alice@example.org", {"bob@example.org"}, settings("starttls", "starttls"), lf_message);
  auto stored = server_.messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, want);
}

TEST_F(SmtpServer, FailuresCarryTheirStepText) {
  struct Case {
    std::string name;
    std::string listener;
    std::string security;
    std::string password;
    std::vector<std::string> recipients;
    std::string error;
    std::string auth_log;
  };
  const std::string user = Smtpd::kUser;
  const std::vector<Case> cases = {
      {"wrong password",
       "starttls",
       "starttls",
       "not the password",
       {"bob@example.org"},
       "smtp: authentication: 535 5.7.8 Authentication credentials invalid",
       "PLAIN " + user + " bad\n"},
      {"wrong password with LOGIN",
       "starttls_login",
       "starttls",
       "not the password",
       {"bob@example.org"},
       "smtp: authentication: 535 5.7.8 Authentication credentials invalid",
       "LOGIN " + user + " bad\n"},
      {"no STARTTLS offered",
       "plain",
       "starttls",
       Smtpd::kPassword,
       {"bob@example.org"},
       "smtp: server does not offer STARTTLS",
       ""},
      {"credentials in the clear",
       "plain",
       "none",
       Smtpd::kPassword,
       {"bob@example.org"},
       "smtp: authentication: refusing to send credentials over an unencrypted connection",
       ""},
      {"second recipient refused",
       "starttls",
       "starttls",
       Smtpd::kPassword,
       {"bob@example.org", "reject-me@example.org", "carol@example.org"},
       "smtp: recipient reject-me@example.org rejected: 550 5.1.1 no such user",
       "PLAIN " + user + " ok\n"},
  };
  std::string log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row has a password, so the username is always set and authentication is attempted
    // wherever the conversation gets that far.
    Settings s = settings(c.listener, c.security, !c.password.empty());
    s.password = c.password;
    auto err = caught([&] { send(Context(), "alice@example.org", c.recipients, s, kMessage); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.error);
    log += c.auth_log;
    EXPECT_EQ(server_.auth_log(), log);
    // This covers the refused recipient too: bob was accepted before it, yet nothing is stored for
    // him because send() stops ahead of DATA.
    EXPECT_TRUE(server_.messages().empty());
  }
  // The last row logs in with the real password, so a log that recorded it would be caught here.
  EXPECT_EQ(server_.auth_log().find(Smtpd::kPassword), std::string::npos);
}

TEST_F(SmtpServer, TLSSettingsDecideWhomToTrust) {
  netutil::TLSOptions wrong;
  // Well formed as a SHA-256 in hex, 64 digits for 32 bytes, but not the digest of the server's
  // certificate.
  wrong.pinned_sha256 = std::string(64, 'a');
  struct Case {
    std::string listener;
    std::string security;
    std::optional<netutil::TLSConfig> tls;
    std::string prefix;
  };
  // The prefix shows where the handshake runs: inside the dial for "tls", after EHLO for
  // "starttls". The rows without settings fall back to default verification, which does not accept
  // this server.
  const std::vector<Case> cases = {
      {"tls", "tls", wrong.config(), "smtp: connect " + server_.address("tls") + ": "},
      {"tls", "tls", std::nullopt, "smtp: connect " + server_.address("tls") + ": "},
      {"starttls", "starttls", wrong.config(), "smtp: STARTTLS: "},
      {"starttls", "starttls", std::nullopt, "smtp: STARTTLS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + (c.tls ? " wrong pin" : " system roots"));
    Settings s = settings(c.listener, c.security);
    s.tls = c.tls;
    auto err = caught([&] { send(Context(), "alice@example.org", {"bob@example.org"}, s, kMessage); });
    ASSERT_TRUE(err);
    // Only the prefix is compared, as the rest is the wording of the TLS failure.
    EXPECT_EQ(err->text().substr(0, c.prefix.size()), c.prefix) << err->text();
  }
  // The settings carry credentials in each row, so an empty log shows that a failed handshake
  // stops send() before authentication.
  EXPECT_EQ(server_.auth_log(), "");
  EXPECT_TRUE(server_.messages().empty());
}

TEST_F(SmtpServer, CancellingMidTransferClosesTheConnection) {
  // The X-Test-Stall header makes the server take the message but hold back its verdict, which
  // leaves send() waiting in end_data().
  std::string stall = "Subject: stall\r\nX-Test-Stall: yes\r\n\r\nbody\r\n";
  Context ctx = Context().child();
  std::optional<Error> err;
  std::thread sender([&] {
    err = caught([&] { send(ctx, "alice@example.org", {"bob@example.org"}, settings("starttls", "starttls"), stall); });
  });
  EXPECT_EQ(server_.next_line(), "stalled");  // the whole message is on the server
  ctx.cancel();
  // The sender thread writes err, so it must be joined before err is read.
  sender.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("smtp: message rejected: ", 0), 0u) << err->text();
  EXPECT_EQ(net_kind(*err), NetKind::closed) << err->text();
}

TEST(SmtpConnect, RefusedConnectionKeepsItsKind) {
  // A port that was just free and has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() picks a free one and getsockname() reports it. The socket never
  // listens, and closing it leaves a port that refuses connections.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  Settings s;
  s.address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  s.security = "starttls";
  auto err = caught([&] { send(Context(), "alice@example.org", {"bob@example.org"}, s, kMessage); });
  ASSERT_TRUE(err);
  std::string prefix = "smtp: connect " + s.address + ": ";
  EXPECT_EQ(err->text().substr(0, prefix.size()), prefix) << err->text();
  EXPECT_EQ(net_kind(*err), NetKind::refused) << err->text();
}

}  // namespace
}  // namespace corvane::smtp
