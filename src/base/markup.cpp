/*
 * Escapes text in one pass, by byte for HTML and by UTF-8 sequence for XML. Both paths ask
 * reference_for first; only the XML path then checks whether the character may stand in a document
 * at all.
 */
#include "base/markup.h"

#include "base/text.h"

namespace corvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The reference standing for c, or empty when c stands for itself.
std::string_view reference_for(char32_t c, MarkupEscaping how) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: break;
  }
  if (how == MarkupEscaping::xml) {
    switch (c) {
      case '\t': return "&#x9;";
      case '\n': return "&#xA;";
      case '\r': return "&#xD;";
      default: break;
    }
  }
  return {};
}

// Tab, line feed and carriage return are missing from these ranges because reference_for has
// already answered for them in XML.
bool xml_character(char32_t cp) {
  return (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string escape_markup(std::string_view text, MarkupEscaping how) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  if (how == MarkupEscaping::html) {
    for (char c : text) {
      // The cast keeps bytes from 0x80 up from turning negative where char is signed.
      std::string_view ref = reference_for(static_cast<unsigned char>(c), how);
      if (ref.empty()) {
        out.push_back(c);
      } else {
        out += ref;
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += kReplacement;
      // Skipping a single byte resynchronises at the next one, so the encoded surrogate ED A0 80
      // yields three replacements.
      ++i;
      continue;
    }
    char32_t cp = code_point_at(text, i, len);
    if (std::string_view ref = reference_for(cp, how); !ref.empty()) {
      out += ref;
    } else if (xml_character(cp)) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

}  // namespace corvane
