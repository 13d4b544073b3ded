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

// Every CR and LF replaced by a blank, so a value stays on its header line.
std::string sanitize_header(std::string_view value);

}  // namespace corvane::mail
