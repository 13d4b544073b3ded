/*
 * Turns WebDAV answers into Response records and builds the request bodies. The public multistatus
 * readers share read_multistatus, which checks the cut flag and the element bound before parsing,
 * and read_responses, which counts the responses before handing over the first. Both walk
 * pugixml's tree with a Names stack for the prefixes in scope, and convert copies the property
 * values into Node trees that outlive the parser. The request builders end in xml_request, which
 * declares the prefixes that prefix_of hands out, so a literal "D:" in their content resolves
 * there.
 */
#include "webdav/xml.h"

#include <pugixml.hpp>

#include <cstring>

#include "base/error.h"
#include "base/markup.h"
#include "base/text.h"
#include "webdav/url.h"

namespace corvane::webdav {

const Error ErrAnswerTooLarge = Error::known("webdav: answer too large");

namespace {

// Bounds the recursion of convert, which goes one call deeper per level, so a deeply nested answer
// ends in an error and not in an exhausted stack. Depth 256 still passes, 257 throws.
constexpr int kMaxDepth = 256;

// The namespace declarations in scope while walking the parser's tree, as
// views into its text (the document outlives the walk): no copies per element.
class Names {
 public:
  // Every enter needs one leave. The mark is the number of declarations before this element,
  // pushed even when the element declares nothing, so leave can cut back to it without knowing
  // what was added.
  void enter(const pugi::xml_node& in) {
    marks_.push_back(decls_.size());
    for (auto a = in.first_attribute(); a; a = a.next_attribute()) {
      std::string_view n = a.name();
      // The default namespace is kept under the empty prefix. For "xmlns:D" the six characters of
      // "xmlns:" are cut off, leaving "D".
      if (n == "xmlns")
        decls_.emplace_back("", a.value());
      else if (n.starts_with("xmlns:"))
        decls_.emplace_back(n.substr(6), a.value());
    }
  }
  void leave() {
    decls_.resize(marks_.back());
    marks_.pop_back();
  }

  // An undeclared prefix stands for itself, which never equals a namespace URI.
  std::string_view uri(std::string_view prefix) const {
    // Searched from the innermost declaration outwards, so a prefix declared again on a nested
    // element hides the outer one.
    for (auto d = decls_.rbegin(); d != decls_.rend(); ++d) {
      if (d->first == prefix) return d->second;
    }
    return prefix;
  }
  // With x bound to "DAV:", "x:href" gives {"DAV:", "href"}. A name without a colon takes the
  // default namespace, or an empty one when none is declared; that holds for elements but not for
  // attributes, which convert treats separately. The views point into raw and the parser's text.
  std::pair<std::string_view, std::string_view> split(std::string_view raw) const {
    auto colon = raw.find(':');
    if (colon == std::string_view::npos) return {uri(""), raw};
    return {uri(raw.substr(0, colon)), raw.substr(colon + 1)};
  }
  bool is(std::string_view raw, std::string_view space, std::string_view local) const {
    auto [s, l] = split(raw);
    return l == local && s == space;
  }
  QName name(std::string_view raw) const {
    auto [s, l] = split(raw);
    return {std::string(s), std::string(l)};
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> decls_;  // prefix ("" = default) -> URI
  std::vector<std::size_t> marks_;
};

// Character data directly inside an element.
void append_text(const pugi::xml_node& in, std::string& out) {
  // Text interrupted by child elements or CDATA sections is joined in document order; text inside
  // the child elements is left out.
  for (auto c = in.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
}

void convert(const pugi::xml_node& in, Node& out, Names& names, int depth) {
  if (depth > kMaxDepth) throw Error("XML nesting too deep");
  // Entered before the name is resolved, because an element's own declarations apply to its own
  // name: <resourcetype xmlns="DAV:"> is itself a DAV element. An exception skips the leave below,
  // which is harmless as the whole walk is then given up.
  names.enter(in);
  out.name = names.name(in.name());
  for (auto a = in.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n = a.name();
    if (n == "xmlns" || n.starts_with("xmlns:")) continue;
    auto colon = n.find(':');
    // In XML an attribute without a prefix has no namespace, even where a default one is in scope,
    // so names.name() is asked for prefixed attributes only.
    QName q = colon == std::string_view::npos ? QName{"", std::string(n)} : names.name(n);
    out.attrs.emplace_back(std::move(q), a.value());
  }
  std::size_t elements = 0;
  // Counted first so that the children vector is allocated once at its final size.
  for (auto c = in.first_child(); c; c = c.next_sibling()) elements += c.type() == pugi::node_element ? 1 : 0;
  out.children.reserve(elements);
  for (auto c = in.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata: out.text += c.value(); break;
      case pugi::node_element: {
        out.children.emplace_back();
        convert(c, out.children.back(), names, depth + 1);
        break;
      }
      default: break;
    }
  }
  names.leave();
}

// Code 0 means that no status was given or that it could not be read; such a propstat counts as
// found.
bool is_2xx_or_unknown(int code) { return code == 0 || (code >= 200 && code < 300); }

}  // namespace

std::vector<std::string> Node::hrefs() const {
  std::vector<std::string> out;
  for (const auto& c : children) {
    if (c.name.space == ns::dav && c.name.local == "href") out.push_back(trim(c.text));
  }
  return out;
}

// The first match wins. The pointer leads into children, so it holds only while this node lives
// and its children are not changed.
const Node* Node::child(const QName& n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::string Node::attr(std::string_view local) const {
  for (const auto& [k, v] : attrs) {
    if (k.local == local) return v;
  }
  return {};
}

// The pointer is borrowed from the shared tree and lasts as long as some Response still holds that
// tree.
const Node* Response::prop(const QName& n) const {
  auto it = props.find(n);
  return it == props.end() ? nullptr : it->second.get();
}

std::string Response::text(const QName& n) const {
  const Node* p = prop(n);
  return p == nullptr ? std::string() : trim(p->text);
}

std::string Response::etag() const { return text(dav_name("getetag")); }

bool Response::has_resource_type(const QName& n) const {
  const Node* rt = prop(dav_name("resourcetype"));
  return rt != nullptr && rt->has(n);
}

bool Response::is_collection() const { return has_resource_type(dav_name("collection")); }

bool Response::can_write() const {
  const Node* set = prop(dav_name("current-user-privilege-set"));
  // Without a reported set the resource is taken as writable. A set that is reported but empty
  // falls through the loop and gives false.
  if (set == nullptr) return true;
  for (const auto& privilege : set->children) {
    for (const char* right : {"all", "write", "write-content", "bind"}) {
      // The right is a child of the privilege element, as in <privilege><bind/></privilege>, so
      // has() looks one level down.
      if (privilege.has(dav_name(right))) return true;
    }
  }
  return false;
}

Node parse_xml(std::string_view body) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  if (!res) throw errorf("XML syntax error at byte {}: {}", res.offset, res.description());
  pugi::xml_node root = doc.document_element();
  if (!root) throw Error("XML document without an element");
  Names names;
  Node out;
  // Names and text are copied into strings here, so the result does not depend on doc, which dies
  // on return.
  convert(root, out, names, 0);
  return out;
}

int status_code(std::string_view line) {
  auto fields = split(trim(line), ' ');
  std::vector<std::string> words;
  for (auto& f : fields) {
    // Runs of spaces leave empty fields behind; dropping them keeps the code at index 1, so
    // "HTTP/1.1   404  Not Found" still gives 404.
    if (!f.empty()) words.push_back(f);
  }
  // Nine digits at most keep the sum below inside an int: 999999999 fits, ten digits might not.
  // The range of the code is not checked, so "HTTP/1.1 42 x" gives 42.
  if (words.size() < 2 || words[1].empty() || words[1].size() > 9) return 0;
  int code = 0;
  for (char c : words[1]) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

namespace {

// Puts ErrAnswerTooLarge into the chain, which is how read_multistatus tells a crossed bound from
// broken XML. The text reads like "webdav: answer too large: more than 2 resources in one answer".
[[noreturn]] void too_large(std::string_view what) {
  throw Error::wrap(fmt::format("{}: more than {}", ErrAnswerTooLarge.text(), what), ErrAnswerTooLarge);
}

// Counted before parsing: every element opens with "<" (so do comments and
// declarations, which only makes the count err on the safe side).
void check_elements(std::string_view body) {
  std::size_t n = 0;
  for (const char* p = body.data(); (p = static_cast<const char*>(std::memchr(p, '<', body.data() + body.size() - p)));
       ++p) {
    if (++n > kMaxElements) too_large(fmt::format("{} XML elements in one answer", kMaxElements));
  }
}

// Looks at the name alone, without resolving the prefix. That suffices for a first count, which
// may include a "response" from a foreign namespace; read_responses checks the namespace before it
// reads one.
std::string_view local_part(std::string_view raw) {
  auto colon = raw.find(':');
  return colon == std::string_view::npos ? raw : raw.substr(colon + 1);
}

// The first status child of an element; 0 when none or unreadable.
int status_child(const pugi::xml_node& in, Names& names) {
  for (auto c = in.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    // The child may declare the very prefix it uses, so it has to be entered before its name is
    // tested. Leaving at once keeps the stack balanced on the early return too.
    names.enter(c);
    bool found = names.is(c.name(), ns::dav, "status");
    names.leave();
    if (found) {
      std::string text;
      append_text(c, text);
      return status_code(text);
    }
  }
  return 0;
}

// The properties of one propstat reported as found go into props; only
// their values are copied out of the parser's tree. A failed one leaves
// only its status.
void read_propstat(const pugi::xml_node& ps, Names& names, Response& into) {
  // The status decides about the properties but may stand after them in the document, so it is
  // looked up first in a pass of its own.
  if (const int status = status_child(ps, names); !is_2xx_or_unknown(status)) {
    // 424 says only that another property failed: that one tells why.
    if (into.failed_status == 0 || into.failed_status == 424) into.failed_status = status;
    return;
  }
  for (auto p = ps.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element) continue;
    names.enter(p);
    if (names.is(p.name(), ns::dav, "prop")) {
      for (auto v = p.first_child(); v; v = v.next_sibling()) {
        if (v.type() != pugi::node_element) continue;
        auto value = std::make_shared<Node>();
        // 4 is the depth of a property value below the root: response 1, propstat 2, prop 3, value
        // 4. So kMaxDepth counts from the root here as it does in parse_xml.
        convert(v, *value, names, 4);
        // Copied, because the tree keeps its own name. A property that turns up again replaces the
        // earlier value.
        QName key = value->name;
        into.props[std::move(key)] = std::move(value);
      }
    }
    names.leave();
  }
}

// The responses are read straight from the parser's tree, one by one, and
// handed to take once counted (counted() learns their number first).
template <class Counted, class Take>
void read_responses(const pugi::xml_document& doc, std::size_t max_responses, Counted&& counted, Take&& take) {
  pugi::xml_node xroot = doc.document_element();
  if (!xroot) throw Error("webdav: invalid multistatus response: XML document without an element");
  std::size_t count = 0;
  for (auto c = xroot.first_child(); c; c = c.next_sibling()) {
    // This pass ends before anything is handed over, so an answer with too many response elements
    // is refused without a single call to take.
    if (c.type() == pugi::node_element && local_part(c.name()) == "response" && ++count > max_responses) {
      too_large(fmt::format("{} resources in one answer", max_responses));
    }
  }
  // The count is a hint for reserving, not the final number: a response with three hrefs gives
  // three results, one without an href gives none.
  counted(count);
  // The root's namespace declarations are in scope for every response.
  Names names;
  names.enter(xroot);
  std::size_t taken = 0;
  std::vector<std::string> hrefs;
  for (auto c = xroot.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || local_part(c.name()) != "response") continue;
    names.enter(c);
    // The local name has matched already; now the namespace decides. The leave before continue
    // keeps the stack in step with the walk.
    if (!names.is(c.name(), ns::dav, "response")) {
      names.leave();
      continue;
    }
    Response base;
    hrefs.clear();
    bool status_seen = false;
    // Covers only the reading, so errors found there get the multistatus prefix, while take is
    // called after the block and its errors pass through unchanged.
    try {
      for (auto x = c.first_child(); x; x = x.next_sibling()) {
        if (x.type() != pugi::node_element) continue;
        names.enter(x);
        auto [space, local] = names.split(x.name());
        if (space == ns::dav) {
          if (local == "href") {
            std::string text;
            append_text(x, text);
            hrefs.push_back(trim(text));
          } else if (local == "status" && !status_seen) {
            // The first status element settles it, even when its text is unreadable and gives 0.
            status_seen = true;
            std::string text;
            append_text(x, text);
            base.status = status_code(text);
          } else if (local == "propstat") {
            read_propstat(x, names, base);
          }
        }
        names.leave();
      }
    } catch (const Error& e) {
      throw wrapf(e, "webdav: invalid multistatus response: {}", e);
    }
    names.leave();
    // Handed over only after all children are read, since the status and properties apply to every
    // href, wherever they stand in the response.
    for (size_t i = 0; i < hrefs.size(); ++i) {
      // The earlier count was of response elements, not hrefs. With a bound of 2 and one response
      // holding three hrefs, two are handed over and the third throws.
      if (taken >= max_responses) too_large(fmt::format("{} resources in one answer", max_responses));
      ++taken;
      // The copies share the property trees through shared_ptr, and the last href takes base
      // itself.
      Response one = i + 1 < hrefs.size() ? base : std::move(base);
      one.href = decode_href(hrefs[i]);
      take(std::move(one));
    }
  }
}

pugi::xml_parse_result load(pugi::xml_document& doc, std::string_view body) {
  return doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
}

// Chosen when Body is std::string; a string_view goes to the overload above, which lets pugixml
// copy. Here the parser may write into body and its nodes may point there, so body must stay alive
// and untouched until the walk is over, and its contents are no longer usable afterwards.
pugi::xml_parse_result load(pugi::xml_document& doc, std::string& body) {
  return doc.load_buffer_inplace(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
}

// Parses the body and reads its responses as read_responses does.
template <class Body, class Counted, class Take>
void read_multistatus(Body& body, bool cut, std::size_t max_responses, Counted&& counted, Take&& take) {
  // Declared outside the try block because read_responses still walks its nodes and Names holds
  // views into its text.
  pugi::xml_document doc;
  try {
    if (cut) throw errorf("response larger than {} bytes", kMaxMultistatus);
    check_elements(body);
    auto res = load(doc, body);
    if (!res) throw errorf("XML syntax error at byte {}: {}", res.offset, res.description());
  } catch (const Error& e) {
    // A crossed bound keeps its own text and is not presented as an invalid response.
    if (is(e, ErrAnswerTooLarge)) throw;
    throw wrapf(e, "webdav: invalid multistatus response: {}", e);
  }
  read_responses(doc, max_responses, counted, take);
}

template <class Body>
std::vector<Response> multistatus_of(Body& body, bool cut, std::size_t max_responses) {
  std::vector<Response> out;
  read_multistatus(
      body, cut, max_responses, [&](std::size_t count) { out.reserve(count); },
      [&](Response&& r) { out.push_back(std::move(r)); });
  return out;
}

}  // namespace

std::vector<Response> parse_multistatus(std::string_view body, bool cut, std::size_t max_responses) {
  return multistatus_of(body, cut, max_responses);
}

std::vector<Response> parse_multistatus_in_place(std::string& body, bool cut, std::size_t max_responses) {
  return multistatus_of(body, cut, max_responses);
}

void each_response_in_place(std::string& body, bool cut, std::size_t max_responses,
                            const std::function<void(Response&&)>& take) {
  read_multistatus(
      body, cut, max_responses, [](std::size_t) {}, take);
}

std::string xml_escape(std::string_view text) { return escape_markup(text, MarkupEscaping::xml); }

std::string error_text(std::string_view body) {
  std::string_view t = trim_view(body);
  if (!t.starts_with("<")) return std::string(t.substr(0, 300));
  try {
    Node root = parse_xml(t);
    for (const auto& c : root.children) {
      // The namespace is ignored, as servers put this element in one of their own, such as
      // <s:message>.
      if (c.name.local == "message") return c.text;
    }
  } catch (const Error&) {
  }
  // Reached when there is no message child and also when the XML does not parse, so raw markup is
  // not returned as a message.
  return {};
}

// The table and the namespace list in xml_request must agree: a namespace known only here would
// yield bodies with an undeclared prefix, one listed only there would make every request throw.
std::string_view prefix_of(std::string_view space) {
  if (space == ns::dav) return "D";
  if (space == ns::caldav) return "C";
  if (space == ns::carddav) return "CR";
  if (space == ns::apple) return "A";
  if (space == ns::calendarserver) return "CS";
  if (space == ns::owncloud) return "OC";
  throw errorf("webdav: namespace {} has no prefix", quote(space));
}

// The content goes in as it stands, so callers pass well-formed XML that uses the table's
// prefixes, with any text already escaped.
std::string xml_request(const QName& root, std::string_view content) {
  std::string tag = std::string(prefix_of(root.space)) + ":" + root.local;
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + tag;
  for (auto space : {ns::dav, ns::caldav, ns::carddav, ns::apple, ns::calendarserver, ns::owncloud}) {
    out += fmt::format(" xmlns:{}=\"{}\"", prefix_of(space), space);
  }
  out += ">";
  out += content;
  out += "</" + tag + ">";
  return out;
}

namespace {
std::string empty_element(const QName& n) { return "<" + std::string(prefix_of(n.space)) + ":" + n.local + "/>"; }
}  // namespace

std::string propfind_body(const std::vector<QName>& props) {
  std::string content = "<D:prop>";
  for (const auto& p : props) content += empty_element(p);
  content += "</D:prop>";
  return xml_request(dav_name("propfind"), content);
}

// D:collection is written in any case and resource_types adds to it, so an empty list asks for a
// plain collection. prop_xml lands beside D:resourcetype in the same D:prop.
std::string mkcol_body(const std::vector<QName>& resource_types, std::string_view prop_xml) {
  std::string content = "<D:set><D:prop><D:resourcetype><D:collection/>";
  for (const auto& t : resource_types) content += empty_element(t);
  content += "</D:resourcetype>";
  content += prop_xml;
  content += "</D:prop></D:set>";
  return xml_request(dav_name("mkcol"), content);
}

std::string mkcalendar_body(std::string_view prop_xml) {
  // The root is a CalDAV name, while set and prop inside it stay DAV names.
  return xml_request({std::string(ns::caldav), "mkcalendar"},
                     "<D:set><D:prop>" + std::string(prop_xml) + "</D:prop></D:set>");
}

std::string propertyupdate_body(std::string_view prop_xml) {
  return xml_request(dav_name("propertyupdate"), "<D:set><D:prop>" + std::string(prop_xml) + "</D:prop></D:set>");
}

bool same_path(std::string_view a, std::string_view b) {
  if (a.ends_with('/')) a.remove_suffix(1);
  if (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

std::string base_name(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  // Tested after removing just one slash, which tells "/" (now empty, gives ".") from "//" (now
  // "/", emptied by the loop and giving "/").
  if (path.empty()) return ".";
  while (path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? "/" : std::string(last);
}

}  // namespace corvane::webdav
