/*
 * Runs Service::watch against a real Dovecot server and checks what it reports. Watching runs the
 * watch on a thread and collects its callbacks, while the fixture delivers mail, cuts connections
 * or stops the server. The tests follow progress through the log of commands the service sent, so
 * they wait for a command such as EXAMINE before they act, and timings are shortened to keep the
 * retries quick.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/imap_account_fixture.h"
#include "support/eventually.h"
#include "support/process.h"

namespace corvane::imapacct {
namespace {

using testing::AccountTest;
using testing::message;
using namespace std::chrono_literals;

using corvane::testing::eventually;

// Owns one running watch: it starts in the constructor and is cancelled and joined at the latest
// in the destructor, so the callbacks never outlive the members they write to.
class Watching {
 public:
  Watching(Service& svc)
      : thread_([this, &svc] {
          svc.watch(
              ctx_, [this] { ++calls_; },
              [this](const Error& e) {
                std::lock_guard lock(mu_);
                lost_.push_back(e);
              });
        }) {}
  ~Watching() { stop(); }

  int calls() const { return calls_; }
  std::vector<Error> lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }
  void reset() { calls_ = 0; }
  // Ends the watch; true once watch() has returned.
  bool stop() {
    ctx_.cancel();
    // A test may call stop() before the destructor does; joinable() makes the second call
    // harmless.
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  Context ctx_;
  // Atomic because the INBOX loop and the folder poll both count here while the test reads it.
  std::atomic<int> calls_{0};
  std::mutex mu_;  // guards lost_
  std::vector<Error> lost_;
  // Must stay the last member: the thread starts during construction and uses the context, the
  // counter and the list at once.
  std::thread thread_;
};

class ImapacctWatch : public AccountTest {
 protected:
  explicit ImapacctWatch(std::vector<std::string> settings = {}) : AccountTest(std::move(settings)) {}

  // Sets the timings before the caller starts a Watching, so the watch sees them from its first
  // round.
  Service& watched(WatchTimings t) {
    service().set_watch_timings(t);
    return service();
  }

  // Commands of the service (both connections) that begin with a word.
  size_t count(const std::string& word) {
    auto cmds = log_.commands();
    return static_cast<size_t>(
        std::count_if(cmds.begin(), cmds.end(), [&](const std::string& c) { return c.rfind(word, 0) == 0; }));
  }

  // Delivers to INBOX until the watch reports: a message that arrives before
  // the watch connection examined INBOX is no news to it.
  bool deliver_until_reported(Watching& w) {
    // Each message gets up to five seconds to be noticed before the next one is sent.
    for (int i = 0; i < 5; ++i) {
      dovecot_.deliver(kUser, message("new mail " + std::to_string(i)));
      if (eventually([&] { return w.calls() >= 1; }, 5s)) return true;
    }
    return false;
  }

  void kick() { dovecot_.kick(kUser); }
};

TEST_F(ImapacctWatch, IdleReportsDeliveryAndEndsWithTheContext) {
  WatchTimings t;
  t.first_retry = 50ms;
  Watching w(watched(t));
  ASSERT_TRUE(eventually([&] { return count("EXAMINE") >= 1; }));
  EXPECT_TRUE(deliver_until_reported(w));
  EXPECT_TRUE(w.stop());
  // The watch connection said goodbye.
  EXPECT_GE(count("LOGOUT"), 1u);
}

TEST_F(ImapacctWatch, ReportsOnceAfterTheWatchConnectionCameBack) {
  WatchTimings t;
  t.first_retry = 50ms;
  Watching w(watched(t));
  ASSERT_TRUE(eventually([&] { return count("EXAMINE") >= 1; }));
  EXPECT_EQ(w.calls(), 0);  // the first connection reports nothing
  kick();
  // The second EXAMINE proves that the watch dialled again after the kick.
  ASSERT_TRUE(eventually([&] { return count("EXAMINE") >= 2; }));
  EXPECT_TRUE(eventually([&] { return w.calls() >= 1; }));
  // Lost and reached again at once: no loss to report.
  EXPECT_TRUE(w.lost().empty());
}

TEST_F(ImapacctWatch, ReportsAServerThatCannotBeReachedAgain) {
  WatchTimings t;
  t.first_retry = 50ms;
  t.max_retry = 200ms;
  Watching w(watched(t));
  // Waits for the folder poll's LIST as well, so that both loops have worked before the server
  // goes away.
  ASSERT_TRUE(eventually([&] { return count("EXAMINE") >= 1 && count("LIST") >= 1; }));
  EXPECT_TRUE(w.lost().empty());

  dovecot_.stop();
  ASSERT_TRUE(eventually([&] { return !w.lost().empty(); }));
  // The poll and the INBOX loop can both have reported, so each entry has to be a network error.
  for (const auto& e : w.lost()) EXPECT_NE(net_kind(e), NetKind::none) << e.text();

  // Taken while the server is down, so that a higher count can only come from a connection made
  // after the restart.
  const size_t examined = count("EXAMINE");
  dovecot_.restart();
  ASSERT_TRUE(eventually([&] { return count("EXAMINE") > examined; }));
  EXPECT_TRUE(eventually([&] { return w.calls() >= 1; }))  // changes may have been missed meanwhile
      << ::testing::PrintToString(log_.commands());
}

TEST_F(ImapacctWatch, FolderPollReportsChangedCounts) {
  admin().create("Work");
  admin().list();  // the server creates its default folders on the first list
  WatchTimings t;
  t.folder_poll = 100ms;
  Watching w(watched(t));
  // The first poll only records the counters. Waiting for a second LIST is meant to have that
  // baseline in place before the message arrives.
  ASSERT_TRUE(eventually([&] { return count("EXAMINE") >= 1 && count("LIST") >= 2; }));
  EXPECT_EQ(w.calls(), 0);
  // The message goes to a folder other than INBOX, so the INBOX connection has nothing to announce
  // and the counters must show it.
  put("Work", message("elsewhere"));
  EXPECT_TRUE(eventually([&] { return w.calls() >= 1; }));
}

// The capability list given to the server leaves out IDLE, which sends watch_once into its NOOP
// loop.
class ImapacctWatchWithoutIdle : public ImapacctWatch {
 protected:
  ImapacctWatchWithoutIdle()
      : ImapacctWatch({"imap_capability = IMAP4rev1 SASL-IR LITERAL+ ENABLE UIDPLUS MOVE SPECIAL-USE "
                       "LIST-EXTENDED LIST-STATUS UNSELECT SORT"}) {}
};

TEST_F(ImapacctWatchWithoutIdle, PollsWithNoop) {
  WatchTimings t;
  t.noop_interval = 50ms;
  Watching w(watched(t));
  ASSERT_TRUE(eventually([&] { return count("NOOP") >= 1; }));
  // A NOOP that brings no EXISTS line must not count as a change.
  EXPECT_EQ(w.calls(), 0);
  EXPECT_TRUE(deliver_until_reported(w));
}

}  // namespace
}  // namespace corvane::imapacct
