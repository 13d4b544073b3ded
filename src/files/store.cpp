/*
 * Puts paths into one canonical form, checks new names, orders listings and maps File records to
 * and from JSON. All of it works on strings and records alone, without asking a server. Bad input
 * is refused by throwing.
 */
#include "files/store.h"

#include <algorithm>
#include <numeric>

#include "base/json.h"
#include "base/text.h"

namespace corvane::files {

const Error ErrFileNotFound = Error::known("not found", ErrorCode::not_found);
const Error ErrInvalidPath = Error::known("invalid path", ErrorCode::invalid_argument);
const Error ErrNameTaken = Error::known("the name is taken", ErrorCode::invalid_argument);

namespace {

// One list serves both writing and reading, so the two directions cannot drift apart.
auto file_fields() {
  return std::make_tuple(json::field("path", &File::path), json::field("name", &File::name),
                         json::field("isDir", &File::is_dir), json::field("size", &File::size),
                         json::field("modified", &File::modified),
                         json::field("contentType", &File::content_type, json::omit_empty),
                         json::field("etag", &File::etag, json::omit_empty));
}

}  // namespace

// A zero time means "not given" and is left out.
void write_json_value(Json& j, const File& v) {
  json::write_record(j, v, file_fields());
  if (v.modified.is_zero()) j.erase("modified");
}

void read_json_value(const Json& j, File& v) { json::read_record(j, v, file_fields()); }

std::string clean(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ErrInvalidPath;
  std::vector<std::string_view> kept;
  size_t start = 0;
  // Runs once more when start equals the size, so the empty path and the part after a final slash
  // pass as empty segments and are dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();  // ".." at the root stays at the root
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

void valid_name(std::string_view name) {
  // The limit counts bytes, not characters: 255 pass, and a letter such as "Ü" takes two in UTF-8.
  // The set's length is given because it contains a NUL.
  if (name.empty() || name == "." || name == ".." || name.size() >= 256 ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw errorf("invalid name {}", quote(name));
  }
}

void sort(std::vector<File>& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  // Lower-cased once per file rather than in every comparison.
  for (const auto& f : files) keys.push_back(unicode_lower(f.name));
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, so files stays intact while the comparison reads it; the records move only
  // afterwards. Names equal in lower case have no set order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (files[a].is_dir != files[b].is_dir) return files[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<File> sorted;
  sorted.reserve(files.size());
  for (size_t i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

}  // namespace corvane::files
