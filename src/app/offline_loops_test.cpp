/*
 * Drives the probe and reconnect loops of OfflineLoops with scripted hooks and checks how often
 * they ping or connect and when they stop. probe asks one hook for a ping function, another
 * whether the account is still offline, and calls a third once the server has answered; a ping
 * reports failure by throwing. Except for one probe held back on its own thread, the loops run in
 * the test's thread, so plain counters can be read as soon as a call returns.
 */
#include "app/offline_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fake_mail_backend.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

const OfflineIntervals kFast{1ms, 1000ms, 1ms, 4ms};

// Hands its own address to the hooks, so it must outlive the probe that runs them. outcomes needs
// an entry before the first ping: on an empty vector size() - 1 wraps round and the index points
// at nothing. With {refused, refused, nullopt}, the first two pings throw, the third returns, and
// a fourth would use the last entry again.
struct ProbeScript {
  std::vector<std::optional<Error>> outcomes;  // one per ping; the last repeats
  std::size_t pings = 0;
  bool offline = true;
  int reachable = 0;

  OfflineLoops::ProbeHooks hooks() {
    return {
        [this](const std::string&) -> std::optional<std::function<void(const Context&)>> {
          return [this](const Context&) {
            auto& o = outcomes[std::min(pings, outcomes.size() - 1)];
            ++pings;
            if (o) throw *o;
          };
        },
        [this](const std::string&) { return offline; },
        [this](const std::string&) { ++reachable; },
    };
  }
};

TEST(OfflineProbe, EndsWhenTheServerAnswers) {
  const Error refused("dial tcp: connect: connection refused", NetKind::refused);
  // A refused connection means another round, while an error that shows the server was reached,
  // such as a refused sign-in, ends the probe just like a success.
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> outcomes;
    std::size_t pings;
  } cases[] = {
      {"answers on the third try", {refused, refused, std::nullopt}, 3},
      {"a refused sign-in is an answer", {Error("NO [AUTHENTICATIONFAILED]")}, 1},
      {"a refused certificate is an answer",
       {Error("server certificate does not match the pinned fingerprint", NetKind::other)},
       1},
  };
  for (const auto& c : cases) {
    OfflineLoops loops(kFast);
    ProbeScript s;
    s.outcomes = c.outcomes;
    loops.probe(Context(), "a1", s.hooks());
    EXPECT_EQ(s.pings, c.pings) << c.name;
    EXPECT_EQ(s.reachable, 1) << c.name;
  }
}

// Two ways to end without a report: the account is no longer offline, or the look-up finds nothing
// to ping. FAIL() in the third hook turns a report in the second case into a failure.
TEST(OfflineProbe, StopsQuietlyWhenNothingIsLeftToDo) {
  OfflineLoops loops(kFast);
  ProbeScript cleared;
  cleared.outcomes = {std::nullopt};
  cleared.offline = false;
  loops.probe(Context(), "a1", cleared.hooks());
  EXPECT_EQ(cleared.pings, 0u);
  EXPECT_EQ(cleared.reachable, 0);

  OfflineLoops::ProbeHooks gone{[](const std::string&) { return std::nullopt; },
                                [](const std::string&) { return true; }, [](const std::string&) { FAIL(); }};
  loops.probe(Context(), "a1", gone);
}

TEST(OfflineProbe, FollowsTheIdAcrossAReplacedAccount) {
  // The table's account changes between ticks; the probe pings whichever
  // object stands there now instead of giving up on the replaced one.
  auto old_backend = std::make_shared<corvane::testing::FakeMailBackend>();
  auto new_backend = std::make_shared<corvane::testing::FakeMailBackend>();
  old_backend->fail("folders", Error("EOF", NetKind::unexpected_eof));
  std::shared_ptr<corvane::testing::FakeMailBackend> current = old_backend;
  int reachable = 0;
  OfflineLoops loops(kFast);
  loops.probe(Context(), "a1",
              {[&](const std::string&) -> std::optional<std::function<void(const Context&)>> {
                 // The copy keeps the replaced backend alive for as long as its ping function
                 // exists.
                 auto b = current;
                 current = new_backend;  // replaced after the first look-up
                 return [b](const Context& ctx) { ping(ctx, b.get(), nullptr, nullptr); };
               },
               [](const std::string&) { return true; }, [&](const std::string&) { ++reachable; }});
  // The old backend's EOF counts as no answer, so a second round looks the account up again and
  // gets the new one, whose folder list ends the probe.
  EXPECT_EQ(old_backend->call_ops(), std::vector<std::string>{"folders"});
  EXPECT_EQ(new_backend->call_ops(), std::vector<std::string>{"folders"});
  EXPECT_EQ(reachable, 1);
}

// An account with file storage only is probed through its top folder: a
// server that still does not answer keeps the probe going.
TEST(OfflineProbe, PingsTheTopFolderOfAStorageOnlyAccount) {
  struct Storage : files::Store {
    bool down = true;
    std::vector<std::string> listed;
    void remove(const Context&, const std::string&) override {}
    std::vector<files::File> list(const Context&, const std::string& folder) override {
      listed.push_back(folder);
      if (down) throw Error("connection refused", NetKind::refused);
      return {};
    }
    std::string mkdir(const Context&, const std::string&, const std::string&) override { return {}; }
    void move(const Context&, const std::string&, const std::string&) override {}
    files::OpenedFile open(const Context&, const std::string&) override { throw Error("not used"); }
    std::string upload(const Context&, const std::string&, const std::string&, const std::string&, Reader&,
                       bool) override {
      return {};
    }
  } storage;
  // With the other backends null, ping goes to the storage and lets its error through to the
  // caller.
  EXPECT_THROW(ping(Context(), nullptr, nullptr, nullptr, &storage), Error);
  storage.down = false;
  EXPECT_NO_THROW(ping(Context(), nullptr, nullptr, nullptr, &storage));
  EXPECT_EQ(storage.listed, (std::vector<std::string>{"/", "/"}));
}

TEST(OfflineProbe, OneProbePerAccount) {
  OfflineLoops loops(kFast);
  // entered tells the test that the first probe is inside its ping and so holds the account;
  // release keeps it there while the second is tried.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::thread first([&] {
    loops.probe(Context(), "a1",
                {[&](const std::string&) -> std::optional<std::function<void(const Context&)>> {
                   return [&](const Context&) {
                     entered.set_value();
                     released.wait();
                   };
                 },
                 [](const std::string&) { return true; }, [](const std::string&) {}});
  });
  entered.get_future().wait();
  bool second_ran = false;
  loops.probe(Context(), "a1",
              {[&](const std::string&) -> std::optional<std::function<void(const Context&)>> {
                 second_ran = true;
                 return std::nullopt;
               },
               [](const std::string&) { return true; }, [](const std::string&) {}});
  // An ASSERT here could return with the thread still joinable, which would end the program.
  EXPECT_FALSE(second_ran);
  // Must come before join, since the first probe waits for it inside the ping.
  release.set_value();
  first.join();
}

TEST(OfflineProbe, EndsWithTheRun) {
  // With waits of an hour, a loop that slept without watching its context would hang here.
  OfflineLoops loops(OfflineIntervals{1h, 1h, 1h, 1h});
  Context run = Context().child();
  run.cancel();
  ProbeScript s;
  s.outcomes = {std::nullopt};
  loops.probe(run, "a1", s.hooks());
  EXPECT_EQ(s.pings, 0u);
  int connects = 0;
  loops.reconnect(
      run, "a1",
      {[](const std::string&) { return true; }, [&](const Context&, const std::string&) { return ++connects, true; }});
  EXPECT_EQ(connects, 0);
}

TEST(OfflineReconnect, TriesUntilConnectedOrNoLongerCacheOnly) {
  OfflineLoops loops(kFast);
  int connects = 0;
  loops.reconnect(
      Context(), "a1",
      {[](const std::string&) { return true; }, [&](const Context&, const std::string&) { return ++connects == 4; }});
  EXPECT_EQ(connects, 4);

  // This time the attempt reports failure, yet cache_only has turned false, so the loop ends after
  // one connect.
  connects = 0;
  bool cache_only = true;
  loops.reconnect(Context(), "a1",
                  {[&](const std::string&) { return cache_only; },
                   [&](const Context&, const std::string&) {
                     ++connects;
                     cache_only = false;  // a reconnect on request succeeded meanwhile
                     return false;
                   }});
  EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace corvane::app
