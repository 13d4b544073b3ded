/*
 * Runs the shared backend contract over the fake and tests the fake's own scripting of failures,
 * hangs and change notices. FakeEnv gives the contract a backend with an inbox and a trash folder,
 * and a way to store messages. Both tests of the fake use a second thread, because a hanging list
 * and a running watch return only once their context is cancelled.
 */
#include "app/mail_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_mail_backend.h"
#include "support/mail_backend_contract.h"

namespace corvane::app {
namespace {

using ::corvane::testing::FakeMailBackend;
using ::corvane::testing::FakeWatchingMailBackend;

mail::Folder folder(std::string id, std::string name, std::string parent = {}, std::string role = {}) {
  mail::Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.parent_id = std::move(parent);
  f.role = std::move(role);
  return f;
}

// The contract over the fake; src/backends/imap, jmap and exchange run it over
// Dovecot, Cyrus and the Microsoft stand-ins.
class FakeEnv {
 public:
  FakeEnv() {
    b_.add_folder(folder("in", "Inbox", "", "inbox"));
    b_.add_folder(folder("tr", "Trash", "", "trash"));
  }
  MailBackend& backend() { return b_; }
  std::string trash() { return "tr"; }
  std::string add_message(const std::string& folder_id, const std::string& subject, const mail::Flags& flags) {
    mail::Message m;
    // The counter rises before use, so the ids run m1, m2 and so on within one environment.
    m.id = "m" + std::to_string(++stored_);
    m.folder_ids = {folder_id};
    m.subject = subject;
    m.flags = flags;
    b_.add_message(m);
    return m.id;
  }

 private:
  FakeMailBackend b_;
  int stored_ = 0;
};

TEST(FakeMailBackend, ScriptedFailuresAndHangs) {
  FakeMailBackend b;
  b.add_folder(folder("in", "Inbox", "", "inbox"));
  Context ctx;
  Error offline("dial tcp: connection refused", NetKind::refused);
  b.fail_once("folders", offline);
  try {
    b.folders(ctx);
    ADD_FAILURE() << "no scripted failure";
  } catch (const Error& e) {
    EXPECT_EQ(net_kind(e), NetKind::refused);
  }
  EXPECT_EQ(b.folders(ctx).size(), 1u);  // only once

  b.fail("*", Error("down"));
  EXPECT_THROW(b.quotas(ctx), Error);
  b.close();  // close never fails
  EXPECT_TRUE(b.closed());
  b.clear_failures();

  b.hang("list");
  Context limited = Context().child();
  // The cancel may come before list starts or while it hangs; ErrCancelled is expected either way.
  std::thread canceller([&] { limited.cancel(); });
  try {
    b.list(limited, mail::Query{});
    ADD_FAILURE() << "hang returned";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCancelled));
  }
  canceller.join();
  // Failed calls are recorded too: folders stands twice, once for the scripted failure and once
  // for the success after it.
  EXPECT_EQ(b.call_ops(), (std::vector<std::string>{"folders", "folders", "quotas", "close", "list"}));
}

TEST(FakeMailBackend, WatchReportsEveryChangeUntilTheContextEnds) {
  FakeWatchingMailBackend b;
  ChangeWatcher* watcher = &b;
  Context ctx = Context().child();
  std::atomic<int> seen{0};
  std::thread t([&] {
    watcher->watch(
        ctx, [&] { ++seen; }, nullptr);
  });
  while (b.watchers() == 0) std::this_thread::yield();
  // The loop above has waited for the watcher to register, so both changes find it listening.
  b.trigger_change();
  b.trigger_change();
  while (seen.load() < 2) std::this_thread::yield();
  ctx.cancel();
  t.join();
  // Read after the join, when the watching thread can no longer raise the count.
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(b.watchers(), 0);
  std::unique_ptr<MailBackend> plain = std::make_unique<FakeMailBackend>();
  EXPECT_EQ(plain->change_watcher(), nullptr);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, MailBackendContract, ::testing::Types<app::FakeEnv>);
}  // namespace corvane::testing
