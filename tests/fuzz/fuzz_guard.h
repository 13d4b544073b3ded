// Checks shared by the fuzz targets: an Error is the answer bad input
// deserves; anything else thrown, or a broken promise, is a finding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace corvane::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

template <class F>
void guarded(const char* what, F f) {
  try {
    f();
  } catch (const Error&) {
  } catch (const std::exception& e) {
    fail(what, e.what());
  }
}

// What a reader logs of an input (a property it left out) goes nowhere: a
// line per input would be most of a run's time.
inline void quiet_default_logger() {
  static const bool done = [] {
    set_default_logger(Logger(std::make_shared<LogSink>(std::vector<int>{})));
    return true;
  }();
  (void)done;
}

// Levels of arrays and objects in j (a scalar has none).
inline std::size_t depth_of(const Json& j) {
  std::size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& v : j) deepest = std::max(deepest, depth_of(v));
    return deepest + 1;
  }
  return 0;
}

}  // namespace corvane::fuzz
