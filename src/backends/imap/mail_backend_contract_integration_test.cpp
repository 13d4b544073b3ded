// The mail backend contract over the IMAP account service and one private
// Dovecot for the whole program.

#include <gtest/gtest.h>

#include "backends/imap/ids.h"
#include "backends/imap/service.h"
#include "imap/client.h"
#include "support/dovecot.h"
#include "support/mail_backend_contract.h"
#include "support/temp_dir.h"

namespace corvane::imapacct {
namespace {

using namespace std::chrono_literals;

// Started on first use and shared by every test, since a local static is made once and lives until
// the program ends.
corvane::testing::Dovecot& dovecot() {
  static corvane::testing::Dovecot d;
  return d;
}

// What the contract suite needs of a backend: the service under test and a way to put mail on the
// server behind its back. All instances use the same mailbox owner on the shared server, so mail
// of one test is there for the next unless removed.
class ImapEnv {
 public:
  static constexpr const char* kUser = "contract@example.org";

  ImapEnv() {
    Config c;
    c.imap_addr = dovecot().imap_address();
    c.imap_security = "none";
    c.username = kUser;
    c.password = corvane::testing::Dovecot::kPassword;
    c.upload_dir = (scratch_ / "uploads").string();
    c.log = Logger(std::make_shared<LogSink>(std::vector<int>{}, LogLevel::error));
    svc_ = make_service(c);
    imap::DialOptions o;
    o.timeout = 30s;
    o.logger = c.log;
    // A second connection, so that added messages reach the service as another client's would.
    admin_ = imap::Client::dial(Context(), dovecot().imap_address(), "none", nullptr, o);
    admin_->login(kUser, corvane::testing::Dovecot::kPassword);
  }
  ~ImapEnv() { svc_->close(); }

  app::MailBackend& backend() { return *svc_; }
  std::string trash() {
    for (const auto& f : svc_->folders(Context())) {
      if (f.role == "trash") return f.id;
    }
    ADD_FAILURE() << "no trash folder";
    return "";
  }
  std::string add_message(const std::string& folder_id, const std::string& subject, const mail::Flags& flags) {
    std::vector<std::string> marks;
    if (flags.seen) marks.emplace_back("\\Seen");
    if (flags.flagged) marks.emplace_back("\\Flagged");
    if (flags.answered) marks.emplace_back("\\Answered");
    std::string raw = folder_raw(folder_id);
    std::string message = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject +
                          "\r\nDate: Thu, 07 Mar 2024 09:05:00 +0100\r\n\r\nHello\r\n";
    // The same moment as the Date header above: 08:05 UTC, shown at +0100.
    uint32_t uid = admin_->append(raw, marks, Instant::from_unix(1709798700, 0, 3600), message);
    // Built from the UID the server gave, so it equals the id the service lists.
    return message_id(raw, uid);
  }

 private:
  // Declared first, so the upload directory goes last.
  corvane::testing::TempDir scratch_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<imap::Client> admin_;
};

}  // namespace
}  // namespace corvane::imapacct

namespace corvane::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Imap, MailBackendContract, ::testing::Types<imapacct::ImapEnv>);
}  // namespace corvane::testing
