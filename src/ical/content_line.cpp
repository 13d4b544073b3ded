/*
 * Reads and writes the line format shared by iCalendar and vCard. parse() joins folded lines, has
 * parse_line split each one into a Prop, and builds the tree of Components from BEGIN and END;
 * Component::bytes() walks that tree back into folded lines. A property value is held as it stands
 * in the line, still escaped, and is decoded by text(), split_structured() or split_list(), while
 * parameter values are held decoded and escaped again on writing. Names are upper-cased when read
 * or set, and Component's lookups compare them exactly, so callers pass upper-case names.
 */
#include "ical/content_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::ical {

namespace {

// Compares plain characters, so the locale plays no part and bytes of UTF-8 characters need no
// cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Keeps messages and log entries short, since a line may be nearly as long as a whole object. A
// line of 60 bytes is shown in full, one of 61 is cut to 60 with an ellipsis.
std::string shown_line(std::string_view line) {
  if (line.size() > 60) return quote(std::string(line.substr(0, 60)) + "\u2026");
  return quote(line);
}

// A property whose name, group or parameter name holds one: the reader
// leaves that property out and keeps the rest of its object.
const Error ErrControlInName = Error::known("a name holds a control character");

bool holds_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters, which would reject names outside ASCII.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace

// ---- properties -------------------------------------------------------------

std::string Prop::text() const { return unescape_text(value); }

// Returns the first value of the first match that has one: TYPE=WORK,HOME gives WORK. An absent
// parameter and one with an empty value both give an empty string.
std::string Prop::param(std::string_view n) const {
  for (const auto& p : params) {
    if (iequals(p.name, n) && !p.values.empty()) return p.values.front();
  }
  return {};
}

// Collects the values of repeated parameters in order and also splits inside a value, so
// TYPE="work,voice", which parse_line keeps as one value, counts as two here. Pieces that are
// blank after trimming are left out.
std::vector<std::string> Prop::param_values(std::string_view n) const {
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (!iequals(p.name, n)) continue;
    for (const auto& v : p.values) {
      for (const auto& piece : split(v, ',')) {
        auto t = trim_view(piece);
        if (!t.empty()) out.emplace_back(t);
      }
    }
  }
  return out;
}

bool Prop::has_param_value(std::string_view n, std::string_view v) const {
  for (const auto& pv : param_values(n)) {
    if (iequals(pv, v)) return true;
  }
  return false;
}

// Old parameters of that name go first, whatever their case, so at most one remains and it stands
// last. An empty list, or one whose first value is empty, just removes the parameter.
void Prop::set_param(std::string_view n, std::vector<std::string> values) {
  std::erase_if(params, [&](const Param& p) { return iequals(p.name, n); });
  if (!values.empty() && !values.front().empty()) params.push_back(Param{to_upper(n), std::move(values)});
}

// ---- components -------------------------------------------------------------

Component::Component(std::string_view n) : name(to_upper(n)) {}

std::string Component::text(std::string_view n) const {
  const Prop* p = prop(n);
  return p ? p->text() : std::string();
}

// Gives the first match or null. The pointer refers into props and no longer holds once properties
// are added or removed.
const Prop* Component::prop(std::string_view n) const {
  for (const auto& p : props) {
    if (p.name == n) return &p;
  }
  return nullptr;
}

Prop* Component::prop(std::string_view n) {
  for (auto& p : props) {
    if (p.name == n) return &p;
  }
  return nullptr;
}

std::vector<const Prop*> Component::props_named(std::string_view n) const {
  std::vector<const Prop*> out;
  for (const auto& p : props) {
    if (p.name == n) out.push_back(&p);
  }
  return out;
}

std::vector<const Component*> Component::children_named(std::string_view n) const {
  std::vector<const Component*> out;
  for (const auto& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

void Component::remove(std::initializer_list<std::string_view> names) {
  std::erase_if(props, [&](const Prop& p) { return std::find(names.begin(), names.end(), p.name) != names.end(); });
}

void Component::remove_children(std::string_view n) {
  std::erase_if(children, [&](const Component& c) { return c.name == n; });
}

// Replaces every property of that name with a single one at the end of the list, without a group.
// The value is stored as given, so text has to be escaped beforehand, as set_text does. The name
// should be upper case, because the removal compares it exactly.
void Component::set(std::string_view n, std::string value, std::vector<Param> params) {
  remove(n);
  props.push_back(Prop{std::string(), to_upper(n), std::move(params), std::move(value)});
}

void Component::set_text(std::string_view n, std::string_view text) {
  // Empty text means that the property goes, not that an empty one is written.
  if (text.empty()) {
    remove(n);
  } else {
    set(n, escape_text(text));
  }
}

// Appends to the line without clearing it; encode clears it between properties. The value goes out
// as stored, while parameter values are escaped here.
void append_unfolded(std::string& line, const Prop& p) {
  if (!p.group.empty()) line.append(p.group).push_back('.');
  line.append(p.name);
  for (const auto& param : p.params) {
    line.push_back(';');
    line.append(param.name).push_back('=');
    for (size_t i = 0; i < param.values.size(); ++i) {
      if (i) line.push_back(',');
      line.append(escape_param(param.values[i]));
    }
  }
  line.push_back(':');
  line.append(p.value);
}

namespace {

// The line buffer is shared by all levels to save allocations. A child overwrites it, so the END
// line is built anew after the children. Properties are written before child components, whatever
// their order was in the text read.
void encode(std::string& out, const Component& c, std::string& line) {
  line.assign("BEGIN:").append(c.name);
  write_folded(out, line);
  for (const auto& p : c.props) {
    line.clear();
    append_unfolded(line, p);
    write_folded(out, line);
  }
  for (const auto& child : c.children) encode(out, child, line);
  line.assign("END:").append(c.name);
  write_folded(out, line);
}

}  // namespace

std::string Component::bytes() const {
  std::string out;
  std::string line;
  encode(out, *this, line);
  return out;
}

void write_folded(std::string& out, std::string_view line) {
  // The limit of 75 counts bytes without the CRLF, so a line of exactly 75 is not folded.
  if (line.size() <= 75) {
    out.append(line).append("\r\n");
    return;
  }
  // A reader drops the CRs that end a line, so a segment never ends in one.
  auto after_cr = [&](size_t cut) { return line[cut - 1] == '\r'; };
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would split
  // it.
  auto inside_character = [&](size_t cut) { return (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; };
  size_t start = 0;
  size_t limit = 75;
  while (start < line.size()) {
    size_t end = start + limit;
    if (end >= line.size()) {
      end = line.size();
    } else {
      // Steps back from the limit to the nearest place where a cut is allowed. If a three-byte
      // character starts at offset 74, offset 75 lies inside it, so the cut moves to 74 and the
      // character goes whole into the next line.
      size_t cut = end;
      while (cut > start && (inside_character(cut) || after_cr(cut))) --cut;
      if (cut > start) {
        end = cut;
      } else {
        // No boundary within the limit: a character may be cut where the
        // limit falls, a run of CRs goes whole into a longer line.
        while (end < line.size() && after_cr(end)) ++end;
      }
    }
    // The space marks a continuation line; parse() removes exactly this one character when it
    // joins the lines.
    if (start > 0) out.push_back(' ');
    out.append(line.substr(start, end - start)).append("\r\n");
    start = end;
    // Further segments hold 74 bytes, because the leading space takes up one of the 75.
    limit = 74;
  }
}

// ---- text values ------------------------------------------------------------

std::string unescape_text(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      // Takes the backslash and the next character as a pair, so an escaped backslash followed by
      // n gives a backslash and an n, not a line feed. An unknown escape gives the character
      // itself, and a lone backslash at the end is kept.
      char n = s[++i];
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// unescape_text undoes this, except that carriage returns are gone.
std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;  // CRLF becomes one line feed; a lone CR goes
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Splits first and unescapes each piece afterwards; the other way round, an escaped separator
// would split the value. With a comma as separator, a\,b,c gives "a,b" and "c". An empty value
// gives one empty field, not none.
std::vector<std::string> split_escaped(std::string_view value, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      ++i;
    } else if (value[i] == sep) {
      out.push_back(unescape_text(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last field has no separator after it. If the value ends in a separator, start equals the
  // size and an empty field is added.
  out.push_back(unescape_text(value.substr(std::min(start, value.size()))));
  return out;
}

}  // namespace

// Only semicolons split here, so a comma within a field stays part of it.
std::vector<std::string> split_structured(std::string_view value) { return split_escaped(value, ';'); }
std::vector<std::string> split_list(std::string_view value) { return split_escaped(value, ','); }

// Empty fields keep their place, because position carries the meaning: Corp, an empty field and
// Dev give Corp;;Dev.
std::string join_structured(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(';');
    out += escape_text(fields[i]);
  }
  return out;
}

// Knows three pairs: ^n for a line feed, ^' for a double quote and ^^ for a caret. Before any
// other character the caret is kept as it is, and so is a caret at the end.
std::string unescape_param(std::string_view s) {
  if (s.find('^') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (n == '\'') {
        out.push_back('"');
        ++i;
        continue;
      }
      if (n == '^') {
        out.push_back('^');
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string escape_param(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    switch (c) {
      case '^': out += "^^"; break;
      case '\n': out += "^n"; break;
      case '"': out += "^'"; break;
      case '\r': break;  // a bare CR could end the line for other readers
      default: out.push_back(c);
    }
  }
  // Checked after the replacements, when no double quote is left that could end the quoted form
  // early. A value such as home,work has to be quoted, because parse_line would otherwise read it
  // as two values.
  bool needs_quotes = out.find_first_of(";:,") != std::string::npos ||
                      (!out.empty() && (is_space(out.front()) || is_space(out.back())));
  if (needs_quotes) return "\"" + out + "\"";
  return out;
}

// Meant for values that are written without escape_text: a line feed in one would begin a new line
// in the output. A tab is allowed. The first argument names the value in the message.
void check_raw_value(std::string_view what, std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      throw errorf("{} {} contains a line break or control character", what, quote(value));
    }
  }
}

// ---- reading ----------------------------------------------------------------

Prop parse_line(std::string_view line) {
  auto missing_colon = [&] { return errorf("missing ':' in {}", shown_line(line)); };
  size_t i = line.find_first_of(";:");
  if (i == std::string_view::npos) throw missing_colon();
  Prop p;
  std::string_view name_part = line.substr(0, i);
  // The last dot separates the group, so item1.EMAIL has the group item1 and a.b.TEL the group
  // a.b.
  if (size_t dot = name_part.rfind('.'); dot != std::string_view::npos) {
    p.group = std::string(name_part.substr(0, dot));
    name_part = name_part.substr(dot + 1);
  }
  // Other producers write names beyond letters, digits and "-" (an
  // underscore, a letter outside ASCII): they are kept and written back as
  // read. A control character in a name is not, so that no line break can
  // come of it.
  auto control_in_name = [](std::string_view name) {
    return wrapf(ErrControlInName, "{}: {}", ErrControlInName, shown_line(name));
  };
  // Looks at the group and the name together, before either is used.
  if (holds_control(line.substr(0, i))) throw control_in_name(line.substr(0, i));
  if (name_part.empty()) throw errorf("empty property name in {}", shown_line(line));
  p.name = to_upper(name_part);
  // At the top of each pass, i stands on the colon that starts the value, on the semicolon that
  // starts a parameter, or past the end.
  while (true) {
    if (i >= line.size()) throw missing_colon();
    if (line[i] == ':') {
      // Further colons belong to the value, as in EMAIL:mailto:a@x, which gives mailto:a@x.
      p.value = std::string(line.substr(i + 1));
      return p;
    }
    // ';': one parameter
    ++i;
    size_t end = line.find_first_of(":;=", i);
    if (end == std::string_view::npos) throw missing_colon();
    std::string pname = to_upper(line.substr(i, end - i));
    i = end;
    if (line[i] != '=') {
      // A parameter without "=" is taken as a type, so TEL;CELL:1 reads like TEL;TYPE=CELL:1. It
      // is stored in upper case.
      p.params.push_back(Param{"TYPE", {pname}});
      continue;
    }
    if (holds_control(pname)) throw control_in_name(pname);
    ++i;
    Param param{std::move(pname), {}};
    while (true) {
      // Between quotes, commas, colons and semicolons are plain characters; the value runs to the
      // next double quote.
      if (i < line.size() && line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) throw errorf("unterminated quoted parameter in {}", shown_line(line));
        param.values.push_back(unescape_param(line.substr(i + 1, close - i - 1)));
        i = close + 1;
      } else {
        size_t vend = line.find_first_of(",:;", i);
        // Running to the end of the line is not an error yet; the check after the parameter
        // reports the missing colon.
        if (vend == std::string_view::npos) vend = line.size();
        param.values.push_back(unescape_param(line.substr(i, vend - i)));
        i = vend;
      }
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    p.params.push_back(std::move(param));
    // Also rejects text directly behind a closing quote, as in TYPE="a"b, since a colon or
    // semicolon must follow the values.
    if (i >= line.size() || (line[i] != ':' && line[i] != ';')) throw missing_colon();
  }
}

std::vector<Component> parse(std::string_view data) {
  // Keeps one byte more than the limit, so an oversized input can still trip the size checks below
  // while the rest of it is not scanned.
  if (data.size() > kMaxObjectSize + 1) data = data.substr(0, kMaxObjectSize + 1);
  // Unfold into logical lines.
  std::vector<std::string> lines;
  size_t running = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t next = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view phys = data.substr(pos, (nl == std::string_view::npos ? data.size() : nl) - pos);
    pos = next;
    if (phys.size() > kMaxObjectSize) throw Error("token too long");
    // Takes off at most two CRs, so CRLF and CR CR LF both end a line cleanly; a third one stays
    // in the line.
    for (int k = 0; k < 2 && !phys.empty() && phys.back() == '\r'; ++k) phys.remove_suffix(1);
    // Counts two bytes for each line end, whatever stood there, and includes blank lines.
    running += phys.size() + 2;
    if (running > kMaxObjectSize) throw Error("object too large");
    // The first space or tab of a continuation is dropped and the rest joined without a gap, so
    // characters cut by folding become whole again. At the very start there is nothing to
    // continue, and the line stands for itself.
    if (!phys.empty() && (phys[0] == ' ' || phys[0] == '\t') && !lines.empty()) {
      lines.back().append(phys.substr(1));
    } else {
      lines.emplace_back(phys);
    }
  }

  std::vector<Component> result;
  // Points from the outermost open component to the innermost. The pointers stay valid because a
  // component gains children just while it is last on the stack, when its earlier children are
  // closed and no longer pointed to.
  std::vector<Component*> stack;
  std::vector<Component> top;  // the outermost open component lives here
  size_t dropped = 0;
  std::string first_dropped;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    // Counts logical lines after unfolding, blank ones included, so a folded line counts once.
    size_t number = n + 1;
    if (trim_view(line).empty()) continue;
    Prop p;
    try {
      p = parse_line(line);
    } catch (const Error& e) {
      // A control character in a name costs that one line; any other error ends the reading of the
      // whole input.
      if (is(e, ErrControlInName)) {
        if (dropped++ == 0) first_dropped = fmt::format("line {}: {}", number, e);
        continue;
      }
      throw wrapf(e, "line {}: {}", number, e);
    }
    if (p.name == "BEGIN") {
      // Real objects nest a few levels; a bound keeps the recursive copy,
      // write and destruction of a hostile tree off the end of the stack.
      if (stack.size() >= kMaxDepth) throw errorf("line {}: components nested too deeply", number);
      Component c(trim_view(p.value));
      if (stack.empty()) {
        // The previous outermost component was moved into the result at its END, so what is
        // cleared here is an empty shell.
        top.clear();
        top.push_back(std::move(c));
        stack.push_back(&top.back());
      } else {
        stack.back()->children.push_back(std::move(c));
        stack.push_back(&stack.back()->children.back());
      }
    } else if (p.name == "END") {
      std::string what = to_upper(trim_view(p.value));
      // END must name the innermost open component. Case and surrounding blanks do not matter, as
      // both names are trimmed and upper-cased.
      if (stack.empty() || stack.back()->name != what) throw errorf("line {}: unexpected END:{}", number, what);
      stack.pop_back();
      // Moved out after the stack has run empty, so no pointer into the component is left.
      if (stack.empty()) result.push_back(std::move(top.back()));
    } else {
      if (stack.empty()) throw errorf("line {}: property {} outside of a component", number, p.name);
      stack.back()->props.push_back(std::move(p));
    }
  }
  // Catches input that breaks off early and names the innermost component still open.
  if (!stack.empty()) throw errorf("missing END:{}", stack.back()->name);
  if (result.empty()) throw Error("no component found");
  // Logs one warning for the whole input, with the count and the first case, instead of one for
  // each line.
  if (dropped > 0) {
    default_logger().warn("properties left out of an object read",
                          {{"lines", static_cast<unsigned long>(dropped)}, {"first", first_dropped}});
  }
  return result;
}

// The name must be given in upper case, as it is compared exactly. Empty input already fails in
// parse(); two components, or one of another name, fail here.
Component parse_one(std::string_view data, std::string_view name) {
  auto all = parse(data);
  if (all.size() != 1 || all.front().name != name) throw errorf("expected one {} component", name);
  return std::move(all.front());
}

}  // namespace corvane::ical
