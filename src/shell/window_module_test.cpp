/*
 * Checks where the window module is looked for and how a refused load is reported. One test passes
 * load_window_module() paths that cannot work and compares the error text; the other derives the
 * program's folder from /proc and compares it with window_module_path().
 */
#include "shell/window_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The C library: a shared object that loads but is no window module.
fs::path c_library() {
  Dl_info info{};
  // dladdr() returns 0 on failure; the empty path then stops the test at its ASSERT_FALSE.
  if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(WindowModule, RefusalsNameTheFileAndTheReason) {
  corvane::testing::TempDir tmp;
  corvane::testing::write_text(tmp / "text.so", "not a shared object");
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {tmp / kWindowModuleFile, "No such file or directory"},
      {tmp / "text.so", "text.so"},
      {c_library(), "not the window module of this program"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.path.empty());
    try {
      load_window_module(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const Error& e) {
      // A search from position 0 backwards can match only at the start, so 0 means the text has
      // this prefix.
      EXPECT_EQ(e.text().rfind("load window module: " + c.path.string(), 0), 0u) << e.text();
      EXPECT_THAT(e.text(), HasSubstr(c.reason));
    }
  }
}

TEST(WindowModule, IsLookedForBesideTheProgram) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(window_module_path(),
            fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "corvane-window.so");
}

}  // namespace
}  // namespace corvane::shell
