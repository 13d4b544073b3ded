/*
 * Exercises the life cycle of a task group: refusing work after stop, waits that time out, failing
 * tasks, and tasks that outlive the group or own it. Promises hold tasks back, so the order of
 * events does not depend on timing.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopRefusesSpawnButNotSpawnAlways) {
  TaskGroup g;
  std::atomic<int> ran{0};
  EXPECT_TRUE(g.spawn([&] { ++ran; }));
  g.stop();
  EXPECT_TRUE(g.stopping());
  EXPECT_FALSE(g.spawn([&] { ran += 10; }));
  g.spawn_always([&] { ran += 100; });
  EXPECT_TRUE(g.wait_for(10s));
  // 1 from the first task and 100 from the last; the refused one would have made it 111.
  EXPECT_EQ(ran.load(), 101);
  EXPECT_EQ(g.running(), 0u);
}

TEST(TaskGroup, WaitGivesUpAtTheLimit) {
  TaskGroup g;
  std::promise<void> release;
  g.spawn([gate = release.get_future().share()] { gate.wait(); });
  // The task cannot end before release is set, so this wait must time out.
  EXPECT_FALSE(g.wait_for(50ms));
  EXPECT_EQ(g.running(), 1u);
  release.set_value();
  ASSERT_TRUE(g.wait_for(10s));
  EXPECT_EQ(g.running(), 0u);
}

// An owner that waits for its tasks when it goes, as a plug-in process does.
struct Owner {
  TaskGroup tasks;
  std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  ~Owner() {
    // Runs on the task's own thread in the test below; it returns only because the group counts a
    // task as done before destroying its captures.
    tasks.wait();
    gone->set_value();
  }
};

TEST(TaskGroup, ATaskMayHoldTheLastReferenceToItsGroupsOwner) {
  auto owner = std::make_shared<Owner>();
  auto gone = owner->gone->get_future();
  std::promise<void> release;
  owner->tasks.spawn([gate = release.get_future().share(), owner] { gate.wait(); });
  // Leaves the task's captured copy as the last reference.
  owner.reset();
  release.set_value();
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
}

TEST(TaskGroup, AFailingTaskEndsAloneAndTheGroupMayGoFirst) {
  std::promise<void> release;
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  {
    TaskGroup g;
    g.spawn([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(g.wait_for(10s));
    // The group goes while this task is blocked; finished is captured by value to stay valid until
    // then.
    g.spawn([gate = release.get_future().share(), finished] {
      gate.wait();
      finished->set_value();
    });
  }
  release.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane
