// Reading EWS answers. Names are resolved to namespace URIs through the
// xmlns declarations in scope, so any prefix the server picks reads alike;
// the answer is parsed in place and MIME content left in it is decoded
// straight from the parsed text (the client takes it out as it arrives,
// mime_stream.h).

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "base/text.h"
#include "ews/client.h"
#include "ews/mime_stream.h"

namespace corvane::ews {

namespace {

// is() accepts these four namespaces and the empty one; an element in another namespace is treated
// as unknown even when its local name fits.
constexpr std::string_view kSoap = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kTypes = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view kMessages = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr std::string_view kErrors = "http://schemas.microsoft.com/exchange/services/2006/errors";

// Thrown by the readers below when a value or a required element is wrong. parse_response()
// catches it and turns it into an Error, so it does not leave this namespace's callers.
struct Invalid {
  std::string why;
};

// Namespace declarations in scope along one path of the tree.
class Scopes {
 public:
  // The namespace of a prefix at node n, looked up through its ancestors.
  static std::string_view lookup(pugi::xml_node n, std::string_view prefix) {
    // Starts at the node itself, so the nearest declaration wins over outer ones. An xmlns="" ends
    // the search with an empty namespace. The view returned points into the parsed text and lives
    // no longer than that.
    for (; n; n = n.parent()) {
      if (n.type() != pugi::node_element) continue;
      for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (prefix.empty() ? name == "xmlns" : (name.starts_with("xmlns:") && name.substr(6) == prefix)) {
          return a.value();
        }
      }
    }
    // The two misses differ: a name without a prefix is simply in no namespace, which is()
    // accepts, while an undeclared prefix gets a string equal to none of the known URIs and is
    // refused.
    return prefix.empty() ? std::string_view() : std::string_view("\x01undeclared");
  }
};

std::string_view local_of(std::string_view raw) {
  auto colon = raw.find(':');
  return colon == std::string_view::npos ? raw : raw.substr(colon + 1);
}

// True when the element has this local name in a namespace that EWS
// answers use (or in none, as SOAP fault children are).
bool is(pugi::xml_node n, std::string_view local) {
  if (n.type() != pugi::node_element) return false;
  std::string_view raw = n.name();
  // The cheap name test comes first, so the climb through the ancestors is made only for elements
  // whose local name already fits.
  if (local_of(raw) != local) return false;
  auto colon = raw.find(':');
  std::string_view space = Scopes::lookup(n, colon == std::string_view::npos ? "" : raw.substr(0, colon));
  return space.empty() || space == kSoap || space == kTypes || space == kMessages || space == kErrors;
}

// The first match wins. A miss gives a null node, on which pugixml calls yield empty results, so
// text(child(child(n, "detail"), "Message")) needs no checks between the steps.
pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (is(c, local)) return c;
  }
  return {};
}

std::string attr(pugi::xml_node n, std::string_view local) {
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    // Declarations are skipped because local_of() would turn xmlns:Id into Id and return a
    // namespace as the value. Other prefixes are ignored, and a missing attribute reads like an
    // empty one.
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    if (local_of(name) == local) return a.value();
  }
  return {};
}

// Joins the direct text nodes only: a CDATA section splits the text into several, so
// a<![CDATA[b]]>c gives "abc". Text inside child elements is left out.
std::string text(pugi::xml_node n) {
  std::string out;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Empty text gives 0, which is also how a missing attribute reads. The whole trimmed text must be
// a number in range: "42" passes, while "42x", "+5" and a value beyond 64 bits throw.
std::int64_t integer(std::string_view raw) {
  std::string_view v = trim_view(raw);
  if (v.empty()) return 0;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) throw Invalid{fmt::format("invalid integer {}", quote(v))};
  return n;
}

// Matches the four XML Schema spellings exactly, so "True" throws; empty text counts as false.
bool boolean(std::string_view raw) {
  std::string_view v = trim_view(raw);
  if (v.empty() || v == "false" || v == "0") return false;
  if (v == "true" || v == "1") return true;
  throw Invalid{fmt::format("invalid boolean {}", quote(v))};
}

ItemID item_id(pugi::xml_node n) { return n ? ItemID{attr(n, "Id"), attr(n, "ChangeKey")} : ItemID{}; }

Mailbox mailbox(pugi::xml_node n) { return {text(child(n, "Name")), text(child(n, "EmailAddress"))}; }

// Takes the first direct Value. Without an ExtendedFieldURI the tag and name stay empty, and the
// property is still returned.
ExtendedProperty ext_prop(pugi::xml_node n) {
  ExtendedProperty p;
  if (auto uri = child(n, "ExtendedFieldURI")) {
    p.tag = attr(uri, "PropertyTag");
    p.name = attr(uri, "PropertyName");
  }
  p.value = text(child(n, "Value"));
  return p;
}

// Unknown elements are passed over. A repeated simple element overwrites the earlier value, while
// categories, recipients and extended properties add up. A malformed number or boolean throws and
// fails the whole answer, but bad MIME text only marks this item.
Item read_item(pugi::xml_node n) {
  Item it;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (is(c, "ItemId"))
      it.item_id = item_id(c);
    else if (is(c, "ParentFolderId"))
      it.parent_folder_id = item_id(c);
    else if (is(c, "ConversationId"))
      it.conversation_id = item_id(c);
    else if (is(c, "MimeContent")) {
      // The last element is the item's message, whatever came before it.
      it.has_mime = true;
      // Counts each element, not just the one that wins, since the stream yields a source for
      // each: an item with two elements accounts for two sources.
      ++it.mime_elements;
      it.mime.clear();
      it.mime_error.clear();
      // Decodes straight into the item, with one decoder for all text nodes, so a quantum may be
      // split between plain text and a CDATA section. An element already emptied by the stream
      // feeds nothing and ends with empty bytes and no error.
      Base64Stream dec(it.mime);
      bool ok = true;
      for (auto t = c.first_child(); t && ok; t = t.next_sibling()) {
        if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) ok = dec.feed(t.value());
      }
      // finish() is asked only when every piece was accepted. Bytes decoded before the failure are
      // dropped, so an item never has both content and an error.
      if (!ok || !dec.finish()) {
        it.mime.clear();
        it.mime_error = "illegal base64 data";
      }
    } else if (is(c, "Subject"))
      it.subject = text(c);
    else if (is(c, "DateTimeReceived"))
      it.received = text(c);
    else if (is(c, "Size"))
      it.size = integer(text(c));
    else if (is(c, "HasAttachments"))
      it.has_attachments = boolean(text(c));
    else if (is(c, "Importance"))
      it.importance = text(c);
    else if (is(c, "Categories")) {
      for (auto s = c.first_child(); s; s = s.next_sibling()) {
        if (is(s, "String")) it.categories.push_back(text(s));
      }
    } else if (is(c, "IsRead"))
      it.is_read = boolean(text(c));
    else if (is(c, "IsDraft"))
      it.is_draft = boolean(text(c));
    else if (is(c, "Preview"))
      it.preview = text(c);
    else if (is(c, "From")) {
      // One sender only, the first Mailbox; ToRecipients below takes all of them.
      if (auto mb = child(c, "Mailbox")) it.from = mailbox(mb);
    } else if (is(c, "ToRecipients")) {
      for (auto mb = c.first_child(); mb; mb = mb.next_sibling()) {
        if (is(mb, "Mailbox")) it.to.push_back(mailbox(mb));
      }
    } else if (is(c, "ExtendedProperty"))
      it.extended.push_back(ext_prop(c));
  }
  return it;
}

Folder read_folder(pugi::xml_node n) {
  Folder f;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (is(c, "FolderId"))
      f.folder_id = item_id(c);
    else if (is(c, "ParentFolderId"))
      f.parent_folder_id = item_id(c);
    else if (is(c, "DisplayName"))
      f.display_name = text(c);
    else if (is(c, "FolderClass"))
      f.folder_class = text(c);
    else if (is(c, "TotalCount"))
      f.total = integer(text(c));
    else if (is(c, "UnreadCount"))
      f.unread = integer(text(c));
    else if (is(c, "ExtendedProperty"))
      f.extended.push_back(ext_prop(c));
  }
  return f;
}

// Each element is read as an item whatever its name, so messages and other item kinds share one
// reader. Results are appended, so what out already holds stays.
void read_items(pugi::xml_node n, std::vector<Item>& out) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) out.push_back(read_item(c));
  }
}

void read_folders(pugi::xml_node n, std::vector<Folder>& out) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) out.push_back(read_folder(c));
  }
}

ResponseMessage read_message(pugi::xml_node n) {
  ResponseMessage m;
  // The name is stored without its prefix and as a copy, because the document's text is gone once
  // parsing returns.
  m.name = std::string(local_of(n.name()));
  m.cls = attr(n, "ResponseClass");
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (is(c, "ResponseCode"))
      m.code = text(c);
    else if (is(c, "MessageText"))
      m.text = text(c);
    else if (is(c, "MessageXml")) {
      for (auto v = c.first_child(); v; v = v.next_sibling()) {
        if (is(v, "Value")) m.message_xml.emplace_back(attr(v, "Name"), text(v));
      }
    } else if (is(c, "Items"))
      read_items(c, m.items);
    else if (is(c, "Folders"))
      read_folders(c, m.folders);
    else if (is(c, "RootFolder")) {
      // Assigned to the message only when the element is present. Missing paging attributes read
      // as 0 and false.
      RootFolder r;
      r.total = integer(attr(c, "TotalItemsInView"));
      r.includes_last = boolean(attr(c, "IncludesLastItemInRange"));
      r.offset = integer(attr(c, "IndexedPagingOffset"));
      for (auto g = c.first_child(); g; g = g.next_sibling()) {
        if (is(g, "Items"))
          read_items(g, r.items);
        else if (is(g, "Folders"))
          read_folders(g, r.folders);
      }
      m.root = std::move(r);
    }
  }
  return m;
}

}  // namespace

// A cheap upper estimate without parsing: each element needs a '<' and each attribute a '='.
// Closing tags and '=' inside text count as well, so the number can only come out too high.
std::size_t markup_marks(std::string_view text) {
  std::size_t marks = 0;
  for (char c : text) marks += c == '<' || c == '=';
  return marks;
}

// Leaves body overwritten, while the messages returned own copies of their strings. The checks run
// in order: size, well-formed XML, SOAP fault, HTTP status, then the response itself.
std::vector<ResponseMessage> parse_response(std::string& body, int status) {
  // Counted first: the document is never built when it could be too large.
  if (markup_marks(body) > kMaxAnswerNodes / 2) {
    throw errorf("Exchange Web Services: the answer has more than {} elements, attributes and texts", kMaxAnswerNodes);
  }
  pugi::xml_document doc;
  // In place: the document's texts point into the body.
  auto res = doc.load_buffer_inplace(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (!res || !root) throw errorf("Exchange Web Services: unexpected answer (HTTP {})", status);
  pugi::xml_node soap_body = child(root, "Body");
  // Looked at before the status, since SOAP faults usually arrive with HTTP 500 and a status check
  // first would hide the server's code and message.
  if (pugi::xml_node fault = child(soap_body, "Fault")) {
    pugi::xml_node detail = child(fault, "detail");
    std::string code = trim(text(child(detail, "ResponseCode")));
    std::string message = text(child(detail, "Message"));
    // Fallbacks for a fault without EWS details: a fixed code, and the standard faultstring as the
    // message, which may itself be empty.
    if (code.empty()) code = "SOAPFault";
    if (message.empty()) message = text(child(fault, "faultstring"));
    throw response_error(code, message);
  }
  if (status < 200 || status > 299) throw errorf("Exchange Web Services: HTTP {}", status);
  try {
    pugi::xml_node op;
    // The first element in the body is taken whatever its name, so one function reads the answers
    // of different operations.
    for (auto c = soap_body.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) {
        op = c;
        break;
      }
    }
    if (!op) throw Invalid{"no response element"};
    pugi::xml_node list = child(op, "ResponseMessages");
    if (!list) throw Invalid{"no response messages"};
    std::vector<ResponseMessage> out;
    // An empty list is no error and gives an empty vector.
    for (auto c = list.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) out.push_back(read_message(c));
    }
    return out;
  } catch (const Invalid& e) {
    // Only reading the response runs inside the try, so fault and status errors keep their own
    // wording without this prefix.
    Error cause(e.why);
    throw wrapf(cause, "Exchange Web Services: invalid answer: {}", cause);
  }
}

}  // namespace corvane::ews
