// The outbox must survive the program being killed at any moment: every
// message whose queueing returned is still queued afterwards, once.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/offline_stores.h"
#include "app/outbox.h"
#include "cache/store.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

std::shared_ptr<Outbox> open_outbox(const std::filesystem::path& folder) {
  return std::make_shared<Outbox>(
      cache::Store::open(folder, testing::test_key(), kOutboxStoreLimit, cache::Kind::outbox));
}

// Reads the child's reports until `lines` of them have come (or it ended):
// the kill then falls after at least that many, whatever the machine's load.
std::string read_reports(int fd, int lines) {
  std::string out;
  char buf[4096];
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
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
    // Kill at a random moment after the first one to three messages were queued.
    std::string acked = read_reports(ack[0], 1 + round % 3);
    char buf[4096];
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

// The same for queued changes, with the queue also emptied by replays in
// between: every change whose queueing returned and that no replay applied
// is still queued afterwards, once, in the order it was queued.
struct RecordingReplayer : OpReplayer {
  // Where each change is reported the moment it is applied: the replay
  // drops what it applied only after its last change, and a kill between
  // that and a report made after the replay would leave applied changes
  // looking lost.
  int report_fd = -1;
  std::vector<std::string> applied;
  void apply(const std::string& id) {
    applied.push_back(id);
    if (report_fd < 0) return;
    std::string line = "-" + id + "\n";
    if (::write(report_fd, line.data(), line.size()) < 0) ::_exit(1);
  }
  void move(const Context&, const std::vector<std::string>& ids, const std::string&) override { apply(ids.front()); }
  void set_flags(const Context&, const std::vector<std::string>& ids, const mail::FlagChange&) override {
    apply(ids.front());
  }
  void delete_messages(const Context&, const std::vector<std::string>& ids, bool, const std::string&) override {
    apply(ids.front());
  }
  void set_categories(const Context&, const std::vector<std::string>& ids, const std::vector<std::string>&,
                      const std::vector<std::string>&) override {
    apply(ids.front());
  }
};

TEST(OutboxKill, NoQueuedChangeIsLostOrDuplicated) {
  corvane::testing::TempDir dir;
  auto folder = dir / "outbox" / "a1";
  std::mt19937 rng(11);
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
        std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        outbox->queue_op(PendingOp{"flags", {id}, mail::FlagChange{true, {}, {}, {}}});
        std::string line = "+" + id + "\n";
        if (::write(ack[1], line.data(), line.size()) < 0) ::_exit(1);
        if (i % 40 == 39) {
          RecordingReplayer r;
          r.report_fd = ack[1];
          outbox->replay_ops(Context(), r);
        }
      }
    }
    ::close(ack[1]);
    std::string acked = read_reports(ack[0], 1 + round % 3);
    char buf[4096];
    ::usleep(std::uniform_int_distribution<int>(0, 30000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (ssize_t n; (n = ::read(ack[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<size_t>(n));
    ::close(ack[0]);

    // What must still wait: queued and not reported applied, in order.
    std::vector<std::string> waiting;
    size_t start = 0;
    for (size_t nl; (nl = acked.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string id = acked.substr(start + 1, nl - start - 1);
      if (acked[start] == '+') {
        waiting.push_back(id);
        ++total_confirmed;
      } else {
        std::erase(waiting, id);
      }
    }
    auto outbox = open_outbox(folder);
    std::vector<std::string> queued;
    for (const auto& op : outbox->ops()) queued.push_back(op.ids.front());
    // A kill inside a replay may leave its applied changes queued before
    // them, and a kill inside queueing may leave that one change after them;
    // nothing waits twice.
    std::map<std::string, int> seen;
    for (const auto& id : queued) EXPECT_EQ(++seen[id], 1) << id << " queued twice";
    if (!waiting.empty()) {
      auto first = std::find(queued.begin(), queued.end(), waiting.front());
      ASSERT_NE(first, queued.end()) << waiting.front() << " was queued but is gone";
      auto pos = static_cast<std::size_t>(first - queued.begin());
      ASSERT_GE(queued.size() - pos, waiting.size()) << "round " << round;
      std::vector<std::string> run(first, first + static_cast<std::ptrdiff_t>(waiting.size()));
      EXPECT_EQ(run, waiting) << "round " << round;
      EXPECT_LE(queued.size() - pos - waiting.size(), 1u) << "round " << round;
    }
    // The queue still takes changes, then is emptied for the next round.
    EXPECT_NO_THROW(outbox->queue_op(PendingOp{"flags", {"after"}, mail::FlagChange{true, {}, {}, {}}}));
    RecordingReplayer r;
    outbox->replay_ops(Context(), r);
    EXPECT_EQ(r.applied.size(), queued.size() + 1);
    EXPECT_TRUE(open_outbox(folder)->ops().empty()) << "round " << round;
  }
  EXPECT_GT(total_confirmed, 12) << "the kills came before any change was queued";
}

}  // namespace
}  // namespace corvane::app
