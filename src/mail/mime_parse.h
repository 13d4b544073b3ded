#pragma once
// Reading raw RFC 5322 / MIME messages into the mail records, and the header
// and plain-text helpers the backends use for list entries.
//
// Parsing is lenient: a missing or malformed Content-Type reads as plain
// US-ASCII text, a malformed multipart body ends its list of parts, header
// words that do not decode stay as they were, address lists that fail strict
// parsing are split by hand, a part whose transfer encoding is broken keeps
// what decoded (possibly nothing), and
// entities nested deeper than 20 levels below the top are left out (the
// message is then marked incomplete). Only an unreadable header block makes
// parse() fail.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "mail/header.h"
#include "mail/records.h"

namespace corvane::mail {

// One leaf entity of a message as the MIME walk produces it.
struct ParsedPart {
  std::string path;                           // "1", "2", "2.1"; "1" for a message that is not multipart
  std::string content_type;                   // lower case, no parameters; "text/plain" when absent or unreadable
  std::map<std::string, std::string> params;  // names in lower case
  std::string disposition;                    // "attachment", "inline" or empty
  std::string filename;                       // decoded and cleaned; may be empty
  std::string content_id;                     // without angle brackets
  std::string body;                           // after transfer decoding, before charset decoding
  std::int64_t size = 0;                      // of the body after transfer decoding
  bool body_left_out = false;                 // the walk kept only the size (see walk_parts)
};

// The text and HTML a message record carries in all: a larger body part is
// listed with the attachments instead, for the page to read through the
// part route, so that a message of hundreds of megabytes does not go to the
// page as one JSON text.
inline constexpr std::size_t kMaxBodyText = 4u << 20;

// The whole message record; id, folders, flags and categories stay empty.
// Throws "parse message header: …".
Message parse(std::string_view raw);

// One leaf part by its path. Throws "parse message: …" or
// "part \"<path>\" not found".
ParsedPart extract_part(std::string_view raw, std::string_view path);

// Where one leaf part lies in a raw message (offsets into it), so that the
// part can be read again without walking the whole message.
struct PartSpan {
  std::string path;
  std::size_t header_at = 0;  // its header block, blank line included
  std::size_t header_size = 0;
  std::size_t body_at = 0;
  std::size_t body_size = 0;
};

// The leaves in walk order, nothing decoded. Throws "parse message: …".
std::vector<PartSpan> index_parts(std::string_view raw);
// The span of the path; null when the message has no such leaf.
const PartSpan* find_span(const std::vector<PartSpan>& spans, std::string_view path);
// The part of a span that index_parts gave for the same raw message, as
// extract_part gives it.
ParsedPart extract_span(std::string_view raw, const PartSpan& span);

// One leaf read on its own as the walk reads it. Its header block comes
// from read_leaf_header (or is the message's own header for a message that
// is not multipart); content is its raw content, measured and not decoded
// beyond keep as in walk_parts.
Header read_leaf_header(std::string_view header_text);
ParsedPart read_leaf(const Header& header, const std::string& path, std::string_view content,
                     std::size_t keep = SIZE_MAX);
// A leaf whose content was not read, only its decoded size known: as the
// walk gives a part it left out.
ParsedPart describe_leaf(const Header& header, const std::string& path, std::int64_t decoded_size);
// Whether the walk splits an entity of this header into parts (a multipart
// type with a boundary); any other entity is a leaf.
bool is_multipart(const Header& header);
// Whether parse() shows a leaf as the text or HTML body, when it fits in
// kMaxBodyText, rather than listing it with the attachments.
bool shown_as_body(const ParsedPart& part);
// The record parse() gives for a message of this header and size whose
// leaves are parts, in walk order; cut: entities below the depth limit were
// left out.
Message message_from_parts(const Header& header, std::int64_t raw_size, std::vector<ParsedPart> parts, bool cut);
// The deepest an entity lies below the top entity before the walk leaves it
// out.
inline constexpr int kMaxPartDepth = 20;

// The MIME walk from the top entity; *cut (when given) tells whether
// entities below the depth limit were left out. A part larger than keep
// bytes (decoded, for base64) is not copied or decoded, unless it is
// quoted-printable: its body stays empty, size is what it would decode to,
// and body_left_out is set.
std::vector<ParsedPart> walk_parts(const Header& header, std::string_view body, bool* cut = nullptr,
                                   std::size_t keep = SIZE_MAX);

// RFC 2047 decoding of a header value; values without encoded words, and
// words that do not decode, stay as they are.
std::string decode_header(std::string_view value);

// An address list: strict RFC 5322 first, else split at commas by hand.
// The names of groups without members are added to *empty_groups, when
// given, for a strict reading.
std::vector<Address> parse_address_list(std::string_view value, std::vector<std::string>* empty_groups = nullptr);

// Every "<id>" in the value, without the angle brackets.
std::vector<std::string> parse_message_ids(std::string_view value);

// "high", "low" or empty, from the Importance and X-Priority values.
std::string parse_importance(std::string_view importance, std::string_view x_priority);

// An RFC 5322 date, or the zero instant.
Instant parse_date_lenient(std::string_view value);

// Plain text from HTML: block ends become line breaks, tags and script,
// style and head elements go, character references are decoded, blanks are
// collapsed, at most one empty line in a row.
std::string html_to_text(std::string_view html);

// At most 256 characters of the plain body (or the HTML body's text when the
// plain one is blank) on one line.
std::string make_preview(std::string_view text, std::string_view html);

// A file name safe to offer: the last path element, control and
// shell-special characters replaced by "_"; empty for "." and "..".
std::string sanitize_filename(std::string_view name);

// A made-up name for a part without one: "part-2-1.pdf".
std::string default_name(std::string_view media_type, std::string_view path);

}  // namespace corvane::mail
