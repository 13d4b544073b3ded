#pragma once
// An account's TLS options (extra trusted CA file, pinned certificate) and
// what is built from them: TLS client settings for the socket layer, HTTP
// clients, and the certificate probe used before a certificate is pinned.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/instant.h"
#include "base/json_fwd.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace corvane::netutil {

class HttpClient;
struct TLSContext;

// TLS client settings. Copies share one immutable OpenSSL context. A
// default-constructed value stands for the defaults: TLS 1.2 or later,
// chain and host name verified against the system's roots.
class TLSConfig {
 public:
  TLSConfig() = default;

  // The name sent as SNI and checked against the certificate; may be empty,
  // in which case a client that connects uses the host it connects to.
  const std::string& server_name() const { return server_name_; }
  TLSConfig with_server_name(std::string name) const;

  // The normalised pin; empty when chain and host name are verified instead.
  const std::string& pin() const;

  // The OpenSSL context (never modified after it was built).
  ssl_ctx_st* ssl_ctx() const;

  // Extra trusted roots read from the CA file, as DER (empty without one).
  const std::vector<std::string>& extra_roots_der() const;

 private:
  friend TLSConfig tls_config_from(std::shared_ptr<const TLSContext> ctx, std::string server_name);
  std::shared_ptr<const TLSContext> ctx_;
  std::string server_name_;
};

struct TLSOptions {
  std::string ca_file;        // PEM file with extra trusted CA certificates
  std::string pinned_sha256;  // SHA-256 fingerprint of the server's own certificate

  // TLS client settings. Throws "read CA file: ..." or "CA file <path> contains
  // no certificates".
  TLSConfig config(std::string server_name = {}) const;

  // An HTTP client with its own connection pool; `timeout` bounds each
  // request as a whole (zero: no overall limit). Throws what config() throws.
  HttpClient http_client(std::chrono::milliseconds timeout) const;

  bool operator==(const TLSOptions&) const = default;
};
CORVANE_JSON_DECLARE(TLSOptions);

// SHA-256 of a certificate's DER bytes as 64 lower-case hex digits.
std::string fingerprint(std::string_view der);

// A pin as the user may write it (any case, colons, blanks) in the form
// fingerprint() returns.
std::string normalize_pin(std::string_view pin);

// A certificate as the server presented it, with the fields shown to the user.
struct Certificate {
  std::string der;
  std::string subject;  // RFC 2253 form, last RDN first: "CN=host,O=Org" for /O=Org/CN=host
  std::string issuer;
  std::vector<std::string> dns_names;
  Instant not_before;
  Instant not_after;

  std::string fingerprint() const { return netutil::fingerprint(der); }

  // Throws when the bytes are not a certificate.
  static Certificate from_der(std::string der);
};

// Connects to "host:port", completes a TLS handshake without verifying
// anything (10 s at most) and returns the leaf certificate. Never trust what
// it returns: it only shows the user what to pin.
Certificate probe_certificate(const Context& ctx, std::string_view address);

}  // namespace corvane::netutil
