/*
 * Dials a server over TLS just to read the certificate it presents, then closes and returns it
 * parsed.
 */
#include "netutil/socket.h"
#include "netutil/tls_internal.h"

namespace corvane::netutil {

Certificate probe_certificate(const Context& ctx, std::string_view address) {
  HostPort hp = split_host_port(address);  // a malformed address fails before connecting
  TLSConfig unverified = tls_config_from(unverified_tls_context(), hp.host);
  DialOptions options;
  // One budget of ten seconds for name look-up, connect and TLS handshake together.
  options.connect_timeout = std::chrono::seconds(10);
  auto conn = Connection::dial(ctx, address, &unverified, options);
  std::string der = conn->peer_certificate_der();
  conn->close();
  if (der.empty()) throw Error("no certificate presented");
  return Certificate::from_der(std::move(der));
}

}  // namespace corvane::netutil
