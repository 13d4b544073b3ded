// Checks shared by the fuzz targets: an Error is the answer bad input
// deserves; anything else thrown, or a broken promise, is a finding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/error.h"
#include "base/json.h"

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
