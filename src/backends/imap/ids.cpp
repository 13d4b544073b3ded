/*
 * Turns raw mailbox names and UIDs into ids and back. "~" is not in the base64url alphabet, so the
 * first one marks the end of the folder part; parse_message_id relies on that and hands this part
 * to folder_raw, whose error passes through.
 */
#include "backends/imap/ids.h"

#include <array>

#include "base/base64.h"
#include "base/error.h"

namespace corvane::imapacct {

std::string folder_id(std::string_view raw) { return base64_encode(raw, Base64Alphabet::url, false); }

std::string folder_raw(std::string_view id) {
  auto raw = base64_decode(id, {.alphabet = Base64Alphabet::url, .padding = Base64Padding::none});
  if (!raw) throw Error("invalid folder id");
  return *std::move(raw);
}

std::string message_id(std::string_view raw, uint32_t uid) { return folder_id(raw) + "~" + std::to_string(uid); }

MessageRef parse_message_id(std::string_view id) {
  size_t tilde = id.find('~');
  if (tilde == std::string_view::npos) throw Error("invalid message id");
  MessageRef ref;
  ref.raw = folder_raw(id.substr(0, tilde));
  std::string_view num = id.substr(tilde + 1);
  if (num.empty()) throw Error("invalid message id");
  uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') throw Error("invalid message id");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit: v is below 2^32 before every multiplication, so the 64-bit sum
    // can't overflow however many digits follow.
    if (v > 0xffffffffULL) throw Error("invalid message id");
  }
  if (v == 0) throw Error("invalid message id");
  ref.uid = static_cast<uint32_t>(v);
  return ref;
}

std::string leaf_name(std::string_view name, std::string_view delimiter) {
  if (delimiter.empty()) return std::string(name);
  size_t p = name.rfind(delimiter);
  if (p == std::string_view::npos) return std::string(name);
  // A name that ends in its delimiter gives "".
  return std::string(name.substr(p + delimiter.size()));
}

}  // namespace corvane::imapacct
