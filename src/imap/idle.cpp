// One IDLE cycle. The caller's thread does all reading; a timer thread sends
// DONE on time and a watchdog closes the connection when the server does not
// end the cycle, which is the only way to interrupt the blocked read.

#include <condition_variable>

#include "base/text.h"
#include "base/thread.h"
#include "imap/client.h"
#include "netutil/socket.h"

namespace corvane::imap {

namespace {

constexpr auto kWatchdogGrace = std::chrono::seconds(30);
constexpr auto kCancelGrace = std::chrono::seconds(3);
constexpr auto kReadSlack = std::chrono::seconds(120);

bool is_mailbox_update(const Line& l) {
  if (l.tag != "*" || l.fields.size() < 2) return false;
  std::string word = to_upper(as_string(l.fields[1]));
  return word == "FETCH" || word == "EXISTS" || word == "RECENT" || word == "EXPUNGE";
}

}  // namespace

bool Client::idle(const Context& ctx, std::chrono::milliseconds max_wait) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(mu_);
  if (closed_) throw ErrClosed;
  const std::string tag = next_tag();
  const Context none;
  // The watchdog below bounds the cycle's time.
  begin_response(false);

  try {
    std::lock_guard w(wmu_);
    conn_->set_write_deadline(Clock::now() + timeout_);
    conn_->write(none, tag + " IDLE\r\n");
    conn_->flush(none);
  } catch (const std::exception& e) {
    fail_locked(to_error(e));
  }

  bool updated = false;
  for (;;) {
    Line l;
    try {
      l = read_line_raw(timeout_);
    } catch (const std::exception& e) {
      fail_locked(to_error(e));
    }
    if (l.tag == "+") break;
    if (l.tag == "*") {
      if (is_mailbox_update(l)) updated = true;
      continue;
    }
    // The server did not accept IDLE; the connection stays usable.
    throw StatusError("BAD", l.text, "IDLE");
  }

  std::once_flag done_once;
  auto send_done = [&] {
    std::call_once(done_once, [&] {
      try {
        std::lock_guard w(wmu_);
        conn_->set_write_deadline(Clock::now() + timeout_);
        conn_->write(none, "DONE\r\n");
        conn_->flush(none);
      } catch (const std::exception&) {
        // A broken connection shows in the next read.
      }
    });
  };
  if (updated) send_done();

  struct Signals {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::optional<Clock::time_point> cancelled_at;
  } sig;
  Context::Registration on_cancel = ctx.on_cancel([&sig] {
    std::lock_guard l(sig.m);
    sig.cancelled = true;
    sig.cancelled_at = Clock::now();
    sig.cv.notify_all();
  });

  const auto start = Clock::now();
  netutil::Connection* conn = conn_.get();
  Logger log = log_;

  // Both threads return once the command has ended.
  auto ended = [&sig] {
    {
      std::lock_guard l(sig.m);
      sig.done = true;
    }
    sig.cv.notify_all();
  };
  OwnedThread timer(
      "imap-idle-timer",
      [&] {
        std::unique_lock l(sig.m);
        sig.cv.wait_until(l, start + max_wait, [&] { return sig.done || sig.cancelled; });
        if (sig.done) return;
        l.unlock();
        send_done();
      },
      ended);
  OwnedThread watchdog(
      "imap-idle-watch",
      [&, conn, log] {
        std::unique_lock l(sig.m);
        const auto hard_limit = start + max_wait + kWatchdogGrace;
        for (;;) {
          if (sig.done) return;
          auto limit = hard_limit;
          if (sig.cancelled_at) limit = std::min(limit, *sig.cancelled_at + kCancelGrace);
          if (Clock::now() >= limit) break;
          sig.cv.wait_until(l, limit);
        }
        l.unlock();
        log.warn("IDLE did not end in time, closing connection",
                 {{"maxWait", std::chrono::duration_cast<std::chrono::nanoseconds>(max_wait)}});
        conn->close();
      },
      ended);

  for (;;) {
    Line l;
    try {
      l = read_line_raw(max_wait + kReadSlack);
    } catch (const std::exception& e) {
      fail_locked(to_error(e));
    }
    if (l.tag == tag) return updated;
    if (is_mailbox_update(l)) {
      updated = true;
      send_done();
    }
  }
}

}  // namespace corvane::imap
