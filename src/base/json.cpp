#include "base/json.h"
#include "base/json_bounds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chunked_text.h"
#include "base/context.h"
#include "base/read_gate.h"

namespace corvane::json {

namespace {
const char* kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "value";
    default: return "number";
  }
}

// The parser's messages start with an internal tag in brackets; the reason is what follows.
std::string parser_reason(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}
// What the allocator hands out for n bytes: a header and rounding to 16.
constexpr std::size_t heap(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// Text longer than the string's inline room lives on the heap.
std::size_t text_held(const std::string& s) {
  constexpr std::size_t kInline = 15;
  return s.capacity() > kInline ? heap(s.capacity() + 1) : 0;
}

using Entry = Json::object_t::Container::value_type;

// What a value holds beyond its own sizeof(Json), children included.
std::size_t payload(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return heap(sizeof(Json::string_t)) + text_held(j.get_ref<const Json::string_t&>());
    case Json::value_t::binary: return heap(sizeof(Json::binary_t)) + j.get_binary().capacity();
    case Json::value_t::array: {
      const auto& a = j.get_ref<const Json::array_t&>();
      std::size_t n = heap(sizeof(Json::array_t)) + a.capacity() * sizeof(Json);
      for (const auto& v : a) n += payload(v);
      return n;
    }
    case Json::value_t::object: {
      const auto& entries = static_cast<const Json::object_t::Container&>(j.get_ref<const Json::object_t&>());
      std::size_t n = heap(sizeof(Json::object_t)) + entries.capacity() * sizeof(Entry);
      for (const auto& [k, v] : entries) n += text_held(k) + payload(v);
      return n;
    }
    default: return 0;
  }
}

// Builds the document like the library's own parser, except that the keys
// of a large object are found through a hash index: the ordered object
// looks keys up one by one, which makes many keys quadratic.
class LinearBuilder {
 public:
  explicit LinearBuilder(const ParseLimits& limits) : limits_(limits) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    enter();
    stack_.push_back(Frame{Json::object(), {}, {}, {}});
    hold(heap(sizeof(Json::object_t)));
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) {
    enter();
    stack_.push_back(Frame{Json::array(), {}, {}, {}});
    hold(heap(sizeof(Json::array_t)));
    return true;
  }
  bool end_array() { return end(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  Json result;
  std::size_t values = 0;
  std::size_t held = 0;  // bytes the document and the key indexes hold so far

 private:
  // A slot of an object's key index: the key's hash and its entry's
  // position plus one (0: free). The keys stay in the entries alone.
  struct Slot {
    std::size_t hash;
    std::size_t at;
  };
  struct Frame {
    Json value;
    std::string key;
    // An object's entries while it is read: the object's own have a const
    // key, so each growth of their vector would copy every entry, values and
    // all, where these move.
    std::vector<std::pair<std::string, Json>> entries;
    // Built once the object has grown: open addressing, at most half full.
    std::vector<Slot> index;
  };
  static constexpr std::size_t kIndexFrom = 16;
  // Values read between two looks at the caller's context: well under a
  // millisecond of reading.
  static constexpr std::size_t kStopCheckEvery = 4096;

  // Copying or destroying a value recurses once per level, and every value
  // costs tens of bytes beyond its text: both are bounded while reading.
  void enter() {
    if (stack_.size() >= limits_.max_depth) {
      throw Error::wrap(fmt::format("json: nesting deeper than {} levels", limits_.max_depth), ErrTooDeep);
    }
    count();
  }
  void count() {
    if (++values > limits_.max_values) {
      throw Error::wrap(fmt::format("json: more than {} values", limits_.max_values), ErrTooManyValues);
    }
    if (limits_.stop != nullptr && values % kStopCheckEvery == 0) limits_.stop->check();
  }

  void hold(std::size_t bytes) {
    held += bytes;
    // What the document takes counts on its call's meter too, in steps, so
    // that the parse of one answer can wait its turn like its reading.
    unmetered_ += bytes;
    if (unmetered_ >= kMeterStep && limits_.stop != nullptr && limits_.stop->meter() != nullptr) {
      limits_.stop->meter()->draw(*limits_.stop, std::exchange(unmetered_, 0));
    }
    if (held > limits_.max_held) {
      const std::size_t mb = limits_.max_held >> 20;
      throw Error::wrap(mb << 20 == limits_.max_held
                            ? fmt::format("json: the document holds more than {} MB once read", mb)
                            : fmt::format("json: the document holds more than {} bytes once read", limits_.max_held),
                        ErrTooMuchHeld);
    }
  }

  bool end() {
    Frame& f = stack_.back();
    drop_index(f);
    if (f.value.is_object()) {
      auto& entries = static_cast<Json::object_t::Container&>(f.value.get_ref<Json::object_t&>());
      held -= f.entries.capacity() * sizeof(Entry);
      entries.reserve(f.entries.size());
      for (auto& [k, v] : f.entries) entries.emplace_back(std::move(k), std::move(v));
      hold(entries.capacity() * sizeof(Entry));
    }
    Json v = std::move(f.value);
    stack_.pop_back();
    return add(std::move(v));
  }

  // Where f.key is among f's entries, or where it goes (their end), found
  // through the index, which learns it.
  std::size_t find_or_place(Frame& f) {
    const std::size_t n = f.entries.size();
    if (2 * (n + 1) > f.index.size()) grow_index(f);
    const std::size_t hash = std::hash<std::string_view>{}(f.key);
    const std::size_t mask = f.index.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = f.index[i];
      if (s.at == 0) {
        s = Slot{hash, n + 1};
        return n;
      }
      if (s.hash == hash && f.entries[s.at - 1].first == f.key) return s.at - 1;
    }
  }

  void grow_index(Frame& f) {
    std::vector<Slot> old = std::move(f.index);
    const std::size_t size = std::max<std::size_t>(4 * kIndexFrom, 2 * old.size());
    if (!old.empty()) held -= heap(old.size() * sizeof(Slot));
    hold(heap(size * sizeof(Slot)));
    f.index.assign(size, Slot{0, 0});
    const std::size_t mask = size - 1;
    if (old.empty()) {
      for (std::size_t at = 0; at < f.entries.size(); ++at) {
        const std::size_t hash = std::hash<std::string_view>{}(f.entries[at].first);
        std::size_t i = hash & mask;
        while (f.index[i].at != 0) i = (i + 1) & mask;
        f.index[i] = Slot{hash, at + 1};
      }
    } else {
      for (const Slot& s : old) {
        if (s.at == 0) continue;
        std::size_t i = s.hash & mask;
        while (f.index[i].at != 0) i = (i + 1) & mask;
        f.index[i] = s;
      }
    }
  }

  void drop_index(Frame& f) {
    if (f.index.empty()) return;
    held -= heap(f.index.size() * sizeof(Slot));
    std::vector<Slot>().swap(f.index);
  }

  bool add(Json v) {
    if (!v.is_structured()) {
      count();
      hold(payload(v));
    }
    if (stack_.empty()) {
      hold(sizeof(Json));
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      auto& items = f.value.get_ref<Json::array_t&>();
      const std::size_t before = items.capacity();
      items.push_back(std::move(v));
      hold((items.capacity() - before) * sizeof(Json));
      return true;
    }
    auto& entries = f.entries;
    std::size_t at = entries.size();
    if (entries.size() < kIndexFrom) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == f.key) at = i;
      }
    } else {
      at = find_or_place(f);
    }
    if (at < entries.size()) {
      held -= std::min(held, payload(entries[at].second));
      entries[at].second = std::move(v);
    } else {
      const std::size_t before = entries.capacity();
      entries.emplace_back(std::move(f.key), std::move(v));
      hold((entries.capacity() - before) * sizeof(Entry) + text_held(entries.back().first));
    }
    return true;
  }

  static constexpr std::size_t kMeterStep = 1u << 20;
  const ParseLimits& limits_;
  std::vector<Frame> stack_;
  std::size_t unmetered_ = 0;
};

}  // namespace

void type_mismatch(const Json& j, std::string_view expected, std::string_view key) {
  if (key.empty()) throw Error(fmt::format("json: cannot read {} as {}", kind_name(j), expected));
  throw Error(fmt::format("json: cannot read {} into field {} of type {}", kind_name(j), quote(key), expected));
}

void out_of_range(const Json& j, std::string_view key) {
  if (key.empty()) throw Error(fmt::format("json: number {} out of range", j.dump()));
  throw Error(fmt::format("json: number {} out of range for field {}", j.dump(), quote(key)));
}

void expect_object(const Json& j) {
  if (!j.is_object()) throw Error(fmt::format("json: cannot read {} as an object", kind_name(j)));
}

const Error ErrTooDeep = Error::known("json: nesting too deep");
const Error ErrTooManyValues = Error::known("json: too many values");
const Error ErrTooMuchHeld = Error::known("json: the document holds too much memory");

Json parse(std::string_view text) { return parse(text, ParseLimits{}); }

namespace {
template <class Iterator>
Json parse_range(Iterator first, Iterator last, const ParseLimits& limits, std::size_t* values) {
  try {
    LinearBuilder b(limits);
    Json::sax_parse(std::move(first), std::move(last), &b, nlohmann::detail::input_format_t::json, limits.whole_text);
    if (values != nullptr) *values = b.values;
    return std::move(b.result);
  } catch (const Json::exception& e) {
    throw Error("json: " + parser_reason(e));
  }
}
}  // namespace

Json parse(std::string_view text, const ParseLimits& limits, std::size_t* values) {
  return parse_range(text.begin(), text.end(), limits, values);
}

Json parse(ChunkedText&& text, const ParseLimits& limits, std::size_t* values) {
  // Whatever is left unread goes when the parse ends, refused or not.
  ChunkedText consumed = std::move(text);
  return parse_range(ChunkedText::Reader(consumed), ChunkedText::Reader(), limits, values);
}

std::size_t count_values(const Json& j) {
  std::size_t n = 1;
  if (j.is_structured()) {
    for (const auto& v : j) n += count_values(v);
  }
  return n;
}

std::size_t held_bytes(const Json& j) { return sizeof(Json) + payload(j); }

std::optional<std::int64_t> as_int64(const Json& j) {
  if (j.is_number_unsigned()) {
    auto n = j.get<std::uint64_t>();
    if (!std::in_range<std::int64_t>(n)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    // [-2^63, 2^63): the doubles that convert.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string dump(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

void append_document(TextOut& out, const Json& j) { out.put(dump(j)); }

void append_double(TextOut& out, double d) { out.put(Json(d).dump()); }

void TextOut::grow(std::size_t n) {
  std::size_t used = size();
  s_.resize(std::max(used + n, 2 * s_.size()));
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

void append_quoted_escaping(TextOut& out, std::string_view s, std::size_t plain) {
  std::size_t i = plain;
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.put('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        // Invalid UTF-8: the library's replacement, as dump() writes it.
        out.truncate(start);
        out.put(dump(Json(std::string(s))));
        return;
      }
      i = plain_run(s, i + len);
      continue;
    }
    out.put(s.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        char* p = out.room(6);
        std::memcpy(p, "\\u00", 4);
        p[4] = kHex[c >> 4];
        p[5] = kHex[c & 15];
        out.advance_to(p + 6);
      }
    }
    i = plain_run(s, i);
  }
  out.put(s.substr(run));
  out.put('"');
}

}  // namespace corvane::json
