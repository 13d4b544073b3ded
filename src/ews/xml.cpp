/*
 * Builds request XML by appending to one string, with a stack of open element names that supplies
 * the closing tags. Values are escaped as they are appended. Asking for the text closes what is
 * open, so anything added later lands outside those elements.
 */
#include "ews/xml.h"

#include "base/base64.h"
#include "base/markup.h"
#include "base/text.h"

namespace corvane::ews {

std::string esc(std::string_view s) { return escape_markup(s, MarkupEscaping::xml); }

void Xml::attrs(std::initializer_list<Attr> list) {
  for (const auto& a : list) {
    out_ += ' ';
    out_ += a.name.s;
    out_ += "=\"";
    out_ += esc(a.value);
    out_ += '"';
  }
}

Xml& Xml::open(Name name, std::initializer_list<Attr> list) {
  out_ += '<';
  out_ += name.s;
  attrs(list);
  out_ += '>';
  open_.push_back(name.s);
  return *this;
}

Xml& Xml::close() {
  if (open_.empty()) return *this;
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

Xml& Xml::empty(Name name, std::initializer_list<Attr> list) {
  out_ += '<';
  out_ += name.s;
  attrs(list);
  out_ += "/>";
  return *this;
}

Xml& Xml::leaf(Name name, std::string_view t, std::initializer_list<Attr> list) {
  open(name, list);
  text(t);
  return close();
}

Xml& Xml::leaf_base64(Name name, std::string_view in, std::initializer_list<Attr> list) {
  open(name, list);
  // Skips esc(), as the base64 alphabet has no character that XML needs escaped.
  base64_append(out_, in);
  return close();
}

Xml& Xml::text(std::string_view t) {
  out_ += esc(t);
  return *this;
}

Xml& Xml::add(const Xml& piece) {
  // str() closes open elements, so it runs on a copy and piece stays as it was.
  Xml copy = piece;
  out_ += copy.str();
  return *this;
}

const std::string& Xml::str() {
  while (!open_.empty()) close();
  return out_;
}

}  // namespace corvane::ews
