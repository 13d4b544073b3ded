// IMAP accounts with DAV services, through the account manager against a
// private Dovecot, Radicale and Apache: the mail stands at once, CalDAV,
// CardDAV and WebDAV follow in the background, and DAV services that fail
// are retried until the server lets the user in, then the account is
// reconnected once.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/manager.h"
#include "backends/dav/builder.h"
#include "support/dav_env.h"
#include "config/store.h"
#include "support/dovecot.h"
#include "backends/imap/builder.h"
#include "keyring/file_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "backends/imap/record_rules.h"
#include "config/account_part.h"

namespace corvane::dav {
namespace {

using namespace std::chrono_literals;
using webdav::testing::apache;
using webdav::testing::radicale;

using ::corvane::testing::eventually;

corvane::testing::Dovecot& dovecot() {
  static corvane::testing::Dovecot server;
  return server;
}

class ImapDav : public ::testing::Test {
 protected:
  ImapDav() {
    cfg_ = config::open(cfg_dir_.path());
    keys_ = std::make_unique<keyring::FileStore>(cfg_dir_.path(), [] { return std::optional<std::string>("test"); });
    app::ManagerSettings s;
    s.connect_timeout = 30s;
    s.shutdown_wait = 3s;
    s.dav_poll = 200ms;
    s.partial_retry = 300ms;
    s.upload_dir = cfg_dir_.path() / "uploads";
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, Logger(), s);
    imapacct::register_imap_builder(*mgr_);
    register_dav_builder(*mgr_);
  }
  ~ImapDav() override {
    mgr_->shutdown();
    mgr_.reset();
  }

  // Dovecot lets any user in with "secret"; Radicale only alice and bob.
  void add_account(const std::string& user, const std::string& webdav_path) {
    const std::string imap = dovecot().imap_address();
    config::Account a;
    a.id = "i1";
    a.type = "imap";
    a.email = user + "@example.org";
    a.username = user;
    config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
      p.imap_host = "127.0.0.1";
      p.imap_port = std::stoi(imap.substr(imap.rfind(':') + 1));
      p.imap_security = "none";
      p.smtp_host = "127.0.0.1";
      p.smtp_port = 1;
      p.smtp_security = "none";
    });
    a.dav_url = radicale().url("/");
    if (!webdav_path.empty()) {
      a.webdav_url = apache().url(webdav_path);
      a.webdav_username = "alice";  // no WebDAV password stored: the account's is used
    }
    a.validate();
    cfg_->put_account(a);
    keys_->set(a.secret_key(), "secret");
  }

  app::Capabilities caps() {
    for (auto& s : mgr_->statuses()) {
      if (s.id == "i1") return s.capabilities;
    }
    return {};
  }

  corvane::testing::TempDir cfg_dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  std::shared_ptr<app::Manager> mgr_;
};

TEST_F(ImapDav, MailFirstThenCalendarsContactsAndFiles) {
  webdav::Client admin(testing::http(), apache().url("/files/"), {"alice", "secret", ""});
  try {
    admin.remove(Context(), "/files/imap/", "");
  } catch (const Error&) {
  }
  admin.mkcol(Context(), "/files/imap/");
  add_account("alice", "/files/imap");
  auto sub = bus_.subscribe();
  mgr_->reconnect(Context(), "i1");
  EXPECT_TRUE(mgr_->get("i1")->mail);
  // The DAV services arrive on their own, without another connect.
  ASSERT_TRUE(eventually([&] { return !mgr_->get("i1")->dav_pending; }));
  auto acc = mgr_->get("i1");
  ASSERT_TRUE(acc->calendars);
  ASSERT_TRUE(acc->raw_calendars);
  ASSERT_TRUE(acc->contacts);
  ASSERT_TRUE(acc->files);
  EXPECT_FALSE(acc->partial_err);
  auto c = caps();
  EXPECT_TRUE(c["mail"]);
  EXPECT_TRUE(c["calendars"]);
  EXPECT_TRUE(c["contacts"]);
  EXPECT_TRUE(c["files"]);
  EXPECT_FALSE(c["availability"]);

  Context ctx;
  auto cals = acc->calendars->calendars(ctx);
  EXPECT_FALSE(cals.empty());
  EXPECT_EQ(acc->files->mkdir(ctx, "/", "made"), "/made");
  EXPECT_EQ(acc->files->list(ctx, "/").size(), 1u);
  // The fingerprint poll of the completed account announces a change.
  std::this_thread::sleep_for(500ms);
  std::string book = acc->contacts->save_address_book(ctx, "", "zz imap");
  EXPECT_TRUE(eventually([&] {
    while (auto e = sub.try_receive()) {
      if (e->type == "contacts.changed" && e->account == "i1") return true;
    }
    return false;
  }));
  acc->contacts->delete_address_book(ctx, book);
}

TEST_F(ImapDav, RefusedDavServicesAreRetriedAndTheAccountReconnectedOnce) {
  // Radicale does not know carol yet: CalDAV and CardDAV both fail with 401.
  add_account("carol", "");
  mgr_->reconnect(Context(), "i1");
  ASSERT_TRUE(eventually([&] { return !mgr_->get("i1")->dav_pending; }));
  auto acc = mgr_->get("i1");
  EXPECT_TRUE(acc->mail);
  EXPECT_FALSE(acc->raw_calendars);
  ASSERT_TRUE(acc->partial_err);
  EXPECT_TRUE(acc->partial_err->text().starts_with("CalDAV/CardDAV: ")) << acc->partial_err->text();
  EXPECT_FALSE(caps()["calendars"]);

  {
    std::ofstream users(radicale().dir() / "users", std::ios::app);
    users << "carol:secret\n";
  }
  ASSERT_TRUE(eventually([&] {
    auto now = mgr_->get("i1");
    return now->raw_calendars && now->raw_contacts && !now->partial_err;
  }));
  EXPECT_TRUE(caps()["calendars"]);
  EXPECT_TRUE(caps()["contacts"]);
}

}  // namespace
}  // namespace corvane::dav
