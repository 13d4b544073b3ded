#pragma once
// The text of what a call throws, for tests that compare error messages.

#include <exception>
#include <functional>
#include <string>

#include "base/error.h"

namespace corvane::testing {

// The text of the Error fn throws, or "" when it throws none.
inline std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The text of any exception fn throws, or "(no error)": for checks whose
// cases all expect one, so that a missing error reads plainly in the failure.
inline std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace corvane::testing
