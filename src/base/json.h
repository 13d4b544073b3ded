#pragma once
// JSON record mapping. A record declares its JSON form once, as a list of
// fields (key, member, flags); the same list serves writing and reading.
//
//   CORVANE_JSON_RECORD(Address,
//       json::field("name", &Address::name, json::omit_empty),
//       json::field("email", &Address::email))
//
// Writing keeps the order of the fields; map keys come out sorted. A list or
// map field that is empty is written as null unless marked omit_empty (left
// out) or empty_as_value ([] or {}). Reading matches object keys to field keys
// exactly first and then without regard to case, ignores unknown keys and
// leaves absent fields at their defaults; map keys are kept exactly.

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/instant.h"
#include "base/json_fwd.h"
#include "base/text.h"

namespace corvane::json {

enum Flags : unsigned {
  always = 0,
  omit_empty = 1,      // left out when it holds its zero value
  empty_as_value = 2,  // an empty list or map is written as [] or {}, not null
};

// A key that can be written between quotes as it is.
constexpr bool plain_key(std::string_view key) {
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
  bool plain = plain_key(key);
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = always) {
  return Field<T, M>{key, member, flags, plain_key(key)};
}

// The fields of Base written at the same level as the record's own.
template <class Base>
struct Embed {};
template <class Base>
constexpr Embed<Base> embed() {
  return {};
}

// ---- values ---------------------------------------------------------------

template <class V>
void write_value(Json& j, const V& v, unsigned flags = always);
template <class V>
void read_value(const Json& j, V& v, std::string_view key);
template <class V>
bool is_empty(const V& v);

template <class>
inline constexpr bool is_vector = false;
template <class U, class A>
inline constexpr bool is_vector<std::vector<U, A>> = true;
template <class>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;
template <class>
inline constexpr bool is_string_map = false;
template <class U, class C, class A>
inline constexpr bool is_string_map<std::map<std::string, U, C, A>> = true;

[[noreturn]] void type_mismatch(const Json& j, std::string_view expected, std::string_view key);
[[noreturn]] void out_of_range(const Json& j, std::string_view key);

template <class V>
bool is_empty(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == 0;
  } else if constexpr (is_vector<V> || is_string_map<V>) {
    return v.empty();
  } else if constexpr (is_optional<V>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<V, Json>) {
    return v.is_null() || (v.is_structured() && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty());
  } else {
    return false;  // records are never left out
  }
}

template <class V>
void write_value(Json& j, const V& v, unsigned flags) {
  if constexpr (std::is_same_v<V, std::string>) {
    j = v;
  } else if constexpr (std::is_same_v<V, bool>) {
    j = v;
  } else if constexpr (std::is_integral_v<V>) {
    j = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    j = static_cast<double>(v);
  } else if constexpr (std::is_same_v<V, Instant>) {
    j = v.rfc3339();
  } else if constexpr (std::is_same_v<V, Json>) {
    j = v;
  } else if constexpr (is_optional<V>) {
    if (v) {
      write_value(j, *v, flags);
    } else {
      j = nullptr;
    }
  } else if constexpr (is_vector<V>) {
    if (v.empty() && !(flags & empty_as_value)) {
      j = nullptr;
      return;
    }
    j = Json::array();
    for (const auto& item : v) {
      Json e;
      write_value(e, item);
      j.push_back(std::move(e));
    }
  } else if constexpr (is_string_map<V>) {
    if (v.empty() && !(flags & empty_as_value)) {
      j = nullptr;
      return;
    }
    j = Json::object();
    // The keys of a std::map are sorted and unique: append them, since a
    // lookup by key in the ordered object is a linear search.
    auto& entries = static_cast<Json::object_t::Container&>(j.get_ref<Json::object_t&>());
    entries.reserve(v.size());
    for (const auto& [k, item] : v) {
      Json e;
      write_value(e, item);
      entries.emplace_back(k, std::move(e));
    }
  } else {
    write_json_value(j, v);  // a record or a type with its own form (found by ADL)
  }
}

template <class V>
void read_value(const Json& j, V& v, std::string_view key) {
  if constexpr (std::is_same_v<V, Json>) {
    v = j;
  } else if constexpr (is_optional<V>) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    typename V::value_type inner{};
    read_value(j, inner, key);
    v = std::move(inner);
  } else {
    if (j.is_null()) {
      if constexpr (is_vector<V> || is_string_map<V>) v.clear();
      return;  // null leaves other values as they are
    }
    if constexpr (std::is_same_v<V, std::string>) {
      if (!j.is_string()) type_mismatch(j, "string", key);
      v = j.template get<std::string>();
    } else if constexpr (std::is_same_v<V, bool>) {
      if (!j.is_boolean()) type_mismatch(j, "bool", key);
      v = j.template get<bool>();
    } else if constexpr (std::is_integral_v<V>) {
      // A number the member cannot hold is refused, never wrapped or cut.
      if (j.is_number_unsigned()) {
        auto n = j.template get<std::uint64_t>();
        if (!std::in_range<V>(n)) out_of_range(j, key);
        v = static_cast<V>(n);
      } else if (j.is_number_integer()) {
        auto n = j.template get<std::int64_t>();
        if (!std::in_range<V>(n)) out_of_range(j, key);
        v = static_cast<V>(n);
      } else if (j.is_number_float()) {
        double d = j.template get<double>();
        if (d != std::trunc(d)) type_mismatch(j, "integer", key);
        // [-2^63, 2^63): the doubles that convert to a 64-bit integer.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) out_of_range(j, key);
        auto n = static_cast<std::int64_t>(d);
        if (!std::in_range<V>(n)) out_of_range(j, key);
        v = static_cast<V>(n);
      } else {
        type_mismatch(j, "integer", key);
      }
    } else if constexpr (std::is_floating_point_v<V>) {
      if (!j.is_number()) type_mismatch(j, "number", key);
      v = static_cast<V>(j.template get<double>());
    } else if constexpr (std::is_same_v<V, Instant>) {
      if (!j.is_string()) type_mismatch(j, "time", key);
      auto parsed = Instant::parse_rfc3339(j.template get_ref<const std::string&>());
      if (!parsed) throw Error(fmt::format("json: cannot parse {} as a time for {}", j.dump(), quote(key)));
      v = *parsed;
    } else if constexpr (is_vector<V>) {
      if (!j.is_array()) type_mismatch(j, "list", key);
      v.clear();
      v.reserve(j.size());
      for (const auto& e : j) {
        typename V::value_type item{};
        read_value(e, item, key);
        v.push_back(std::move(item));
      }
    } else if constexpr (is_string_map<V>) {
      if (!j.is_object()) type_mismatch(j, "object", key);
      v.clear();
      for (const auto& [k, e] : j.items()) {
        typename V::mapped_type item{};
        read_value(e, item, k);
        v[k] = std::move(item);
      }
    } else {
      read_json_value(j, v);  // found by ADL
    }
  }
}

// ---- records --------------------------------------------------------------

template <class T, class M>
void write_field(Json& obj, const T& rec, const Field<T, M>& f) {
  const M& value = rec.*(f.member);
  if ((f.flags & omit_empty) && is_empty(value)) return;
  Json e;
  write_value(e, value, f.flags);
  obj[std::string(f.key)] = std::move(e);
}

template <class T, class Base>
void write_field(Json& obj, const T& rec, const Embed<Base>&) {
  Json base;
  write_json_value(base, static_cast<const Base&>(rec));
  for (auto& [k, e] : base.items()) obj[k] = e;
}

template <class T, class... F>
void write_record(Json& j, const T& rec, const std::tuple<F...>& fields) {
  j = Json::object();
  std::apply([&](const auto&... f) { (write_field(j, rec, f), ...); }, fields);
}

template <class T, class M>
bool read_field(const Json& e, std::string_view key, bool exact, T& rec, const Field<T, M>& f) {
  if (exact ? key != f.key : !iequals(key, f.key)) return false;
  read_value(e, rec.*(f.member), f.key);
  return true;
}

template <class T, class Base>
bool read_field(const Json&, std::string_view, bool, T&, const Embed<Base>&) {
  return false;  // the embedded record reads the object itself
}

void expect_object(const Json& j);

template <class T, class M>
bool field_key_is(const Field<T, M>& f, std::string_view key) {
  return f.key == key;
}
template <class Base>
bool field_key_is(const Embed<Base>&, std::string_view) {
  return false;
}

template <class T, class M>
void read_embed(const Json&, T&, const Field<T, M>&) {}
template <class T, class Base>
void read_embed(const Json& j, T& rec, const Embed<Base>&) {
  read_json_value(j, static_cast<Base&>(rec));
}

template <class T, class... F>
void read_record(const Json& j, T& rec, const std::tuple<F...>& fields) {
  if (j.is_null()) return;
  expect_object(j);
  // Embedded bases first, so that the record's own fields win on a clash.
  std::apply([&](const auto&... f) { (read_embed(j, rec, f), ...); }, fields);
  // Keys that match only without regard to case first, so that an exact key
  // wins wherever it stands in the object.
  auto exact = [&](std::string_view key) {
    return std::apply([&](const auto&... f) { return (field_key_is(f, key) || ...); }, fields);
  };
  // Plain loop variables rather than structured bindings: lambdas may not
  // capture those before clang 16 (the fuzzing build uses clang).
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& e = it.value();
    if (!exact(key)) std::apply([&](const auto&... f) { return (read_field(e, key, false, rec, f) || ...); }, fields);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& e = it.value();
    std::apply([&](const auto&... f) { return (read_field(e, key, true, rec, f) || ...); }, fields);
  }
}

// ---- text written directly ---------------------------------------------------
//
// The same text dump(to_json(v)) gives, written straight into a string, without
// building the document first. Records defined with CORVANE_JSON_RECORD write
// themselves where their text writer is visible (CORVANE_JSON_DECLARE_TEXT);
// every other value goes through its document.

// Text appended to a string through a pointer: the string is grown ahead in
// large steps and cut to what was written when the writer ends, so that a
// byte or a run costs a compare and a copy rather than a library call.
class TextOut {
 public:
  explicit TextOut(std::string& s) : s_(s), p_(nullptr), end_(nullptr) {
    std::size_t used = s_.size();
    s_.resize(std::max(s_.capacity(), used + 64));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { s_.resize(size()); }

  // At least n bytes to write from the returned place on; advance_to() takes them.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance_to(char* p) { p_ = p; }
  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    p_ += v.size();
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - s_.data()); }
  void truncate(std::size_t n) { p_ = s_.data() + n; }

 private:
  void grow(std::size_t n);
  std::string& s_;
  char* p_;
  char* end_;
};

// Bytes a JSON string holds as they are: printable ASCII but '"' and '\\'.
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Where the run of plain bytes from i on ends.
inline std::size_t plain_run(std::string_view s, std::size_t i) {
  // Eight at a time: none under 0x20, none '"' or '\\', none from 0x80 up.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    std::uint64_t special = ((x - ones * 0x20) & ~x) | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\')) | x;
    if (special & highs) break;
    i += 8;
  }
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// A string with escapes or bytes from 0x80 up; plain bytes end at `plain`.
void append_quoted_escaping(TextOut& out, std::string_view s, std::size_t plain);

// A JSON string: the escapes of dump(); invalid UTF-8 replaced as dump() does.
inline void append_quoted(TextOut& out, std::string_view s) {
  std::size_t plain = plain_run(s, 0);
  if (plain != s.size()) return append_quoted_escaping(out, s, plain);
  // Most strings: nothing to escape or check.
  char* p = out.room(s.size() + 2);
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  out.advance_to(p);
}
// A comma unless first, then the quoted key and its colon.
inline void append_key(TextOut& out, bool first, std::string_view key, bool plain) {
  if (!plain) {
    if (!first) out.put(',');
    append_quoted(out, key);
    out.put(':');
    return;
  }
  char* p = out.room(key.size() + 4);
  if (!first) *p++ = ',';
  *p++ = '"';
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p++ = ':';
  out.advance_to(p);
}
void append_document(TextOut& out, const Json& j);
void append_double(TextOut& out, double d);

template <class V>
concept has_text_form = requires(TextOut& out, const V& v) {
  write_json_text(out, v, TextOf<V>{});
};

template <class V>
void write_text(TextOut& out, const V& v, unsigned flags = always) {
  if constexpr (std::is_same_v<V, std::string>) {
    append_quoted(out, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    out.put(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_integral_v<V>) {
    char buf[24];
    auto n = static_cast<std::int64_t>(v);
    char* end = buf + sizeof buf;
    char* p = end;
    auto u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (n < 0) *--p = '-';
    out.put(std::string_view(p, static_cast<std::size_t>(end - p)));
  } else if constexpr (std::is_floating_point_v<V>) {
    append_double(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<V, Instant>) {
    char* p = out.room(Instant::kRfc3339Max + 2);
    *p++ = '"';
    p += v.rfc3339_to(p);  // digits and signs only
    *p++ = '"';
    out.advance_to(p);
  } else if constexpr (std::is_same_v<V, Json>) {
    append_document(out, v);
  } else if constexpr (is_optional<V>) {
    if (v) {
      write_text(out, *v, flags);
    } else {
      out.put("null");
    }
  } else if constexpr (is_vector<V>) {
    if (v.empty() && !(flags & empty_as_value)) {
      out.put("null");
      return;
    }
    out.put('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.put(',');
      first = false;
      write_text(out, item);
    }
    out.put(']');
  } else if constexpr (is_string_map<V>) {
    if (v.empty() && !(flags & empty_as_value)) {
      out.put("null");
      return;
    }
    out.put('{');
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.put(',');
      first = false;
      append_quoted(out, k);
      out.put(':');
      write_text(out, item);
    }
    out.put('}');
  } else if constexpr (has_text_form<V>) {
    write_json_text(out, v, TextOf<V>{});
  } else {
    Json j;
    write_json_value(j, v);
    append_document(out, j);
  }
}

template <class T, class M>
void write_field_text(TextOut& out, bool& first, const T& rec, const Field<T, M>& f) {
  const M& value = rec.*(f.member);
  if ((f.flags & omit_empty) && is_empty(value)) return;
  append_key(out, first, f.key, f.plain);
  first = false;
  write_text(out, value, f.flags);
}

template <class>
inline constexpr bool is_embed = false;
template <class Base>
inline constexpr bool is_embed<Embed<Base>> = true;

template <class T, class... F>
void write_record_text(TextOut& out, const T& rec, const std::tuple<F...>& fields) {
  if constexpr ((is_embed<F> || ...)) {
    // The embedded record's keys may be taken over by the record's own.
    Json j;
    write_record(j, rec, fields);
    append_document(out, j);
  } else {
    out.put('{');
    bool first = true;
    std::apply([&](const auto&... f) { (write_field_text(out, first, rec, f), ...); }, fields);
    out.put('}');
  }
}

// ---- documents --------------------------------------------------------------

template <class V>
Json to_json(const V& v) {
  Json j;
  write_value(j, v, empty_as_value);
  return j;
}

template <class V>
V from_json(const Json& j) {
  V v{};
  read_value(j, v, "");
  return v;
}

// Parses JSON text in time linear in its size (objects with many keys
// included); a syntax error becomes an Error with the parser's reason, and so
// does nesting deeper than 512 levels (json_bounds.h has the bounds). A key
// given twice keeps its first place and its last value.
Json parse(std::string_view text);

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced, not fatal.
std::string dump(const Json& j, int indent = -1);

// Appends the text of v to out.
template <class V>
void write_text(std::string& out, const V& v, unsigned flags = always) {
  TextOut text(out);
  write_text(text, v, flags);
}

template <class V>
std::string encode(const V& v, int indent = -1) {
  if (indent >= 0) return dump(to_json(v), indent);
  std::string out;
  write_text(out, v, empty_as_value);
  return out;
}

template <class V>
V decode(std::string_view text) {
  return from_json<V>(parse(text));
}

}  // namespace corvane::json

// Records in an unnamed namespace that are only read or only written leave
// one of the functions unused.
#define CORVANE_JSON_RECORD(T, ...)                                                                              \
  [[maybe_unused]] void write_json_value(::corvane::Json& j, const T& v) {                                       \
    ::corvane::json::write_record(j, v, std::make_tuple(__VA_ARGS__));                                           \
  }                                                                                                              \
  [[maybe_unused]] void write_json_text(::corvane::json::TextOut& out, const T& v, ::corvane::json::TextOf<T>) { \
    static const auto fields = std::make_tuple(__VA_ARGS__);                                                     \
    ::corvane::json::write_record_text(out, v, fields);                                                          \
  }                                                                                                              \
  [[maybe_unused]] void read_json_value(const ::corvane::Json& j, T& v) {                                        \
    ::corvane::json::read_record(j, v, std::make_tuple(__VA_ARGS__));                                            \
  }
