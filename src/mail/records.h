#pragma once
// The records in which mail crosses the system: the page and the API server
// exchange them as JSON, the offline cache and outbox store them, and every
// mail backend produces and consumes them.
//
// Ids are opaque to everyone but the backend that made them. For messages
// parsed from their raw form an attachment id is its part path ("1", "2.1");
// an upload id is an upload-store id (32 lower-case hex digits), a reference
// "<message id>|<part path>", a JMAP blob id, or "local:" + 16 hex digits for
// an attachment added while offline.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/json_fwd.h"

namespace corvane::mail {

// A mailbox.
struct Address {
  std::string name;   // display name, already decoded
  std::string email;  // local part, "@", domain; no angle brackets

  // "Name <email>", or the bare e-mail without a name. For display only: no
  // quoting, no encoding.
  std::string to_string() const;

  bool operator==(const Address&) const = default;
};

// The state marks of a message.
struct Flags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool forwarded = false;
  bool draft = false;

  bool operator==(const Flags&) const = default;
};

// A change of marks: an absent mark stays as it is, true sets, false clears.
// The draft mark cannot be changed.
struct FlagChange {
  std::optional<bool> seen;
  std::optional<bool> flagged;
  std::optional<bool> answered;
  std::optional<bool> forwarded;

  // Applies the change to `flags`.
  void apply(Flags& flags) const;
  bool empty() const { return !seen && !flagged && !answered && !forwarded; }

  bool operator==(const FlagChange&) const = default;
};

// One entry of a message list.
struct Summary {
  std::string id;
  std::string thread_id;                // only where the server has conversations
  std::vector<std::string> folder_ids;  // every folder that holds the message
  std::string subject;
  std::string preview;  // at most 256 characters of plain text
  std::vector<Address> from;
  std::vector<Address> to;
  Instant date;  // zero when missing
  std::int64_t size = 0;
  bool has_attachment = false;  // an attachment that is not an inline image
  Flags flags;
  std::string importance;  // "high", "low" or empty for normal
  std::vector<std::string> categories;
  // Part of the message could not be read (a value or its structure was cut
  // at a limit); what is here is what could be.
  bool incomplete = false;

  bool operator==(const Summary&) const = default;
};

// One non-body part of a message.
struct Attachment {
  std::string id;             // part path, or the JMAP blob id
  std::string name;           // never empty for parsed messages
  std::string type;           // lower case, no parameters
  std::int64_t size = 0;      // decoded size
  std::string cid;            // Content-ID without angle brackets
  bool inline_image = false;  // an image shown inside the HTML body

  bool operator==(const Attachment&) const = default;
};

// One whole message as the page shows it; its JSON has the Summary fields at
// the top level.
struct Message : Summary {
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::vector<Address> reply_to;
  std::string message_id;                // without angle brackets
  std::vector<std::string> in_reply_to;  // without angle brackets
  std::vector<std::string> references;   // without angle brackets, header order
  std::string text;                      // plain-text body, UTF-8
  std::string html;                      // HTML body, UTF-8
  std::vector<Attachment> attachments;   // inline images included
  // Canonical header name ("Content-Type") to its first value, decoded.
  std::map<std::string, std::string> headers;
  std::string read_receipt_to;  // e-mail a read receipt is asked for
  // "to", "cc" and "bcc" to the names of their groups without members: such
  // as "undisclosed-recipients", or a draft's recipient still being typed.
  std::map<std::string, std::vector<std::string>> empty_groups;

  bool operator==(const Message&) const = default;
};

struct Folder {
  std::string id;
  std::string name;       // the last path element
  std::string parent_id;  // empty at the top
  std::string role;       // "inbox", "drafts", "sent", "trash", "junk", "archive", ...
  std::int64_t total = 0;
  std::int64_t unread = 0;
  std::int64_t sort_order = 0;  // smaller first
  bool subscribed = false;
  bool shared = false;
  bool read_only = false;
  // The server's hierarchy separator; empty where the protocol has none.
  // Rules that name folders by path join the names with it.
  std::string delimiter;

  bool operator==(const Folder&) const = default;
};

// The sort key of a query: one of the constants below.
using SortField = std::string;
inline constexpr const char* kSortDate = "date";
inline constexpr const char* kSortFrom = "from";
inline constexpr const char* kSortSubject = "subject";
inline constexpr const char* kSortSize = "size";

// The page's request for one page of a message list.
struct Query {
  std::string folder_id;
  std::string text;  // free-text search
  bool unread_only = false;
  bool flagged = false;
  SortField sort;
  bool ascending = false;  // false: newest, largest or last first
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  // Brings the query into range: a limit outside 1..500 becomes 100, a
  // negative offset 0, a sort key other than the four (case matters) "date".
  void normalize();

  bool operator==(const Query&) const = default;
};

struct ListResult {
  std::int64_t total = 0;   // matching messages in all
  std::int64_t offset = 0;  // the offset actually used
  std::vector<Summary> messages;

  bool operator==(const ListResult&) const = default;
};

// A sender identity; also kept in the configuration file per account.
struct Identity {
  std::string id;
  std::string name;
  std::string email;
  std::vector<Address> reply_to;
  std::vector<Address> bcc;
  std::string text_sig;
  std::string html_sig;
  bool may_delete = false;

  bool operator==(const Identity&) const = default;
};

struct Quota {
  std::string id;
  std::string name;
  std::string type;  // "octets" or "count"
  std::int64_t used = 0;
  std::int64_t limit = 0;
  std::string scope;

  bool operator==(const Quota&) const = default;
};

// An attachment of a draft, by reference.
struct Upload {
  std::string id;
  std::string name;
  std::string type;  // media type, possibly with parameters
  std::int64_t size = 0;
  std::string cid;             // Content-ID of an inline image, no angle brackets
  bool inline_image = false;   // referenced from the HTML body
  std::string source_account;  // the account holding the content, when not the sender's

  bool operator==(const Upload&) const = default;
};

// A message being written, as the page sends it.
struct Draft {
  std::string id;  // the stored draft this one replaces; empty for a new one
  std::string identity_id;
  Address from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::vector<Address> bcc;
  std::vector<Address> reply_to;
  std::string subject;
  std::string text;
  std::string html;
  std::vector<Upload> attachments;
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string importance;  // "high", "low" or empty
  bool read_receipt = false;
  std::string reply_to_id;    // marked answered after sending
  std::string forward_of_id;  // marked forwarded after sending
  std::optional<Instant> send_at;

  // The envelope recipients: To, Cc, then Bcc, each e-mail that is not blank
  // once (compared trimmed, without regard to case), in the form first met.
  std::vector<std::string> recipients() const;

  bool operator==(const Draft&) const = default;
};

CORVANE_JSON_DECLARE(Address);
CORVANE_JSON_DECLARE(Flags);
CORVANE_JSON_DECLARE(FlagChange);
CORVANE_JSON_DECLARE(Summary);
CORVANE_JSON_DECLARE(Attachment);
CORVANE_JSON_DECLARE(Message);
CORVANE_JSON_DECLARE(Folder);
CORVANE_JSON_DECLARE(Query);
CORVANE_JSON_DECLARE(ListResult);
CORVANE_JSON_DECLARE_TEXT(Summary);
CORVANE_JSON_DECLARE_TEXT(ListResult);
CORVANE_JSON_DECLARE(Identity);
CORVANE_JSON_DECLARE(Quota);
CORVANE_JSON_DECLARE(Upload);
CORVANE_JSON_DECLARE(Draft);

}  // namespace corvane::mail
