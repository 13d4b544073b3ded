#pragma once
// What a JMAP method call does, in words a user reads in an error: a method
// the server refused or could not be asked names the action, not the method.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::jmap {

// "list the messages" for "Email/query", "save changes to the events" for
// "CalendarEvent/set"; "carry out <method>" for a method not known here.
std::string method_action(std::string_view method);

// The text and code of a method-level error answer of the type: the server
// refused the action (unavailable, permission denied, no space left or a
// conflict where the type says so; internal otherwise).
struct Refusal {
  std::string text;
  ErrorCode code = ErrorCode::internal;
};
Refusal method_refusal(std::string_view method, std::string_view type);

// The text and code of one record the server refused in a */set call, by
// its set error type and the properties it names: invalid values, too
// large, no space left, not allowed, try again later; the server refused
// the action otherwise.
Refusal set_refusal(std::string_view method, std::string_view type, const std::vector<std::string>& properties);

// The text and code of an HTTP error status answering a request for the action.
Refusal http_refusal(std::string_view action, int status);

}  // namespace corvane::jmap
