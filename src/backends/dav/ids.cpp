/*
 * Turns DAV hrefs into ids and back, derives parent paths and file names, and condenses a home set
 * listing into one comparable string. An id is only the encoded href and carries no proof of
 * origin, so decode_id repeats every check on each call: canonical base64url, then the home
 * prefix, then the segments and their number. The account's home is the boundary for those checks,
 * and each refusal is ErrObjectNotFound with a reason added.
 */
#include "backends/dav/ids.h"

#include <algorithm>
#include <array>

#include "backends/dav/bounds.h"
#include "base/base64.h"
#include "base/text.h"
#include "ical/duration.h"
#include "webdav/xml.h"

namespace corvane::dav {

const Error ErrObjectNotFound = Error::known("dav: object not found", ErrorCode::not_found);

namespace {

// The sentinel is passed twice: once as the wrapped cause, so callers can match it, and once for
// the text in front of the reason.
Error not_found(std::string_view why) { return wrapf(ErrObjectNotFound, "{}: {}", ErrObjectNotFound, why); }

}  // namespace

std::string encode_id(std::string_view href) { return base64_encode(href, Base64Alphabet::url, false); }

std::string decode_id(std::string_view id, std::string_view home, IdKind kind) {
  // Only the canonical form, so that each href has exactly one id.
  auto decoded =
      base64_decode(id, {.alphabet = Base64Alphabet::url, .padding = Base64Padding::none, .canonical = true});
  if (id.empty() || !decoded || decoded->empty()) throw not_found("invalid id");
  std::string href = *std::move(decoded);
  // The slash makes the prefix end at a segment border: with home /cal, /calendar/x must not pass
  // as lying below it.
  const std::string base = with_slash(home);
  if (!href.starts_with(base) || href.find('\0') != std::string::npos) throw not_found("id outside of the account");
  std::string_view rest = std::string_view(href).substr(base.size());
  const bool trailing = rest.ends_with('/');
  if (trailing) rest.remove_suffix(1);
  // Reached for the home set itself: with base /cal/, the href /cal/ leaves nothing after the
  // prefix.
  if (rest.empty()) throw not_found(kind == IdKind::collection ? "not a collection id" : "not an object id");
  auto segments = split(rest, '/');
  for (const auto& s : segments) {
    if (s.empty() || s == "." || s == "..") throw not_found("id outside of the account");
  }
  if (kind == IdKind::collection && segments.size() != 1) throw not_found("not a collection id");
  // Below /cal/, work/ has one segment and is a collection, with or without its slash; work/a.ics
  // has two and is an object, but work/a.ics/ is refused.
  if (kind == IdKind::object && (segments.size() != 2 || trailing)) throw not_found("not an object id");
  return href;
}

std::string parent_of(std::string_view href) {
  std::string_view h = href;
  if (h.ends_with('/')) h.remove_suffix(1);
  auto slash = h.rfind('/');
  // The root "/" also ends here, since its only slash has just been removed.
  if (slash == std::string_view::npos) return "";
  return std::string(h.substr(0, slash + 1));
}

std::string with_slash(std::string_view href) {
  std::string out(href);
  if (!out.ends_with('/')) out += '/';
  return out;
}

std::string safe_name(std::string_view uid) {
  std::string out;
  for (std::size_t i = 0; i < uid.size();) {
    const char c = uid[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    // Skips the whole UTF-8 sequence, so "é" gives one underscore, not two; the minimum of 1 keeps
    // the loop moving.
    i += std::max<std::size_t>(1, utf8_sequence_length(uid, i));
  }
  if (out.empty() || out.size() > 200) return ical::new_uid();
  return out;
}

std::string fingerprint(const Context& ctx, const webdav::Client& c, std::string_view home) {
  const webdav::QName ctag{std::string(webdav::ns::calendarserver), "getctag"};
  const webdav::QName token = webdav::dav_name("sync-token");
  const webdav::QName name = webdav::dav_name("displayname");
  webdav::ReadBudget listing(kMaxListingBytes);
  auto responses =
      c.propfind(ctx, home, "1", {ctag, token, webdav::dav_name("getetag"), name}, {kMaxCollections, &listing});
  std::vector<std::string> lines;
  lines.reserve(responses.size());
  for (const auto& r : responses) {
    lines.push_back(r.href + "|" + r.text(ctag) + "|" + r.text(token) + "|" + r.etag() + "|" + r.text(name));
  }
  // Sorting makes the result independent of the order in which the server lists its collections,
  // so a mere reordering does not look like a change.
  std::sort(lines.begin(), lines.end());
  return join(lines, "\n");
}

}  // namespace corvane::dav
