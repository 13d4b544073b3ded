#pragma once
// The source tree, for test servers' scripts and data: CORVANE_SOURCE_DIR
// (set by CTest), else the tree this file was built from.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::testing {

inline std::string source_dir() {
  if (const char* d = std::getenv("CORVANE_SOURCE_DIR"); d && *d) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

}  // namespace corvane::testing
