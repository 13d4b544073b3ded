#pragma once
// What a record header needs to declare its JSON form without pulling in the
// whole JSON library.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {
namespace json {
// Names the exact type a text writer is for, so that one for a base record
// is never taken for a record derived from it.
template <class T>
struct TextOf {};
class TextOut;
}  // namespace json
// Ordered, so that records keep the key order of their tables.
using Json = nlohmann::ordered_json;
}  // namespace corvane

// Declares the JSON form of a record type (define it with CORVANE_JSON_RECORD).
#define CORVANE_JSON_DECLARE(T)                          \
  void write_json_value(::corvane::Json& j, const T& v); \
  void read_json_value(const ::corvane::Json& j, T& v)

// Makes a record's text writer (defined by CORVANE_JSON_RECORD) visible where
// it is encoded, so that json::encode writes it without a document.
#define CORVANE_JSON_DECLARE_TEXT(T) \
  void write_json_text(::corvane::json::TextOut& out, const T& v, ::corvane::json::TextOf<T>)
