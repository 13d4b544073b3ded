/*
 * Changes process-wide state in constructors and puts it back in destructors, so overlapping
 * objects must be destroyed in reverse order of creation.
 */
#include "support/scoped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace corvane::testing {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

LogCapture::LogCapture(const std::filesystem::path& file) : file_(file), previous_(default_logger()) {
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  set_default_logger(Logger(std::make_shared<LogSink>(std::vector<int>{fd_}, LogLevel::debug)));
}

LogCapture::~LogCapture() {
  // The old logger goes back first, so the default log no longer points at fd_ when it closes.
  set_default_logger(previous_);
  ::close(fd_);
}

std::string LogCapture::text() const { return read_file(file_); }

}  // namespace corvane::testing
