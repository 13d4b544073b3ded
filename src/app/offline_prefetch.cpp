/*
 * Warms an account's offline cache by asking its backends for a bounded part of their data and
 * dropping the answers; storing them is left to the wrappers passed in. prefetch waits, then goes
 * through mail, calendars and contacts in turn. Within mail, one attachment budget is handed by
 * value from message to message and comes back reduced. A failed request costs its own part and
 * the rest goes on, while an ended context stops the work.
 */
#include "app/offline_prefetch.h"

#include <algorithm>

#include <date/tz.h>

#include "app/mail_cache.h"
#include "app/offline_errors.h"
#include "base/read_gate.h"
#include "cache/store.h"
#include "cache/store_json.h"

namespace corvane::app {

// Counts in calendar months, so the year rolls over by itself: 15 March gives 1 February to 1
// July, and 10 January starts at 1 December of the year before.
std::pair<Instant, Instant> prefetch_calendar_range(Instant now) {
  using namespace std::chrono;
  const auto* zone = date::current_zone();
  // Local time decides the month: around midnight on the first, UTC may be in another one.
  auto local = zone->to_local(time_point_cast<seconds>(now.to_system()));
  date::year_month_day ymd{floor<date::days>(local)};
  auto first = ymd.year() / ymd.month() / date::day(1);
  auto start_ym = date::year_month(first.year(), first.month()) - date::months(1);
  auto end_ym = start_ym + date::months(5);
  auto to_instant = [&](date::year_month ym) {
    date::local_days d{ym / date::day(1)};
    // On a clock change midnight can occur twice or not at all, and to_sys without a choice throws
    // then.
    auto sys = zone->to_sys(d, date::choose::earliest);
    return Instant::from_system(time_point_cast<system_clock::duration>(sys));
  };
  return {to_instant(start_ym), to_instant(end_ym)};
}

AttachmentBudget prefetch_attachments(const Context& ctx, MailBackend& mail, cache::Store& store,
                                      const mail::Message& m, bool inbox, AttachmentBudget budget,
                                      std::int64_t att_max) {
  if (att_max <= 0) return budget;
  const std::int64_t cap = std::min(att_max, kPrefetchAttachmentCap);
  int reads = 0;
  for (const auto& a : m.attachments) {
    if (ctx.done() || budget.bytes <= 0 || budget.reads <= 0 || reads >= kPrefetchAttachmentsPerMessage) break;
    if (!a.inline_image && !inbox) continue;
    if (a.size <= 0 || a.size > cap) continue;
    // One already cached counts as read: otherwise each start would read the
    // next share of a message of many parts, and the cache would keep growing.
    const bool cached = store.has(attachment_key(m.id, a.id));
    // Too big for the bytes left, but a later, smaller one may still fit, so the loop goes on and
    // no read is spent.
    if (!cached && a.size > budget.bytes) continue;
    ++reads;
    --budget.reads;
    if (cached) continue;
    try {
      auto r = mail.attachment(ctx, m.id, a.id, a.name, a.type);
      // The content is read to its end and dropped here, so that a caching wrapper behind mail
      // sees it pass.
      std::size_t n = copy_to(*r, [](std::string_view) {});
      r->close();
      // Charged by the bytes received, not the stated size, so the budget can drop below zero; the
      // test at the top of the loop allows for that.
      budget.bytes -= static_cast<std::int64_t>(n);
    } catch (const Error& e) {
      // An empty budget also stops the attachments of later messages; other errors skip just this
      // one.
      if (is_offline_failure(e)) return AttachmentBudget{0, 0};
    }
  }
  return budget;
}

void prefetch_mail(const Context& ctx, MailBackend& mail, cache::Store& store, const PrefetchLimits& limits) {
  std::vector<mail::Folder> folders;
  try {
    folders = mail.folders(ctx);
  } catch (const Error&) {
    return;
  }
  try {
    mail.identities(ctx);
  } catch (const Error&) {
  }
  // A cache of 500 MiB gives 125 MiB for attachments; the number of reads keeps its default.
  AttachmentBudget budget{limits.cache_max / 4};
  int listed = 0;
  for (const auto& f : folders) {
    if (ctx.done() || listed >= kPrefetchFolders) return;
    if (!f.subscribed && f.role.empty()) continue;
    ++listed;
    mail::ListResult res;
    try {
      res = mail.list(ctx, mail::Query{f.id, "", false, false, mail::kSortDate, false, 0, kPrefetchListLimit});
    } catch (const Error&) {
      continue;
    }
    const bool inbox = f.role == "inbox";
    const std::size_t max = inbox ? kPrefetchInboxMessages : kPrefetchOtherMessages;
    for (std::size_t i = 0; i < res.messages.size() && i < max; ++i) {
      if (ctx.done()) return;
      const auto& s = res.messages[i];
      mail::Message m;
      if (!store.get("msg:" + s.id, m)) {
        try {
          m = mail.get(ctx, s.id);
        } catch (const Error&) {
          continue;
        }
      }
      // Comes after the fetch, so message texts are read even with attachments off.
      if (limits.att_max < 1) continue;
      const bool has_inline = std::any_of(m.attachments.begin(), m.attachments.end(),
                                          [](const mail::Attachment& a) { return a.inline_image; });
      if (s.has_attachment || has_inline) {
        budget = prefetch_attachments(ctx, mail, store, m, inbox, budget, limits.att_max);
      }
    }
  }
}

bool prefetch(const Context& ctx, MailBackend* mail, pim::CalendarStore* calendars, pim::ContactStore* contacts,
              cache::Store* store, const PrefetchLimits& limits, const Logger& log, const std::string& account_name) {
  if (store == nullptr) return false;
  if (!ctx.sleep_for(limits.wait)) return false;
  const auto started = std::chrono::steady_clock::now();
  if (mail != nullptr) prefetch_mail(ctx, *mail, *store, limits);
  if (calendars != nullptr && !ctx.done()) {
    try {
      // One bound for the whole of it, besides each object's: it ends with
      // the program's context as well.
      const Context timed = ctx.with_timeout(limits.calendar_time);
      const Context cal_ctx = timed.with_meter(ReadGate::program().meter());
      calendars->calendars(cal_ctx);
      auto [from, to] = prefetch_calendar_range(Instant::now());
      PrefetchBound bound(*store, log, account_name, limits.object_time);
      calendars->occurrences_bounded(cal_ctx, {}, from, to, date::current_zone(), bound);
    } catch (const Error&) {
    }
  }
  if (contacts != nullptr && !ctx.done()) {
    const Context people = ctx.with_meter(ReadGate::program().meter());
    try {
      contacts->address_books(people);
    } catch (const Error&) {
    }
    try {
      contacts->contacts_text(people, {});
    } catch (const Error&) {
    }
  }
  // Looks at ctx, not at the calendars' timed context: running out of calendar time still counts
  // as finished, an ended account does not.
  if (ctx.done()) return false;
  log.debug("offline cache prefetched",
            {{"account", account_name}, {"duration", std::chrono::steady_clock::now() - started}});
  return true;
}

}  // namespace corvane::app
