#pragma once
// The file store of an account (a WebDAV folder or a JMAP server's file
// nodes), the File record the page lists, and the path and name rules that
// every file backend applies the same way.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "base/json_fwd.h"
#include "base/reader.h"

namespace corvane::files {

// A path that names nothing; the API answers it with 404.
extern const Error ErrFileNotFound;  // "not found"
// A path that clean() refuses; the API answers it with 400.
extern const Error ErrInvalidPath;  // "invalid path"
// A new name that is taken; the API answers it with 400.
extern const Error ErrNameTaken;  // "the name is taken"

// One entry of a folder listing.
struct File {
  std::string path;  // absolute, "/"-separated
  std::string name;  // the last segment of the path
  bool is_dir = false;
  std::int64_t size = 0;
  Instant modified;  // zero when the server gave none
  std::string content_type;
  std::string etag;
};
CORVANE_JSON_DECLARE(File);

// What open() gives: the content, its media type and its size (-1 when unknown).
struct OpenedFile {
  ReaderPtr reader;
  std::string content_type;
  std::int64_t size = -1;
};

// Every path handed in goes through clean() first; every path handed back is
// absolute and "/"-separated. Failures throw corvane::Error.
class Store {
 public:
  virtual ~Store() = default;

  // Removes a file, or a folder with everything in it.
  virtual void remove(const Context& ctx, const std::string& path) = 0;
  // The folder's direct entries, ordered by sort().
  virtual std::vector<File> list(const Context& ctx, const std::string& folder) = 0;
  // Creates one folder and gives its path.
  virtual std::string mkdir(const Context& ctx, const std::string& parent, const std::string& name) = 0;
  // Moves or renames an entry to the full target path.
  virtual void move(const Context& ctx, const std::string& from, const std::string& to) = 0;
  // Streams a file's content; the caller owns the reader.
  virtual OpenedFile open(const Context& ctx, const std::string& path) = 0;
  // Stores content as name in folder and gives the stored file's path. An
  // empty content type is sent as "application/octet-stream".
  virtual std::string upload(const Context& ctx, const std::string& folder, const std::string& name,
                             const std::string& content_type, Reader& content, bool overwrite) = 0;
};

// The canonical absolute form of a path: "/" in front, cleaned lexically,
// never above the root. Throws ErrInvalidPath for a path with a NUL byte.
std::string clean(std::string_view path);

// Throws "invalid name <quoted name>" unless name can be one segment of a path.
void valid_name(std::string_view name);

// Folders first, then by lower-cased name.
void sort(std::vector<File>& files);

}  // namespace corvane::files
