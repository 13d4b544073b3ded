#pragma once
// Hands one composed message to an SMTP submission server: one connection,
// one conversation, one time limit, open to cancellation.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "netutil/tls_options.h"
#include "smtp/engine.h"

namespace corvane::smtp {

// How the connection is protected: "tls" (TLS from the first byte, usually
// port 465), "starttls" (plain, upgraded before anything else), anything
// else plain without TLS ("none").
using Security = std::string;

struct Settings {
  std::string address;  // "host:port"
  Security security;
  std::optional<netutil::TLSConfig> tls;  // absent: TLS 1.2 or later, verified
  std::string username;                   // empty: no authentication
  std::string password;
  std::chrono::milliseconds timeout{0};  // the whole conversation; 0: 120 s
};

// Submits message (header and body, CRLF line ends) from sender to the
// recipients, in order. Returns when the server accepted the message and the
// QUIT exchange succeeded; throws otherwise ("smtp: ..." texts that keep the
// cause, network failures with their NetKind). Cancelling ctx closes the
// connection, failing the step in progress; its deadline, when earlier,
// shortens the time limit.
void send(const Context& ctx, std::string_view sender, const std::vector<std::string>& recipients,
          const Settings& settings, std::string_view message);

// The name sent with EHLO: the host name when it is readable, not empty
// and free of blanks and tabs, else "localhost".
std::string local_name();
// The same rule for a given host name (nothing: it could not be read).
std::string local_name_for(const std::optional<std::string>& host_name);

// The mechanism for a client after EHLO: PLAIN when the server lists it
// or names no mechanism, else LOGIN.
std::unique_ptr<Auth> choose_auth(const Client& client, const Settings& settings);
// The same rule on the parameters of the AUTH extension (nothing: none).
std::unique_ptr<Auth> choose_auth_for(const std::optional<std::string>& auth_params, const Settings& settings);

// Both mechanisms refuse to start on a connection without TLS.
class PlainAuth : public Auth {
 public:
  PlainAuth(std::string username, std::string password);
  Start start(const ServerInfo& server) override;
  std::optional<std::string> next(std::string_view challenge, bool more) override;

 private:
  std::string username_;
  std::string password_;
};

class LoginAuth : public Auth {
 public:
  LoginAuth(std::string username, std::string password);
  Start start(const ServerInfo& server) override;
  std::optional<std::string> next(std::string_view challenge, bool more) override;

 private:
  std::string username_;
  std::string password_;
};

}  // namespace corvane::smtp
