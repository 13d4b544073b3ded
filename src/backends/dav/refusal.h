#pragma once
// A change a DAV server refused, in the words the file store gives: not
// allowed (403), too large (413) and no space left (507). The server's answer stays in the
// chain, so that its status and code stay reachable.

#include <utility>

#include "base/error.h"

namespace corvane::dav {

// The refusal in plain words; any other error as it is.
Error plain_refusal(const Error& e);

// Runs the write, giving its refusals in plain words.
template <class F>
decltype(auto) refused_in_plain_words(F&& write) {
  try {
    return std::forward<F>(write)();
  } catch (const Error& e) {
    throw plain_refusal(e);
  }
}

}  // namespace corvane::dav
