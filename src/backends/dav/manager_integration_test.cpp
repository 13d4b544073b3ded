// The account manager with the DAV backend against the private Radicale and
// Apache: a "dav" account connects with calendars, contacts and files behind
// the offline cache, announces changes found by its fingerprint poll, asks
// for a new password when the server refuses it, and retries a missing
// WebDAV folder until it appears.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/errors.h"
#include "app/manager.h"
#include "app/pim_cache.h"
#include "backends/dav/builder.h"
#include "backends/dav/calendars.h"
#include "backends/dav/ids.h"
#include "support/dav_env.h"
#include "base/json.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvane::dav {
namespace {

using namespace std::chrono_literals;
using webdav::testing::apache;
using webdav::testing::radicale;

using ::corvane::testing::eventually;

// Gives a test an empty WebDAV folder whatever an earlier run left behind. A failed removal is
// ignored because the folder may not exist yet; a failed mkcol is not caught and fails the test.
void fresh_folder(const std::string& name) {
  webdav::Client admin(testing::http(), apache().url("/files/"), {"alice", "secret", ""});
  try {
    admin.remove(Context(), "/files/" + name + "/", "");
  } catch (const Error&) {
  }
  admin.mkcol(Context(), "/files/" + name + "/");
}

// Runs a real manager on a temporary config directory and key store, with only the DAV builder
// registered. Each test stores an account first and then calls reconnect, which reads the stored
// settings and password.
class DavManager : public ::testing::Test {
 protected:
  DavManager() {
    cfg_ = config::open(cfg_dir_.path());
    keys_ = std::make_unique<keyring::FileStore>(cfg_dir_.path(), [] { return std::optional<std::string>("test"); });
    app::ManagerSettings s;
    s.connect_timeout = 30s;
    s.shutdown_wait = 3s;
    // The poll and retry intervals are a fraction of a second, so that the tests that wait for a
    // change or a retry finish quickly.
    s.dav_poll = 200ms;
    s.partial_retry = 300ms;
    s.upload_dir = cfg_dir_.path() / "uploads";
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, Logger(), s);
    register_dav_builder(*mgr_);
  }
  // The manager stops before the config, key store, bus and directory it was built on; these are
  // declared above it and are destroyed after this body.
  ~DavManager() override {
    mgr_->shutdown();
    mgr_.reset();
  }

  // Stores the account as "d1" together with its password. No separate WebDAV user is set, so this
  // one password serves both servers. The returned copy lets a test alter the account and store it
  // again under the same id.
  config::Account add_account(const std::string& password, const std::string& webdav_path) {
    config::Account a;
    a.id = "d1";
    a.type = "dav";
    a.username = "alice";
    a.dav_url = radicale().url("/");
    a.webdav_url = apache().url(webdav_path);
    a.validate();
    cfg_->put_account(a);
    keys_->set(a.secret_key(), password);
    return a;
  }

  app::Status status(const std::string& id) {
    for (auto& s : mgr_->statuses()) {
      if (s.id == id) return s;
    }
    // An unknown id gives a default Status, so a missing account shows up as failed expectations
    // in the test.
    return {};
  }

  corvane::testing::TempDir cfg_dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  std::shared_ptr<app::Manager> mgr_;
};

TEST_F(DavManager, DavAccountHasCalendarsContactsAndFilesAndAnnouncesChanges) {
  fresh_folder("mgr");
  add_account("secret", "/files/mgr");
  // Subscribed before the connect, so that no event announced from then on is missed.
  auto sub = bus_.subscribe();
  mgr_->reconnect(Context(), "d1");
  auto acc = mgr_->get("d1");
  ASSERT_TRUE(acc->calendars);
  ASSERT_TRUE(acc->contacts);
  ASSERT_TRUE(acc->files);
  EXPECT_FALSE(acc->mail);
  EXPECT_FALSE(acc->partial_err);
  // The live stores sit behind the offline cache wrappers.
  EXPECT_NE(dynamic_cast<app::CachedCalendars*>(acc->calendars.get()), nullptr);
  EXPECT_NE(dynamic_cast<app::CachedContacts*>(acc->contacts.get()), nullptr);
  // raw_calendars is the DAV service itself, without the cache that wraps calendars.
  EXPECT_NE(dynamic_cast<CalendarService*>(acc->raw_calendars.get()), nullptr);
  auto st = status("d1");
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.error, "");
  // The whole map is compared, so an extra or missing capability fails the test as well as a wrong
  // value.
  EXPECT_EQ(st.capabilities, (app::Capabilities{{"mail", false},
                                                {"calendars", true},
                                                {"contacts", true},
                                                {"files", true},
                                                {"availability", false},
                                                {"vacation", false},
                                                {"rules", false},
                                                {"directory", false}}));
  EXPECT_EQ(acc->availability_store(), nullptr);  // Radicale does not schedule

  Context ctx;
  auto cals = acc->calendars->calendars(ctx);
  auto work = std::find_if(cals.begin(), cals.end(), [](const pim::Calendar& c) { return c.name == "Work"; });
  ASSERT_NE(work, cals.end());
  Json ev{{"title", "Through the manager"},
          {"start", "2026-01-05T09:00:00"},
          {"timeZone", "UTC"},
          {"duration", "PT1H"},
          {"calendarIds", {{work->id, true}}}};
  // Let the first poll see the state before the change.
  std::this_thread::sleep_for(500ms);
  // The empty id asks for a new event. It lasts from 09:00 to 10:00 UTC on 5 January, so the
  // one-day window queried below holds exactly one occurrence.
  std::string id = acc->calendars->save_event(ctx, "", ev, false);
  auto occ = acc->calendars->occurrences(ctx, {work->id}, *Instant::parse_rfc3339("2026-01-05T00:00:00Z"),
                                         *Instant::parse_rfc3339("2026-01-06T00:00:00Z"), nullptr);
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].event_id, id);
  EXPECT_TRUE(eventually([&] {
    // Drains all events waiting in the subscription on each attempt; those of other types or
    // accounts are dropped.
    while (auto e = sub.try_receive()) {
      if (e->type == "calendar.changed" && e->account == "d1") return true;
    }
    return false;
  }));
  // Removes the event from the server's calendar again, since one left behind would add a second
  // occurrence to the same window in a later run.
  acc->calendars->delete_event(ctx, id, false);

  auto books = acc->contacts->address_books(ctx);
  EXPECT_TRUE(std::any_of(books.begin(), books.end(), [](const pim::AddressBook& b) { return b.name == "People"; }));
  EXPECT_TRUE(acc->files->list(ctx, "/").empty());
}

// The wrong password is refused by both servers, so no service is left to attach and the connect
// itself throws. The status error then holds one line for each service, CalDAV/CardDAV first.
TEST_F(DavManager, RefusedPasswordAsksForANewOne) {
  add_account("wrong", "/files/");
  EXPECT_ANY_THROW(mgr_->reconnect(Context(), "d1"));
  auto st = status("d1");
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.needs_password, "rejected");
  EXPECT_TRUE(st.error.starts_with("CalDAV/CardDAV: ")) << st.error;
  EXPECT_NE(st.error.find("\nWebDAV: "), std::string::npos) << st.error;
}

// One missing service does not fail the connect: calendars attach, files stay null and partial_err
// holds the reason. The test creates the folder afterwards and never reconnects, so only the
// manager's own retry can attach it.
TEST_F(DavManager, MissingWebDAVFolderIsRetriedUntilItAppears) {
  webdav::Client admin(testing::http(), apache().url("/files/"), {"alice", "secret", ""});
  try {
    admin.remove(Context(), "/files/later/", "");
  } catch (const Error&) {
  }
  add_account("secret", "/files/later");
  mgr_->reconnect(Context(), "d1");
  auto acc = mgr_->get("d1");
  ASSERT_TRUE(acc->calendars);
  EXPECT_FALSE(acc->files);
  ASSERT_TRUE(acc->partial_err);
  EXPECT_TRUE(acc->partial_err->text().starts_with("WebDAV: ")) << acc->partial_err->text();
  EXPECT_FALSE(status("d1").capabilities["files"]);

  admin.mkcol(Context(), "/files/later/");
  // The account is fetched anew on each attempt, because acc still refers to the one from the
  // first connect.
  EXPECT_TRUE(eventually([&] { return mgr_->get("d1")->files != nullptr; }));
  EXPECT_FALSE(mgr_->get("d1")->partial_err);
  EXPECT_TRUE(status("d1").capabilities["files"]);
}

// With a WebDAV user of its own, the account has two passwords. Only the WebDAV one is wrong here,
// so calendars still connect with the account's password and the error names the sign-in that
// failed.
TEST_F(DavManager, OwnWebDAVUserRefusedSaysWhichSignInFailed) {
  auto a = add_account("secret", "/files/");
  a.webdav_username = "alice";
  // Storing under the same id replaces the account from add_account, and must come before
  // reconnect for the new user to count.
  cfg_->put_account(a);
  keys_->set(a.webdav_secret_key(), "wrong");
  mgr_->reconnect(Context(), "d1");
  auto acc = mgr_->get("d1");
  EXPECT_TRUE(acc->calendars);
  EXPECT_FALSE(acc->files);
  ASSERT_TRUE(acc->partial_err);
  // Checks the error's identity, which callers can match; the text check after it makes sure that
  // the cause from the WebDAV client is kept too.
  EXPECT_TRUE(is(*acc->partial_err, app::ErrWebDAVSignIn));
  EXPECT_TRUE(acc->partial_err->text().starts_with(app::ErrWebDAVSignIn.text() + ": webdav: "))
      << acc->partial_err->text();

  // With its own password right, the folder attaches.
  keys_->set(a.webdav_secret_key(), "secret");
  mgr_->reconnect(Context(), "d1");
  // The retry of the missing folder may connect at the same time and install
  // its account after ours: either one ends with the folder.
  EXPECT_TRUE(eventually([&] { return mgr_->get("d1")->files != nullptr; }));
}

// CalDAV/CardDAV is the only service configured, so its failure leaves nothing to attach and the
// connect throws.
TEST_F(DavManager, NothingReachableFailsTheConnect) {
  config::Account a;
  a.id = "d2";
  a.type = "dav";
  a.username = "alice";
  a.dav_url = radicale().url("/no-such-principal-here/");
  a.validate();
  a.dav_url = "http://127.0.0.1:1/";  // nothing listens there
  cfg_->put_account(a);
  keys_->set(a.secret_key(), "secret");
  EXPECT_ANY_THROW(mgr_->reconnect(Context(), "d2"));
  auto st = status("d2");
  EXPECT_FALSE(st.connected);
  EXPECT_TRUE(st.error.starts_with("CalDAV/CardDAV: ")) << st.error;
  // A connection that fails says nothing about the password, so none is asked for, unlike the
  // "rejected" of a refused sign-in.
  EXPECT_EQ(st.needs_password, "");
}

}  // namespace
}  // namespace corvane::dav
