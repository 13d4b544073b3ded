/*
 * Turns a CA file and a pin into an OpenSSL client context, and certificates into fingerprints and
 * readable fields. TLSOptions::config fills a fresh TLSContext and passes it through
 * tls_config_from into a TLSConfig, whose copies share it read-only. A pin replaces OpenSSL's own
 * verification, so code that connects with one must call pin_mismatch, or an equal check, after
 * the handshake. That check compares strings, so fingerprint and normalize_pin must keep producing
 * the same form.
 */
#include "netutil/tls_options.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "netutil/http_client.h"
#include "netutil/tls_internal.h"

namespace corvane::netutil {

CORVANE_JSON_RECORD(TLSOptions, json::field("caFile", &TLSOptions::ca_file, json::omit_empty),
                    json::field("pinnedSha256", &TLSOptions::pinned_sha256, json::omit_empty))

std::string fingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("sha256 failed");
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// " AB:12 cd " becomes "ab12cd". Length and digits are not checked, so a malformed pin simply
// never matches. A pin of only colons and blanks becomes empty, which config() treats as no pin
// and verifies the chain.
std::string normalize_pin(std::string_view pin) {
  std::string out;
  for (char c : trim_view(pin)) {
    if (c == ':' || c == ' ') continue;
    out.push_back(c);
  }
  return to_lower(out);
}

namespace {

// Every CERTIFICATE block of a PEM text as DER; other blocks and blocks that
// do not parse are skipped.
std::vector<std::string> pem_certificates(const std::string& pem) {
  std::vector<std::string> out;
  // The BIO reads straight from pem without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success the three buffers belong to the caller and are freed at the end of each round.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given; the copy keeps data intact for the append and
      // for OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        out.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends with "no start line"
  BIO_free(bio);
  return out;
}

SSL_CTX* new_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw Error("tls: cannot create context: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Without system roots the set simply stays empty.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  // SSL_write may now return after sending only a part, and a repeated call may pass the same
  // bytes from another address. Without the second mode OpenSSL refuses such a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

TLSContext::~TLSContext() { SSL_CTX_free(ctx); }

std::shared_ptr<const TLSContext> default_tls_context() {
  // A local static is initialised once even with several threads calling. If building throws, the
  // next call tries again.
  static std::shared_ptr<const TLSContext> shared = [] {
    auto c = std::make_shared<TLSContext>();
    c->ctx = new_client_ctx();
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  return shared;
}

// Needs a context of its own, because the verify mode belongs to the context and the default one
// is shared.
std::shared_ptr<const TLSContext> unverified_tls_context() {
  static std::shared_ptr<const TLSContext> shared = [] {
    auto c = std::make_shared<TLSContext>();
    c->ctx = new_client_ctx();
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return shared;
}

TLSConfig TLSConfig::with_server_name(std::string name) const {
  TLSConfig copy = *this;
  copy.server_name_ = std::move(name);
  return copy;
}

// The static empty string gives the returned reference something to refer to when no context is
// set.
const std::string& TLSConfig::pin() const {
  static const std::string none;
  return ctx_ ? ctx_->pin : none;
}

ssl_ctx_st* TLSConfig::ssl_ctx() const { return ctx_ ? ctx_->ctx : default_tls_context()->ctx; }

const std::vector<std::string>& TLSConfig::extra_roots_der() const {
  static const std::vector<std::string> none;
  return ctx_ ? ctx_->roots_der : none;
}

// Every call reads the CA file and builds a new context, so a changed file affects only configs
// made afterwards.
TLSConfig TLSOptions::config(std::string server_name) const {
  auto c = std::make_shared<TLSContext>();
  c->ctx = new_client_ctx();
  if (!ca_file.empty()) {
    std::string pem;
    try {
      pem = read_file(ca_file);
    } catch (const Error& e) {
      throw wrapf(e, "read CA file: {}", e);
    }
    c->roots_der = pem_certificates(pem);
    // Fails here rather than carry on with the system roots alone.
    if (c->roots_der.empty()) throw errorf("CA file {} contains no certificates", ca_file);
    // The store belongs to the context and already holds the system roots, so the file's
    // certificates add to them.
    X509_STORE* store = SSL_CTX_get_cert_store(c->ctx);
    for (const auto& der : c->roots_der) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (cert == nullptr) continue;
      // The store takes its own reference, which is why the certificate is freed right after.
      X509_STORE_add_cert(store, cert);  // a duplicate of a system root is fine
      X509_free(cert);
    }
    ERR_clear_error();
  }
  c->pin = normalize_pin(pinned_sha256);
  // With a pin the leaf's fingerprint is checked after the handshake instead
  // of the chain and the host name.
  SSL_CTX_set_verify(c->ctx, c->pin.empty() ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return tls_config_from(std::move(c), std::move(server_name));
}

TLSConfig tls_config_from(std::shared_ptr<const TLSContext> ctx, std::string server_name) {
  TLSConfig cfg;
  cfg.ctx_ = std::move(ctx);
  cfg.server_name_ = std::move(server_name);
  return cfg;
}

namespace {

std::string name_text(X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // Without the removed flag, "ü" would be printed as "\C3\BC"; now it stays UTF-8.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's memory, so it is copied before BIO_free.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// A missing or unreadable time gives a default Instant. timegm reads the fields as UTC, where
// mktime would apply the local zone.
Instant asn1_instant(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return Instant::from_unix(timegm(&tm));
}

}  // namespace

Certificate Certificate::from_der(std::string der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    ERR_clear_error();
    throw Error("x509: malformed certificate");
  }
  Certificate c;
  c.subject = name_text(X509_get_subject_name(x));
  c.issuer = name_text(X509_get_issuer_name(x));
  c.not_before = asn1_instant(X509_get0_notBefore(x));
  c.not_after = asn1_instant(X509_get0_notAfter(x));
  // Null when the extension is absent, which leaves dns_names empty. Otherwise the list is a new
  // object that has to be freed here.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      if (gn->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = gn->d.dNSName;
      c.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  X509_free(x);
  c.der = std::move(der);
  return c;
}

HttpClient TLSOptions::http_client(std::chrono::milliseconds timeout) const {
  return make_http_client(config(), timeout);
}

}  // namespace corvane::netutil

namespace corvane::netutil {

std::string openssl_error_text() {
  std::string out;
  // Takes the oldest error first and stops at 0, so an empty queue yields an empty text.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed" -> the reason
    std::string_view text(buf);
    if (auto pos = text.rfind(':'); pos != std::string_view::npos) text = text.substr(pos + 1);
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

std::optional<std::string> pin_mismatch(X509* leaf, const std::string& pin) {
  if (leaf == nullptr) return std::string(kNoCertificateText);
  // The first call only measures; the second writes the bytes and moves p, which is why p is
  // separate from der.
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return std::string(kPinMismatchText);
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  // pin must already be normalised: capitals or colons would make an otherwise correct pin fail.
  if (fingerprint(der) != pin) return std::string(kPinMismatchText);
  return std::nullopt;
}

}  // namespace corvane::netutil
