/*
 * Checks the files built into the program against the folders on disk. files_on_disk reads a
 * folder into the same kind of map that the embedded functions return, so one comparison finds
 * missing, extra and changed files alike.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/file.h"
#include "shell/builtin_ui.h"

namespace corvane::shell {
std::map<std::string, std::string, std::less<>> embedded_web_files();
namespace testing {
std::map<std::string, std::string, std::less<>> fixture_files();
std::map<std::string, std::string, std::less<>> missing_files();
}  // namespace testing

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string, std::less<>> files_on_disk(const fs::path& dir) {
  std::map<std::string, std::string, std::less<>> out;
  // Without this check the iterator would throw on a missing folder.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The generic form has forward slashes on every platform, as in "sub dir/b.bin".
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  }
  return out;
}

TEST(Embed, AwkwardFilesKeepTheirBytesAndPaths) {
  auto got = testing::fixture_files();
  // The explicit length 6 keeps the bytes after the leading NUL, where a plain C string would end.
  std::map<std::string, std::string, std::less<>> want = {
      {"a.txt", "hello\n"},
      {"empty.txt", ""},
      {"sub dir/b.bin", std::string("\0\xff\"\\\n\x7f", 6)},
      {"deep/er/c.html", "<p>\xc3\xa4</p>"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(got, files_on_disk(CORVANE_EMBED_FIXTURE_DIR));
}

TEST(Embed, MissingFolderGivesNoFiles) { EXPECT_TRUE(testing::missing_files().empty()); }

TEST(Embed, BuiltInUiIsTheWebFolder) {
  auto got = embedded_web_files();
  EXPECT_EQ(got, files_on_disk(CORVANE_UI_WEB_DIR));
  auto ui = builtin_ui_files();
  for (const auto& [path, bytes] : got) {
    auto read = ui->read(path);
    // Stops here on a failed read, before the next line dereferences it.
    ASSERT_TRUE(read) << path;
    EXPECT_EQ(*read, bytes) << path;
  }
  EXPECT_FALSE(ui->read("no/such/file.js"));
}

}  // namespace
}  // namespace corvane::shell
