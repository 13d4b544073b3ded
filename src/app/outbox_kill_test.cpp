// The outbox must survive the program being killed at any moment: every
// message whose queueing returned is still queued afterwards, once.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/offline_test_support.h"
#include "app/outbox.h"
#include "cache/store.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

std::shared_ptr<Outbox> open_outbox(const std::filesystem::path& folder) {
  return std::make_shared<Outbox>(
      cache::Store::open(folder, testing::test_key(), kOutboxStoreLimit, cache::Kind::outbox));
}

TEST(OutboxKill, NoQueuedMessageIsLostOrDuplicated) {
  corvane::testing::TempDir dir;
  auto folder = dir / "outbox" / "a1";
  std::mt19937 rng(7);
  int total_confirmed = 0;
  for (int round = 0; round < 12; ++round) {
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ack[0]);
      auto outbox = open_outbox(folder);
      for (int i = 0;; ++i) {
        mail::Draft d;
        d.subject = "r" + std::to_string(round) + "-" + std::to_string(i);
        d.to = {{"", "bo@example.org"}};
        outbox->enqueue(d);
        std::string line = d.subject + "\n";
        if (::write(ack[1], line.data(), line.size()) < 0) ::_exit(1);
      }
    }
    ::close(ack[1]);
    // Kill at a random moment after the first message was queued.
    std::string acked;
    char buf[4096];
    if (ssize_t n = ::read(ack[0], buf, sizeof buf); n > 0) acked.append(buf, static_cast<size_t>(n));
    ::usleep(std::uniform_int_distribution<int>(0, 30000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (ssize_t n; (n = ::read(ack[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<size_t>(n));
    ::close(ack[0]);

    auto outbox = open_outbox(folder);
    std::map<std::string, int> queued;
    for (const auto& s : outbox->list()) ++queued[s.subject];
    for (const auto& [subject, n] : queued) EXPECT_EQ(n, 1) << subject << " queued twice";
    size_t start = 0;
    int confirmed = 0;
    for (size_t nl; (nl = acked.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string subject = acked.substr(start, nl - start);
      EXPECT_EQ(queued.count(subject), 1u) << subject << " was queued but is gone";
      ++confirmed;
    }
    // The store still takes new messages, then is emptied for the next round.
    mail::Draft d;
    d.subject = "after";
    d.to = {{"", "bo@example.org"}};
    EXPECT_NO_THROW(outbox->enqueue(d));
    for (const auto& s : outbox->list()) outbox->remove(s.id);
    EXPECT_EQ(outbox->count(), 0) << "round " << round;
    total_confirmed += confirmed;
  }
  EXPECT_GT(total_confirmed, 12) << "the kills came before any message was queued";
}

}  // namespace
}  // namespace corvane::app
