/*
 * Runs loading, saving and tracking of the window size against temporary folders. The load tests
 * write a file by hand and compare the resulting state; the save tests compare the exact bytes,
 * the file mode and the error text. The tracker is tested first alone and then together with the
 * file it is saved to.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "shell/window_state.h"
#include "support/temp_dir.h"

namespace corvane::shell {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_text;

// Spelled out instead of WindowState{}, so that a changed default in the struct makes these tests
// fail.
const WindowState kDefault{1360, 860, false};

// The sizes sit on the limits and one step past them: 640 and 639, 400 and 399, 16384 and 16385.
// Keys match in any case and unknown ones are skipped. One bad side discards the whole state, so a
// height of 399 also loses the width of 1000 beside it.
TEST(LoadWindowState, Table) {
  struct Case {
    std::string body;
    WindowState want;
  } cases[] = {
      {R"({"width":1000,"height":700})", {1000, 700, false}},
      {R"({"width":16384,"height":400})", {16384, 400, false}},
      {R"({"width":640,"height":16384,"maximized":true})", {640, 16384, true}},
      {R"({"WIDTH":900,"Height":600,"extra":"x"})", {900, 600, false}},
      {R"({"width":639,"height":700})", kDefault},
      {R"({"width":1000,"height":399})", kDefault},
      {R"({"width":16385,"height":700})", kDefault},
      {R"({"width":1e12,"height":700})", kDefault},
      {R"({"width":"wide","height":700})", kDefault},
      {R"([1000,700])", kDefault},
      {R"({"width":1000)", kDefault},
      {"null", kDefault},
      {"", kDefault},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "window.json", c.body);
    EXPECT_EQ(load_window_state(dir.path()), c.want) << c.body;
  }
}

TEST(LoadWindowState, MissingFileGivesTheDefault) {
  TempDir dir;
  EXPECT_EQ(load_window_state(dir.path()), kDefault);
  // A folder that does not exist counts as a missing file, not as a failure.
  EXPECT_EQ(load_window_state(dir / "no" / "such" / "folder"), kDefault);
}

TEST(SaveWindowState, WritesCompactPrivateJson) {
  TempDir dir;
  save_window_state(dir.path(), {1200, 800, false});
  EXPECT_EQ(read_file(dir / "window.json"), R"({"width":1200,"height":800})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "window.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saves over the existing file. The flag is written only when true, which is why the first save
  // shows no "maximized" key.
  save_window_state(dir.path(), {1200, 800, true});
  EXPECT_EQ(read_file(dir / "window.json"), R"({"width":1200,"height":800,"maximized":true})");
  EXPECT_FALSE(std::filesystem::exists(dir / "window.json.tmp"));
  EXPECT_EQ(load_window_state(dir.path()), (WindowState{1200, 800, true}));
}

TEST(SaveWindowState, RefusesSizesOutOfRange) {
  TempDir dir;
  try {
    save_window_state(dir.path(), {100, 50, false});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "window size 100x50 out of range");
  }
  // The range check comes before any file work, so nothing is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "window.json"));
}

TEST(SaveWindowState, FailureKeepsTheOldFile) {
  TempDir dir;
  save_window_state(dir.path(), {1000, 700, false});
  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directory(dir / "window.json.tmp");
  try {
    save_window_state(dir.path(), {1100, 700, false});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // Only the prefix is compared, as the rest is the text of the underlying file error.
    EXPECT_TRUE(e.text().starts_with("write window state: ")) << e.text();
  }
  EXPECT_EQ(read_file(dir / "window.json"), R"({"width":1000,"height":700})");
}

TEST(WindowTracker, KeepsTheLastUsableUnmaximisedSize) {
  WindowTracker t;
  // The default size would pass usable(), yet a new tracker is not valid until reset() or a usable
  // report gives it a size.
  EXPECT_FALSE(t.snapshot().valid);
  // Unlike record(), reset() takes the size of a maximised state as well.
  t.reset({1000, 700, true});
  EXPECT_TRUE(t.snapshot().valid);
  EXPECT_EQ(t.snapshot().state, (WindowState{1000, 700, true}));

  t.record(1200, 800, false);
  EXPECT_EQ(t.snapshot().state, (WindowState{1200, 800, false}));
  t.record(300, 200, false);  // too small: ignored
  EXPECT_EQ(t.snapshot().state, (WindowState{1200, 800, false}));
  t.record(1900, 1000, true);  // maximised: only the flag
  EXPECT_EQ(t.snapshot().state, (WindowState{1200, 800, true}));
}

TEST(SaveTrackedWindowState, WritesOnlyAValidSize) {
  TempDir dir;
  WindowTracker t;
  save_tracked_window_state(dir.path(), t);
  EXPECT_FALSE(std::filesystem::exists(dir / "window.json"));

  // A loaded "maximized" passes through while the window reports nothing.
  t.reset({1000, 700, true});
  save_tracked_window_state(dir.path(), t);
  EXPECT_EQ(read_file(dir / "window.json"), R"({"width":1000,"height":700,"maximized":true})");
  // An unmaximised report replaces the size and clears the flag, so the key disappears from the
  // file.
  t.record(1300, 900, false);
  save_tracked_window_state(dir.path(), t);
  EXPECT_EQ(read_file(dir / "window.json"), R"({"width":1300,"height":900})");
}

}  // namespace
}  // namespace corvane::shell
