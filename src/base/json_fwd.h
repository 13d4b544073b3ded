#pragma once
// What a record header needs to declare its JSON form without pulling in the
// whole JSON library.

#include <nlohmann/json_fwd.hpp>

namespace corvane {
// Ordered, so that records keep the key order of their tables.
using Json = nlohmann::ordered_json;
}  // namespace corvane

// Declares the JSON form of a record type (define it with CORVANE_JSON_RECORD).
#define CORVANE_JSON_DECLARE(T)                               \
  void write_json_value(::corvane::Json& j, const T& v);      \
  void read_json_value(const ::corvane::Json& j, T& v)
