#pragma once
// Text escaped for HTML pages and XML documents.

#include <string>
#include <string_view>

namespace corvane {

enum class MarkupEscaping {
  // & < > " ' as references; every other byte as it is (a page's text).
  html,
  // Also tab, line feed and carriage return as references, so that an
  // attribute keeps them, and U+FFFD for what XML 1.0 cannot hold: other
  // control characters, U+FFFE, U+FFFF and bytes that are not UTF-8.
  xml,
};

std::string escape_markup(std::string_view text, MarkupEscaping how = MarkupEscaping::html);

}  // namespace corvane
