#pragma once
// Test helpers that change process-wide state for the life of an object.

#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"

namespace corvane::testing {

// Sets an environment variable and restores the old value (or its absence).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends the default log, at debug level, to a file.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& file);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  std::filesystem::path file_;
  Logger previous_;
  int fd_ = -1;
};

}  // namespace corvane::testing
