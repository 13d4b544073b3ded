#pragma once
// Small pieces that the calendar, contact, settings and file routes share.
// Include from .cpp files only.

#include <string>
#include <string_view>

#include "api/deps.h"
#include "api/errors.h"
#include "api/http.h"
#include "base/json.h"

namespace corvane::api {

// "bad request: <detail>".
Error bad_request(std::string_view detail);

// "bad request: feature not supported by this account".
Error feature_unsupported();

// An id taken from a path or query, already decoded once: refused with
// "bad request: invalid <kind> id" when it is empty (unless allowed), is not
// UTF-8, holds a control character, or has a "." or ".." segment, so that it
// cannot reach a store as a relative reference to something else.
const std::string& checked_id(std::string_view kind, const std::string& id, bool allow_empty = false);

// The path value of that name, checked as an id of the kind.
const std::string& path_id(const Request& req, std::string_view name, std::string_view kind);

// {"id": id}
Json id_answer(const std::string& id);

// Publishes an event of the type for the request's account, without data.
void publish(Deps& d, const Request& req, const std::string& type);

// Every value of a query key, decoded, in order; nothing when the key is absent.
std::optional<std::vector<std::string>> query_values(const Request& req, std::string_view key);

}  // namespace corvane::api
