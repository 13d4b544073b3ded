#pragma once
// The records of a logger kept in a file, for tests that look at what a
// client logged (command texts at debug level, warnings).

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace corvane::imap::testing {

class CapturedLog {
 public:
  explicit CapturedLog(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    logger_ = Logger(std::make_shared<LogSink>(std::vector<int>{fd_}, LogLevel::debug));
  }
  ~CapturedLog() { ::close(fd_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const Logger& logger() const { return logger_; }

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The values of the "cmd" attribute, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
      auto p = line.find(" cmd=");
      if (p == std::string::npos) continue;
      std::string v = line.substr(p + 5);
      if (!v.empty() && v[0] == '"') {
        std::string un;
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          un.push_back(v[i]);
        }
        v = un;
      } else {
        v = v.substr(0, v.find(' '));
      }
      out.push_back(v);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  Logger logger_;
};

}  // namespace corvane::imap::testing
