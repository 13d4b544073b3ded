#pragma once
// A fresh folder under the temporary folder, removed with everything in it
// when the object goes.

#include <filesystem>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes a file (creating parent folders) for a test fixture.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace corvane::testing
