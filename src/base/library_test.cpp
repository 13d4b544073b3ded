/*
 * Checks the loader wrappers against the C library itself: a resolved function has to work when
 * called, and a failed load or lookup has to throw an Error that names what was asked for.
 */
#include "base/library.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace corvane {
namespace {

TEST(Library, ResolvedFunctionIsTheLibrarysOwn) {
  void* libc = open_library("libc.so.6");
  decltype(&::strlen) length = nullptr;
  resolve_function(length, libc, "libc.so.6", "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("seven.."), 7u);
}

TEST(Library, FailuresNameTheLibraryAndFunction) {
  struct Case {
    const char* file;
    const char* function;  // nullptr: the library itself is missing
    std::string want;
  };
  const Case cases[] = {
      {"libcorvane-no-such-library.so.1", nullptr, "load libcorvane-no-such-library.so.1: "},
      {"libc.so.6", "corvane_no_such_function", "load libc.so.6: no corvane_no_such_function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      void* lib = open_library(c.file);
      ASSERT_NE(c.function, nullptr) << "opened a library that does not exist";
      library_function(lib, c.file, c.function);
      FAIL() << "found a function that does not exist";
    } catch (const Error& e) {
      // rfind from position 0 tests for a prefix, so the loader's own wording after it may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
