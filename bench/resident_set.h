#pragma once
// A process's resident set from /proc/<pid>/status, for benchmarks that
// report memory beside time.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::bench {

// A field of /proc/<process>/status in KiB ("VmRSS:", "VmHWM:"); 0 when
// absent. The process is "self" or a process id.
inline long status_kb(const char* key, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// Resets the peak resident set so that VmHWM measures from here; gives the
// resident set now.
inline long rss_now_kb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

}  // namespace corvane::bench
