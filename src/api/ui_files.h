#pragma once
// The user-interface file tree the server hands out: the files built into
// the program, or a folder on disk named at start. Paths are relative,
// "/"-separated and already checked with valid_ui_path.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::api {

class UiFiles {
 public:
  virtual ~UiFiles() = default;
  // The file's content; nothing when it is missing or a folder.
  virtual std::optional<std::string> read(std::string_view path) const = 0;
};

// Files under a folder on disk.
std::unique_ptr<UiFiles> folder_ui_files(std::filesystem::path dir);
// Files held in memory, by relative path (the built-in set is one of these).
std::unique_ptr<UiFiles> embedded_ui_files(std::map<std::string, std::string, std::less<>> files);

// A relative path of non-empty elements, none of them "." or "..", without
// backslashes or NUL bytes: it can name nothing outside the tree.
bool valid_ui_path(std::string_view path);

// The media type of a file by its extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

}  // namespace corvane::api
