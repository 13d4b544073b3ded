#pragma once
// The fixture of the account service's integration tests: a private Dovecot,
// a service on it whose log is kept, and a second IMAP connection of the
// test's own to set up and inspect mailboxes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imap/client.h"
#include "support/dovecot.h"
#include "support/imap_log.h"
#include "imap/utf7.h"
#include "backends/imap/ids.h"
#include "backends/imap/service.h"
#include "support/temp_dir.h"

namespace corvane::imapacct::testing {

using namespace std::chrono_literals;

inline std::optional<Error> caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

inline std::string text_of(const std::function<void()>& f) {
  auto e = caught(f);
  return e ? e->text() : "(no error)";
}

class AccountTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "alice@example.org";

  explicit AccountTest(std::vector<std::string> settings = {})
      : dovecot_(settings), log_(dovecot_.dir() / "service.log") {}

  ~AccountTest() override {
    if (svc_) svc_->close();
  }

  virtual Config config() {
    Config c;
    c.imap_addr = dovecot_.imap_address();
    c.imap_security = "none";
    c.username = kUser;
    c.password = corvane::testing::Dovecot::kPassword;
    c.upload_dir = (scratch_ / "uploads").string();
    c.log = log_.logger();
    return c;
  }

  Service& service() {
    if (!svc_) svc_ = make_service(config());
    return *svc_;
  }

  // A connection of the test's own.
  imap::Client& admin() {
    if (!admin_) {
      imap::DialOptions o;
      o.timeout = 30s;
      o.logger = Logger(std::make_shared<LogSink>(std::vector<int>{}, LogLevel::error));
      admin_ = imap::Client::dial(Context(), dovecot_.imap_address(), "none", nullptr, o);
      admin_->login(kUser, corvane::testing::Dovecot::kPassword);
    }
    return *admin_;
  }

  // Stores a message; gives its message id.
  std::string put(const std::string& raw_mailbox, const std::string& message,
                  const std::vector<std::string>& flags = {}) {
    // One minute apart, so that arrival order is the order of the calls.
    Instant arrival = Instant::from_unix(1709798700 + 60 * static_cast<int64_t>(++stored_), 0, 3600);
    uint32_t uid = admin().append(raw_mailbox, flags, arrival, message);
    return message_id(raw_mailbox, uid);
  }

  // The subjects of a folder's messages, oldest arrival first.
  std::vector<std::string> subjects(const std::string& raw_mailbox) {
    mail::Query q;
    q.folder_id = folder_id(raw_mailbox);
    q.ascending = true;
    q.limit = 500;
    std::vector<std::string> out;
    for (const auto& m : service().list(Context(), q).messages) out.push_back(m.subject);
    return out;
  }

  // The flags of one message as the server holds them.
  std::vector<std::string> server_flags(const std::string& id) {
    MessageRef ref = parse_message_id(id);
    admin().select(ref.raw, true);
    auto items = admin().uid_fetch(std::to_string(ref.uid), "(UID FLAGS)");
    std::vector<std::string> out;
    if (items.empty()) return out;
    for (const auto& t : imap::as_list(items[0].item("FLAGS"))) out.push_back(imap::as_string(t));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The service's commands since the last call.
  std::vector<std::string> new_commands() {
    auto all = log_.commands();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_commands_), all.end());
    seen_commands_ = all.size();
    return out;
  }

  const mail::Folder* find_folder(const std::vector<mail::Folder>& folders, const std::string& raw) {
    for (const auto& f : folders) {
      if (f.id == folder_id(raw)) return &f;
    }
    return nullptr;
  }

  corvane::testing::Dovecot dovecot_;
  imap::testing::CapturedLog log_;
  corvane::testing::TempDir scratch_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<imap::Client> admin_;
  size_t seen_commands_ = 0;
  int stored_ = 0;
};

inline std::string message(const std::string& subject, const std::string& from = "Alice <alice@example.org>",
                           const std::string& extra_headers = "", const std::string& body = "Hello") {
  return "From: " + from + "\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: Thu, 07 Mar 2024 09:05:00 +0100\r\n" + extra_headers + "\r\n" + body + "\r\n";
}

}  // namespace corvane::imapacct::testing
