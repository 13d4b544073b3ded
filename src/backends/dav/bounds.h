#pragma once
// What one call of the DAV stores may read from the server. Far above real
// accounts (tens of calendars, a month of events, some thousand cards), they
// keep a hostile or broken server from growing memory without end.

#include <cstddef>

namespace corvane::dav {

// Calendars or address books of one home set, and the bytes of its listing.
inline constexpr std::size_t kMaxCollections = 2'000;
inline constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
// The calendar data or vCards that one call keeps, over all its answers.
inline constexpr std::size_t kMaxCallBytes = 64 * 1024 * 1024;

}  // namespace corvane::dav
