#pragma once
// Files the program owns: written to a temporary file (mode 0600), flushed to
// disk and renamed into place, so that a crash leaves the old or the new
// content, never a torn one. Folders are made with mode 0700.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class TempName {
  suffix,  // "<name>.tmp": for files with a single writer
  unique,  // "<name>.XXXXXX.tmp": for files that several writers may replace at once
};

class Error;
// The final rename of write_file_atomic failed (the temporary file was written).
extern const Error ErrRenameFailed;

// Writes data atomically. Throws Error with the system's reason; a failed
// rename carries ErrRenameFailed in its chain.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, TempName temp = TempName::suffix);

// The whole file; nothing when it does not exist. Throws Error on other failures.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
std::string read_file(const std::filesystem::path& path);

// Creates the folder and its parents with mode 0700.
void make_private_dirs(const std::filesystem::path& path);

// The text of errno for messages ("no such file or directory").
std::string errno_text(int err);

}  // namespace corvane
