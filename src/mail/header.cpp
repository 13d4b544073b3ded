/*
 * Splits the header block off the front of a raw message into an ordered list of fields, and finds
 * fields by name. read_header takes physical lines from next_line, which advances a shared
 * position, and keeps one pending field that continuation lines extend. The field goes to
 * Header::add only once the next field or the end of the block shows that it is complete.
 */
#include "mail/header.h"

#include "base/error.h"
#include "base/text.h"

namespace corvane::mail {

namespace {

// ftext of RFC 5322: printable ASCII except the colon.
bool is_field_name_char(unsigned char c) { return c >= 33 && c <= 126 && c != ':'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One physical line without its line end; `pos` moves past the line end.
std::string_view next_line(std::string_view raw, std::size_t& pos) {
  auto nl = raw.find('\n', pos);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = raw.substr(pos);
    pos = raw.size();
  } else {
    line = raw.substr(pos, nl - pos);
    pos = nl + 1;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string shorten(std::string_view line) {
  constexpr std::size_t kMax = 80;
  return quote(line.size() > kMax ? line.substr(0, kMax) : line);
}

}  // namespace

std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any character other than a hyphen ends the upper-case state, digits included, so "x-2FA"
    // becomes "X-2fa".
    upper = c == '-';
  }
  return out;
}

void Header::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

std::string Header::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

// Tells a field with an empty value from an absent one, which get cannot do.
bool Header::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return true;
  }
  return false;
}

HeaderBlock read_header(std::string_view raw) {
  HeaderBlock block;
  if (raw.empty()) throw Error("unexpected end of input");
  std::size_t pos = 0;
  if (raw[0] == ' ' || raw[0] == '\t') {
    std::size_t p = 0;
    throw Error("malformed initial header line: " + shorten(next_line(raw, p)));
  }
  std::string name;
  std::string value;
  bool have_field = false;
  // Does nothing before the first field. The clears matter because moved-from strings have
  // unspecified contents.
  auto flush = [&] {
    if (have_field) block.header.add(std::move(name), std::move(value));
    have_field = false;
    name.clear();
    value.clear();
  };
  while (pos < raw.size()) {
    std::string_view line = next_line(raw, pos);
    // A line of blanks only is not empty here: it counts as a continuation that adds nothing.
    if (line.empty()) {  // the blank line ending the block
      block.terminated = true;
      break;
    }
    // A pending field always exists here, since a leading blank on the first line was rejected
    // above.
    if (line[0] == ' ' || line[0] == '\t') {
      auto more = trim_blanks(line);
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    flush();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw Error("malformed header line: " + shorten(line));
    // Blanks before the colon violate the grammar but are common in the wild.
    auto key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key.empty()) throw Error("malformed header line: " + shorten(line));
    for (char c : key) {
      if (!is_field_name_char(static_cast<unsigned char>(c))) throw Error("malformed header line: " + shorten(line));
    }
    name = canonical_header_key(key);
    value = std::string(trim_blanks(line.substr(colon + 1)));
    have_field = true;
  }
  // The last field has no successor to flush it.
  flush();
  // For "A: b\r\n\r\nHi" this is 8, the offset of "H", as next_line has already passed the blank
  // line.
  block.body_offset = pos;
  return block;
}

}  // namespace corvane::mail
