/*
 * Parses, resolves and encodes the URLs of the WebDAV client on top of libcurl's URL parser.
 * parse_url() tidies what a user typed and hands it to parse_absolute(), which also serves
 * references and hrefs that carry a scheme. Paths are decoded as they are read and encoded again
 * by encode_path() when a URL is sent or printed. Most functions throw on bad input, while
 * decode_href() falls back to the text it was given.
 */
#include "webdav/url.h"

#include "base/error.h"
#include "base/percent_decode.h"
#include "base/text.h"
#include "netutil/curl_library.h"

namespace corvane::webdav {

namespace {

// "%", "?" and "#" are not kept, so a decoded path that contains them is sent as "%25", "%3F" and
// "%23" and cannot turn into an escape, a query or a fragment.
bool keep_in_path(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/': return true;
    default: return false;
  }
}

// Owns the handle and frees it on destruction, so it must not be copied. u can be null, which has
// to be checked before get() is called.
struct CurlUrl {
  CURLU* u = netutil::curl_library().url();
  ~CurlUrl() { netutil::curl_library().url_cleanup(u); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    std::string out;
    // A part that is absent and a part that fails to read both come back as an empty string.
    if (netutil::curl_library().url_get(u, part, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    netutil::curl_library().free(v);
    return out;
  }
};

// The path part of a reference: up to "?" or "#".
std::string_view path_part(std::string_view ref) {
  size_t end = ref.find_first_of("?#");
  return end == std::string_view::npos ? ref : ref.substr(0, end);
}

std::string decoded_or_throw(std::string_view raw, std::string_view whole) {
  std::string out;
  if (!percent_decode(raw, out)) throw errorf("invalid URL escape in {}", quote(whole));
  return out;
}

}  // namespace

std::string Url::request_url() const { return scheme + "://" + host + encode_path(path); }

std::string Url::printed() const {
  std::string user;
  if (!userinfo.empty()) {
    auto colon = userinfo.find(':');
    // "bob:pw" prints as "bob:xxxxx@", and "bob" alone as "bob@".
    user = colon == std::string::npos ? userinfo + "@" : userinfo.substr(0, colon) + ":xxxxx@";
  }
  return scheme + "://" + user + host + encode_path(path);
}

std::string Url::hostname() const {
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    // For "[::1]:8443" the bracket closes at index 4, so three characters from index 1 give "::1".
    return host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

int Url::port() const {
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  // A colon inside the brackets belongs to the address: "[::1]" has its last colon before "]" and
  // so gets the scheme's default port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    try {
      return std::stoi(host.substr(colon + 1));
    } catch (const std::exception&) {
    }
  }
  return scheme == "https" ? 443 : 80;
}

std::string encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Made unsigned because a negative char would index outside hex. The byte 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keep_in_path(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool percent_decode(std::string_view in, std::string& out) {
  std::optional<std::string> decoded = corvane::percent_decode(in);
  // out is emptied on failure, so nothing of its old content remains.
  out = decoded.value_or(std::string());
  return decoded.has_value();
}

bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  // start may equal the size, so that the empty segment after a trailing slash is looked at too.
  // Whole segments are compared: "/a/.." matches, "/a..b" does not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

Url parse_absolute(std::string_view text) {
  CurlUrl cu;
  if (cu.u == nullptr) throw Error("out of memory");
  std::string s(text);
  // Dot segments are left in place so that has_dot_segment() can still find them, and unknown
  // schemes parse so that parse_url() can refuse them with its own message.
  CURLUcode rc = netutil::curl_library().url_set(cu.u, CURLUPART_URL, s.c_str(),
                                                 CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK)
    throw Error(fmt::format("parse {}: {}", quote(text), to_lower(netutil::curl_library().url_strerror(rc))));
  Url u;
  u.scheme = to_lower(cu.get(CURLUPART_SCHEME));
  std::string user = cu.get(CURLUPART_USER);
  std::string password = cu.get(CURLUPART_PASSWORD);
  if (!user.empty() || !password.empty()) u.userinfo = password.empty() ? user : user + ":" + password;
  u.host = to_lower(cu.get(CURLUPART_HOST));
  std::string port = cu.get(CURLUPART_PORT);
  if (!port.empty()) u.host += ":" + port;
  std::string raw_path = cu.get(CURLUPART_PATH);
  u.path = decoded_or_throw(raw_path, text);
  if (u.path.empty()) u.path = "/";
  return u;
}

Url parse_url(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) throw Error("webdav: server URL is empty");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  // The scheme and host checks come before the parser, which refuses an
  // empty host with a text of its own.
  auto sep = s.find("://");
  std::string scheme = to_lower(std::string_view(s).substr(0, sep));
  std::string_view rest = std::string_view(s).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Url u;
  try {
    if (authority.empty() && (scheme == "http" || scheme == "https")) throw Error("webdav: URL without host");
    u = parse_absolute(s);
  } catch (const Error& e) {
    // The error is told apart by its text, so the wording here and at the throw above must change
    // together.
    if (e.text() == "webdav: URL without host") throw;
    throw wrapf(e, "webdav: invalid URL: {}", e);
  }
  if (u.scheme != "https" && u.scheme != "http") throw errorf("webdav: unsupported URL scheme {}", quote(u.scheme));
  if (u.host.empty()) throw Error("webdav: URL without host");
  return u;
}

Url resolve_reference(const Url& base, std::string_view ref) {
  std::string_view r = trim_view(ref);
  auto colon = r.find(':');
  auto slash = r.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return parse_absolute(r);
  }
  // "//host/path" takes the scheme of base.
  if (r.starts_with("//")) return parse_absolute(base.scheme + ":" + std::string(r));
  Url u = base;
  u.userinfo.clear();
  std::string_view p = path_part(r);
  if (p.empty()) return u;  // only a query or fragment: the same resource
  std::string decoded = decoded_or_throw(p, r);
  if (decoded.front() == '/') {
    u.path = decoded;
  } else {
    auto last = base.path.rfind('/');
    // Replaces what follows the last slash of the base path: "y" against "/dav/x" gives "/dav/y".
    u.path = (last == std::string::npos ? std::string("/") : base.path.substr(0, last + 1)) + decoded;
  }
  return u;
}

std::string decode_href(std::string_view href) {
  std::string_view t = trim_view(href);
  try {
    if (t.find("://") != std::string_view::npos) {
      Url u = parse_absolute(t);
      return u.path;
    }
    std::string out;
    // A malformed escape or an empty path returns the trimmed text unchanged, so "/a%2" stays
    // "/a%2".
    if (!percent_decode(path_part(t), out) || out.empty()) return std::string(t);
    return out;
  } catch (const Error&) {
    return std::string(t);
  }
}

}  // namespace corvane::webdav
