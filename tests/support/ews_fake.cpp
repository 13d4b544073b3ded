/*
 * Plays an Exchange Web Services server on a loopback port, with folders, items and sent mail held
 * in memory. A POST is parsed, logged, checked for its token, matched against planned faults and
 * then handed to State::handle, which changes the maps and builds the XML answer as text. The test
 * drives the same State from its own thread through the public methods, so one mutex guards both
 * sides and is held for the whole of a request's handling. Answers rotate through several
 * namespace prefix styles, so a client that matches on literal prefixes fails.
 */
#include "support/ews_fake.h"

#include <httplib.h>
#include <pugixml.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "mail/mime_parse.h"
#include "support/patient_server.h"

namespace corvane::testing {

namespace {

const char* const kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kTypesNs = "http://schemas.microsoft.com/exchange/services/2006/types";
const char* const kMsgNs = "http://schemas.microsoft.com/exchange/services/2006/messages";

// Encodes three bytes at a time into four characters; the one or two bytes left over are padded
// with '='. "Ma" is 77 and 97, which gives the six-bit groups 19, 22 and 4 and so "TWE=".
std::string b64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char matter: a plain char may be signed, and a byte above 127 would
    // then spread its sign bits over the whole value.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

// Decodes base64 after dropping blanks and line breaks, and gives nullopt for a length that is no
// multiple of four or for a foreign character. Empty input decodes to an empty string, which is
// not a failure.
std::optional<std::string> unb64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  // Six bits join acc per character, and a byte leaves once eight are waiting. For "TQ==", 19 and
  // 16 make 1232 with 12 bits; shifted right by 4 that is 77, 'M', and the 4 spare bits are
  // dropped. Old high bits in acc do no harm, since unsigned shifts discard them and the mask
  // keeps eight.
  for (size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' && i + 2 >= clean.size())
      continue;
    else
      return std::nullopt;
    acc = acc << 6 | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits & 0xff));
    }
  }
  return out;
}

// Escapes text for element content and for attributes in double quotes. A single quote passes
// unchanged, so attributes built here must use double quotes.
std::string x(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Strips the namespace prefix, so "t:Folder" and "Folder" compare equal and requests may use
// whatever prefixes they like.
std::string local(const pugi::xml_node& n) {
  std::string_view raw = n.name();
  auto c = raw.find(':');
  return std::string(c == std::string_view::npos ? raw : raw.substr(c + 1));
}

// Finds the first child element of that local name, or a null node. pugixml lets a null node be
// searched and read as empty, so calls to kid() can be chained and the result tested once at the
// end.
pugi::xml_node kid(const pugi::xml_node& n, std::string_view name) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local(c) == name) return c;
  }
  return {};
}

// An empty name selects the child elements of whatever name, which suits lists that mix FolderId
// and DistinguishedFolderId.
std::vector<pugi::xml_node> kids(const pugi::xml_node& n, std::string_view name = {}) {
  std::vector<pugi::xml_node> out;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && (name.empty() || local(c) == name)) out.push_back(c);
  }
  return out;
}

// Skips text and comments, so white space in an indented request is not taken for the wanted
// element.
pugi::xml_node first(const pugi::xml_node& n) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

// Brings the spellings of a tag to one map key: "0x0E07" becomes "0e07", then "e07", then "0xe07".
// The last digit stays even if it is zero, so "0x0000" gives "0x0".
std::string norm_tag(std::string_view tag) {
  std::string t = to_lower(tag);
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  while (t.size() > 1 && t[0] == '0') t = t.substr(1);
  return "0x" + t;
}

// The key of an extended field: a normalised tag or the property name.
std::string ext_key(const pugi::xml_node& uri) {
  // A property name wins over a tag and is kept in its own case; only tags are normalised.
  std::string name = uri.attribute("PropertyName").value();
  if (!name.empty()) return name;
  return norm_tag(uri.attribute("PropertyTag").value());
}

// Namespace prefixes of one answer.
struct Style {
  std::string soap, m, t;
  bool default_m = false;  // messages namespace as the default of the response element
};

// The third style has an empty message prefix, so its message elements carry no prefix and rely on
// a default namespace.
const Style kStyles[] = {
    {"s", "m", "t", false},
    {"soap11", "msgs", "typ", false},
    {"S", "", "T", true},
};

// What handle() gives back to the HTTP handler, which copies the status and the body into the real
// response.
struct Resp {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

}  // namespace

// Everything the server thread and the test share. The methods here take no lock themselves:
// callers must hold mu, and since it is not recursive, locking again inside would hang.
struct EwsFake::State {
  std::mutex mu;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::string token = "ews-token-1";
  std::map<std::string, Folder> folders;
  // May keep ids of folders that are gone from the map, so readers must check an id before using
  // it.
  std::vector<std::string> folder_order;  // creation order
  std::map<std::string, Item> items;
  // The order in which items arrived, which the map, sorted by id, cannot give. It may name items
  // that are already erased, and readers skip those.
  std::vector<std::string> item_order;
  std::vector<Sent> sent;
  std::vector<Logged> log;
  std::vector<Fault> faults;
  // Ids that GetItem answers with an access error; the other operations do not look here.
  std::set<std::string> refused;
  std::set<std::string> shared;
  bool any_token = false;
  bool omit_ids = false;
  int page_cap = 1000;
  // Not set back by reset(), so an id from before a reset never comes to name a new object.
  int next = 1;
  int style = 0;

  std::string new_id(const std::string& kind) {
    // Real ids are base64 text; keep the characters that need care in URLs.
    int n = next++;
    // With kind "F" and a counter of 1 this gives "AAMkF+1/0001=".
    return fmt::format("AAMk{}+{}/{:04d}=", kind, n, n);
  }
  // The style number moves once per request under the lock, so the calls that build one answer
  // agree on their prefixes.
  Style st() const { return kStyles[style % 3]; }
  // Names an element in the messages namespace. In the style without a prefix the bare name works
  // only inside the response element, where envelope() declares the default namespace.
  std::string M(const std::string& n) const {
    Style s = st();
    return s.m.empty() ? n : s.m + ":" + n;
  }
  std::string T(const std::string& n) const { return st().t + ":" + n; }

  // Wraps finished response messages in a SOAP envelope. The types prefix is declared twice
  // because the header and the response are separate branches, and a declaration on one does not
  // reach the other.
  std::string envelope(const std::string& op, const std::string& messages) {
    Style s = st();
    std::string ns = " xmlns:" + s.t + "=\"" + kTypesNs + "\"";
    ns += s.m.empty() ? std::string(" xmlns=\"") + kMsgNs + "\"" : " xmlns:" + s.m + "=\"" + kMsgNs + "\"";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + s.soap + ":Envelope xmlns:" + s.soap + "=\"" + kSoapNs +
           "\"><" + s.soap + ":Header><" + s.t + ":ServerVersionInfo xmlns:" + s.t + "=\"" + kTypesNs +
           "\" MajorVersion=\"15\"/></" + s.soap + ":Header><" + s.soap + ":Body><" + M(op + "Response") + ns + "><" +
           M("ResponseMessages") + ">" + messages + "</" + M("ResponseMessages") + "></" + M(op + "Response") + "></" +
           s.soap + ":Body></" + s.soap + ":Envelope>";
  }
  // The inner text is inserted as it stands, so it must already be well-formed XML with its values
  // escaped.
  std::string ok(const std::string& op, const std::string& inner = {}) {
    return "<" + M(op + "ResponseMessage") + " ResponseClass=\"Success\"><" + M("ResponseCode") + ">NoError</" +
           M("ResponseCode") + ">" + inner + "</" + M(op + "ResponseMessage") + ">";
  }
  // An error for one object inside an answer that still has HTTP status 200, so a batch can mix it
  // with successes.
  std::string error(const std::string& op, const std::string& code, const std::string& text) {
    return "<" + M(op + "ResponseMessage") + " ResponseClass=\"Error\"><" + M("MessageText") + ">" + x(text) + "</" +
           M("MessageText") + "><" + M("ResponseCode") + ">" + code + "</" + M("ResponseCode") + "><" +
           M("DescriptiveLinkKey") + ">0</" + M("DescriptiveLinkKey") + "></" + M(op + "ResponseMessage") + ">";
  }
  // Escapes the value, so callers pass plain text; passing it through x() first would escape it
  // twice.
  std::string leaf(const std::string& n, const std::string& v) { return "<" + T(n) + ">" + x(v) + "</" + T(n) + ">"; }

  // Starts the folder tree afresh with new ids, so folder ids fetched before a reset no longer
  // resolve. The root has no parent, which is where within() ends its climb.
  void add_std_folders() {
    folders.clear();
    folder_order.clear();
    auto mk = [&](const std::string& name, const std::string& parent, const std::string& dist, const std::string& cls) {
      Folder f;
      f.id = new_id("F");
      f.name = name;
      f.parent = parent;
      f.distinguished = dist;
      f.folder_class = cls;
      folders[f.id] = f;
      folder_order.push_back(f.id);
      return f.id;
    };
    std::string root = mk("Top of Information Store", "", "msgfolderroot", "IPF.Note");
    mk("Inbox", root, "inbox", "IPF.Note");
    mk("Drafts", root, "drafts", "IPF.Note");
    mk("Sent Items", root, "sentitems", "IPF.Note");
    mk("Deleted Items", root, "deleteditems", "IPF.Note");
    mk("Junk Email", root, "junkemail", "IPF.Note");
    mk("Calendar", root, "calendar", "IPF.Appointment");
    mk("Contacts", root, "contacts", "IPF.Contact");
  }

  std::string dist_id(const std::string& d) {
    for (auto& [id, f] : folders) {
      if (f.distinguished == d) return id;
    }
    return {};
  }
  // A FolderId or DistinguishedFolderId reference; empty when unknown.
  std::string resolve(const pugi::xml_node& ref, std::string* why = nullptr) {
    if (local(ref) == "FolderId") {
      std::string id = ref.attribute("Id").value();
      return folders.count(id) ? id : std::string();
    }
    if (local(ref) == "DistinguishedFolderId") {
      pugi::xml_node mb = kid(kid(ref, "Mailbox"), "EmailAddress");
      std::string address = to_lower(trim(mb.text().get()));
      // An address is accepted if it is the built-in one or was shared. A shared mailbox has no
      // folders of its own here: its distinguished names lead to the same folders.
      if (mb && address != "alice@example.com" && !shared.count(address)) {
        if (why) *why = "ErrorNonExistentMailbox";
        return {};
      }
      return dist_id(ref.attribute("Id").value());
    }
    return {};
  }
  // Climbs the parent links from id, which counts as being within itself. For the Inbox and the
  // root, the first pass compares the Inbox, the second its parent, and that matches. The limit of
  // 64 steps ends the climb even if the links form a ring.
  bool within(std::string id, const std::string& ancestor) {
    for (int i = 0; i < 64 && !id.empty(); ++i) {
      if (id == ancestor) return true;
      auto it = folders.find(id);
      if (it == folders.end()) return false;
      id = it->second.parent;
    }
    return false;
  }

  // Derives the listed fields from the MIME text, so mime must be set before the call. Without a
  // From address the sender fields keep their values, and importance changes only for "high".
  void fill(Item& it) {
    mail::Message m = mail::parse(it.mime);
    it.subject = m.subject;
    if (!m.from.empty()) {
      it.from_name = m.from[0].name;
      it.from_address = m.from[0].email;
    }
    it.to.clear();
    for (auto& a : m.to) it.to.emplace_back(a.name, a.email);
    if (m.importance == "high") it.importance = "High";
  }

  // Builds one folder element. The counts are taken from the items on each call, so they cannot
  // drift from what the folder holds, and the element name follows the folder class.
  std::string folder_xml(const Folder& f, bool with_ext) {
    int total = 0, unread = 0;
    for (auto& [id, it] : items) {
      if (it.folder == f.id) {
        ++total;
        unread += it.is_read ? 0 : 1;
      }
    }
    std::string out = "<" +
                      T(f.folder_class == "IPF.Appointment" ? "CalendarFolder"
                        : f.folder_class == "IPF.Contact"   ? "ContactsFolder"
                                                            : "Folder") +
                      ">";
    out += "<" + T("FolderId") + " Id=\"" + x(f.id) + "\" ChangeKey=\"AQ==\"/>";
    if (!f.parent.empty()) out += "<" + T("ParentFolderId") + " Id=\"" + x(f.parent) + "\" ChangeKey=\"AQ==\"/>";
    out +=
        leaf("FolderClass", f.folder_class) + leaf("DisplayName", f.name) + leaf("TotalCount", std::to_string(total));
    if (with_ext) {
      for (auto& [k, v] : f.ext) {
        // The form of the key decides how the property is described: a "0x" key goes out as a
        // Boolean tag, another key as a String with a property name.
        std::string uri = k.rfind("0x", 0) == 0
                              ? "<" + T("ExtendedFieldURI") + " PropertyTag=\"" + k + "\" PropertyType=\"Boolean\"/>"
                              : "<" + T("ExtendedFieldURI") +
                                    " PropertySetId=\"6c1f3a52-9d47-4e2b-8b0e-3f5d7a9c2e81\" PropertyName=\"" + x(k) +
                                    "\" PropertyType=\"String\"/>";
        out += "<" + T("ExtendedProperty") + ">" + uri + leaf("Value", v) + "</" + T("ExtendedProperty") + ">";
      }
    }
    out += leaf("ChildFolderCount", "0") + leaf("UnreadCount", std::to_string(unread));
    return out + "</" +
           T(f.folder_class == "IPF.Appointment" ? "CalendarFolder"
             : f.folder_class == "IPF.Contact"   ? "ContactsFolder"
                                                 : "Folder") +
           ">";
  }

  // Builds one message element; mime says whether the full source goes along, which GetItem allows
  // on request and FindItem does not.
  std::string item_xml(const Item& it, bool mime) {
    std::string out = "<" + T("Message") + ">";
    if (mime) out += "<" + T("MimeContent") + " CharacterSet=\"UTF-8\">" + b64(it.mime) + "</" + T("MimeContent") + ">";
    out += "<" + T("ItemId") + " Id=\"" + x(it.id) + "\" ChangeKey=\"CQAAAB==\"/>";
    out += "<" + T("ParentFolderId") + " Id=\"" + x(it.folder) + "\" ChangeKey=\"AQ==\"/>";
    out += leaf("Subject", it.subject) + leaf("Importance", it.importance);
    if (!it.categories.empty()) {
      out += "<" + T("Categories") + ">";
      for (auto& c : it.categories) out += leaf("String", c);
      out += "</" + T("Categories") + ">";
    }
    // The size is the length of the raw MIME text, before base64 makes it longer.
    out += leaf("DateTimeReceived", it.received) + leaf("Size", std::to_string(it.mime.size()));
    out +=
        leaf("HasAttachments", it.mime.find("Content-Disposition: attachment") != std::string::npos ? "true" : "false");
    out += leaf("IsDraft", it.is_draft ? "true" : "false");
    for (auto& [k, v] : it.ext) {
      // Other stored properties are left out of the answer. A test can still read them through
      // item().
      if (k != "0x1081" && k != "0x1090") continue;
      out += "<" + T("ExtendedProperty") + "><" + T("ExtendedFieldURI") + " PropertyTag=\"" + k +
             "\" PropertyType=\"Integer\"/>" + leaf("Value", v) + "</" + T("ExtendedProperty") + ">";
    }
    out += leaf("Preview", it.subject);
    // Derived from the subject alone, so messages with equal subjects fall into one conversation.
    out += "<" + T("ConversationId") + " Id=\"conv-" + x(it.subject) + "\"/>";
    if (!it.from_address.empty()) {
      out += "<" + T("From") + "><" + T("Mailbox") + ">" + leaf("Name", it.from_name) +
             leaf("EmailAddress", it.from_address) + leaf("RoutingType", "SMTP") + "</" + T("Mailbox") + "></" +
             T("From") + ">";
    }
    out += "<" + T("ToRecipients") + ">";
    for (auto& [n, a] : it.to) {
      // A recipient without an address is listed by name only, with no EmailAddress element at
      // all.
      out += "<" + T("Mailbox") + ">" + leaf("Name", n) + (a.empty() ? "" : leaf("EmailAddress", a)) + "</" +
             T("Mailbox") + ">";
    }
    out += "</" + T("ToRecipients") + ">" + leaf("IsRead", it.is_read ? "true" : "false");
    return out + "</" + T("Message") + ">";
  }

  std::vector<std::string> item_ids(const pugi::xml_node& list) {
    std::vector<std::string> out;
    for (auto& n : kids(list, "ItemId")) out.push_back(n.attribute("Id").value());
    return out;
  }

  Resp handle(const std::string& op, const pugi::xml_node& req);
  std::string find_items(const pugi::xml_node& req);
  std::string update_items(const pugi::xml_node& req);
};

// Answers FindItem in four steps: read the conditions, collect the matching items of one folder,
// sort them, and cut out the requested page. The total it reports counts the matches before the
// cut.
std::string EwsFake::State::find_items(const pugi::xml_node& req) {
  const std::string op = "FindItem";
  pugi::xml_node ref = first(kid(req, "ParentFolderIds"));
  std::string fid = resolve(ref);
  if (fid.empty()) return error(op, "ErrorFolderNotFound", "The specified folder could not be found in the store.");
  pugi::xml_node view = kid(req, "IndexedPageItemView");
  // The page cap can make a page shorter than asked for, so a client has to go by the returned
  // offset and not by its own page size.
  int max = std::min(view.attribute("MaxEntriesReturned").as_int(1000), page_cap);
  int offset = view.attribute("Offset").as_int(0);
  std::string query = to_lower(trim(kid(req, "QueryString").text().get()));
  bool unread = false, flagged = false;
  // Reads equality tests placed directly in the restriction or inside one And. Two are understood,
  // unread and the 0x1090 property equal to "2"; others are ignored and narrow nothing.
  if (pugi::xml_node r = kid(req, "Restriction")) {
    std::vector<pugi::xml_node> eqs = kids(r, "IsEqualTo");
    if (auto a = kid(r, "And")) eqs = kids(a, "IsEqualTo");
    for (auto& e : eqs) {
      std::string value = kid(kid(e, "FieldURIOrConstant"), "Constant").attribute("Value").value();
      if (auto f = kid(e, "FieldURI");
          f && std::string(f.attribute("FieldURI").value()) == "message:IsRead" && value == "false") {
        unread = true;
      } else if (auto g = kid(e, "ExtendedFieldURI");
                 g && norm_tag(g.attribute("PropertyTag").value()) == "0x1090" && value == "2") {
        flagged = true;
      }
    }
  }
  std::vector<const Item*> list;
  for (auto& id : item_order) {
    auto it = items.find(id);
    if (it == items.end() || it->second.folder != fid) continue;
    const Item& i = it->second;
    if (unread && i.is_read) continue;
    if (flagged && (i.ext.count("0x1090") == 0 || i.ext.at("0x1090") != "2")) continue;
    // Searches the subject and the raw MIME text, so words in an encoded body are not found by
    // their plain form.
    if (!query.empty() && to_lower(i.subject + " " + i.mime).find(query) == std::string::npos) continue;
    // Pointers into the map stay valid because nothing is inserted or erased before the page is
    // built.
    list.push_back(&i);
  }
  pugi::xml_node order = kid(kid(req, "SortOrder"), "FieldOrder");
  // Without a sort order the attribute reads as empty, so the default is descending by the
  // received time.
  bool asc = std::string(order.attribute("Order").value()) == "Ascending";
  std::string field = kid(order, "FieldURI").attribute("FieldURI").value();
  // Whatever extended property is named, the sort then goes by the sender's name.
  if (kid(order, "ExtendedFieldURI")) field = "from";
  // The sort is stable, so items with equal keys stay in arrival order in both directions.
  // Received times are compared as text, which follows time as long as they share one format and
  // zone.
  std::stable_sort(list.begin(), list.end(), [&](const Item* a, const Item* b) {
    std::string ka = a->received, kb = b->received;
    if (field == "item:Subject")
      ka = a->subject, kb = b->subject;
    else if (field == "from")
      ka = a->from_name, kb = b->from_name;
    else if (field == "item:Size") {
      // Sizes are compared as numbers, since as text "1000" would come before "9".
      auto sa = a->mime.size(), sb = b->mime.size();
      return asc ? sa < sb : sa > sb;
    }
    return asc ? ka < kb : ka > kb;
  });
  int n = int(list.size());
  std::string inner;
  // With 5 matches, offset 2 and a page of 2, end is 4: items 2 and 3 go out and the last-item
  // flag is false. From offset 4, end is 5 and the flag is true. An offset past the end gives an
  // empty page with the flag set.
  int end = std::min(n, offset + max);
  for (int i = offset; i < end; ++i) inner += item_xml(*list[size_t(i)], false);
  bool last = end >= n;
  int total = n;
  return ok(op, "<" + M("RootFolder") + " IndexedPagingOffset=\"" + std::to_string(end) + "\" TotalItemsInView=\"" +
                    std::to_string(total) + "\" IncludesLastItemInRange=\"" + (last ? "true" : "false") + "\"><" +
                    T("Items") + ">" + inner + "</" + T("Items") + "></" + M("RootFolder") + ">");
}

// Applies the changes item by item and answers for each one, so an unknown id does not stop the
// others. The item keeps its id, and updates to fields not handled here are passed over while the
// answer still reports success.
std::string EwsFake::State::update_items(const pugi::xml_node& req) {
  std::string out;
  for (auto& ch : kids(kid(req, "ItemChanges"), "ItemChange")) {
    std::string id = kid(ch, "ItemId").attribute("Id").value();
    auto it = items.find(id);
    if (it == items.end()) {
      out += error("UpdateItem", "ErrorItemNotFound", "The specified object was not found in the store.");
      continue;
    }
    for (auto& u : kids(kid(ch, "Updates"))) {
      std::string kind = local(u);
      pugi::xml_node fu = kid(u, "FieldURI");
      pugi::xml_node eu = kid(u, "ExtendedFieldURI");
      if (kind == "SetItemField") {
        pugi::xml_node msg = kid(u, "Message");
        if (fu && std::string(fu.attribute("FieldURI").value()) == "message:IsRead") {
          it->second.is_read = std::string(kid(msg, "IsRead").text().get()) == "true";
        } else if (fu && std::string(fu.attribute("FieldURI").value()) == "item:Categories") {
          // Setting the categories replaces the whole list; the request has to repeat the ones to
          // keep.
          it->second.categories.clear();
          for (auto& s : kids(kid(msg, "Categories"), "String")) it->second.categories.push_back(s.text().get());
        } else if (eu) {
          // ext_key() gives the same key for setting and deleting, however the request spells the
          // tag.
          it->second.ext[ext_key(eu)] = kid(kid(msg, "ExtendedProperty"), "Value").text().get();
        }
      } else if (kind == "DeleteItemField") {
        if (fu && std::string(fu.attribute("FieldURI").value()) == "item:Categories")
          it->second.categories.clear();
        else if (eu)
          it->second.ext.erase(ext_key(eu));
      }
    }
    out += ok("UpdateItem", "<" + M("Items") + ">" + "<" + T("Message") + "><" + T("ItemId") + " Id=\"" + x(id) +
                                "\" ChangeKey=\"CQ==\"/></" + T("Message") + "></" + M("Items") + ">" + "<" +
                                M("ConflictResults") + "><" + T("Count") + ">0</" + T("Count") + "></" +
                                M("ConflictResults") + ">");
  }
  return out;
}

// Carries out one operation on the stored state. Most branches walk a list of references and
// append a success or an error for each, in request order, so a client can pair answers with what
// it asked for. A known operation returns status 200 even if its messages are errors.
Resp EwsFake::State::handle(const std::string& op, const pugi::xml_node& req) {
  std::string msgs;
  const std::string not_found_item = "The specified object was not found in the store.";
  const std::string not_found_folder = "The specified folder could not be found in the store.";
  if (op == "GetFolder") {
    for (auto& ref : kids(kid(req, "FolderIds"))) {
      std::string why;
      std::string id = resolve(ref, &why);
      if (id.empty()) {
        // resolve() fills why just for a mailbox that is not shared; an empty why means that the
        // folder itself was not found.
        msgs += error(op, why.empty() ? "ErrorFolderNotFound" : why, why.empty() ? not_found_folder : "no mailbox");
        continue;
      }
      msgs += ok(op, "<" + M("Folders") + ">" + folder_xml(folders[id], false) + "</" + M("Folders") + ">");
    }
  } else if (op == "FindFolder") {
    pugi::xml_node ref = first(kid(req, "ParentFolderIds"));
    std::string root = resolve(ref);
    if (root.empty()) {
      msgs = error(op, "ErrorFolderNotFound", not_found_folder);
    } else {
      std::vector<std::string> tree;
      for (auto& id : folder_order) {
        // The root itself is left out, and descendants at greater depth are listed along with
        // direct children. The count() check skips ids of deleted folders.
        if (id != root && folders.count(id) && within(id, root)) tree.push_back(id);
      }
      pugi::xml_node view = kid(req, "IndexedPageFolderView");
      // Pages work as in find_items(), with the same cap.
      int max = std::min(view.attribute("MaxEntriesReturned").as_int(1000), page_cap);
      int offset = view.attribute("Offset").as_int(0);
      int n = int(tree.size()), end = std::min(n, offset + max);
      std::string inner;
      for (int i = offset; i < end; ++i) inner += folder_xml(folders[tree[size_t(i)]], true);
      msgs = ok(op, "<" + M("RootFolder") + " IndexedPagingOffset=\"" + std::to_string(end) + "\" TotalItemsInView=\"" +
                        std::to_string(n) + "\" IncludesLastItemInRange=\"" + (end >= n ? "true" : "false") + "\"><" +
                        T("Folders") + ">" + inner + "</" + T("Folders") + "></" + M("RootFolder") + ">");
    }
  } else if (op == "FindItem") {
    msgs = find_items(req);
  } else if (op == "GetItem") {
    bool mime = std::string(kid(kid(req, "ItemShape"), "IncludeMimeContent").text().get()) == "true";
    for (auto& id : item_ids(kid(req, "ItemIds"))) {
      auto it = items.find(id);
      // Comes before the lookup, so a refused id reports denied access even if no such item
      // exists.
      if (refused.count(id))
        msgs += error(op, "ErrorAccessDenied", "Access is denied.");
      else if (it == items.end())
        msgs += error(op, "ErrorItemNotFound", not_found_item);
      else
        msgs += ok(op, "<" + M("Items") + ">" + item_xml(it->second, mime) + "</" + M("Items") + ">");
    }
  } else if (op == "UpdateItem") {
    msgs = update_items(req);
  } else if (op == "MoveItem" || op == "CopyItem") {
    // The target is resolved once; if that fails, each item gets the folder error and nothing
    // moves.
    std::string to = resolve(first(kid(req, "ToFolderId")));
    for (auto& id : item_ids(kid(req, "ItemIds"))) {
      auto it = items.find(id);
      if (to.empty()) {
        msgs += error(op, "ErrorFolderNotFound", not_found_folder);
      } else if (it == items.end()) {
        msgs += error(op, "ErrorItemNotFound", not_found_item);
      } else {
        // The copy has to be taken before the erase, which ends the life of the item that it
        // points to.
        Item copy = it->second;
        // A moved item gets a new id as a copied one does, so the old id stops working after
        // MoveItem. The answer carries the new one.
        copy.id = new_id("I");
        copy.folder = to;
        if (op == "MoveItem") {
          items.erase(it);
          item_order.erase(std::remove(item_order.begin(), item_order.end(), id), item_order.end());
        }
        items[copy.id] = copy;
        // The item joins the end of the arrival order, as though it had just been added.
        item_order.push_back(copy.id);
        msgs += ok(op, "<" + M("Items") + "><" + T("Message") + "><" + T("ItemId") + " Id=\"" + x(copy.id) + "\"/></" +
                           T("Message") + "></" + M("Items") + ">");
      }
    }
  } else if (op == "DeleteItem") {
    std::string type = req.attribute("DeleteType").value();
    for (auto& id : item_ids(kid(req, "ItemIds"))) {
      auto it = items.find(id);
      if (it == items.end()) {
        msgs += error(op, "ErrorItemNotFound", not_found_item);
        continue;
      }
      // The item lives on in Deleted Items under a new id, which the answer does not tell. With
      // another delete type it is gone for good.
      if (type == "MoveToDeletedItems") {
        Item moved = it->second;
        items.erase(it);
        item_order.erase(std::remove(item_order.begin(), item_order.end(), id), item_order.end());
        moved.id = new_id("I");
        moved.folder = dist_id("deleteditems");
        items[moved.id] = moved;
        item_order.push_back(moved.id);
      } else {
        items.erase(it);
        item_order.erase(std::remove(item_order.begin(), item_order.end(), id), item_order.end());
      }
      msgs += ok(op);
    }
  } else if (op == "EmptyFolder") {
    for (auto& ref : kids(kid(req, "FolderIds"))) {
      std::string fid = resolve(ref);
      if (fid.empty()) {
        msgs += error(op, "ErrorFolderNotFound", not_found_folder);
        continue;
      }
      // Removes the items directly in the folder; subfolders and their contents stay. The ids
      // remain in item_order, where readers skip them.
      for (auto it = items.begin(); it != items.end();) {
        if (it->second.folder == fid)
          it = items.erase(it);
        else
          ++it;
      }
      msgs += ok(op);
    }
  } else if (op == "CreateItem") {
    std::string disposition = req.attribute("MessageDisposition").value();
    // Empty if the request names no folder or one that does not resolve; the branches below then
    // fall back to Sent Items or Drafts.
    std::string folder = resolve(first(kid(req, "SavedItemFolderId")));
    for (auto& m : kids(kid(req, "Items"), "Message")) {
      auto raw = unb64(kid(m, "MimeContent").text().get());
      if (!raw) {
        msgs += error(op, "ErrorMimeContentInvalidBase64String", "Invalid base64 string for MIME content.");
        continue;
      }
      Item it;
      it.mime = *raw;
      // Has to follow the MIME text, which it parses.
      fill(it);
      // A fixed time keeps results repeatable. Created items therefore tie when sorted by date and
      // keep their order of creation.
      it.received = "2024-05-01T10:00:00Z";
      for (auto& p : kids(m, "ExtendedProperty"))
        it.ext[ext_key(kid(p, "ExtendedFieldURI"))] = kid(p, "Value").text().get();
      if (disposition == "SendAndSaveCopy" || disposition == "SendOnly") {
        // Recorded for both ways of sending, with the properties as the client gave them. After
        // SendOnly this record is the one trace of the message, as nothing is stored in a folder.
        sent.push_back(Sent{it.mime, disposition, it.ext});
        if (disposition == "SendAndSaveCopy") {
          it.id = new_id("I");
          it.folder = folder.empty() ? dist_id("sentitems") : folder;
          it.is_read = true;
          items[it.id] = it;
          item_order.push_back(it.id);
        }
        msgs += ok(op, "<" + M("Items") + "/>");
        continue;
      }
      it.id = new_id("I");
      it.folder = folder.empty() ? dist_id("drafts") : folder;
      // The key is the normalised form, so a request with "0x0E07" is met here. The value must be
      // exactly "8"; without the property the item is no draft.
      it.is_draft = it.ext.count("0xe07") ? it.ext["0xe07"] == "8" : false;
      it.is_read = true;
      items[it.id] = it;
      item_order.push_back(it.id);
      // The item is stored either way; leaving out its id makes the client find it by other means.
      msgs += omit_ids
                  ? ok(op, "<" + M("Items") + "/>")
                  : ok(op, "<" + M("Items") + "><" + T("Message") + "><" + T("ItemId") + " Id=\"" + x(it.id) +
                               "\" ChangeKey=\"CK" + x(it.id) + "\"/></" + T("Message") + "></" + M("Items") + ">");
    }
  } else if (op == "SendItem") {
    std::string folder = resolve(first(kid(req, "SavedItemFolderId")));
    for (auto& ref : kids(kid(req, "ItemIds"), "ItemId")) {
      std::string id = ref.attribute("Id").value();
      auto it = items.find(id);
      if (it == items.end()) {
        msgs += error(op, "ErrorItemNotFound", not_found_item);
        continue;
      }
      // The key must be the one CreateItem returned, "CK" followed by the id. The keys in FindItem
      // and GetItem answers have another form and are refused as stale.
      if (std::string(ref.attribute("ChangeKey").value()) != "CK" + id) {
        msgs += error(op, "ErrorStaleObject",
                      "The change key passed in the request does not match the current change key for the item.");
        continue;
      }
      sent.push_back(Sent{it->second.mime, "SendItem", it->second.ext});
      // The item changes folder in place and keeps its id, unlike with MoveItem.
      it->second.folder = folder.empty() ? dist_id("sentitems") : folder;
      it->second.is_draft = false;
      msgs += ok(op);
    }
  } else if (op == "CreateFolder") {
    std::string why;
    std::string parent = resolve(first(kid(req, "ParentFolderId")), &why);
    for (auto& f : kids(kid(req, "Folders"))) {
      if (parent.empty()) {
        msgs += error(op, "ErrorParentFolderNotFound", "The parent folder could not be found.");
        continue;
      }
      std::string name = kid(f, "DisplayName").text().get();
      bool taken = false;
      // Names have to be unique among the children of one parent, compared exactly; the same name
      // may occur elsewhere in the tree.
      for (auto& [id, g] : folders) taken = taken || (g.parent == parent && g.name == name);
      if (taken) {
        msgs += error(op, "ErrorFolderExists", "A folder with the specified name already exists.");
        continue;
      }
      Folder nf;
      nf.id = new_id("F");
      nf.name = name;
      nf.parent = parent;
      nf.folder_class = kid(f, "FolderClass").text().get();
      folders[nf.id] = nf;
      folder_order.push_back(nf.id);
      msgs += ok(op, "<" + M("Folders") + "><" + T("Folder") + "><" + T("FolderId") + " Id=\"" + x(nf.id) +
                         "\" ChangeKey=\"AQ==\"/></" + T("Folder") + "></" + M("Folders") + ">");
    }
  } else if (op == "UpdateFolder") {
    for (auto& ch : kids(kid(req, "FolderChanges"), "FolderChange")) {
      // The folder reference must be the first element of the change, ahead of the updates.
      std::string id = resolve(first(ch));
      if (id.empty()) {
        msgs += error(op, "ErrorFolderNotFound", not_found_folder);
        continue;
      }
      for (auto& u : kids(kid(ch, "Updates"), "SetFolderField")) {
        pugi::xml_node f = kid(u, "Folder");
        // The new value is read from the Folder element, while the field URI decides which value
        // it is. Other fields are ignored.
        if (auto fu = kid(u, "FieldURI"); fu && std::string(fu.attribute("FieldURI").value()) == "folder:DisplayName") {
          folders[id].name = kid(f, "DisplayName").text().get();
        } else if (auto eu = kid(u, "ExtendedFieldURI")) {
          folders[id].ext[ext_key(eu)] = kid(kid(f, "ExtendedProperty"), "Value").text().get();
        }
      }
      msgs += ok(op, "<" + M("Folders") + "><" + T("Folder") + "><" + T("FolderId") + " Id=\"" + x(id) + "\"/></" +
                         T("Folder") + "></" + M("Folders") + ">");
    }
  } else if (op == "MoveFolder") {
    std::string to = resolve(first(kid(req, "ToFolderId")));
    for (auto& ref : kids(kid(req, "FolderIds"))) {
      std::string id = resolve(ref);
      // Refuses a move into the folder itself or below it, which would cut that branch off from
      // the root and close the parent links into a ring.
      if (id.empty() || to.empty() || within(to, id)) {
        msgs += error(op, "ErrorFolderNotFound", not_found_folder);
        continue;
      }
      folders[id].parent = to;
      msgs += ok(op, "<" + M("Folders") + "><" + T("Folder") + "><" + T("FolderId") + " Id=\"" + x(id) + "\"/></" +
                         T("Folder") + "></" + M("Folders") + ">");
    }
  } else if (op == "DeleteFolder") {
    std::string type = req.attribute("DeleteType").value();
    for (auto& ref : kids(kid(req, "FolderIds"))) {
      std::string id = resolve(ref);
      // The empty id is tested first, since indexing the map with it would add a blank folder.
      if (id.empty() || !folders[id].distinguished.empty()) {
        msgs += error(op, id.empty() ? "ErrorFolderNotFound" : "ErrorDeleteDistinguishedFolder",
                      id.empty() ? not_found_folder : "Distinguished folders cannot be deleted.");
        continue;
      }
      if (type == "MoveToDeletedItems") {
        // Changing the one parent link takes the whole subtree along, and the ids stay as they
        // were.
        folders[id].parent = dist_id("deleteditems");
      } else {
        std::vector<std::string> gone;
        // The full list is made before the first erase. within() climbs through the parents, so
        // removing a folder early would hide its children from the search.
        for (auto& [fid, f] : folders) {
          if (within(fid, id)) gone.push_back(fid);
        }
        for (auto& g : gone) {
          folders.erase(g);
          for (auto it = items.begin(); it != items.end();) {
            if (it->second.folder == g)
              it = items.erase(it);
            else
              ++it;
          }
        }
      }
      msgs += ok(op);
    }
  } else {
    Style s = st();
    // An operation unknown here is answered with a SOAP fault and status 500, not with a response
    // message.
    return {500,
            "<?xml version=\"1.0\"?><" + s.soap + ":Envelope xmlns:" + s.soap + "=\"" + kSoapNs + "\"><" + s.soap +
                ":Body><" + s.soap + ":Fault><faultcode>" + s.soap +
                ":Client</faultcode><faultstring>The request failed schema validation.</faultstring></" + s.soap +
                ":Fault></" + s.soap + ":Body></" + s.soap + ":Envelope>",
            {}};
  }
  return {200, envelope(op, msgs), {}};
}

// Sets up the handler, binds the port and starts the listening thread. The handler keeps a
// reference to the State, which stays put on the heap until the destructor has joined the thread.
EwsFake::EwsFake() : s_(std::make_unique<State>()) {
  State& st = *s_;
  st.http.Post("/EWS/Exchange.asmx", [&st](const httplib::Request& req, httplib::Response& res) {
    pugi::xml_document doc;
    bool parsed = static_cast<bool>(doc.load_buffer(req.body.data(), req.body.size()));
    pugi::xml_node op = parsed ? first(kid(doc.document_element(), "Body")) : pugi::xml_node();
    std::string name = op ? local(op) : std::string();
    // Parsing is done before the lock, as it touches nothing shared. From here on, requests run
    // one at a time.
    std::lock_guard lock(st.mu);
    // Logged before the checks, so requests that end in 401 or in a planned fault show up in the
    // log too.
    st.log.push_back(Logged{name, req.body, req.get_header_value("Authorization"),
                            req.get_header_value("X-AnchorMailbox"), req.get_header_value("Content-Type")});
    ++st.style;
    std::string auth = req.get_header_value("Authorization");
    // In the open mode any token will do, but there must be one: "Bearer " is 7 characters, so a
    // longer value is required.
    if (st.any_token ? auth.size() <= 7 || auth.rfind("Bearer ", 0) != 0 : auth != "Bearer " + st.token) {
      res.status = 401;
      return;
    }
    for (auto& f : st.faults) {
      // The first fault in the order of adding that has uses left and fits the operation is spent;
      // an empty op fits them all. Later faults wait for later requests.
      if (f.times <= 0 || !(f.op.empty() || f.op == name)) continue;
      --f.times;
      if (!f.retry_after.empty()) res.set_header("Retry-After", f.retry_after);
      // A busy server is reported inside a normal SOAP answer with status 200, with or without the
      // wait time, so a client that checks just the HTTP status would miss it.
      if (f.busy_ms || f.busy_without_value) {
        std::string value = f.busy_ms ? "<" + st.T("Value") + " Name=\"BackOffMilliseconds\">" +
                                            std::to_string(*f.busy_ms) + "</" + st.T("Value") + ">"
                                      : std::string();
        std::string m = "<" + st.M(name + "ResponseMessage") + " ResponseClass=\"Error\"><" + st.M("MessageText") +
                        ">The server cannot service this request right now. Try again later.</" + st.M("MessageText") +
                        "><" + st.M("ResponseCode") + ">ErrorServerBusy</" + st.M("ResponseCode") + "><" +
                        st.M("MessageXml") + ">" + value + "</" + st.M("MessageXml") + "></" +
                        st.M(name + "ResponseMessage") + ">";
        res.status = 200;
        res.set_content(st.envelope(name, m), "text/xml; charset=utf-8");
        return;
      }
      res.status = f.status;
      if (!f.body.empty()) res.set_content(f.body, "text/html");
      return;
    }
    // Comes after the faults, so a planned fault for any operation hits an unreadable body as
    // well.
    if (!parsed || !op) {
      res.status = 400;
      res.set_content("<html><body>Bad Request</body></html>", "text/html");
      return;
    }
    // A request without the version header is turned away with status 500 and no body.
    if (!kid(kid(doc.document_element(), "Header"), "RequestServerVersion")) {
      res.status = 500;
      return;
    }
    Resp r = st.handle(name, op);
    res.status = r.status;
    res.set_content(r.body, "text/xml; charset=utf-8");
  });
  // 512 shifted left by 20 is 536870912 bytes, or 512 MiB, which leaves room for large messages
  // grown by base64.
  st.http.set_payload_max_length(512ull << 20);
  wait_for_slow_clients(st.http);
  // Binding before the thread starts means the port is known, and a failure can be thrown while
  // there is no thread to join.
  st.port = st.http.bind_to_any_port("127.0.0.1");
  if (st.port <= 0) throw std::runtime_error("fake EWS could not listen");
  st.thread = std::thread([&st] { st.http.listen_after_bind(); });
  reset();
}

EwsFake::~EwsFake() {
  // Stopping makes the listening call return, so the join can finish. The State must outlive the
  // thread, which uses it until then.
  s_->http.stop();
  s_->thread.join();
}

std::string EwsFake::url() const { return "http://127.0.0.1:" + std::to_string(s_->port) + "/EWS/Exchange.asmx"; }

std::string EwsFake::token() const {
  std::lock_guard lock(s_->mu);
  return s_->token;
}

void EwsFake::rotate_token() {
  std::lock_guard lock(s_->mu);
  // A longer token no longer equals the old one, so clients that still send the old one get 401
  // unless any token is accepted.
  s_->token += "x";
}

void EwsFake::accept_any_token(bool on) {
  std::lock_guard lock(s_->mu);
  s_->any_token = on;
}

void EwsFake::share_mailbox(const std::string& address) {
  std::lock_guard lock(s_->mu);
  // Lower-cased here as in resolve(), so the case of the address does not matter.
  s_->shared.insert(to_lower(address));
}

// Clears the mail data and brings back the standard folders. The token, shared mailboxes, planned
// faults and the log survive, so a test that needs those fresh has to clear them separately.
void EwsFake::reset() {
  std::lock_guard lock(s_->mu);
  s_->items.clear();
  s_->item_order.clear();
  s_->sent.clear();
  s_->refused.clear();
  s_->omit_ids = false;
  s_->page_cap = 1000;
  s_->add_std_folders();
}

std::string EwsFake::folder_id(const std::string& d) {
  std::lock_guard lock(s_->mu);
  return s_->dist_id(d);
}

std::string EwsFake::add_folder(const std::string& name, const std::string& parent, const std::string& cls) {
  std::lock_guard lock(s_->mu);
  Folder f;
  f.id = s_->new_id("F");
  f.name = name;
  // An empty parent means the top folder. Another value is taken as an id and not checked.
  f.parent = parent.empty() ? s_->dist_id("msgfolderroot") : parent;
  f.folder_class = cls;
  s_->folders[f.id] = f;
  s_->folder_order.push_back(f.id);
  return f.id;
}

void EwsFake::set_folder_ext(const std::string& id, const std::string& key, const std::string& value) {
  std::lock_guard lock(s_->mu);
  // The id must belong to an existing folder, as indexing would otherwise add a blank one. Tag
  // keys have to be written as norm_tag() gives them, or requests will not match them.
  s_->folders[id].ext[key] = value;
}

std::string EwsFake::add_item(const std::string& folder, const std::string& mime, const std::string& received,
                              bool read) {
  std::lock_guard lock(s_->mu);
  Item it;
  it.id = s_->new_id("I");
  it.folder = folder;
  it.mime = mime;
  it.received = received;
  it.is_read = read;
  // Follows the assignment of mime and fills in the subject, sender and recipients from it.
  s_->fill(it);
  s_->items[it.id] = it;
  s_->item_order.push_back(it.id);
  return it.id;
}

void EwsFake::set_item_ext(const std::string& id, const std::string& key, const std::string& value) {
  std::lock_guard lock(s_->mu);
  // Unlike the folder variant, at() throws for an unknown id. For the flag filter of FindItem the
  // key has to read "0x1090".
  s_->items.at(id).ext[key] = value;
}

void EwsFake::remove_item(const std::string& id) {
  std::lock_guard lock(s_->mu);
  // An unknown id is no error. The id stays in item_order and is skipped there.
  s_->items.erase(id);
}

std::optional<EwsFake::Item> EwsFake::item(const std::string& id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->items.find(id);
  if (it == s_->items.end()) return std::nullopt;
  // Returns a copy, so the test can look at it without the lock, but later changes do not show in
  // it.
  return it->second;
}

std::vector<EwsFake::Item> EwsFake::items_in(const std::string& folder) {
  std::lock_guard lock(s_->mu);
  std::vector<Item> out;
  // Walks the arrival order and not the map, so the result comes oldest first; a moved item counts
  // as newly arrived.
  for (auto& id : s_->item_order) {
    auto it = s_->items.find(id);
    if (it != s_->items.end() && it->second.folder == folder) out.push_back(it->second);
  }
  return out;
}

std::optional<EwsFake::Folder> EwsFake::folder(const std::string& id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->folders.find(id);
  if (it == s_->folders.end()) return std::nullopt;
  return it->second;
}

std::vector<EwsFake::Folder> EwsFake::folders() {
  std::lock_guard lock(s_->mu);
  std::vector<Folder> out;
  for (auto& id : s_->folder_order) {
    // Folders that were deleted still have their ids in the order list and are passed over.
    if (s_->folders.count(id)) out.push_back(s_->folders[id]);
  }
  return out;
}

std::vector<EwsFake::Sent> EwsFake::sent() {
  std::lock_guard lock(s_->mu);
  return s_->sent;
}

void EwsFake::refuse_item(const std::string& id) {
  std::lock_guard lock(s_->mu);
  s_->refused.insert(id);
}

void EwsFake::set_omit_created_ids(bool omit) {
  std::lock_guard lock(s_->mu);
  s_->omit_ids = omit;
}

void EwsFake::set_page_cap(int n) {
  std::lock_guard lock(s_->mu);
  // Limits both FindItem and FindFolder, which lets a test force several pages with few objects.
  // reset() sets it back to 1000.
  s_->page_cap = n;
}

void EwsFake::add_fault(const Fault& f) {
  std::lock_guard lock(s_->mu);
  s_->faults.push_back(f);
}

void EwsFake::clear_faults() {
  std::lock_guard lock(s_->mu);
  s_->faults.clear();
}

std::vector<EwsFake::Logged> EwsFake::log() {
  std::lock_guard lock(s_->mu);
  return s_->log;
}

void EwsFake::clear_log() {
  std::lock_guard lock(s_->mu);
  s_->log.clear();
}

std::vector<std::string> EwsFake::ops() {
  std::vector<std::string> out;
  // log() takes the lock and returns a copy, which the loop keeps alive. Locking here as well
  // would hang, as the mutex is not recursive.
  for (auto& l : log()) out.push_back(l.op);
  return out;
}

}  // namespace corvane::testing
