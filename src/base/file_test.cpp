/*
 * Checks the file helpers against a real file system, with a new temporary directory for each
 * test. The tests cover the content, permissions and leftovers of atomic writes, eight threads
 * writing one path, and the results expected for absent or unusable paths.
 */
#include "base/file.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

TEST(File, AtomicWriteIsPrivateAndLeavesNoTemp) {
  ::corvane::testing::TempDir dir;
  auto path = dir / "config.json";
  write_file_atomic(path, "one");
  write_file_atomic(path, "two");
  EXPECT_EQ(read_file(path), "two");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

TEST(File, ConcurrentUniqueWritersNeverTearTheFile) {
  ::corvane::testing::TempDir dir;
  auto path = dir / "entry";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      std::string body(4096, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) write_file_atomic(path, body, TempName::unique);
    });
  }
  for (auto& t : writers) t.join();
  std::string got = read_file(path);
  ASSERT_EQ(got.size(), 4096u);
  // Each writer repeats one letter, so a second letter would mean two bodies had mixed.
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  // After 160 writes the target must be the sole entry, with no temporary name left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(File, MissingAndFailingPaths) {
  ::corvane::testing::TempDir dir;
  EXPECT_FALSE(read_file_if_exists(dir / "absent"));
  EXPECT_THROW(write_file_atomic(dir / "no" / "folder" / "x", "data"), Error);
  make_private_dirs(dir / "a" / "b");
  struct stat st {};
  ASSERT_EQ(stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::corvane::testing::write_text(dir / "plain", "x");
  EXPECT_THROW(make_private_dirs(dir / "plain"), Error);
}

}  // namespace
}  // namespace corvane
