#pragma once
// Members of the server's JSON records, read leniently: a member that is
// missing or of another type reads as empty.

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
// The "list" array of a /get answer (empty when there is none).
Json list_of(const Json& args);

}  // namespace corvane::jmapmail
