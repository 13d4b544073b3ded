// The account manager with the JMAP builder against the private Cyrus: a
// "jmap" account connects, reads, files, flags, drafts and sends through its
// (cache-wrapped) mail backend, and shared accounts appear as children that
// follow the server's list of accounts.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/errors.h"
#include "app/manager.h"
#include "backends/jmap/builder.h"
#include "support/jmap_backend_env.h"
#include "base/text.h"
#include "config/store.h"
#include "keyring/file_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "backends/jmap/record_rules.h"
#include "config/account_part.h"

namespace corvane::jmapmail {
namespace {

using namespace std::chrono_literals;
using testing::cyrus;

using corvane::testing::eventually;

class JmapManager : public ::testing::Test {
 protected:
  JmapManager() {
    cfg_ = config::open(cfg_dir_.path());
    keys_ = std::make_unique<keyring::FileStore>(cfg_dir_.path(), [] { return std::optional<std::string>("test"); });
    app::ManagerSettings s;
    s.connect_timeout = 30s;
    s.shutdown_wait = 3s;
    s.upload_dir = cfg_dir_.path() / "uploads";
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, Logger(), s);
    register_jmap_builder(*mgr_);
  }
  ~JmapManager() override {
    mgr_->shutdown();
    mgr_.reset();
  }

  config::Account add_account(const std::string& user, const std::string& password) {
    cyrus().imap(user, {"login"});
    config::Account a;
    a.id = "a1";
    a.type = "jmap";
    a.name = "Jay";
    a.email = user + "@example.com";
    a.username = user;
    config::edit_part<jmapmail::RecordPart>(a, [&](jmapmail::RecordPart& p) { p.jmap_url = cyrus().session_url(); });
    a.auth_type = "basic";
    a.validate();
    cfg_->put_account(a);
    keys_->set(a.secret_key(), password);
    return a;
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : mgr_->statuses()) out.push_back(s.id);
    return out;
  }

  corvane::testing::TempDir cfg_dir_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  std::shared_ptr<app::Manager> mgr_;
};

TEST_F(JmapManager, AJmapAccountReadsFilesFlagsDraftsAndSends) {
  add_account("jay", "secret");
  cyrus().append("jay", "INBOX",
                 "From: Kim <kim@example.com>\r\nTo: jay@example.com\r\nSubject: plans\r\n\r\nLet us meet.\r\n");
  mgr_->reconnect(Context(), "a1");
  auto acc = mgr_->get("a1");
  ASSERT_TRUE(acc->mail);
  ASSERT_TRUE(acc->session);
  Context ctx;
  std::map<std::string, std::string> role;
  for (const auto& f : acc->mail->folders(ctx)) role[f.role] = f.id;
  mail::Query q;
  q.folder_id = role["inbox"];
  auto list = acc->mail->list(ctx, q);
  ASSERT_EQ(list.messages.size(), 1u);
  const std::string id = list.messages[0].id;
  EXPECT_EQ(trim(acc->mail->get(ctx, id).text), "Let us meet.");

  mail::FlagChange seen;
  seen.seen = true;
  acc->mail->set_flags(ctx, {id}, seen);
  acc->mail->move(ctx, {id}, role["archive"]);
  q.folder_id = role["archive"];
  auto archived = acc->mail->list(ctx, q).messages;
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].flags.seen);

  mail::Draft d;
  d.from = {"Jay", "jay@example.com"};
  d.to = {{"Kim", "kim@example.com"}};
  d.subject = "Re: plans";
  d.text = "Tuesday.";
  d.reply_to_id = id;
  const std::string draft = acc->mail->save_draft(ctx, d);
  EXPECT_FALSE(draft.empty());
  d.id = draft;
  acc->mail->send(ctx, d);
  q.folder_id = role["sent"];
  EXPECT_TRUE(eventually([&] { return acc->mail->list(ctx, q).messages.size() == 1; }, 120s));
  q.folder_id = role["drafts"];
  EXPECT_TRUE(acc->mail->list(ctx, q).messages.empty());

  for (const auto& s : mgr_->statuses()) {
    if (s.id != "a1") continue;
    EXPECT_TRUE(s.connected);
    EXPECT_TRUE(s.capabilities.at("mail"));
  }
}

// The offline cache holds a folder's list as it was read: read while empty
// (as the prefetch after a connect reads the sent folder before anything is
// sent), and counted with mail since, it is no copy of the folder offline.
TEST_F(JmapManager, AFolderCountedWithMailSinceItsEmptyListIsNotAvailableOffline) {
  add_account("kai", "secret");
  mgr_->reconnect(Context(), "a1");
  auto acc = mgr_->get("a1");
  ASSERT_TRUE(acc->mail);
  Context ctx;
  auto folder = [&](const std::string& role) {
    for (const auto& f : acc->mail->folders(ctx)) {
      if (f.role == role) return f;
    }
    return mail::Folder{};
  };
  mail::Query q;
  q.folder_id = folder("sent").id;
  ASSERT_FALSE(q.folder_id.empty());
  EXPECT_TRUE(acc->mail->list(ctx, q).messages.empty());
  cyrus().append("kai", "Sent", "From: kai@example.com\r\nTo: Kim <kim@example.com>\r\nSubject: sent\r\n\r\nHi.\r\n");
  EXPECT_EQ(folder("sent").total, 1);

  mgr_->set_offline("a1", true);
  EXPECT_EQ(folder("sent").total, 1);  // from the cache
  // Never "nothing in this folder": not available offline, or, when the
  // prefetch came after the mail on a slow run, its copy.
  try {
    EXPECT_EQ(acc->mail->list(ctx, q).messages.size(), 1u);
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, app::ErrOffline)) << e.text();
  }
  // A folder counted empty is empty.
  q.folder_id = folder("drafts").id;
  mgr_->set_offline("a1", false);
  EXPECT_TRUE(acc->mail->list(ctx, q).messages.empty());
  mgr_->set_offline("a1", true);
  EXPECT_TRUE(acc->mail->list(ctx, q).messages.empty());
}

TEST_F(JmapManager, SharedAccountsAreChildrenThatFollowTheServer) {
  cyrus().imap("owner1", {"login"});
  cyrus().imap("owner1", {"setacl", "INBOX", "member", "lrswipkxtecda"});
  add_account("member", "secret");
  mgr_->reconnect(Context(), "a1");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a1", "a1~owner1"}));
  auto child = mgr_->get("a1~owner1");
  EXPECT_EQ(child->parent_id, "a1");
  EXPECT_EQ(child->config.name, "owner1");
  ASSERT_TRUE(child->mail);
  EXPECT_FALSE(child->mail->folders(Context()).empty());

  // A second owner shares a folder: the next session fetch rebuilds the children.
  auto sub = bus_.subscribe();
  cyrus().imap("owner2", {"login"});
  cyrus().imap("owner2", {"setacl", "INBOX", "member", "lrs"});
  mgr_->get("a1")->session->refresh_session(Context());
  bool announced = false;
  auto wait = Context().with_timeout(120s);
  while (auto ev = sub.receive(wait)) {
    if (ev->type == "accounts.changed") {
      announced = true;
      break;
    }
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a1", "a1~owner1", "a1~owner2"}));
}

}  // namespace
}  // namespace corvane::jmapmail
