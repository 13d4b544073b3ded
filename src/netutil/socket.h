#pragma once
// Blocking TCP connections, plain or TLS, for the line protocols (IMAP,
// SMTP). Every blocking call takes the Context: its deadline bounds the call
// and cancelling it interrupts the call by shutting the socket down, which
// ends the connection for good. Network failures carry their NetKind.
//
// Threads: one thread may read while another writes (IMAP's IDLE does), and
// close() may be called from any thread to interrupt both. Reads must not
// run concurrently with other reads, nor writes with other writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netutil/tls_options.h"

namespace corvane::netutil {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 address
  std::string port;
};

// Splits "host:port" or "[v6]:port". Throws for a malformed address, for
// example "address example.org: missing port in address".
HostPort split_host_port(std::string_view address);
// The reverse; an IPv6 host gets square brackets.
std::string join_host_port(std::string_view host, std::string_view port);

// read_line met no line feed within its limit.
extern const Error ErrLineTooLong;  // "line too long"
// The peer ended the stream: the base ErrEOF (NetKind::unexpected_eof).
using corvane::ErrEOF;

struct DialOptions {
  // Covers the TCP connect and, with TLS, the handshake.
  std::chrono::milliseconds connect_timeout{20000};
  // TCP keep-alive probe interval; zero switches keep-alive off.
  std::chrono::seconds keepalive{30};
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to address ("host:port"). With tls set, the TLS handshake is
  // part of connecting; a TLSConfig without server name uses the host.
  // Errors: a malformed address as split_host_port says; "dial tcp: lookup
  // <host>: no such host" (NetKind::dns); "dial tcp <ip:port>: connect:
  // <reason>" or "...: i/o timeout" with their NetKind; a refused
  // certificate ("tls: failed to verify certificate: <reason>", or the pin
  // texts of TLSOptions), which is no network failure (NetKind::none).
  static std::unique_ptr<Connection> dial(const Context& ctx, std::string_view address, const TLSConfig* tls,
                                          const DialOptions& options = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Upgrades a plain connection (STARTTLS). Bytes still buffered from the
  // plain stream are dropped; check buffered() first. Bounded by ctx and the
  // earlier of the read and write deadlines.
  void start_tls(const Context& ctx, const TLSConfig& tls);
  bool is_tls() const;
  // DER of the certificate the server presented (empty without TLS or when none).
  std::string peer_certificate_der() const;

  const std::string& address() const { return address_; }  // as given to dial
  const std::string& host() const { return host_; }

  // Per-connection deadlines for later reads and writes, in addition to the
  // Context's (nullopt: none). Passing one fails the call with NetKind::timeout
  // ("read <address>: i/o timeout") without closing the connection. A Context
  // that ends during a call (or has ended when a call must wait) fails it with
  // the Context's error and shuts the connection down.
  void set_read_deadline(std::optional<Clock::time_point> when);
  void set_write_deadline(std::optional<Clock::time_point> when);

  // --- reading (64 KiB input buffer) ---
  // The next byte without consuming it. End of stream throws ErrEOF.
  unsigned char peek(const Context& ctx);
  unsigned char read_byte(const Context& ctx);
  // One line without its line feed and a carriage return before it. Throws
  // ErrLineTooLong when no line feed comes within max_len bytes (the bytes
  // read so far are consumed).
  std::string read_line(const Context& ctx, size_t max_len);
  // Exactly n bytes (an IMAP literal).
  std::string read_exact(const Context& ctx, size_t n);
  void read_exact(const Context& ctx, char* dst, size_t n);
  // At least one byte, at most n.
  size_t read_some(const Context& ctx, char* dst, size_t n);
  // Bytes received but not consumed yet.
  size_t buffered() const;

  // --- writing (4 KiB output buffer; flush sends what is left) ---
  void write(const Context& ctx, std::string_view data);
  void flush(const Context& ctx);

  // Shuts the connection down at once; blocked calls on other threads fail
  // with NetKind::closed. Safe to call more than once and from any thread.
  // The descriptor itself is released when the Connection is destroyed.
  void close();
  bool closed() const;

  struct State;

 private:
  Connection();
  std::shared_ptr<State> s_;
  std::string address_;
  std::string host_;
};

}  // namespace corvane::netutil
