#pragma once
// The XML side of WebDAV: qualified names, a generic element tree, the
// multistatus reader (namespace-aware: names are matched by namespace URI
// and local name, never by prefix) and the request bodies with their fixed
// prefix table.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::webdav {

namespace ns {
inline constexpr std::string_view dav = "DAV:";
inline constexpr std::string_view caldav = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view carddav = "urn:ietf:params:xml:ns:carddav";
inline constexpr std::string_view apple = "http://apple.com/ns/ical/";
inline constexpr std::string_view calendarserver = "http://calendarserver.org/ns/";
inline constexpr std::string_view owncloud = "http://owncloud.org/ns";
}  // namespace ns

struct QName {
  std::string space;  // namespace URI
  std::string local;
  auto operator<=>(const QName&) const = default;
};

inline QName dav_name(std::string local) { return {std::string(ns::dav), std::move(local)}; }

struct Node {
  QName name;
  std::vector<std::pair<QName, std::string>> attrs;  // namespace declarations left out
  std::string text;                                  // character data directly inside
  std::vector<Node> children;

  // Trimmed texts of the DAV href children, in order.
  std::vector<std::string> hrefs() const;
  bool has(const QName& n) const { return child(n) != nullptr; }
  const Node* child(const QName& n) const;
  // The first attribute with this local name in any namespace; empty when none.
  std::string attr(std::string_view local) const;
};

// One href of a multistatus answer with the properties reported as found.
struct Response {
  std::string href;  // decoded path
  int status = 0;    // of the response element itself; 0 when none or unreadable
  // Properties in propstats whose status is not 2xx are left out of props;
  // this is the first such status (one other than 424 Failed Dependency
  // where there is one), 0 when none.
  int failed_status = 0;
  std::map<QName, std::shared_ptr<const Node>> props;

  const Node* prop(const QName& n) const;
  // The property's text, trimmed; empty when absent.
  std::string text(const QName& n) const;
  std::string etag() const;
  bool has_resource_type(const QName& n) const;
  bool is_collection() const;
  // False only when a privilege set is reported without all, write,
  // write-content or bind.
  bool can_write() const;
};

inline constexpr std::size_t kMaxMultistatus = 64 * 1024 * 1024;
// What one multistatus answer may make the reader build, far above real
// answers (a folder of 100,000 files is some 1.5 million elements); the
// bytes alone do not bound it, small elements cost far more than their text.
inline constexpr std::size_t kMaxElements = 2'000'000;
inline constexpr std::size_t kMaxResponses = 100'000;

// In the chain of every error for an answer over one of the bounds above
// or over a bound the caller set; the error's text names the bound.
extern const Error ErrAnswerTooLarge;  // "webdav: answer too large"

// Reads a multistatus document (any root element); throws
// "webdav: invalid multistatus response: <cause>". `cut` says that the body was
// cut off at the size limit, which makes it invalid too. An answer with more
// than kMaxElements elements or more than max_responses responses throws
// ErrAnswerTooLarge ("webdav: answer too large: more than <n> ...").
std::vector<Response> parse_multistatus(std::string_view body, bool cut = false,
                                        std::size_t max_responses = kMaxResponses);
// The same over a body it may overwrite while reading (no copy is made).
std::vector<Response> parse_multistatus_in_place(std::string& body, bool cut = false,
                                                 std::size_t max_responses = kMaxResponses);
// The same responses handed to take one at a time, none kept: the bounds are
// checked as above (the responses counted before the first is handed over),
// the same errors thrown, and an error take throws passes on as it is.
void each_response_in_place(std::string& body, bool cut, std::size_t max_responses,
                            const std::function<void(Response&&)>& take);

// Reads an XML document into a tree with resolved names; throws the
// parser's error. Shared with the CalDAV scheduling answers.
Node parse_xml(std::string_view body);

// The status code of an HTTP status line ("HTTP/1.1 404 Not Found"); 0
// when it cannot be read.
int status_code(std::string_view line);

// Text escaped as XML character data; characters XML does not allow
// become U+FFFD.
std::string xml_escape(std::string_view text);

// The server's message in an error body: the first 300 bytes of a text
// body, or the "message" child of the root of an XML body (empty when none).
std::string error_text(std::string_view body);

// The prefix of a namespace in request bodies ("D", "C", "CR", "A", "CS",
// "OC"); throws for a namespace outside the table.
std::string_view prefix_of(std::string_view space);

// Request bodies: the XML declaration, then the root with every prefix of
// the table declared, then the content.
std::string xml_request(const QName& root, std::string_view content);
std::string propfind_body(const std::vector<QName>& props);
std::string mkcol_body(const std::vector<QName>& resource_types, std::string_view prop_xml);
std::string mkcalendar_body(std::string_view prop_xml);
std::string propertyupdate_body(std::string_view prop_xml);

// Paths: equal after removing at most one trailing "/" from each.
bool same_path(std::string_view a, std::string_view b);
// The last segment; "." for "/" and "/" for "//".
std::string base_name(std::string_view path);

}  // namespace corvane::webdav
