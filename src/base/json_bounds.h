#pragma once
// Reading JSON from outside the process within bounds: neither its nesting
// (copying and destroying a value recurse once per level), nor its number of
// values (each tens of bytes in memory, from as little as two bytes of
// text), nor the memory the document holds once read is up to the sender.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace corvane {
class ChunkedText;
class Context;
}  // namespace corvane

namespace corvane::json {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 512;

struct ParseLimits {
  std::size_t max_depth = kMaxDepth;
  std::size_t max_values = SIZE_MAX;  // values of every kind, arrays and objects included
  std::size_t max_held = SIZE_MAX;    // bytes the document holds, as held_bytes counts them
  bool whole_text = true;             // false: the first value counts, what follows it is not read
  // When given: once it ends, reading stops with its error, so that a caller
  // who left does not keep a long answer being read for no one.
  const Context* stop = nullptr;
};

// "json: nesting deeper than <n> levels" / "json: more than <n> values" /
// "json: the document holds more than <n> MB once read" wrap these.
extern const Error ErrTooDeep;
extern const Error ErrTooManyValues;
extern const Error ErrTooMuchHeld;

// json::parse within the limits (parse(text) is this with the defaults); a
// text beyond them is an Error naming the limit. values, when given,
// receives the number of values read.
Json parse(std::string_view text, const ParseLimits& limits, std::size_t* values = nullptr);
// The same from a text in blocks, each given back once read: the text is
// consumed, so that it and the document never both stand whole.
Json parse(ChunkedText&& text, const ParseLimits& limits, std::size_t* values = nullptr);

// The values in j as parse counts them (j itself and everything within).
std::size_t count_values(const Json& j);

// The memory j holds (its values, strings, members and their keys) as the
// allocator hands it out, counted as parse counts it for max_held; parse
// adds what its key index holds while an object of many keys is read.
std::size_t held_bytes(const Json& j);

// j as a 64-bit integer when it is a number that converts (a double cut
// toward zero); nothing for other values and numbers out of range.
std::optional<std::int64_t> as_int64(const Json& j);

}  // namespace corvane::json
