#pragma once
// Ids of DAV collections and objects: the unpadded base64url of the href
// path. Decoding checks that the path names a resource of the expected kind
// inside the account's home set, so that an id can never reach the home set
// itself, another account's data, or a collection where an object is meant.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "webdav/client.h"

namespace corvane::dav {

extern const Error ErrObjectNotFound;  // "dav: object not found"

// What an id must name below the home set.
enum class IdKind {
  collection,  // a calendar or address book: one segment below the home set
  object,      // an event or card: a resource directly inside a collection
};

std::string encode_id(std::string_view href);

// The href of an id. Throws ErrObjectNotFound wrapped as "%w: invalid id"
// (not base64url, empty), "%w: id outside of the account" (not below home,
// a "." or ".." segment, an empty segment) or "%w: not a collection id" /
// "%w: not an object id" (the wrong kind, the home set itself included).
std::string decode_id(std::string_view id, std::string_view home, IdKind kind);

// The collection holding an href: /cal/work/a.ics gives /cal/work/; a
// trailing "/" of the href is ignored; an href without "/" gives "".
std::string parent_of(std::string_view href);

// The href with one "/" at its end.
std::string with_slash(std::string_view href);

// A file name from a UID: ASCII letters, digits, ".", "_" and "-" stay,
// any other character (a multi-byte one counts once) becomes "_"; an empty
// result or one over 200 bytes is replaced by a new identifier.
std::string safe_name(std::string_view uid);

// One line per response of a depth-1 PROPFIND of home (ctag, sync token,
// ETag, display name), sorted and joined with "\n".
std::string fingerprint(const Context& ctx, const webdav::Client& c, std::string_view home);

}  // namespace corvane::dav
