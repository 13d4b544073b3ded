#pragma once
// The one reader and writer of the line format that iCalendar and vCard
// share. Property values stay raw (still escaped) in the tree, so whatever
// the program does not interpret is written back byte for byte.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ical {

struct Param {
  std::string name;                 // upper case
  std::vector<std::string> values;  // decoded
};

struct Prop {
  std::string group;  // as written; empty when none
  std::string name;   // upper case
  std::vector<Param> params;
  std::string value;  // raw, still escaped

  std::string text() const;
  // First value of the first parameter of that name (any case) that has one.
  std::string param(std::string_view name) const;
  // Every value of every parameter of that name, split at ",", trimmed, empty ones dropped.
  std::vector<std::string> param_values(std::string_view name) const;
  bool has_param_value(std::string_view name, std::string_view value) const;
  // Replaces every parameter of that name; an empty list (or empty first value) only removes.
  void set_param(std::string_view name, std::vector<std::string> values);
};

// A component owns its properties and children by value: a copy is a deep
// clone. Pointers handed out stay valid until the component is changed.
struct Component {
  std::string name;
  std::vector<Prop> props;
  std::vector<Component> children;

  Component() = default;
  explicit Component(std::string_view name);

  std::string text(std::string_view name) const;
  const Prop* prop(std::string_view name) const;
  Prop* prop(std::string_view name);
  std::vector<const Prop*> props_named(std::string_view name) const;
  std::vector<const Component*> children_named(std::string_view name) const;
  void add(Prop p) { props.push_back(std::move(p)); }
  void add(Component c) { children.push_back(std::move(c)); }
  void remove(std::initializer_list<std::string_view> names);
  void remove(std::string_view name) { remove({name}); }
  void remove_children(std::string_view name);
  void set(std::string_view name, std::string value, std::vector<Param> params = {});
  void set_text(std::string_view name, std::string_view text);
  Component clone() const { return *this; }
  std::string bytes() const;
};

// The most a reader takes in, per object.
inline constexpr size_t kMaxObjectSize = 16 * 1024 * 1024;
// The deepest nesting of components a reader accepts.
inline constexpr size_t kMaxDepth = 64;

// The top-level components of the text; throws Error with the reader's texts.
// A property whose name, group or parameter name holds a control character
// is left out (logged) and the rest of its object read.
std::vector<Component> parse(std::string_view data);
// The one top-level component, which must bear that name.
Component parse_one(std::string_view data, std::string_view name);

std::string unescape_text(std::string_view s);
std::string escape_text(std::string_view s);
std::vector<std::string> split_structured(std::string_view value);
std::string join_structured(const std::vector<std::string>& fields);
std::vector<std::string> split_list(std::string_view value);

std::string unescape_param(std::string_view s);
std::string escape_param(std::string_view s);

// One content line (without its line end) as a property; throws Error, also
// for a name (of the property, its group or a parameter) that holds a
// control character.
Prop parse_line(std::string_view line);
// Appends the property as one content line, unfolded and without its end:
// written, it takes at least its size and two octets more.
void append_unfolded(std::string& line, const Prop& p);
// Appends line folded at 75 octets, never inside a UTF-8 character, with CRLF ends.
void write_folded(std::string& out, std::string_view line);

// Refuses a value from outside that is written raw into a content line when
// it holds a line break or another control character (tab excepted), so that
// it can never add lines of its own. `what` names the value in the error.
void check_raw_value(std::string_view what, std::string_view value);

}  // namespace corvane::ical
