#pragma once
// Server URLs and hrefs of the WebDAV client. Paths are kept decoded and
// percent-encoded only when a request is built, so that every request path
// is encoded the same way whatever form the server or the caller used.

#include <string>
#include <string_view>

namespace corvane::webdav {

struct Url {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // as written; never sent, only printed masked
  std::string host;      // host with its port when one was given, lower-cased
  std::string path;      // decoded, begins with "/"

  // The URL as it is sent: no user information, the path percent-encoded.
  std::string request_url() const;
  // The URL for messages: like request_url, with "user:xxxxx@" when the
  // URL carried a password.
  std::string printed() const;
  // scheme://host
  std::string origin() const { return scheme + "://" + host; }
  // The host name without port (IPv6 literals without brackets).
  std::string hostname() const;
  // The port, explicit or the scheme's default.
  int port() const;
};

// A server URL: white space trimmed, "https://" added when there is no
// scheme, query and fragment dropped, an empty path made "/". Throws
// "webdav: server URL is empty", "webdav: invalid URL: <cause>",
// "webdav: unsupported URL scheme <quoted scheme>" or "webdav: URL without host".
Url parse_url(std::string_view text);

// An absolute http or https URL (a redirect target, an href with a
// scheme). Throws the parser's error.
Url parse_absolute(std::string_view text);

// A URL reference resolved against base (RFC 3986, without removing dot
// segments, which the client refuses instead). Throws when it does not parse.
Url resolve_reference(const Url& base, std::string_view ref);

// The path percent-encoded for a request line: every byte outside the
// unreserved characters, the sub-delimiters, ":", "@" and "/" is escaped.
std::string encode_path(std::string_view path);

// Percent-decoding; false for a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

// The decoded path of an href from a server: the path of a URL or of a
// path reference; the trimmed text itself when it does not parse.
std::string decode_href(std::string_view href);

// True when a decoded path has a "." or ".." segment.
bool has_dot_segment(std::string_view path);

}  // namespace corvane::webdav
