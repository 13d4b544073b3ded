// Checks shared by the fuzz targets: an Error is the answer bad input
// deserves; anything else thrown, or a broken promise, is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/error.h"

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

}  // namespace corvane::fuzz
