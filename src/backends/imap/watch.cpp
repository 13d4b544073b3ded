/*
 * Reports changes in an account until the context ends. watch() runs two loops side by side: a
 * thread compares folder counters at intervals, while the calling thread keeps a connection of its
 * own on INBOX and dials again when it breaks. Both loops use the same callbacks, so on_change and
 * on_lost can be called from two threads at once.
 */
#include <fmt/format.h>

#include "base/thread.h"
#include "base/text.h"
#include "backends/imap/service.h"

namespace corvane::imapacct {

void Service::watch(const Context& ctx, const std::function<void()>& on_change, const LostFn& on_lost) {
  OwnedThread poll("imap-poll", [&] {
    try {
      poll_folders(ctx, timings_.folder_poll, on_change, on_lost);
    } catch (const std::exception& e) {
      // poll_folders handles Error itself; anything else ends the polling here, while the INBOX
      // watch goes on.
      log_.warn("folder check stopped", {{"err", e}});
    }
  });
  watch_inbox(ctx, on_change, on_lost);
}

// One line per folder, so a changed count, an added or removed folder or another order gives a
// different string.
std::string Service::folder_fingerprint(const Context& ctx) {
  std::string fp;
  for (const auto& f : folders(ctx)) fp += fmt::format("{}|{}|{}\n", f.id, f.total, f.unread);
  return fp;
}

void Service::poll_folders(const Context& ctx, std::chrono::milliseconds interval, const std::function<void()>& cb,
                           const LostFn& lost) {
  std::string last;
  for (;;) {
    try {
      std::string fp = folder_fingerprint(ctx);
      // An empty last means there is nothing to compare with yet, so the first round only records.
      // A failed check leaves last as it was, and a change during an outage is reported by the
      // next check that succeeds.
      if (!last.empty() && fp != last) {
        log_.debug("folder counters changed");
        cb();
      }
      last = std::move(fp);
    } catch (const Error& e) {
      if (!ctx.done()) {
        log_.debug("folder check failed", {{"err", e}});
        if (lost) lost(e);
      }
    }
    if (!ctx.sleep_for(interval)) return;
  }
}

void Service::watch_inbox(const Context& ctx, const std::function<void()>& cb, const LostFn& lost) {
  bool reconnect = false;
  auto wait = timings_.first_retry;
  while (!ctx.done()) {
    bool reached = false;
    std::optional<Error> err;
    try {
      watch_once(ctx, cb, [&] {
        reached = true;
        // The first connection has missed nothing; a later one may have, so it reports a change
        // without knowing of one.
        if (reconnect) cb();
      });
    } catch (const std::exception& e) {
      err = to_error(e);
    }
    if (ctx.done()) return;
    reconnect = true;
    // A connection that got as far as INBOX resets the delay. Otherwise it doubles up to the
    // limit: with 50 ms and a maximum of 200 ms the waits are 50, 100, 200, 200.
    if (reached) wait = timings_.first_retry;
    log_.debug("idle connection ended", {{"err", err ? err->text() : std::string()}, {"retry", wait}});
    // Lost and not reached again: only now is the server out of reach.
    if (err && !reached && lost) lost(*err);
    if (!ctx.sleep_for(wait)) return;
    wait = std::min(wait * 2, timings_.max_retry);
  }
}

void Service::watch_once(const Context& ctx, const std::function<void()>& cb, const std::function<void()>& ready) {
  std::unique_ptr<imap::Client> c = dial(ctx);
  // Declared after c, so it logs out while the client still exists, on every way out. The
  // connection may already be broken, and an exception must not leave a destructor.
  struct Logout {
    imap::Client& c;
    ~Logout() {
      try {
        c.logout();
      } catch (const std::exception&) {
      }
    }
  } logout{*c};

  c->select("INBOX", true);
  // Called only once INBOX is open, since this is what watch_inbox counts as having reached the
  // server.
  ready();
  if (c->has("IDLE")) {
    while (!ctx.done()) {
      if (c->idle(ctx, timings_.idle_period)) cb();
    }
    return;
  }
  while (!ctx.done()) {
    if (!ctx.sleep_for(timings_.noop_interval)) return;
    bool exists = false;
    for (const auto& l : c->noop()) {
      // In "* 23 EXISTS" the word is field 1, after the number. Several such lines in one answer
      // still make one callback.
      if (l.tag == "*" && iequals(imap::as_string(l.field(1)), "EXISTS")) exists = true;
    }
    if (exists) cb();
  }
}

}  // namespace corvane::imapacct
