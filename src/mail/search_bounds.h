#pragma once
// What one mail search may read from a server that filters no further than
// its text (the unread and flagged filters are applied here), so that pages
// matching nothing cannot follow each other without end: past the bound the
// search answers what it found, with a total that says more may follow.

#include <chrono>

#include "base/answer_pager.h"

namespace corvane::mail {

// Pages of 100 to 200 messages: 100 of them look through 10,000 to 20,000
// messages of a folder, some seconds of a real server's time.
inline constexpr std::size_t kMaxSearchPages = 100;
inline constexpr std::chrono::seconds kSearchTime{60};
inline constexpr PageBounds kSearchBounds{SIZE_MAX, SIZE_MAX, kMaxSearchPages, kSearchTime};

}  // namespace corvane::mail
