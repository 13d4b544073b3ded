#pragma once
// Request text for Exchange Web Services. Element and attribute names are
// compile-time constants; every value reaches the text through esc(), so no
// outside text can change the shape of a request.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ews {

// Escapes text for element content and attribute values; invalid UTF-8 and
// characters outside the XML range become U+FFFD.
std::string esc(std::string_view text);

// A name fixed in the program's text ("t:ItemId", "Id").
struct Name {
  consteval Name(const char* n) : s(n) {}  // NOLINT: implicit on purpose
  const char* s;
};

struct Attr {
  Name name;
  std::string_view value;
};

// A piece of request XML: elements with escaped attribute values and text,
// and other pieces. Closing tags follow the open() calls in reverse order.
class Xml {
 public:
  Xml() = default;
  // <name a="v"> ... until the matching close().
  Xml& open(Name name, std::initializer_list<Attr> attrs = {});
  Xml& close();
  // <name a="v"/>
  Xml& empty(Name name, std::initializer_list<Attr> attrs = {});
  // <name a="v">text</name>
  Xml& leaf(Name name, std::string_view text, std::initializer_list<Attr> attrs = {});
  Xml& text(std::string_view text);
  // <name a="v">standard base64 of the bytes</name>, written straight in.
  Xml& leaf_base64(Name name, std::string_view bytes, std::initializer_list<Attr> attrs = {});
  Xml& add(const Xml& piece);
  // Closes what is still open and gives the text.
  const std::string& str();
  bool blank() const { return out_.empty(); }

 private:
  void attrs(std::initializer_list<Attr> attrs);
  std::string out_;
  std::vector<const char*> open_;
};

}  // namespace corvane::ews
