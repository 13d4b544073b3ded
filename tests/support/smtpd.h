#pragma once
// A private aiosmtpd for tests: started by tests/servers/smtpd.py on free
// loopback ports, stopped with the object.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "netutil/tls_options.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class Smtpd {
 public:
  static constexpr const char* kUser = "alice@example.org";
  static constexpr const char* kPassword = "test-only-pw 4711";

  struct Stored {
    Json meta;  // mail_from, rcpt_tos, mail_options, login, tls
    std::string content;
  };

  explicit Smtpd(const std::string& user = kUser, const std::string& password = kPassword);
  ~Smtpd();
  Smtpd(const Smtpd&) = delete;
  Smtpd& operator=(const Smtpd&) = delete;

  // The next line the server prints (blocks); empty when it has gone.
  std::string next_line();

  // listener: "plain", "starttls", "starttls_login" or "tls".
  std::string address(const std::string& listener) const;

  netutil::TLSConfig pinned_tls() const;

  // The messages received so far, in the order they came.
  std::vector<Stored> messages() const;

  std::string auth_log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  Json ready_;
};

}  // namespace corvane::testing
