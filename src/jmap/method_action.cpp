/*
 * Builds error sentences from a protocol name and an error type. method_action turns the name into
 * a phrase such as "list the messages", and the refusal functions set that phrase into a sentence
 * and pair it with an ErrorCode. set_refusal handles the errors of single records and passes the
 * rest to method_refusal. http_refusal takes a phrase that is already made. The functions share
 * only the two constant tables, so they can be called in any order and from several threads.
 */
#include "jmap/method_action.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace corvane::jmap {

namespace {

// The objects of each data type as a user names them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNouns{{
    {"Email", "messages"},
    {"Mailbox", "folders"},
    {"Thread", "conversations"},
    {"SearchSnippet", "search results"},
    {"EmailSubmission", "messages to send"},
    {"Identity", "sender identities"},
    {"VacationResponse", "automatic reply"},
    {"SieveScript", "rules"},
    {"Calendar", "calendars"},
    {"CalendarEvent", "events"},
    {"CalendarEventNotification", "event notifications"},
    {"ParticipantIdentity", "calendar identities"},
    {"AddressBook", "address books"},
    {"ContactCard", "contacts"},
    {"FileNode", "files"},
    {"Blob", "attachments"},
    {"Principal", "directory"},
    {"ShareNotification", "sharing notifications"},
    {"Quota", "storage quota"},
}};

// What each method verb does to them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kVerbs{{
    {"get", "read the {}"},
    {"query", "list the {}"},
    {"set", "save changes to the {}"},
    {"changes", "check the {} for changes"},
    {"queryChanges", "check the {} for changes"},
    {"copy", "copy the {}"},
    {"import", "import the {}"},
    {"parse", "read the {}"},
    {"validate", "check the {}"},
    {"lookup", "look up the {}"},
}};

// Compares whole keys, case included. An empty result means "not in the table", so an entry must
// not have an empty text.
template <size_t N>
std::string_view find(const std::array<std::pair<std::string_view, std::string_view>, N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

// "Email/query" splits at index 5 into "Email" and "query", which give "messages" and "list the
// {}", so the result is "list the messages". When either half is unknown the whole name is kept:
// "Foo/get" becomes "carry out Foo/get".
std::string method_action(std::string_view method) {
  // These two come before the tables: the tables would turn the first into "save changes to the
  // messages to send", and they have no verb for the second.
  if (method == "EmailSubmission/set") return "send the message";
  if (method == "Principal/getAvailability") return "look up the free/busy times";
  const auto slash = method.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view noun = find(kNouns, method.substr(0, slash));
    const std::string_view verb = find(kVerbs, method.substr(slash + 1));
    // The pattern comes from a table at run time, so fmt cannot check it while compiling;
    // fmt::runtime allows that. A pattern with a second {} would throw here, as there is one
    // argument.
    if (!noun.empty() && !verb.empty()) return fmt::format(fmt::runtime(verb), noun);
  }
  return fmt::format("carry out {}", method.empty() ? std::string_view("the request") : method);
}

Refusal method_refusal(std::string_view method, std::string_view type) {
  const std::string action = method_action(method);
  // RFC 8620 3.6.2 and the set errors a method may answer as a whole.
  if (type == "serverUnavailable") {
    return {fmt::format("the server could not {} just now; try again later", action), ErrorCode::unavailable};
  }
  if (type == "forbidden" || type == "accountReadOnly") {
    return {fmt::format("the server refused to {}: this account may not do that", action),
            ErrorCode::permission_denied};
  }
  if (type == "overQuota") {
    return {fmt::format("the server refused to {}: it has no space left", action), ErrorCode::insufficient_storage};
  }
  if (type == "stateMismatch") {
    return {fmt::format("the server refused to {}: the data changed on the server meanwhile", action),
            ErrorCode::conflict};
  }
  // Types not matched above, an empty one included, end here without a reason in the text.
  return {fmt::format("the server refused to {}", action), ErrorCode::internal};
}

Refusal set_refusal(std::string_view method, std::string_view type, const std::vector<std::string>& properties) {
  const std::string action = method_action(method);
  // RFC 8620 5.3 and 8621 7.5: the set errors of one record.
  if (type == "tooLarge") {
    // The slash in the prefix keeps "EmailSubmission/" methods out, which is why its set call is
    // named separately.
    if (method.starts_with("Email/") || method == "EmailSubmission/set") {
      return {"the message is larger than the server accepts", ErrorCode::too_large};
    }
    return {fmt::format("the server refused to {}: it is larger than the server accepts", action),
            ErrorCode::too_large};
  }
  if (type == "invalidProperties" || type == "invalidPatch" || type == "invalidEmail" || type == "invalidRecipients" ||
      type == "noRecipients") {
    if (properties.empty()) {
      return {fmt::format("the server refused to {}: it does not accept the values given", action),
              ErrorCode::invalid_argument};
    }
    // The names are joined with commas: "subject" and "to" become "subject, to".
    std::string names;
    for (const auto& p : properties) names += (names.empty() ? "" : ", ") + p;
    return {fmt::format("the server refused to {}: it does not accept the value of {}", action, names),
            ErrorCode::invalid_argument};
  }
  if (type == "alreadyExists") {
    return {fmt::format("the server refused to {}: it already exists", action), ErrorCode::invalid_argument};
  }
  // No code is given, so the default of Refusal, internal, applies.
  if (type == "notFound") return {fmt::format("the server refused to {}: it no longer exists", action)};
  if (type == "rateLimit") {
    return {fmt::format("the server could not {} just now; try again later", action), ErrorCode::unavailable};
  }
  // Types such as forbidden, overQuota and stateMismatch read the same for one record as for a
  // whole method.
  return method_refusal(method, type);
}

Refusal http_refusal(std::string_view action, int status) {
  switch (status) {
    case 403:
      return {fmt::format("the server refused to {}: this account may not do that", action),
              ErrorCode::permission_denied};
    case 413:
      return {fmt::format("the server refused to {}: the request is larger than the server accepts", action),
              ErrorCode::too_large};
    case 429:
    case 503: return {fmt::format("the server could not {} just now; try again later", action), ErrorCode::unavailable};
    case 507:
      return {fmt::format("the server refused to {}: it has no space left", action), ErrorCode::insufficient_storage};
    // The number stays in the text because the status has no wording of its own: 500 for "list the
    // messages" gives "the server could not list the messages (HTTP status 500)". The code is the
    // default, internal.
    default: return {fmt::format("the server could not {} (HTTP status {})", action, status)};
  }
}

}  // namespace corvane::jmap
