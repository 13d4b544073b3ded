#pragma once
// A process's resident set from /proc/<pid>/status and its CPU time, for
// benchmarks that report memory and CPU beside time.

#include <sys/resource.h>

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

// CPU seconds this process has used, all threads.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace corvane::bench
