#pragma once
// Reading JSON request bodies and writing JSON answers the one way every
// route does. Include it from .cpp files only (it brings in the JSON library).

#include <cstddef>

#include "api/errors.h"
#include "api/http.h"
#include "base/json.h"

namespace corvane::api {

// Bodies are read through this limit; a longer JSON value fails as cut off.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The first JSON value of the body (anything after it is ignored). An empty,
// malformed, cut-off or too deeply nested body throws "bad request: invalid
// JSON: <reason>".
Json read_json_body(Request& req, std::size_t limit = kMaxBodyBytes);

// Reads the body into target: records match keys without regard to case and
// ignore unknown ones, maps keep their keys; "null" leaves target unchanged.
// Every failure is a bad request.
template <class T>
void decode(Request& req, T& target) {
  Json j = read_json_body(req);
  if (j.is_null()) return;
  try {
    json::read_value(j, target, "");
  } catch (const Error& e) {
    throw wrapf(ErrBadRequest, "{}: invalid JSON: {}", ErrBadRequest, e);
  } catch (const std::exception& e) {
    throw wrapf(ErrBadRequest, "{}: invalid JSON: {}", ErrBadRequest, e.what());
  }
}

// JSON answer: "Content-Type: application/json; charset=utf-8",
// "Cache-Control: no-store"; body "{}" for no value, else the value on one
// line and a line feed.
void write_json(Response& res, int status, const std::optional<Json>& value);
// The same answer for a value that is JSON text already, moved in as it is.
void write_json_text(Response& res, int status, std::string text);
// An answer whose JSON text is written already (json::encode), carried to
// write_json as the document's binary kind, which no answer holds otherwise.
Json json_text(std::string text);

// {"error": the error's whole text, "code": the name of its code}.
void write_error(Response& res, int status, const Error& err);

}  // namespace corvane::api
