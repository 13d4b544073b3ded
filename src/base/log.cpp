/*
 * Formats log records as single lines of key=value text and writes them to the descriptors of a
 * sink. Logger::log drops a record below the sink's minimum level, joins the logger's attributes
 * with those of the call, has format_line build the text and hands it to LogSink::write_line.
 * Loggers derived through with share one sink, and so its lock and level.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace corvane {

namespace {

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    // Length 0 marks bytes that are not a valid sequence; it also has to return here because the
    // loop could not advance by it.
    if (len == 0) return true;
    if (len == 1) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
    } else if (len == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA1) {
      return true;  // C1 controls and the no-break space
    }
    i += len;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (needs_quoting(v)) {
    out += quote(v);
  } else {
    out.append(v);
  }
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

std::string local_time_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast cuts towards zero, which rounds times before 1970 up: -0.25 s becomes 0, is stepped
  // back to -1, and leaves 750 ms.
  if (secs > t) secs -= seconds(1);
  auto millis = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that the divisions work on a positive number: -12600 s gives
    // "-03:30".
    off = std::labs(off);
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
}

std::mutex default_mu;
Logger* default_instance = nullptr;

}  // namespace

LogAttr::LogAttr(std::string k, double v) : key(std::move(k)) {
  // Whole numbers are printed through an integer, 3.0 as "3". The bound keeps the cast within long
  // long, and infinities and NaN fail the first test.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    value = fmt::format("{}", static_cast<long long>(v));
  } else {
    value = fmt::format("{}", v);
  }
}

LogAttr::LogAttr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(duration_text(d)) {}

void LogSink::write_line(const std::string& line) {
  // Held across all descriptors, so lines from threads sharing the sink do not mix.
  std::lock_guard lock(mu_);
  for (int fd : fds_) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a log target that fails is not worth failing the program for
      }
      // write may take only part of the line; the next round sends the rest.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

Logger::Logger() : sink_(std::make_shared<LogSink>(std::vector<int>{2})) {}
Logger::Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

Logger Logger::with(LogAttrs attrs) const {
  Logger child = *this;
  child.attrs_.insert(child.attrs_.end(), attrs.begin(), attrs.end());
  return child;
}

bool Logger::enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(sink_->min_level()); }

void Logger::log(LogLevel level, std::string_view msg, LogAttrs attrs) const {
  if (!enabled(level)) return;
  std::vector<LogAttr> all = attrs_;
  // Nothing is merged: a key present in both lists appears twice, the logger's own first.
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = format_line(std::chrono::system_clock::now(), level, msg, all);
  line.push_back('\n');
  sink_->write_line(line);
}

std::string Logger::format_line(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                                const std::vector<LogAttr>& attrs) {
  std::string line = "time=" + local_time_millis(t) + " level=" + level_name(level) + " msg=";
  append_value(line, msg);
  for (const auto& a : attrs) {
    line.push_back(' ');
    append_value(line, a.key);
    line.push_back('=');
    append_value(line, a.value);
  }
  return line;
}

Logger default_logger() {
  std::lock_guard lock(default_mu);
  if (default_instance == nullptr) default_instance = new Logger();
  // The copy is made before the lock is released, so a logger already handed out keeps its sink
  // when the default is replaced.
  return *default_instance;
}

void set_default_logger(const Logger& logger) {
  std::lock_guard lock(default_mu);
  if (default_instance == nullptr) {
    default_instance = new Logger(logger);
  } else {
    *default_instance = logger;
  }
}

std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the most negative count from overflowing.
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1 : static_cast<unsigned long long>(ns);
  // Writes v / unit as a decimal without trailing zeros. For 1050000 in units of 1000000 the rest
  // 50000 is padded to "050000" and trimmed to "05", giving "1.05".
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string s = std::to_string(v / unit);
    unsigned long long rest = v % unit;
    if (rest == 0) return s;
    std::string digits = std::to_string(rest);
    std::string f = std::string(std::to_string(unit).size() - 1 - digits.size(), '0') + digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac(u, 1000ULL) + "µs";
  if (u < 1000000000ULL) return sign + frac(u, 1000000ULL) + "ms";
  // From one second up, hours and minutes are split off: 3661.5 s gives "1h1m1.5s". Minutes are
  // kept once there are hours, so 3600 s gives "1h0m0s".
  unsigned long long h = u / 3600000000000ULL;
  u -= h * 3600000000000ULL;
  unsigned long long m = u / 60000000000ULL;
  u -= m * 60000000000ULL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(u, 1000000000ULL) + "s";
  return out;
}

}  // namespace corvane
