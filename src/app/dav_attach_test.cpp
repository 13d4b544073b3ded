// The attachment rules of DAV services with scripted connectors: which
// services are asked for, with which credentials, and what a failure of
// each leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/errors.h"
#include "app/manager.h"
#include "base/json.h"
#include "config/account.h"
#include "config/store.h"
#include "keyring/store.h"
#include "support/eventually.h"
#include "support/fake_mail_backend.h"
#include "support/memory_keyring.h"
#include "support/record_rules.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

using ::corvane::testing::eventually;

using Keys = ::corvane::testing::MemoryKeyring;

// Answers everything with nothing. The tests need a calendar store that is not null, not one that
// works.
class NoCalendars : public pim::CalendarStore {
 public:
  std::vector<pim::Calendar> calendars(const Context&) override { return {}; }
  void delete_calendar(const Context&, const std::string&) override {}
  void delete_event(const Context&, const std::string&, bool) override {}
  Json event(const Context&, const std::string&) override { return Json::object(); }
  std::vector<pim::Occurrence> occurrences(const Context&, const std::vector<std::string>&, const Instant&,
                                           const Instant&, pim::Zone) override {
    return {};
  }
  std::string save_calendar(const Context&, const std::string&, const Json&) override { return {}; }
  std::string save_event(const Context&, const std::string&, const Json&, bool) override { return {}; }
};

// Connectors run on other threads while the test switches the flags and reads the counters, hence
// the atomics; mu guards the list.
struct Script {
  std::atomic<bool> caldav_ok{true}, carddav_ok{true}, webdav_ok{true};
  std::atomic<int> caldav_calls{0}, carddav_calls{0}, webdav_calls{0};
  std::mutex mu;
  std::vector<std::string> seen;  // "service user password bearer"
  void note(const char* what, const DavCredentials& c) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(what) + " " + c.username + " " + c.password + " " + c.bearer_token);
  }
};

// Builds a manager whose mail accounts use a fake server and whose DAV connectors follow the
// script. The imap and jmap types register no connectors of their own; they use those of the dav
// type, which dav_services finds.
class DavAttachHarness {
 public:
  DavAttachHarness() {
    ::corvane::testing::register_record_rules();
    cfg = config::open(dir_.path());
    cfg->set_prefs({{"offlineCache", Json(false)}});
    ManagerSettings s;
    s.connect_timeout = 5s;
    s.shutdown_wait = 100ms;
    // Short intervals let several polls and retries happen within one test.
    s.dav_poll = 5ms;
    s.partial_retry = 20ms;
    mgr = make_manager(*cfg, keys, bus, Logger(), s);
    auto mail = [](const Context&, const BuildInput& in) {
      auto acc = std::make_shared<Account>();
      acc->config = in.config;
      acc->mail = std::make_shared<::corvane::testing::FakeMailBackend>();
      return acc;
    };
    // The attachments of the real types of these names.
    mgr->register_type({.name = "imap", .build = mail, .dav = DavAttachment::all_later});
    mgr->register_type({.name = "jmap", .build = mail, .dav = DavAttachment::files});
    AccountType dav{.name = "dav",
                    .build =
                        [](const Context&, const BuildInput& in) {
                          auto acc = std::make_shared<Account>();
                          acc->config = in.config;
                          return acc;
                        },
                    .dav = DavAttachment::all};
    // c refers into dav, so the connectors must be set before dav is moved into the manager below.
    DavConnectors& c = dav.dav_services;
    c.caldav = [this](const Context&, const netutil::HttpClient&, const std::string&, const DavCredentials& cr,
                      const Logger&) {
      ++script.caldav_calls;
      script.note("caldav", cr);
      if (!script.caldav_ok) throw Error("caldav down");
      return CalDavService{std::make_shared<NoCalendars>(), nullptr};
    };
    // CardDAV has no success path here, so a test that allows the CalDAV/CardDAV address always
    // has at least one failing discovery.
    c.carddav = [this](const Context&, const netutil::HttpClient&, const std::string&, const DavCredentials& cr,
                       const Logger&) -> std::shared_ptr<pim::ContactStore> {
      ++script.carddav_calls;
      script.note("carddav", cr);
      throw Error("carddav down");  // the contact store itself is not needed here
    };
    c.webdav = [this](const Context&, const netutil::HttpClient&, const std::string&, const DavCredentials& cr,
                      const Logger&) -> std::shared_ptr<files::Store> {
      ++script.webdav_calls;
      script.note("webdav", cr);
      throw Error("webdav down");
    };
    mgr->register_type(std::move(dav));
  }
  ~DavAttachHarness() {
    // Background tasks hold the manager through shared pointers and use the script, bus and
    // keyring of this object. Waiting until this is the last pointer left keeps them from
    // outliving those members.
    mgr->shutdown();
    eventually([&] { return mgr.use_count() == 1; });
  }

  // Stores the account x1 in the configuration and its password in the keyring; the test then
  // calls reconnect with that id.
  config::Account add(const std::string& type, const std::string& dav, const std::string& webdav,
                      const std::string& webdav_user = "") {
    config::Account a;
    a.id = "x1";
    a.type = type;
    a.email = "ann@example.org";
    a.username = "ann";
    // The servers of both mail types: validate keeps those of the record's type.
    a.part.set(
        json::parse(R"({"imapHost": "127.0.0.1", "smtpHost": "127.0.0.1", "jmapUrl": "https://jmap.example.org/"})"));
    a.dav_url = dav;
    a.webdav_url = webdav;
    a.webdav_username = webdav_user;
    a.validate();
    cfg->put_account(a);
    keys.set(a.secret_key(), "pw");
    return a;
  }

  corvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> cfg;
  Keys keys;
  Bus bus;
  Script script;
  std::shared_ptr<Manager> mgr;
};

TEST(DavAttach, OneDiscoveryFailingLeavesTheOtherWithoutRetry) {
  DavAttachHarness h;
  h.add("imap", "https://dav.example.org/", "");
  h.mgr->reconnect(Context(), "x1");
  // DAV attaches in the background for this type, so the test waits for dav_pending to clear and
  // then fetches the account again, because the attachment installs a new object.
  ASSERT_TRUE(eventually([&] { return !h.mgr->get("x1")->dav_pending; }));
  auto acc = h.mgr->get("x1");
  EXPECT_TRUE(acc->calendars);
  EXPECT_FALSE(acc->contacts);
  // Calendars came, so the CardDAV failure is only logged; an error here would start the retry.
  EXPECT_FALSE(acc->partial_err);
  std::this_thread::sleep_for(100ms);  // five retry intervals: none runs
  EXPECT_EQ(h.script.caldav_calls, 1);
  EXPECT_EQ(h.script.carddav_calls, 1);
}

TEST(DavAttach, BothFailingOnAMailAccountAreRetried) {
  DavAttachHarness h;
  h.script.caldav_ok = false;
  h.add("imap", "https://dav.example.org/", "");
  h.mgr->reconnect(Context(), "x1");
  ASSERT_TRUE(eventually([&] { return !h.mgr->get("x1")->dav_pending; }));
  auto acc = h.mgr->get("x1");
  EXPECT_TRUE(acc->mail);
  ASSERT_TRUE(acc->partial_err);
  // CalDAV comes first whichever task ends first, since the errors are read from fixed slots.
  EXPECT_EQ(acc->partial_err->text(), "CalDAV/CardDAV: caldav down\ncarddav down");
  EXPECT_TRUE(eventually([&] { return h.script.caldav_calls >= 3; }));  // the retry keeps asking
  // CardDAV is still down, yet gaining calendars alone is enough to reconnect.
  h.script.caldav_ok = true;
  EXPECT_TRUE(eventually([&] { return h.mgr->get("x1")->calendars != nullptr; }));
}

TEST(DavAttach, JmapAccountsAttachOnlyTheFolderAndWebDAVUsesItsOwnUser) {
  DavAttachHarness h;
  h.add("jmap", "https://dav.example.org/", "https://files.example.org/", "ann-files");
  h.mgr->reconnect(Context(), "x1");
  // There is no wait here: this type attaches files during the connect, so the result is there
  // when reconnect returns.
  auto acc = h.mgr->get("x1");
  EXPECT_EQ(h.script.caldav_calls, 0);
  EXPECT_EQ(h.script.carddav_calls, 0);
  ASSERT_TRUE(acc->partial_err);
  EXPECT_EQ(acc->partial_err->text(), "WebDAV: webdav down");
  EXPECT_FALSE(acc->files);
  // No WebDAV password stored: the account's password goes with the WebDAV user.
  std::lock_guard lock(h.script.mu);
  // An entry is service, user, password and bearer token; the trailing space precedes the empty
  // token.
  EXPECT_EQ(h.script.seen.at(0), "webdav ann-files pw ");
}

TEST(DavAttach, DavAccountWithNothingWorkingFailsAndStoresNothing) {
  DavAttachHarness h;
  h.script.caldav_ok = false;
  h.add("dav", "https://dav.example.org/", "https://files.example.org/");
  // This type has no mail, so with all three services failing attach_dav has nothing to keep and
  // throws.
  EXPECT_ANY_THROW(h.mgr->reconnect(Context(), "x1"));
  auto st = h.mgr->statuses().at(0);
  EXPECT_FALSE(st.connected);
  // Errors join twice: CalDAV and CardDAV first, under one prefix, then that text with the WebDAV
  // one, which gives three lines and two prefixes.
  EXPECT_EQ(st.error, "CalDAV/CardDAV: caldav down\ncarddav down\nWebDAV: webdav down");
  std::lock_guard lock(h.script.mu);
  // Without a WebDAV user of its own, the account's name and password go to all three services.
  for (const auto& s : h.script.seen) EXPECT_TRUE(s.ends_with(" ann pw ")) << s;
}

}  // namespace
}  // namespace corvane::app
