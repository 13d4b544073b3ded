#include "ews/xml.h"

#include "base/base64.h"
#include "base/text.h"

namespace corvane::ews {

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  const std::string_view bad = "\xEF\xBF\xBD";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          if (c < 0x20)
            out += bad;
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += bad;
      ++i;
      continue;
    }
    char32_t cp = code_point_at(s, i, len);
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      out += bad;
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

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
  base64_append(out_, in);
  return close();
}

Xml& Xml::text(std::string_view t) {
  out_ += esc(t);
  return *this;
}

Xml& Xml::add(const Xml& piece) {
  Xml copy = piece;
  out_ += copy.str();
  return *this;
}

const std::string& Xml::str() {
  while (!open_.empty()) close();
  return out_;
}

}  // namespace corvane::ews
