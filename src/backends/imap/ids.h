#pragma once
// Folder and message ids of "imap" accounts. A folder id is the raw mailbox
// name (as it travels on the wire) in unpadded base64url; a message id is the
// folder id, "~" and the UID in decimal. UIDVALIDITY is deliberately not part
// of the id: ids stay stable for the page across reconnects.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::imapacct {

// The folder id of a raw mailbox name.
std::string folder_id(std::string_view raw);

// The raw mailbox name of a folder id; "" for "". Throws "invalid folder id".
std::string folder_raw(std::string_view id);

std::string message_id(std::string_view raw, uint32_t uid);

struct MessageRef {
  std::string raw;  // raw mailbox name
  uint32_t uid = 0;

  bool operator==(const MessageRef&) const = default;
};

// Throws the folder id's error, or "invalid message id" when there is no "~"
// or the UID is not a decimal number in 1..2^32-1.
MessageRef parse_message_id(std::string_view id);

// The part of name after the last delimiter; the whole name when the
// delimiter is empty or absent.
std::string leaf_name(std::string_view name, std::string_view delimiter);

}  // namespace corvane::imapacct
