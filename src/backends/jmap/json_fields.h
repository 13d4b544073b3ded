#pragma once
// Members of the server's JSON records, read leniently: a member that is
// missing or of another type reads as empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "mail/records.h"

namespace corvane::jmapmail {

std::string str(const Json& o, const char* key);
std::int64_t num(const Json& o, const char* key);
bool boolean(const Json& o, const char* key);
std::vector<mail::Address> addresses(const Json& o, const char* key);
std::vector<std::string> strings(const Json& o, const char* key);
// The member, or a null value.
const Json& member(const Json& o, const char* key);
// Records one /get answer may hold: far above the mailboxes, calendars and
// address books of a real account (pages of messages and events are asked
// for in hundreds), far below what would take gigabytes once converted.
inline constexpr std::size_t kMaxListRecords = 100'000;

// The "list" array of a /get answer (empty when there is none). An item that
// is not an object, or more than kMaxListRecords items, is an error.
const Json& list_of(const Json& args);

}  // namespace corvane::jmapmail
