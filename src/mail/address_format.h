#pragma once
// Addresses and free text as header values of outgoing messages: RFC 5322
// mailboxes and RFC 2047 encoded words in UTF-8.

#include <string>
#include <string_view>
#include <vector>

#include "mail/records.h"

namespace corvane::mail {

// One mailbox: `"Name" <local@domain>`, an encoded-word name, or the bare
// `<local@domain>`. The local part is quoted when it is not a dot-atom.
std::string format_address(const Address& address);

// local@domain with both parts present and a domain that can stand in a
// header as it is: a dot-atom or a domain literal.
bool is_address(std::string_view email);

// The addresses whose e-mail is not blank, formatted and joined with ", ";
// empty when none remains. An entry that is no address is written as an
// empty group named by its text ("bob":;), which parse_address_list gives
// back among the empty groups.
std::string format_address_list(const std::vector<Address>& addresses);

// The text as it is when it holds only tabs and printable ASCII, else the
// whole text as Q-encoded words.
std::string encode_header_value(std::string_view text);

// RFC 2047 encoded words of UTF-8 text ("=?utf-8?q?…?=" / "=?utf-8?b?…?="),
// each at most 75 characters, never splitting a character, separated by
// single blanks.
std::string q_encode_words(std::string_view text);
std::string b_encode_words(std::string_view text);

// Every line break and other control character (C0 but the tab, DEL, C1,
// U+2028 and U+2029) replaced by one blank, so that text never reaches a
// header line of its own, whatever reads it.
std::string sanitize_header(std::string_view value);

// sanitize_header applied to every text of a draft that becomes header text
// (names, e-mails, subject, message ids, attachment names, types and
// content ids): the one step every sending and draft path takes. Message
// ids too long for any header line are left out of the thread.
void sanitize_draft_headers(Draft& draft);

// What follows "name:" on a header line for the value: a blank, then the
// value folded at blanks between its words (between addresses, message ids
// or encoded words), continuation lines starting with a blank: lines of at
// most 78 characters where the text allows it, never more than 998 unless
// one word alone is longer. Only single blanks between visible characters
// fold, so unfolding gives the value back. Structured values keep quoted
// strings whole unless a line would pass 998, and start on the next line
// when their first word does not fit after the name; in unstructured ones
// (a subject) an encoded word is split to fit its line.
std::string fold_header_value(std::string_view name, std::string_view value, bool structured = true);

}  // namespace corvane::mail
