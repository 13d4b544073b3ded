#pragma once
// A request a DAV server refused, in plain words that name what was to be
// read or changed, never the request's address: not allowed (403), a conflict (409,
// 424), too large (413), no space left (507), try again later (429, 503),
// any other status in words. The server's answer goes to the log and stays in
// the chain, so that its status and code stay reachable. Not found (404),
// modified on the server (412), refused credentials (401) and failures without
// an answer stay as they are: their callers act on them.

#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace corvane::dav {

// action says what the server refused to do: "save the event",
// "delete \"a.txt\"", "list the address book".
Error plain_refusal(const Error& e, std::string_view action, const Logger& log);

// Runs the request, giving its refusals in plain words.
template <class F>
decltype(auto) refused_in_plain_words(std::string_view action, const Logger& log, F&& write) {
  try {
    return std::forward<F>(write)();
  } catch (const Error& e) {
    throw plain_refusal(e, action, log);
  }
}

}  // namespace corvane::dav
