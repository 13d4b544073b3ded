/*
 * Runs Connection against real peers on the loopback interface and checks results, error texts and
 * NetKind values. The TLSServers fixture shares three certificates and three line-reversing
 * servers among its tests, so a reply such as "olleh" for "hello" shows that bytes passed both
 * ways. Tests that need a scripted or vanishing server start a Peer with a handler working on the
 * raw descriptor, as starttls_peer does. Writes are followed by flush, because write alone may
 * leave a short line in the output buffer. Where an error is expected, ADD_FAILURE after the call
 * catches the case that nothing was thrown.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <memory>
#include <optional>

#include "netutil/socket.h"
#include "support/tls_servers.h"
#include "netutil/tls_internal.h"
#include "support/temp_dir.h"

namespace corvane::netutil {
namespace {

using testing::Listener;
using testing::Peer;
using testing::SServer;
using testing::TestCert;

// Rewrites a plain hex fingerprint the way a user might paste it: "ab12cd" becomes "AB:12:CD".
// normalize_pin has to undo exactly this for the pin to match.
std::string colon_upper(const std::string& fp) {
  std::string out;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i > 0) out += ':';
    out += fp.substr(i, 2);
  }
  // toupper is undefined for a negative value other than EOF, hence the step through unsigned
  // char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Certificates and one s_server (answering each line reversed) per certificate.
class TLSServers : public ::testing::Test {
 protected:
  // googletest calls this once before the first test of the suite, so the servers start once
  // rather than per test. The order matters: the directory must exist before the certificates are
  // made in it, and each server takes its certificate by reference. The expired certificate
  // differs from the good one only in its name and the negative last argument.
  static void SetUpTestSuite() {
    dir_ = new corvane::testing::TempDir();
    good_ = new TestCert(testing::make_cert(dir_->path(), "good", "localhost", 2));
    expired_ = new TestCert(testing::make_cert(dir_->path(), "expired", "localhost", -1));
    wrong_ = new TestCert(testing::make_cert(dir_->path(), "wrong", "wrong.test", 2));
    good_server_ = new SServer(*good_, "-rev", dir_->path());
    expired_server_ = new SServer(*expired_, "-rev", dir_->path());
    wrong_server_ = new SServer(*wrong_, "-rev", dir_->path());
  }
  // The servers go first because they were built from the certificates and the directory, and the
  // directory goes last.
  static void TearDownTestSuite() {
    delete good_server_;
    delete expired_server_;
    delete wrong_server_;
    delete good_;
    delete expired_;
    delete wrong_;
    delete dir_;
  }

  // The certificate doubles as its own CA file. It is self-signed, which is why the row with
  // system roots only expects that reason.
  static std::string good_ca() { return good_->cert.string(); }

  static corvane::testing::TempDir* dir_;
  static TestCert* good_;
  static TestCert* expired_;
  static TestCert* wrong_;
  static SServer* good_server_;
  static SServer* expired_server_;
  static SServer* wrong_server_;
};

corvane::testing::TempDir* TLSServers::dir_ = nullptr;
TestCert* TLSServers::good_ = nullptr;
TestCert* TLSServers::expired_ = nullptr;
TestCert* TLSServers::wrong_ = nullptr;
SServer* TLSServers::good_server_ = nullptr;
SServer* TLSServers::expired_server_ = nullptr;
SServer* TLSServers::wrong_server_ = nullptr;

// Each row pairs a server with options in the order CA file, pin. Rows with a pin reach success
// despite an expired certificate, a foreign host name or an unfitting CA file, because a pin
// replaces those checks instead of adding to them. A pin such as "abc" passes config() unchanged
// and fails only once the server's certificate is compared with it.
TEST_F(TLSServers, TrustDecisions) {
  const std::string fp_good = fingerprint(good_->der);
  const std::string fp_expired = fingerprint(expired_->der);
  const std::string fp_wrong = fingerprint(wrong_->der);
  const std::string verify_failed = "tls: failed to verify certificate: ";
  struct Case {
    std::string name;
    SServer* server;
    TLSOptions opts;
    std::string server_name;
    // The ending picks the comparison: verify_failed alone ends in ": " and is matched as a
    // prefix, while verify_failed + "certificate has expired" does not and must match in full.
    std::string error;  // empty: accepted; ending in ": " a prefix, else the exact text
  } cases[] = {
      {"own CA accepted", good_server_, {good_ca(), ""}, "localhost", ""},
      {"own CA, other host name", good_server_, {good_ca(), ""}, "other.test", verify_failed},
      {"system roots only", good_server_, {}, "localhost", verify_failed + "self-signed certificate"},
      {"own CA, expired",
       expired_server_,
       {expired_->cert.string(), ""},
       "localhost",
       verify_failed + "certificate has expired"},
      {"pin in capitals with colons, expired", expired_server_, {"", colon_upper(fp_expired)}, "localhost", ""},
      {"pin with blanks, wrong host name", wrong_server_, {"", "  " + fp_wrong + " "}, "localhost", ""},
      {"pin of another certificate",
       good_server_,
       {"", fp_expired},
       "localhost",
       "server certificate does not match the pinned fingerprint"},
      {"pin that is no fingerprint",
       good_server_,
       {"", "abc"},
       "localhost",
       "server certificate does not match the pinned fingerprint"},
      {"pin wins over a CA file that does not fit", expired_server_, {good_ca(), fp_expired}, "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the try block, so that an unreadable CA file fails the test instead of being
    // compared with the expected refusal.
    TLSConfig cfg = c.opts.config(c.server_name);
    try {
      auto conn = Connection::dial(Context::background(), c.server->address(), &cfg);
      // ASSERT_TRUE returns from the whole test, so an unexpected acceptance also skips the
      // remaining rows.
      ASSERT_TRUE(c.error.empty()) << "connected";
      EXPECT_TRUE(conn->is_tls());
      conn->write(Context::background(), "hello\n");
      conn->flush(Context::background());
      EXPECT_EQ(conn->read_line(Context::background(), 100), "olleh");
    } catch (const Error& e) {
      ASSERT_FALSE(c.error.empty()) << e.text();
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(e.text().starts_with(c.error)) << e.text();
      } else {
        EXPECT_EQ(e.text(), c.error);
      }
      // A refused certificate is no network failure.
      EXPECT_EQ(net_kind(e), NetKind::none) << e.text();
      EXPECT_EQ(e.code(), ErrorCode::certificate_refused) << e.text();
    }
  }
}

TEST_F(TLSServers, ServerNameDefaultsToTheHost) {
  // The certificate names localhost, the address is an IP: without a server
  // name the host is checked, and it does not match.
  TLSConfig cfg = TLSOptions{good_ca(), ""}.config();
  try {
    Connection::dial(Context::background(), good_server_->address(), &cfg);
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_TRUE(e.text().starts_with("tls: failed to verify certificate: ")) << e.text();
  }
  // The same cfg now succeeds, since the address itself carries the name in the certificate. The
  // earlier dial left no server name behind in it.
  auto conn = Connection::dial(Context::background(), "localhost:" + std::to_string(good_server_->port()), &cfg);
  EXPECT_TRUE(conn->is_tls());
}

// Both certificates would be refused by a verifying client, one for its date and one for its name,
// yet the probe has to return their exact DER bytes.
TEST_F(TLSServers, ProbeShowsTheCertificateWithoutTrustingIt) {
  for (const TestCert* cert : {expired_, wrong_}) {
    SServer* server = cert == expired_ ? expired_server_ : wrong_server_;
    Certificate c = probe_certificate(Context::background(), server->address());
    EXPECT_EQ(c.der, cert->der);
    EXPECT_EQ(c.fingerprint(), fingerprint(cert->der));
    // Certificate::from_der fills dns_names from the subject alternative names alone; a common
    // name in the subject would not be enough here.
    EXPECT_FALSE(c.dns_names.empty());
  }
}

TEST_F(TLSServers, ReaderAndWriterOnTwoThreads) {
  // One thread waits in a read while another writes, as IMAP's IDLE does.
  TLSConfig cfg = TLSOptions{"", fingerprint(good_->der)}.config();
  auto conn = Connection::dial(Context::background(), good_server_->address(), &cfg);
  // conn is declared before both futures, and the destructor of a std::async future waits for its
  // thread, so neither thread outlives the connection it captures by reference.
  auto reader = std::async(std::launch::async, [&] { return conn->read_line(Context::background(), 100); });
  auto writer = std::async(std::launch::async, [&] {
    conn->write(Context::background(), "ENOD\n");
    conn->flush(Context::background());
  });
  // get() rethrows a failed write here. The reader has no deadline, so a write that had to wait
  // for the pending read would hang the test, not fail it.
  writer.get();
  EXPECT_EQ(reader.get(), "DONE");
}

// ---- plain sockets against an in-process loopback peer ----------------------

TEST(SocketIntegration, ReadDeadlineKeepsTheConnection) {
  // Nothing is sent before release(), so the first read is certain to run into its deadline. The
  // last recv_line keeps the handler running after the line has gone out.
  Peer peer([](int fd, Peer& self) {
    self.hold();
    testing::send_all(fd, "late\r\n");
    testing::recv_line(fd);
  });
  auto conn = Connection::dial(Context::background(), peer.address(), nullptr);
  // The deadline is a point in time, not a span per call: it stays in force, already passed, until
  // it is replaced or cleared.
  conn->set_read_deadline(Connection::Clock::now() + std::chrono::milliseconds(50));
  try {
    conn->read_line(Context::background(), 100);
    ADD_FAILURE() << "read returned";
  } catch (const Error& e) {
    EXPECT_EQ(net_kind(e), NetKind::timeout);
    EXPECT_EQ(e.text(), "read " + peer.address() + ": i/o timeout");
  }
  EXPECT_FALSE(conn->closed());
  peer.release();
  // Without this the second read would still be under the expired deadline and could not wait for
  // the line.
  conn->set_read_deadline(std::nullopt);
  EXPECT_EQ(conn->read_line(Context::background(), 100), "late");
}

// Each row derives a context, blocks a reader on a silent peer, ends the wait in its own way and
// checks the error the reader reports. The deadline row has an empty end function because its 50
// ms run out by themselves.
TEST(SocketIntegration, EndingTheContextInterruptsABlockedRead) {
  struct Case {
    std::string name;
    std::function<void(Context&, Connection&)> end;
    std::function<Context(const Context&)> derive;
    std::function<void(const Error&)> check;
  } cases[] = {
      {"cancel", [](Context& ctx, Connection&) { ctx.cancel(); }, [](const Context& c) { return c.child(); },
       [](const Error& e) { EXPECT_TRUE(is(e, ErrCancelled)) << e.text(); }},
      {"deadline", [](Context&, Connection&) {},
       [](const Context& c) { return c.with_timeout(std::chrono::milliseconds(50)); },
       [](const Error& e) {
         EXPECT_TRUE(is(e, ErrDeadlineExceeded)) << e.text();
         EXPECT_EQ(net_kind(e), NetKind::timeout);
       }},
      {"close", [](Context&, Connection& c) { c.close(); }, [](const Context& c) { return c.child(); },
       [](const Error& e) {
         EXPECT_EQ(net_kind(e), NetKind::closed) << e.text();
         EXPECT_TRUE(e.text().ends_with("use of closed network connection")) << e.text();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([](int, Peer& self) { self.hold(); });
    Context ctx = c.derive(Context::background());
    // Dialled with the background context, so that ending ctx can only affect the read.
    auto conn = Connection::dial(Context::background(), peer.address(), nullptr);
    auto reader = std::async(std::launch::async, [&] { return conn->read_line(ctx, 100); });
    // This may run before the reader has begun to wait. The outcome is the same, because a call
    // that must wait also fails when its context or connection has already ended.
    c.end(ctx, *conn);
    try {
      reader.get();
      ADD_FAILURE() << "read returned";
    } catch (const Error& e) {
      c.check(e);
    }
    // Here lies the difference from set_read_deadline: all three ways leave the connection closed,
    // whereas a passed read deadline leaves it usable.
    EXPECT_TRUE(conn->closed());
    // Nothing more goes through this connection.
    EXPECT_THROW(conn->read_byte(Context::background()), Error);
  }
}

TEST(SocketIntegration, BufferedReading) {
  // 200000 bytes are more than three fills of the 64 KiB input buffer, so read_exact has to join
  // bytes already buffered with several further reads.
  std::string literal(200000, 'x');
  // Changing letters at every 997th byte (index 0 gives 'a', 997 gives 'j', 1994 gives 's') make a
  // lost, repeated or shifted block visible, which a run of equal bytes would hide.
  for (size_t i = 0; i < literal.size(); i += 997) literal[i] = static_cast<char>('a' + i % 26);
  Peer peer([&](int fd, Peer&) {
    testing::send_all(fd, "* 1 FETCH (BODY[] {" + std::to_string(literal.size()) + "}\r\n" + literal +
                              ")\r\nA1 OK done\n" + std::string(100, 'y') + "\nlast\r\n");
  });
  auto conn = Connection::dial(Context::background(), peer.address(), nullptr);
  Context ctx;
  EXPECT_EQ(conn->read_line(ctx, 1000), "* 1 FETCH (BODY[] {200000}");
  EXPECT_EQ(conn->read_exact(ctx, literal.size()), literal);
  EXPECT_EQ(conn->peek(ctx), ')');
  EXPECT_EQ(conn->read_byte(ctx), ')');
  // Only the "\r\n" after the parenthesis is left, and it counts as an empty line, not as the end
  // of the stream.
  EXPECT_EQ(conn->read_line(ctx, 1000), "");
  EXPECT_EQ(conn->read_line(ctx, 1000), "A1 OK done");
  EXPECT_THROW(
      {
        try {
          // The line has 100 bytes and the limit is 10: ten are consumed before the throw, which
          // leaves the 90 that the next read returns.
          conn->read_line(ctx, 10);
        } catch (const Error& e) {
          EXPECT_TRUE(is(e, ErrLineTooLong));
          // Passed on so that EXPECT_THROW sees the exception after its kind was checked.
          throw;
        }
      },
      Error);
  // The rest of the long line, then the next one.
  EXPECT_EQ(conn->read_line(ctx, 1000), std::string(90, 'y'));
  EXPECT_EQ(conn->read_line(ctx, 1000), "last");
  try {
    // The end of the stream shows only now, after each buffered line was handed out.
    conn->read_byte(ctx);
    ADD_FAILURE() << "read past the end";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrEOF));
    EXPECT_EQ(net_kind(e), NetKind::unexpected_eof);
  }
}

TEST(SocketIntegration, RefusedConnection) {
  std::string address;
  {
    // Leaving the scope destroys the listener. What remains is a well-formed address with a port
    // on which it no longer listens, so the connect is refused.
    Listener closed;
    address = closed.address();
  }
  try {
    Connection::dial(Context::background(), address, nullptr);
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(net_kind(e), NetKind::refused);
    EXPECT_EQ(e.text(), "dial tcp " + address + ": connect: connection refused");
  }
}

// A server side of STARTTLS: a plain greeting, the upgrade, then one line
// answered reversed over TLS.
void starttls_peer(int fd, const TestCert& cert) {
  testing::send_all(fd, "* OK ready\r\n");
  // The comparison includes "\r\n" because recv_line keeps the line ending, unlike
  // Connection::read_line. Any other command ends the handler without an upgrade.
  if (testing::recv_line(fd) != "a STARTTLS\r\n") return;
  testing::send_all(fd, "a OK begin TLS\r\n");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert.cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd does not hand over the descriptor: SSL_free below leaves it open for the Peer.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string line;
    char ch;
    while (SSL_read(ssl, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    // The line feed was not stored in line, so reversing "abc" gives "cba" and the terminator is
    // added afterwards.
    std::string reply(line.rbegin(), line.rend());
    reply += "\n";
    SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST_F(TLSServers, StartTLS) {
  struct Case {
    std::string name;
    TLSOptions opts;
    std::string error;
  } cases[] = {
      {"own CA", {good_ca(), ""}, ""},
      {"pin", {"", fingerprint(good_->der)}, ""},
      {"wrong pin", {"", fingerprint(expired_->der)}, "server certificate does not match the pinned fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](int fd, Peer&) { starttls_peer(fd, *good_); });
    Context ctx;
    auto conn = Connection::dial(ctx, "localhost:" + peer.address().substr(peer.address().find(':') + 1), nullptr);
    EXPECT_EQ(conn->read_line(ctx, 100), "* OK ready");
    conn->write(ctx, "a STARTTLS\r\n");
    conn->flush(ctx);
    EXPECT_EQ(conn->read_line(ctx, 100), "a OK begin TLS");
    // start_tls drops whatever is still buffered. After its OK the peer waits for the client's
    // handshake, so nothing may be left here.
    EXPECT_EQ(conn->buffered(), 0u);
    EXPECT_FALSE(conn->is_tls());
    try {
      conn->start_tls(ctx, c.opts.config());
      ASSERT_TRUE(c.error.empty());
      EXPECT_TRUE(conn->is_tls());
      conn->write(ctx, "abc\n");
      conn->flush(ctx);
      EXPECT_EQ(conn->read_line(ctx, 100), "cba");
    } catch (const Error& e) {
      // For the accepted rows c.error is empty, so an exception with any text fails the comparison
      // too.
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::netutil

namespace corvane::netutil {
namespace {

// Runs once over plain TCP and once over TLS, since the two send their bytes by different routes.
// A raised SIGPIPE would by default end the whole test process rather than fail one check.
TEST_F(TLSServers, WritingToAPeerThatLeftFailsWithoutASignal) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::promise<void> gone;
    Peer peer([&](int fd, Peer&) {
      if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, good_->cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, good_->key.c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
      }
      ::shutdown(fd, SHUT_RDWR);  // the peer goes away
      gone.set_value();
    });
    // The address is an IP while the certificate names localhost; the pin makes the host name
    // irrelevant.
    TLSConfig cfg = TLSOptions{"", fingerprint(good_->der)}.config();
    Context ctx;
    auto conn = Connection::dial(ctx, peer.address(), tls ? &cfg : nullptr);
    // Waits for the peer's shutdown, so that every write below meets a peer that has left.
    gone.get_future().wait();
    std::string chunk(100, 'z');
    // Writing on after the reset reaches the point where the system says
    // "broken pipe", which by default would also raise SIGPIPE.
    std::vector<NetKind> kinds;
    // The first writes may still succeed, because the system accepts bytes before it learns of the
    // reset. The loop therefore goes on until three calls have failed, with 1000 rounds as the
    // bound.
    for (int i = 0; i < 1000 && kinds.size() < 3; ++i) {
      try {
        conn->write(ctx, chunk);
        // Flushing each chunk forces a send; without it 100 bytes would mostly just fill the 4 KiB
        // output buffer.
        conn->flush(ctx);
      } catch (const Error& e) {
        // Writing continues after a failure: the first may report the reset, and the broken pipe
        // follows on a later write.
        kinds.push_back(net_kind(e));
      }
    }
    // Must be an ASSERT, since back() below is undefined on an empty vector.
    ASSERT_EQ(kinds.size(), 3u);
    for (NetKind k : kinds) EXPECT_TRUE(k == NetKind::broken_pipe || k == NetKind::reset);
    EXPECT_EQ(kinds.back(), NetKind::broken_pipe);
  }
}

}  // namespace
}  // namespace corvane::netutil
