#pragma once
// A command that changes something, refused by the IMAP server: read in plain
// words by its response code (RFC 5530) as JMAP's refusals are, with a code
// of the same kind. The server's answer goes to the log and stays in the
// chain. A command the server did not understand (BAD) and failures of the
// connection stay as they are.

#include <string_view>
#include <utility>

#include "base/log.h"
#include "imap/client.h"

namespace corvane::imapacct {

// action says what the server refused to do: "save the draft",
// "delete the folder \"Old\"".
// A BAD answer comes back as it is.
Error change_refusal(const imap::StatusError& e, std::string_view action, const Logger& log);

// Runs the change, giving its refusals in plain words; anything else passes
// on untouched.
template <class F>
decltype(auto) refused_in_plain_words(std::string_view action, const Logger& log, F&& change) {
  try {
    return std::forward<F>(change)();
  } catch (const imap::StatusError& e) {
    if (e.status() != "NO") throw;
    throw change_refusal(e, action, log);
  }
}

}  // namespace corvane::imapacct
