// The mail backend contract over the JMAP mail service and the program's one
// private Cyrus (stopped by the environment that mail_service_integration_test
// registers); each environment works as a user of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/jmap_backend_env.h"
#include "backends/jmap/mail_service.h"
#include "mail/address_format.h"
#include "netutil/tls_options.h"
#include "support/mail_backend_contract.h"

namespace corvane::jmapmail {
namespace {

using jmap::testing::Cyrus;
using testing::cyrus;

// The environment the shared contract tests run against: it supplies the backend and the means to
// prepare a mailbox. Messages enter over IMAP and are looked up over JMAP, so folder and message
// ids must be translated between the two.
class JmapEnv {
 public:
  JmapEnv() : user_(next_user()) {
    cyrus().imap(user_, {"login"});
    auto client = jmap::Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(120)),
                                     cyrus().session_url(), {user_, Cyrus::kPassword, ""});
    svc_ = MailService::make(Context(), client);
  }
  ~JmapEnv() { svc_->close(); }

  app::MailBackend& backend() { return *svc_; }
  std::string trash() { return svc_->role_id(Context(), "trash"); }
  // Appended over IMAP, as another program would store it.
  std::string add_message(const std::string& folder_id, const std::string& subject, const mail::Flags& flags) {
    std::string marks;
    // Builds the flag list with single spaces: seen and answered give "\Seen \Answered", no flags
    // an empty string.
    for (const auto& [on, mark] : {std::pair{flags.seen, "\\Seen"}, std::pair{flags.flagged, "\\Flagged"},
                                   std::pair{flags.answered, "\\Answered"}}) {
      if (on) marks += (marks.empty() ? "" : " ") + std::string(mark);
    }
    // The append is given no JMAP id to return, so the ids are listed before and after, and the
    // one that is new belongs to the message.
    auto before = ids(folder_id);
    cyrus().append(user_, imap_name(folder_id),
                   "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + mail::encode_header_value(subject) +
                       "\r\nDate: Thu, 07 Mar 2024 09:05:00 +0100\r\n\r\nHello\r\n",
                   marks);
    for (const auto& id : ids(folder_id)) {
      if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    }
    ADD_FAILURE() << "the appended message is not listed";
    return "";
  }

 private:
  static std::string next_user() {
    // Counts up across all environments of the process, so the first user is "contract1" and no
    // two tests share a mailbox.
    static std::atomic<int> n{0};
    return "contract" + std::to_string(++n);
  }
  std::vector<std::string> ids(const std::string& folder_id) {
    mail::Query q;
    q.folder_id = folder_id;
    // The comparison in add_message() sees one page only, so a test folder should stay below 500
    // messages.
    q.limit = 500;
    std::vector<std::string> out;
    for (const auto& m : svc_->list(Context(), q).messages) out.push_back(m.id);
    return out;
  }
  // The folder's IMAP name: its path of names, "/" between them.
  std::string imap_name(const std::string& folder_id) {
    auto folders = svc_->folders(Context());
    std::string name;
    // Climbs from the folder to the top by parent id and puts each name in front: "b" inside "a"
    // becomes first "b", then "a/b". An empty parent id ends the climb.
    for (std::string id = folder_id; !id.empty();) {
      auto f = std::find_if(folders.begin(), folders.end(), [&](const mail::Folder& x) { return x.id == id; });
      if (f == folders.end()) throw std::runtime_error("no folder " + id);
      // IMAP fixes the name INBOX, whatever name the server shows for that folder over JMAP.
      std::string part = f->role == "inbox" ? "INBOX" : f->name;
      name = name.empty() ? part : part + "/" + name;
      id = f->parent_id;
    }
    return name;
  }

  std::string user_;
  std::shared_ptr<MailService> svc_;
};

}  // namespace
}  // namespace corvane::jmapmail

namespace corvane::testing {
// Runs the whole typed suite with this environment; the suite's own namespace is needed here.
INSTANTIATE_TYPED_TEST_SUITE_P(JmapCyrus, MailBackendContract, ::testing::Types<jmapmail::JmapEnv>);
}  // namespace corvane::testing
