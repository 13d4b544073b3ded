/*
 * Offers a WebDAV folder as a file store: listing, opening, uploading, creating, deleting and
 * moving. Callers use paths relative to the root folder; href turns them into server paths and
 * refuses unsafe segments, and rel turns server paths back. Both depend on root_ ending in a
 * slash, which the constructor ensures. Failures of the listing and of changes are reworded to
 * name the file or folder, while test and open pass the client's errors on as they are.
 */
#include "backends/dav/files.h"

#include <ctime>
#include <optional>

#include "backends/dav/refusal.h"
#include "base/text.h"
#include "webdav/url.h"

namespace corvane::dav {

namespace {

const std::vector<webdav::QName> kListProps = {
    webdav::dav_name("resourcetype"),   webdav::dav_name("getcontentlength"), webdav::dav_name("getlastmodified"),
    webdav::dav_name("getcontenttype"), webdav::dav_name("getetag"),          webdav::dav_name("displayname"),
};

// A segment that is, or decodes to, a dot segment or a separator: refused
// rather than normalised, so that no request reaches another resource than
// the one named.
bool unsafe_segment(std::string_view seg) {
  if (seg == "." || seg == "..") return true;
  if (seg.find('%') == std::string_view::npos) return false;
  std::string decoded;
  if (!webdav::percent_decode(seg, decoded)) return false;
  // So "%2e%2e" is refused as ".." and "a%2Fb" as "a/b".
  return decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos;
}

// Gives 0 for an empty text, a character that is no digit, or more than 18 digits. Eighteen nines
// still fit in 64 signed bits, so the sum cannot overflow.
std::int64_t parse_size(std::string_view text) {
  if (text.empty() || text.size() > 18) return 0;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The refusals a user can act on, in plain words that name the file or
// folder; the server's answer stays in the chain. kind is "file" or "folder".
Error plain(const Error& e, std::string_view kind, std::string_view name, std::string_view action, const Logger& log) {
  // The callers ask the server not to replace what is there, so a failed precondition means that
  // the name is taken.
  if (is(e, webdav::ErrPrecondition)) {
    return Error::wrap(fmt::format("a {} named {} already exists", kind, quote(name)), files::ErrNameTaken);
  }
  return plain_refusal(e, action, log);
}

// "/a/b/" gives "b"; the root, "/" or empty, gives an empty string, which list uses to word its
// action.
std::string last_segment(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void valid_dav_name(std::string_view name) {
  files::valid_name(name);
  if (unsafe_segment(name)) throw errorf("invalid name {}", quote(name));
}

std::optional<Instant> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(trim_view(text));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, so that fields set by a failed attempt do not carry over.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The format must consume the whole text. timegm reads the fields as UTC, whatever the
    // machine's time zone.
    if (end != nullptr && *end == '\0') return Instant::from_unix(::timegm(&tm));
  }
  return std::nullopt;
}

FileService::FileService(const netutil::HttpClient& hc, std::string_view folder_url, webdav::Credentials creds,
                         const Logger* log)
    : c_(hc, folder_url, std::move(creds), log) {
  root_ = c_.base().path;
  if (!root_.ends_with('/')) root_ += "/";
  log_ = (log != nullptr ? *log : default_logger()).with({{"component", "webdav-files"}});
}

std::string FileService::href(std::string_view path) const {
  // The bound is inclusive so that an empty path or the empty segment after a final slash is
  // looked at too; the step past the end then stops the loop.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Judged on the path as given, before files::clean can alter it.
    if (unsafe_segment(path.substr(start, end - start))) throw files::ErrInvalidPath;
    start = end + 1;
  }
  std::string cleaned = files::clean(path);
  // The cleaned path's leading slash is dropped because root_ ends in one: "/a/b" under "/dav/"
  // becomes "/dav/a/b".
  return root_ + cleaned.substr(1);
}

// The prefix leaves out root_'s final slash, so the rest keeps its leading one: "/dav/a" gives
// "/a", and "/dav" itself gives "/". A path without the prefix comes back unchanged.
std::string FileService::rel(std::string_view server_path) const {
  std::string_view prefix = std::string_view(root_).substr(0, root_.size() - 1);
  if (server_path.starts_with(prefix)) server_path.remove_prefix(prefix.size());
  return server_path.empty() ? "/" : std::string(server_path);
}

void FileService::test(const Context& ctx) const {
  auto r = c_.propfind_one(ctx, root_, {webdav::dav_name("resourcetype")});
  if (!r.is_collection()) throw errorf("{} is not a WebDAV folder", root_);
}

std::vector<files::File> FileService::list(const Context& ctx, const std::string& folder) {
  std::string dir = href(folder);
  if (!dir.ends_with('/')) dir += "/";
  std::vector<files::File> out;
  const std::string name = last_segment(folder);
  const std::string action = name.empty() ? "list the files" : fmt::format("list the folder {}", quote(name));
  for (const auto& r : refused_in_plain_words(action, log_, [&] { return c_.propfind(ctx, dir, "1", kListProps); })) {
    // A listing of depth 1 includes the folder itself, which is no entry of its own; an href
    // outside the root has no path relative to it.
    if (webdav::same_path(r.href, dir) || !r.href.starts_with(root_)) continue;
    files::File f;
    std::string_view h = r.href;
    // Folders may be listed with a final slash; without it files and folders get paths of one
    // form.
    if (h.ends_with('/')) h.remove_suffix(1);
    f.path = rel(h);
    f.name = webdav::base_name(r.href);
    f.is_dir = r.is_collection();
    f.content_type = r.text(webdav::dav_name("getcontenttype"));
    f.etag = r.etag();
    f.size = parse_size(r.text(webdav::dav_name("getcontentlength")));
    // A missing or unreadable date leaves the field at its default instead of failing the listing.
    if (auto t = parse_http_date(r.text(webdav::dav_name("getlastmodified")))) f.modified = *t;
    out.push_back(std::move(f));
  }
  files::sort(out);
  return out;
}

files::OpenedFile FileService::open(const Context& ctx, const std::string& path) {
  auto d = c_.open(ctx, href(path));
  return {std::move(d.reader), std::move(d.content_type), d.size};
}

std::string FileService::upload(const Context& ctx, const std::string& folder, const std::string& name,
                                const std::string& content_type, Reader& content, bool overwrite) {
  // The name is checked by itself first, as href would take a slash in it for a further folder.
  valid_dav_name(name);
  std::string target = href(folder + "/" + name);
  try {
    c_.put_stream(ctx, target, content_type.empty() ? "application/octet-stream" : content_type, content, -1, "",
                  !overwrite);
  } catch (const Error& e) {
    // A connection lost on the way names the file too, not the request's
    // address; the network failure stays in the chain.
    if (!webdav::http_status(e) && net_kind(e) != NetKind::none && !is(e, ErrDeadlineExceeded)) {
      // The caller gets the short text, so the log records the network error as well.
      log_.warn("the upload broke off", {{"err", e}});
      throw Error::wrap(fmt::format("the connection to the server was lost while storing {}", quote(name)), e);
    }
    // Answers with an HTTP status come here, as do passed deadlines and errors that are not of the
    // network.
    throw plain(e, "file", name, fmt::format("store {}", quote(name)), log_);
  }
  return rel(target);
}

std::string FileService::mkdir(const Context& ctx, const std::string& parent, const std::string& name) {
  valid_dav_name(name);
  std::string target = href(parent + "/" + name);
  try {
    // The request names the folder with a final slash, while the path returned below has none, as
    // in a listing.
    c_.mkcol(ctx, target + "/");
  } catch (const Error& e) {
    // MKCOL answers 405 where the name is taken (RFC 4918, 9.3.1).
    if (webdav::http_status(e) == 405) {
      throw Error::wrap(fmt::format("a folder named {} already exists", quote(name)), files::ErrNameTaken);
    }
    throw plain(e, "folder", name, fmt::format("create the folder {}", quote(name)), log_);
  }
  return rel(target);
}

void FileService::remove(const Context& ctx, const std::string& path) {
  std::string h = href(path);
  // Compared after href, so the check sees the path the request would use.
  if (webdav::same_path(h, root_)) throw Error("the root folder cannot be deleted");
  refused_in_plain_words(fmt::format("delete {}", quote(last_segment(path))), log_, [&] { c_.remove(ctx, h, ""); });
}

void FileService::move(const Context& ctx, const std::string& from, const std::string& to) {
  std::string src = href(from);
  std::string dst = href(to);
  if (webdav::same_path(src, root_)) throw Error("the root folder cannot be moved");
  std::string_view d = dst;
  if (d.ends_with('/')) d.remove_suffix(1);
  auto slash = d.rfind('/');
  // The new name is taken from the finished server path, with a final slash left out, and must
  // pass the same check as an uploaded name.
  std::string last = slash == std::string_view::npos ? std::string(d) : std::string(d.substr(slash + 1));
  valid_dav_name(last.empty() ? "/" : last);
  try {
    c_.move(ctx, src, dst, false);
  } catch (const Error& e) {
    // A taken name is the target's, while any other refusal speaks of the source. The kind is told
    // only by a final slash on the source path.
    throw plain(e, from.ends_with('/') ? "folder" : "file", last_segment(to),
                fmt::format("move {}", quote(last_segment(from))), log_);
  }
}

}  // namespace corvane::dav
