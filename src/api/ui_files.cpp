/*
 * Reads user-interface files from disk or from memory behind one call, and picks their media
 * types. The factories hide the two classes, so callers hold just a UiFiles. The disk version
 * passes a path through valid_ui_path before joining it to its folder; the memory version only
 * looks the path up among its keys.
 */
#include "api/ui_files.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/text.h"

namespace corvane::api {
namespace {

class FolderFiles final : public UiFiles {
 public:
  explicit FolderFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> read(std::string_view path) const override {
    // Must come before the join: an absolute path would replace dir_, and ".." would climb out of
    // it. "/index.html" fails because its first element is empty.
    if (!valid_ui_path(path)) return std::nullopt;
    auto full = dir_ / std::filesystem::path(std::string(path));
    struct stat st {};
    // A folder gives nothing, and neither does a pipe or device, whose read could block.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    try {
      return read_file_if_exists(full);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::filesystem::path dir_;
};

class EmbeddedFiles final : public UiFiles {
 public:
  explicit EmbeddedFiles(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  std::optional<std::string> read(std::string_view path) const override {
    // std::less<> lets the map search by string_view without building a string first.
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace

std::unique_ptr<UiFiles> folder_ui_files(std::filesystem::path dir) {
  return std::make_unique<FolderFiles>(std::move(dir));
}

std::unique_ptr<UiFiles> embedded_ui_files(std::map<std::string, std::string, std::less<>> files) {
  return std::make_unique<EmbeddedFiles>(std::move(files));
}

bool valid_ui_path(std::string_view path) {
  if (path.empty()) return false;
  // c_str() ends at a NUL, so the path opened would differ from the one checked here.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  for (const auto& elem : split(path, '/')) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

std::string content_type_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  // Only the last element counts: "a.dir/README" has no extension, while "css/app.CSS" gives
  // ".css" after lowering.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = types.find(to_lower(name.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace corvane::api
