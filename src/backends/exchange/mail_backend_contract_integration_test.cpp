// The mail backend contract over the Graph and the EWS mail services, each
// with one Microsoft stand-in for the whole program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "backends/exchange/ews_mail.h"
#include "support/graph_access.h"
#include "backends/exchange/mail_service.h"
#include "base/json.h"
#include "mail/address_format.h"
#include "support/ews_fake.h"
#include "support/mail_backend_contract.h"
#include "support/ms_fake.h"
#include "support/temp_dir.h"

namespace corvane::exchange {
namespace {

// The source of a stored message.
std::string message(const std::string& subject) {
  // The Date is the same in each message, so it cannot order a listing; that is left to the
  // receipt time from next_received.
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + mail::encode_header_value(subject) +
         "\r\nDate: Thu, 07 Mar 2024 09:05:00 +0100\r\n\r\nHello\r\n";
}

// A receipt time later than the one before, so that listings have one order.
std::string next_received() {
  // The counter gives one minute per message: the 62nd call has i = 61 and yields 01:01. After
  // 1,440 messages the clock wraps to 00:00, so the order holds only up to there. Both
  // environments draw from the same counter.
  static std::atomic<int> n{0};
  int i = n++;
  char received[32];
  std::snprintf(received, sizeof received, "2024-03-07T%02d:%02d:00Z", i / 60 % 24, i % 60);
  return received;
}

corvane::testing::MsFake& ms_fake() {
  // The static's initializer runs once, so the environment variables are set before the first
  // caller gets hold of the fake, and are not touched again here.
  static corvane::testing::MsFake* fake = [] {
    static corvane::testing::MsFake f;
    ::setenv("CORVANE_MS_AUTHORITY", f.authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", f.graph_url().c_str(), 1);
    return &f;
  }();
  return *fake;
}

class GraphEnv {
 public:
  GraphEnv() {
    client_ = std::make_shared<msgraph::Client>(netutil::HttpClient(), ms_fake().graph_url(),
                                                std::make_shared<testing::Tokens>(ms_fake()), Logger());
    // The client's waits return at once, so no test sits through them.
    client_->set_sleep([](const Context&, std::chrono::milliseconds) {});
    msgraph::User me{"u-1", "Alice Example", "alice@example.com", "alice@example.com"};
    svc_ = MailService::make(Context(), client_, me, "/me",
                             std::make_shared<mail::UploadStore>(scratch_.path() / "uploads"));
  }
  // Closing waits for a folder listing still running, which holds its own reference to the
  // service. The members, and with them the scratch directory, are still alive at this point.
  ~GraphEnv() { svc_->close(); }

  app::MailBackend& backend() { return *svc_; }
  std::string trash() { return ms_fake().folder_id("deleteditems"); }
  // Stored in the stand-in; the marks beyond "read" set as another Graph
  // client would.
  std::string add_message(const std::string& folder_id, const std::string& subject, const mail::Flags& flags) {
    // Only the read mark can be given while storing; the others follow in one PATCH, and a message
    // without them costs no further request.
    std::string id = ms_fake().add_message(folder_id, message(subject), next_received(), flags.seen);
    Json patch = Json::object();
    if (flags.flagged) patch["flag"] = Json{{"flagStatus", "flagged"}};
    if (flags.answered) {
      // The last verb "reply to sender" and its icon.
      patch["singleValueExtendedProperties"] = Json::array(
          {Json{{"id", "Integer 0x1081"}, {"value", "102"}}, Json{{"id", "Integer 0x1080"}, {"value", "261"}}});
    }
    if (!patch.empty()) client_->call(Context(), "PATCH", "/me/messages/" + id, &patch, nullptr);
    return id;
  }

 private:
  // Declared first and so destroyed last, after the service whose upload store works in this
  // directory.
  corvane::testing::TempDir scratch_;
  std::shared_ptr<msgraph::Client> client_;
  std::shared_ptr<MailService> svc_;
};

corvane::testing::EwsFake& ews_fake() {
  static corvane::testing::EwsFake fake;
  return fake;
}

// There is nothing to invalidate, since the fake is asked for its token on each call.
class EwsToken : public msgraph::TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return ews_fake().token(); }
};

class EwsEnv {
 public:
  EwsEnv() {
    auto client = std::make_shared<ews::Client>(netutil::HttpClient(), ews_fake().url(), ews_fake().mailbox(),
                                                std::make_shared<EwsToken>(), Logger());
    client->set_sleep([](const Context&, std::chrono::milliseconds) {});
    svc_ = EwsMailService::make(Context(), client, std::make_shared<mail::UploadStore>(scratch_.path() / "uploads"),
                                mail::Identity{"default", "Alice Example", "alice@example.com"});
  }
  ~EwsEnv() { svc_->close(); }

  app::MailBackend& backend() { return *svc_; }
  std::string trash() { return ews_fake().folder_id("deleteditems"); }
  // The marks are written straight into the fake as property values in text form, without going
  // through the client under test.
  std::string add_message(const std::string& folder_id, const std::string& subject, const mail::Flags& flags) {
    std::string id = ews_fake().add_item(folder_id, message(subject), next_received(), flags.seen);
    if (flags.flagged) ews_fake().set_item_ext(id, "0x1090", "2");     // flag status "flagged"
    if (flags.answered) ews_fake().set_item_ext(id, "0x1081", "102");  // last verb "reply to sender"
    return id;
  }

 private:
  corvane::testing::TempDir scratch_;
  std::shared_ptr<EwsMailService> svc_;
};

}  // namespace
}  // namespace corvane::exchange

namespace corvane::testing {
// The leading colons are needed: inside corvane::testing a plain testing::Types would be looked up
// in this namespace and not in GoogleTest's.
INSTANTIATE_TYPED_TEST_SUITE_P(Graph, MailBackendContract, ::testing::Types<exchange::GraphEnv>);
INSTANTIATE_TYPED_TEST_SUITE_P(Ews, MailBackendContract, ::testing::Types<exchange::EwsEnv>);
}  // namespace corvane::testing
