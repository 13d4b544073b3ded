#pragma once
// The prefetch that fills an account's offline cache shortly after it
// connects: a bounded part of its mail, calendars and contacts, read through
// the cache wrappers so that each answer is stored as if the page had asked.

#include <chrono>
#include <cstdint>
#include <string>

#include "app/mail_backend.h"
#include "app/prefetch_bound.h"
#include "base/context.h"
#include "base/instant.h"
#include "base/log.h"
#include "pim/stores.h"

namespace corvane::cache {
class Store;
}

namespace corvane::app {

struct PrefetchLimits {
  std::chrono::milliseconds wait{8'000};                                 // after connecting
  std::int64_t cache_max = 0;                                            // a quarter of it is the attachment budget
  std::int64_t att_max = 0;                                              // 0: no attachments
  std::chrono::milliseconds object_time = kPrefetchObjectTime;           // to read and expand one calendar object
  std::chrono::milliseconds calendar_time = pim::kPrefetchCalendarTime;  // for all of them
};

inline constexpr int kPrefetchFolders = 30;
inline constexpr std::int64_t kPrefetchListLimit = 100;
inline constexpr int kPrefetchInboxMessages = 100;
inline constexpr int kPrefetchOtherMessages = 20;
inline constexpr std::int64_t kPrefetchAttachmentCap = 5 << 20;
// Attachment reads, besides their bytes: each is a request and a file of its
// own, so a message of many tiny parts would otherwise cost a request per part.
// A message rarely carries more than a few dozen; a prefetch reads a few per
// message of the up to 680 it reads.
inline constexpr int kPrefetchAttachmentsPerMessage = 100;
inline constexpr int kPrefetchAttachmentReads = 5'000;

// What a prefetch may still spend on attachments.
struct AttachmentBudget {
  std::int64_t bytes = 0;
  int reads = kPrefetchAttachmentReads;
};

// The whole prefetch of one account; the backends are its wrappers (any may
// be null). Gives false when ctx ended first.
bool prefetch(const Context& ctx, MailBackend* mail, pim::CalendarStore* calendars, pim::ContactStore* contacts,
              cache::Store* store, const PrefetchLimits& limits, const Logger& log, const std::string& account_name);

void prefetch_mail(const Context& ctx, MailBackend& mail, cache::Store& store, const PrefetchLimits& limits);

// Reads the message's attachments that belong in the cache; gives the
// budget left, none after a network failure.
AttachmentBudget prefetch_attachments(const Context& ctx, MailBackend& mail, cache::Store& store,
                                      const mail::Message& message, bool inbox, AttachmentBudget budget,
                                      std::int64_t att_max);

// 00:00 of the first day of the month before now's, in the computer's zone,
// and five calendar months later.
std::pair<Instant, Instant> prefetch_calendar_range(Instant now);

}  // namespace corvane::app
