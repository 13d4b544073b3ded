#pragma once
// The header block of an RFC 5322 message or of a MIME part.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mail {

struct HeaderField {
  std::string name;   // canonical form
  std::string value;  // unfolded, trimmed, not decoded
};

class Header {
 public:
  void add(std::string name, std::string value);
  // The first value of the field, compared without regard to case; empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

struct HeaderBlock {
  Header header;
  std::size_t body_offset = 0;  // where the body starts in the input
  bool terminated = false;      // ended by a blank line, not by the end of the input
};

// Reads the header block at the start of `raw`, up to and including the
// blank line that ends it (or the end of the input). Continuation lines are
// joined with one blank. Throws an Error for an empty input, a line without a
// colon, a field name that is not a token, or a continuation line first.
HeaderBlock read_header(std::string_view raw);

// "content-TYPE" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case.
std::string canonical_header_key(std::string_view name);

}  // namespace corvane::mail
