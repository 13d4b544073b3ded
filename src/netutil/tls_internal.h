#pragma once
// What the TLS settings, the socket layer and the HTTP client share inside
// this component.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netutil/tls_options.h"

namespace corvane::netutil {

class HttpClient;

struct TLSContext {
  SSL_CTX* ctx = nullptr;
  std::string pin;                     // normalised; empty: verify chain and host
  std::vector<std::string> roots_der;  // from the CA file
  TLSContext() = default;
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  ~TLSContext();
};

TLSConfig tls_config_from(std::shared_ptr<const TLSContext> ctx, std::string server_name);

// TLS 1.2+, system roots, verification on; built once.
std::shared_ptr<const TLSContext> default_tls_context();
// Checks nothing at all: only for showing a certificate to the user.
std::shared_ptr<const TLSContext> unverified_tls_context();

// The texts of OpenSSL's error queue (which is cleared), joined by ": ".
std::string openssl_error_text();

// The pin failure for the leaf certificate the server sent (null: none), or
// nothing when it matches.
std::optional<std::string> pin_mismatch(X509* leaf, const std::string& pin);

inline constexpr char kNoCertificateText[] = "server sent no certificate";
inline constexpr char kPinMismatchText[] = "server certificate does not match the pinned fingerprint";

HttpClient make_http_client(TLSConfig tls, std::chrono::milliseconds timeout);

}  // namespace corvane::netutil
