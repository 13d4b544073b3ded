#pragma once
// How IMAP answers become mail records and how queries and changes become
// IMAP arguments. Pure functions, kept apart from the connection handling so
// that they can be tested on their own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "imap/client.h"
#include "mail/records.h"

namespace corvane::imapacct {

// The result of one folder list: the folders to show and the maps the
// service keeps until the next list.
struct FolderListing {
  std::vector<mail::Folder> folders;
  std::map<std::string, std::string> delims;  // raw name -> delimiter
  std::map<std::string, std::string> roles;   // role -> raw name
};

// Role detection (special-use attributes first, then well-known leaf names,
// first mailbox in list order wins), parents, sort order and the skipping of
// \Noselect mailboxes without children.
FolderListing build_folders(const std::vector<imap::MailboxInfo>& boxes);

// The items fetched for a list page and for one whole message.
inline constexpr const char* kListItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (IMPORTANCE X-PRIORITY)])";
inline constexpr const char* kMessageItems = "(UID FLAGS BODY.PEEK[])";

// A SEARCH criteria text and the search text that follows it.
struct SearchCriteria {
  std::string criteria;
  std::string text;  // empty: no text criterion

  // The arguments after the criteria (text, FROM, text, TO, text); they
  // refer to this object.
  std::vector<imap::Arg> args() const;
};
SearchCriteria search_criteria(const mail::Query& q);

// The SORT key list of a normalised query ("REVERSE ARRIVAL", "SUBJECT", ...).
std::string sort_key(const mail::Query& q);

struct ParsedFlags {
  mail::Flags flags;
  std::vector<std::string> categories;
};
ParsedFlags parse_flags(const std::vector<std::string>& flags);

// A category as a valid IMAP keyword; "" when nothing is left.
std::string keyword(std::string_view category);

// Strict INTERNALDATE ("07-Mar-2024 09:05:00 +0100"); nothing when it does not match.
std::optional<Instant> parse_internal_date(std::string_view text);

std::vector<mail::Address> envelope_addrs(const imap::Token& list);
bool has_attachment(const imap::Token& structure);

mail::Summary summary_from_fetch(std::string_view raw, const imap::FetchItem& item);

// The texts of a list token (FLAGS).
std::vector<std::string> token_texts(const imap::Token& list);

// The quotas in the untagged QUOTA replies of GETQUOTAROOT.
std::vector<mail::Quota> parse_quotas(const std::vector<imap::Line>& lines);

}  // namespace corvane::imapacct
