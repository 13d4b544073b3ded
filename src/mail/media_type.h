#pragma once
// Content-Type and Content-Disposition values: a type and its parameters,
// with RFC 2231 continuations and charset-encoded values resolved.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mail {

struct MediaType {
  std::string type;                           // lower case, no parameters
  std::map<std::string, std::string> params;  // names in lower case
};

// Nothing when the value does not read: an empty or malformed type (with
// `require_subtype`, one without "/subtype"), a malformed parameter, or the
// same parameter twice with different values. A trailing ";" is accepted.
std::optional<MediaType> parse_media_type(std::string_view value, bool require_subtype);

// The media type the system's /etc/mime.types gives a file name's extension
// (any case); empty when it names none.
std::string type_for_file_name(const std::string& name);

}  // namespace corvane::mail
