#pragma once
// Mailbox names in modified UTF-7 and the compact form of UID lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::imap {

// The raw (modified UTF-7) form of a UTF-8 mailbox name.
std::string encode_mailbox(std::string_view name);
// The UTF-8 name of a raw mailbox name; groups that do not decode stay as they are.
std::string decode_mailbox(std::string_view raw);

// Ascending numbers and ranges joined by ",", such as 1:3,7; "" for no UIDs.
std::string format_uid_set(const std::vector<uint32_t>& uids);

}  // namespace corvane::imap
