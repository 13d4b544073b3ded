/*
 * Checks how TLS options become a usable configuration: their JSON form, the normal form of a
 * certificate pin, the loading of a CA file and the fields read from a certificate. No server has
 * to run: certificates are made in a temporary directory owned by the test that needs them, and
 * the probe test uses addresses that are refused up front. The CA file failures are compared as
 * whole error texts, so rewording a message in the code under test breaks them.
 */
#include "netutil/tls_options.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/tls_servers.h"
#include "support/temp_dir.h"

namespace corvane::netutil {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_text;

TEST(TLSOptionsTest, JsonLeavesOutEmptyFields) {
  struct Case {
    TLSOptions opts;
    std::string json;
  } cases[] = {
      {{}, "{}"},
      {{"/etc/ca.pem", ""}, R"({"caFile":"/etc/ca.pem"})"},
      {{"", "AB:CD"}, R"({"pinnedSha256":"AB:CD"})"},
      {{"/ca.pem", "ab"}, R"({"caFile":"/ca.pem","pinnedSha256":"ab"})"},
  };
  // Both directions are checked, so a field left out while encoding has to come back empty: "{}"
  // must decode to a default TLSOptions.
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(c.opts), c.json);
    EXPECT_EQ(json::decode<TLSOptions>(c.json), c.opts) << c.json;
  }
}

TEST(TLSOptionsTest, FingerprintIsLowerCaseSha256) {
  // SHA-256("abc") from FIPS 180-2.
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input still gives a full 64-digit digest, never an empty string.
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TLSOptionsTest, PinsNormaliseToFingerprintForm) {
  const std::string fp = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string colons;
  // Puts a colon between byte pairs, with none in front: "ba7816" becomes "ba:78:16".
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i > 0) colons += ':';
    colons += fp.substr(i, 2);
  }
  std::string upper = colons;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last form mixes cases and has a blank inside: "BA78 16BF" stands in for the first eight
  // digits of fp.
  for (const std::string& pin : {upper, "  " + fp + " \n", colons, std::string("BA78 16BF") + fp.substr(8)}) {
    EXPECT_EQ(normalize_pin(pin), fp) << pin;
  }
  // A pin made of blanks alone ends up as the same value as no pin.
  EXPECT_EQ(normalize_pin(" \t "), "");
}

TEST(TLSOptionsTest, ConfigNormalisesThePin) {
  TLSOptions opts;
  opts.pinned_sha256 = " AB:CD:EF ";
  EXPECT_EQ(opts.config().pin(), "abcdef");
  EXPECT_EQ(TLSOptions{}.config("mail.example.org").pin(), "");
  EXPECT_EQ(TLSOptions{}.config("mail.example.org").server_name(), "mail.example.org");
  EXPECT_EQ(TLSConfig().pin(), "");
  EXPECT_NE(TLSConfig().ssl_ctx(), nullptr);
}

TEST(TLSOptionsTest, CAFileFailures) {
  TempDir dir;
  write_text(dir / "notes.pem", "just some text\nwithout any PEM block\n");
  auto cert = testing::make_cert(dir.path(), "ca", "localhost", 2);
  // A key alone is PEM, but no certificate.
  std::string key_only = (dir / "key-only.pem").string();
  write_text(key_only, read_file(cert.key));
  std::string missing = (dir / "missing.pem").string();
  std::string notes = (dir / "notes.pem").string();

  // The third row adds a well-formed pin: it must not excuse a CA file that holds no certificate.
  struct Case {
    TLSOptions opts;
    std::string error;
  } cases[] = {
      {{missing, ""}, "read CA file: open " + missing + ": no such file or directory"},
      {{notes, ""}, "CA file " + notes + " contains no certificates"},
      {{notes, fingerprint(cert.der)}, "CA file " + notes + " contains no certificates"},
      {{key_only, ""}, "CA file " + key_only + " contains no certificates"},
  };
  for (const auto& c : cases) {
    try {
      c.opts.config();
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error for " << c.opts.ca_file;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
  // The unreadable file keeps the system's reason in the chain.
  try {
    TLSOptions{missing, ""}.config();
  } catch (const Error& e) {
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), "open " + missing + ": no such file or directory");
  }
}

TEST(TLSOptionsTest, CAFileWithSeveralCertificatesAddsEach) {
  TempDir dir;
  auto a = testing::make_cert(dir.path(), "a", "a.test", 2);
  auto b = testing::make_cert(dir.path(), "b", "b.test", 2);
  std::string bundle = (dir / "bundle.pem").string();
  // Plain text and a private key sit around the certificates; both must be skipped, and the two
  // certificates kept in file order.
  write_text(bundle, "comment line\n" + read_file(a.cert) + read_file(a.key) + read_file(b.cert));
  auto cfg = TLSOptions{bundle, ""}.config();
  // ASSERT rather than EXPECT, because the next lines index into the list.
  ASSERT_EQ(cfg.extra_roots_der().size(), 2u);
  EXPECT_EQ(cfg.extra_roots_der()[0], a.der);
  EXPECT_EQ(cfg.extra_roots_der()[1], b.der);
}

TEST(TLSOptionsTest, CertificateFields) {
  TempDir dir;
  auto expired = testing::make_cert(dir.path(), "old", "mail.test", -1);
  auto c = Certificate::from_der(expired.der);
  EXPECT_EQ(c.subject, "O=Corvane Test,CN=mail.test");
  // The test certificate is self-signed, so issuer and subject agree.
  EXPECT_EQ(c.issuer, c.subject);
  EXPECT_EQ(c.dns_names, std::vector<std::string>{"mail.test"});
  EXPECT_LT(c.not_after, c.not_before);  // made already expired
  EXPECT_FALSE(c.not_before.is_zero());
  EXPECT_EQ(c.fingerprint(), fingerprint(expired.der));
  EXPECT_THROW(Certificate::from_der("not a certificate"), Error);
}

TEST(TLSOptionsTest, ProbeWithoutPortFailsBeforeConnecting) {
  // "::1" has colons but no port, so finding a colon is not enough to accept an address.
  for (const char* address : {"localhost", "mail.example.org", "::1"}) {
    try {
      probe_certificate(Context::background(), address);
      ADD_FAILURE() << address;
    } catch (const Error& e) {
      EXPECT_EQ(net_kind(e), NetKind::none) << e.text();
      EXPECT_NE(e.text().find("address"), std::string::npos) << e.text();
    }
  }
}

}  // namespace
}  // namespace corvane::netutil
