#include "app/mail_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

using testing::FakeMailBackend;
using testing::FakeWatchingMailBackend;

mail::Folder folder(std::string id, std::string name, std::string parent = {}, std::string role = {}) {
  mail::Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.parent_id = std::move(parent);
  f.role = std::move(role);
  return f;
}

mail::Message message(std::string id, std::string folder_id, bool seen, bool flagged) {
  mail::Message m;
  m.id = std::move(id);
  m.folder_ids = {std::move(folder_id)};
  m.flags.seen = seen;
  m.flags.flagged = flagged;
  m.flags.answered = true;
  return m;
}

TEST(MailBackendContract, RenameFolderChangesOnlyWhatItIsGiven) {
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    std::string want_name, want_parent;
  } cases[] = {
      {"", std::string("top"), "Old", "top"},
      {"New", std::nullopt, "New", "mid"},
      {"New", std::string(""), "New", ""},
  };
  for (const auto& c : cases) {
    FakeMailBackend b;
    b.add_folder(folder("top", "Top"));
    b.add_folder(folder("mid", "Mid"));
    b.add_folder(folder("f", "Old", "mid"));
    Context ctx;
    b.rename_folder(ctx, "f", c.name, c.parent);
    for (const auto& f : b.folders(ctx)) {
      if (f.id != "f") continue;
      EXPECT_EQ(f.name, c.want_name);
      EXPECT_EQ(f.parent_id, c.want_parent);
    }
  }
}

TEST(MailBackendContract, SetFlagsLeavesAbsentMarks) {
  FakeMailBackend b;
  b.add_folder(folder("in", "Inbox", "", "inbox"));
  b.add_message(message("m1", "in", false, true));
  Context ctx;
  mail::FlagChange change;
  change.seen = true;
  b.set_flags(ctx, {"m1"}, change);
  auto m = b.message("m1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->flags.seen);
  EXPECT_TRUE(m->flags.flagged);
  EXPECT_TRUE(m->flags.answered);
  EXPECT_FALSE(m->flags.forwarded);
  EXPECT_EQ(b.folders(ctx)[0].unread, 0);
}

TEST(MailBackendContract, DeleteMovesToTrashUnlessPermanent) {
  FakeMailBackend b;
  b.add_folder(folder("in", "Inbox", "", "inbox"));
  b.add_folder(folder("tr", "Trash", "", "trash"));
  b.add_message(message("m1", "in", true, false));
  b.add_message(message("m2", "in", true, false));
  Context ctx;
  OpReplayer& replayer = b;
  replayer.delete_messages(ctx, {"m1"}, false);
  replayer.delete_messages(ctx, {"m2"}, true);
  ASSERT_TRUE(b.message("m1"));
  EXPECT_EQ(b.message("m1")->folder_ids, std::vector<std::string>{"tr"});
  EXPECT_FALSE(b.message("m2"));
}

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
  std::thread canceller([&] { limited.cancel(); });
  try {
    b.list(limited, mail::Query{});
    ADD_FAILURE() << "hang returned";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, ErrCancelled));
  }
  canceller.join();
  EXPECT_EQ(b.call_ops(), (std::vector<std::string>{"folders", "folders", "quotas", "close", "list"}));
}

TEST(FakeMailBackend, WatchReportsEveryChangeUntilTheContextEnds) {
  FakeWatchingMailBackend b;
  ChangeWatcher* watcher = &b;
  Context ctx = Context().child();
  std::atomic<int> seen{0};
  std::thread t([&] { watcher->watch(ctx, [&] { ++seen; }, nullptr); });
  while (b.watchers() == 0) std::this_thread::yield();
  b.trigger_change();
  b.trigger_change();
  while (seen.load() < 2) std::this_thread::yield();
  ctx.cancel();
  t.join();
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(b.watchers(), 0);
  std::unique_ptr<MailBackend> plain = std::make_unique<FakeMailBackend>();
  EXPECT_EQ(dynamic_cast<ChangeWatcher*>(plain.get()), nullptr);
}

}  // namespace
}  // namespace corvane::app
