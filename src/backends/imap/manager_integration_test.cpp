// The account manager with the IMAP builder against a private Dovecot and
// aiosmtpd: password states, change announcements, and the offline cycle
// (cache answers, queued mail, one delivery once the server is back).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/errors.h"
#include "app/manager.h"
#include "backends/imap/builder.h"
#include "support/imap_account_servers.h"
#include "base/json.h"
#include "config/store.h"
#include "support/dovecot.h"
#include "keyring/file_store.h"
#include "netutil/socket.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "backends/imap/record_rules.h"
#include "config/account_part.h"

namespace corvane::imapacct {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUser = "alice@example.org";

using corvane::testing::eventually;

// Takes what follows the last colon, so colons within the host part do no harm.
int port_of(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A full manager with real servers, store and keyring in a temporary directory. Tests add the
// account "a1" and then either reconnect it by hand or start the manager; the helpers below look
// at that one account only.
class ImapacctManager : public ::testing::Test {
 protected:
  explicit ImapacctManager(bool offline_cache = true) : smtpd_(kUser, corvane::testing::Dovecot::kPassword) {
    log_fd_ = ::open((cfg_dir_ / "manager.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logger_ = Logger(std::make_shared<LogSink>(std::vector<int>{log_fd_}, LogLevel::debug));
    cfg_ = config::open(cfg_dir_.path());
    // Set before the manager is made, so that it never sees the default.
    if (!offline_cache) cfg_->set_prefs({{"offlineCache", false}});
    keys_ = std::make_unique<keyring::FileStore>(cfg_dir_.path(), [] { return std::optional<std::string>("test"); });
    app::ManagerSettings s;
    s.connect_timeout = 20s;
    s.shutdown_wait = 2s;
    // Short ticks and retries, so that going offline, coming back and delivering the outbox all
    // fit into a test's waiting time.
    s.offline.probe_tick = 50ms;
    s.offline.ping_timeout = 5s;
    s.offline.retry_first = 50ms;
    s.offline.retry_max = 200ms;
    mgr_ = app::make_manager(*cfg_, *keys_, bus_, logger_, s);
    register_imap_builder(*mgr_);
  }
  // The order matters: shut down, wait until background tasks have let go of the manager, release
  // it, and close the log file last because the logger writes to its descriptor. A use count of 1
  // means that only the fixture still holds the manager.
  ~ImapacctManager() override {
    mgr_->shutdown();
    if (!eventually([&] { return mgr_.use_count() == 1; })) ADD_FAILURE() << "background tasks outlived the test";
    mgr_.reset();
    ::close(log_fd_);
  }

  // Without a password nothing is put into the keyring, which is the "missing" state. Calling it
  // again with the same id stores the account anew.
  config::Account add_account(const std::optional<std::string>& password) {
    config::Account a;
    a.id = "a1";
    a.type = "imap";
    a.name = "Alice";
    a.email = kUser;
    a.username = kUser;
    config::edit_part<imapacct::RecordPart>(a, [&](imapacct::RecordPart& p) {
      p.imap_host = "127.0.0.1";
      p.imap_port = port_of(dovecot_.imap_address());
      p.imap_security = "none";
      p.smtp_host = "127.0.0.1";
      p.smtp_port = port_of(smtpd_.address("tls"));
      p.smtp_security = "tls";
    });
    // The pin identifies the certificate of the test's SMTP server, which the connection over TLS
    // is checked against.
    a.tls.pinned_sha256 = smtpd_.pinned_tls().pin();
    a.validate();
    cfg_->put_account(a);
    if (password) keys_->set(a.secret_key(), *password);
    return a;
  }

  app::Status status() {
    for (auto& s : mgr_->statuses()) {
      if (s.id == "a1") return s;
    }
    ADD_FAILURE() << "no status";
    return {};
  }

  // Takes events off the subscription until one matches, so those before it are lost to later
  // calls. Gives up when the 30 seconds are over.
  bool await_event(app::Subscription& sub, const std::string& type) {
    auto ctx = Context().with_timeout(30s);
    while (auto ev = sub.receive(ctx)) {
      if (ev->type == type && ev->account == "a1") return true;
    }
    return false;
  }

  corvane::testing::Dovecot dovecot_;
  ::corvane::testing::Smtpd smtpd_;
  corvane::testing::TempDir cfg_dir_;
  int log_fd_ = -1;
  Logger logger_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<keyring::Store> keys_;
  app::Bus bus_;
  // Made from the store, the keyring and the bus, which are declared before it and so outlive it.
  std::shared_ptr<app::Manager> mgr_;
};

// Sorted, so that two lists can be compared whatever order the messages came in.
std::vector<std::string> subjects(const mail::ListResult& res) {
  std::vector<std::string> out;
  for (const auto& m : res.messages) out.push_back(m.subject);
  std::sort(out.begin(), out.end());
  return out;
}

// The manager is not started here: reconnect makes the attempt itself, and its outcome can be read
// from the status as soon as it returns or throws.
TEST_F(ImapacctManager, PasswordStatesAtConnect) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    bool connected;
    std::string needs;
  } cases[] = {
      {"no stored secret", std::nullopt, false, "missing"},
      {"wrong password", "wrong", false, "rejected"},
      {"right password", corvane::testing::Dovecot::kPassword, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An account with nothing but its id serves to name the stored secret. Removing it keeps the
    // password of one case from reaching the next.
    config::Account names;
    names.id = "a1";
    try {
      keys_->remove(names.secret_key());
    } catch (const Error&) {  // nothing stored yet
    }
    add_account(c.password);
    bool threw = false;
    try {
      mgr_->reconnect(Context(), "a1");
    } catch (const Error&) {
      threw = true;
    }
    EXPECT_EQ(threw, !c.connected);
    auto st = status();
    EXPECT_EQ(st.connected, c.connected);
    // A missing or refused password is a state of its own and must not pass for a server out of
    // reach.
    EXPECT_FALSE(st.offline);
    EXPECT_EQ(st.needs_password, c.needs);
    EXPECT_EQ(st.error.empty(), c.connected) << st.error;
  }
}

// Follows one account through the whole cycle: online with a filled cache, server gone, mail
// queued, server back, and one delivery.
TEST_F(ImapacctManager, OfflineCycleDeliversQueuedMailOnce) {
  add_account(corvane::testing::Dovecot::kPassword);
  // Subscribed before the start, so no event of the connection is missed.
  auto sub = bus_.subscribe();
  mgr_->start(Context());
  ASSERT_TRUE(eventually([&] { return status().connected; })) << status().error;
  auto acc = mgr_->get("a1");
  ASSERT_FALSE(acc->offline);

  // The change watch may still be setting up: deliver until one is seen.
  bool changed = false;
  // At most 20 rounds of 1.5 seconds each. The number in the subject keeps the messages apart, and
  // "hello 0" sorts first however many were needed.
  for (int i = 0; i < 20 && !changed; ++i) {
    dovecot_.deliver(kUser, corvane::testing::test_message("hello " + std::to_string(i)));
    auto ctx = Context().with_timeout(1500ms);
    while (auto ev = sub.receive(ctx)) {
      if (ev->type == "mail.changed" && ev->account == "a1") {
        changed = true;
        break;
      }
    }
  }
  ASSERT_TRUE(changed);

  std::string inbox;
  for (const auto& f : acc->mail->folders(Context())) {
    if (f.role == "inbox") inbox = f.id;
  }
  ASSERT_FALSE(inbox.empty());
  mail::Query q;
  q.folder_id = inbox;
  q.limit = 50;
  // Fills the cache for this very query; the same one is asked again once the server is gone.
  const auto online = subjects(acc->mail->list(Context(), q));
  ASSERT_FALSE(online.empty());
  EXPECT_EQ(online.front(), "hello 0");

  dovecot_.stop();
  // The answer must be equal to the online one, and the account must count as offline right after
  // this call, with no waiting in between.
  EXPECT_EQ(subjects(acc->mail->list(Context(), q)), online);  // from the cache
  EXPECT_TRUE(mgr_->is_offline("a1"));
  EXPECT_TRUE(status().offline);

  mail::Draft d;
  d.identity_id = "default";
  d.from = {"Alice", kUser};
  d.to = {{"Bob", "bob@example.org"}};
  d.subject = "written offline";
  d.text = "Hello Bob";
  // Only Dovecot is down and the SMTP server still runs, so the refusal comes from the account
  // being offline. Sending does not queue by itself; the caller has to do that next.
  try {
    acc->mail->send(Context(), d);
    ADD_FAILURE() << "sent without a server";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, app::ErrOffline)) << e.text();
  }
  mgr_->queue_message("a1", d);
  ASSERT_TRUE(await_event(sub, "outbox.changed"));
  EXPECT_EQ(status().outbox, 1);
  // Queued, but not handed to the SMTP server, although that could be reached.
  EXPECT_TRUE(smtpd_.messages().empty());

  dovecot_.restart();
  // Both conditions are read from one status, so the outbox is empty at a moment when the account
  // is back online.
  ASSERT_TRUE(eventually([&] {
    auto st = status();
    return !st.offline && st.outbox == 0;
  }));
  auto sent = smtpd_.messages();
  // Retries come every 50 to 200 milliseconds here, so a message delivered twice would be likely
  // to show.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].content.find("Subject: written offline"), std::string::npos);
}

// Without the offline cache nothing but the change watch talks to the
// server while the account sits idle (no prefetch, no cache wrapper).
class ImapacctManagerIdle : public ImapacctManager {
 protected:
  ImapacctManagerIdle() : ImapacctManager(false) {}
};

// With no request from the test after the stop, the loss of the server has to be noticed by the
// waiting change watch and announced on the bus.
TEST_F(ImapacctManagerIdle, ServerGoneWhileIdleTakesTheAccountOfflineAndBack) {
  add_account(corvane::testing::Dovecot::kPassword);
  mgr_->start(Context());
  ASSERT_TRUE(eventually([&] { return status().connected; })) << status().error;
  ASSERT_FALSE(mgr_->cache_enabled());
  // Subscribed after the account is connected, so events of the connection itself are not in the
  // way.
  auto sub = bus_.subscribe();
  // Idle: the change watch reports new mail, so it waits on its connection.
  bool watching = false;
  for (int i = 0; i < 20 && !watching; ++i) {
    dovecot_.deliver(kUser, corvane::testing::test_message("hello " + std::to_string(i)));
    auto ctx = Context().with_timeout(1500ms);
    while (auto ev = sub.receive(ctx)) {
      if (ev->type == "mail.changed" && ev->account == "a1") {
        watching = true;
        break;
      }
    }
  }
  ASSERT_TRUE(watching);

  dovecot_.stop();
  bool announced = false;
  {
    auto ctx = Context().with_timeout(30s);
    while (auto ev = sub.receive(ctx)) {
      // The status is asked as well because the event alone does not say what has changed; another
      // status event is passed over.
      if (ev->type == "account.status" && ev->account == "a1" && status().offline) {
        announced = true;
        break;
      }
    }
  }
  ASSERT_TRUE(announced);
  // Offline is a state on top of connected and does not clear it.
  EXPECT_TRUE(status().connected);

  dovecot_.restart();
  // Nothing is asked of the account here either: it must find its way back by itself.
  EXPECT_TRUE(eventually([&] { return !status().offline; }));
}

}  // namespace
}  // namespace corvane::imapacct
