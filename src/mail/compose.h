#pragma once
// Composing the raw RFC 5322 message of a draft, with its MIME structure, as
// the backends that work with raw messages store, upload and submit it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/reader.h"
#include "mail/records.h"

namespace corvane::mail {

// Opens the content of one attachment of a draft; throws corvane::Error when
// it cannot. Called once per attachment, while composing.
using AttachmentOpener = std::function<ReaderPtr(const Upload&)>;

// n random bytes as 2n lower-case hexadecimal digits.
using RandomHex = std::function<std::string(std::size_t n_bytes)>;

struct Composed {
  std::string raw;         // the whole message, CR LF line ends
  std::string message_id;  // without angle brackets
};

// The message of a draft, dated send_time at its own offset. Writes no Bcc
// header (see with_bcc). The opener may be empty for drafts without
// attachments. Throws corvane::Error:
//   "compose: sender address missing", "compose: no content source for
//   attachment <quoted name>", "open attachment <quoted name>: <cause>", "encode attachment <quoted name>: <cause>".
Composed compose(const Draft& draft, const AttachmentOpener& open, const Instant& send_time);
// The same with the random source of the Message-ID and the boundaries given,
// so that output can be reproduced.
Composed compose(const Draft& draft, const AttachmentOpener& open, const Instant& send_time, const RandomHex& random);

// A new Message-ID without brackets: 32 random hex digits, "@" and the domain
// of the sender (after the last "@"), or "localhost" when there is none.
std::string new_message_id(std::string_view sender_email);
std::string new_message_id(std::string_view sender_email, const RandomHex& random);

// The raw message with a first header line "Bcc: <list>" for the copies that
// are stored (drafts, sent copies); unchanged when bcc is empty. Submitted
// messages never carry it.
std::string with_bcc(std::string_view raw, const std::vector<Address>& bcc);

}  // namespace corvane::mail
