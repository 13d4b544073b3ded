#pragma once
// A private Dovecot for tests: started by tests/servers/dovecot.sh in a fresh
// temporary folder on free loopback ports, stopped when the object goes.
// Any user name logs in with the password "secret".

#include <filesystem>
#include <string>
#include <vector>

#include "netutil/tls_options.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class Dovecot {
 public:
  static constexpr const char* kPassword = "secret";

  // settings: extra configuration lines such as "imap_capability = IMAP4rev1 IDLE".
  explicit Dovecot(const std::vector<std::string>& settings = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::string imap_address() const { return "127.0.0.1:" + std::to_string(imap_port_); }
  std::string imaps_address() const { return "127.0.0.1:" + std::to_string(imaps_port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Stops the server; restart() brings the same instance back on the same
  // ports and mail folders, for tests of a server that goes away.
  void stop();
  void restart();

  // TLS settings that trust exactly the server's self-signed certificate.
  netutil::TLSConfig pinned_tls() const;

  // Delivers a message into the user's INBOX over LMTP.
  void deliver(const std::string& user, const std::string& message) const;

  // Ends every IMAP session of the user from the server's side and returns
  // once their processes are gone, so the client's next command meets the loss.
  void kick(const std::string& user) const;

 private:
  TempDir dir_;
  int imap_port_ = 0;
  int imaps_port_ = 0;
  int lmtp_port_ = 0;
  std::string fingerprint_;
};

// A short RFC 5322 message with CRLF line ends.
std::string test_message(const std::string& subject, const std::string& body = "Hello");

}  // namespace corvane::testing
