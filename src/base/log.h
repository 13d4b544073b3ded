#pragma once
// The structured logger: one line per record of blank-separated key=value
// pairs (time, level, msg, then the attributes in order). Thread-safe; child
// loggers add attributes such as component and account.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Error;

enum class LogLevel { debug = -4, info = 0, warn = 4, error = 8 };

struct LogAttr {
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, double v);
  LogAttr(std::string k, const std::exception& e) : key(std::move(k)), value(e.what()) {}
  LogAttr(std::string k, std::chrono::nanoseconds d);

  std::string key;
  std::string value;
};

using LogAttrs = std::initializer_list<LogAttr>;

// Where records go: each target is a file descriptor, written in order.
class LogSink {
 public:
  explicit LogSink(std::vector<int> fds, LogLevel min_level = LogLevel::info)
      : fds_(std::move(fds)), min_level_(min_level) {}
  void write_line(const std::string& line);
  LogLevel min_level() const { return min_level_; }

 private:
  std::mutex mu_;  // one line at a time
  std::vector<int> fds_;
  LogLevel min_level_;
};

class Logger {
 public:
  // A logger that writes to standard error at info level.
  Logger();
  Logger(std::shared_ptr<LogSink> sink);

  Logger with(LogAttrs attrs) const;

  void debug(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::debug, msg, attrs); }
  void info(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::info, msg, attrs); }
  void warn(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::warn, msg, attrs); }
  void error(std::string_view msg, LogAttrs attrs = {}) const { log(LogLevel::error, msg, attrs); }
  void log(LogLevel level, std::string_view msg, LogAttrs attrs) const;
  bool enabled(LogLevel level) const;

  // The line as it is written, without the final line break (for tests).
  static std::string format_line(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                                 const std::vector<LogAttr>& attrs);

 private:
  std::shared_ptr<LogSink> sink_;
  std::vector<LogAttr> attrs_;
};

// The process-wide default logger (standard error at info until set).
Logger default_logger();
void set_default_logger(const Logger& logger);

// Go-style duration text ("1.5s", "3m0s", "250ms") as the log writes it.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace corvane
