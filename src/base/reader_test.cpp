/*
 * Checks that readers deliver their bytes in order, then end, and that failures carry exact texts.
 * Strings in memory and a temporary file are drained by hand or through read_all.
 */
#include "base/reader.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

TEST(FilesStringReader, ReadsInChunksThenEnds) {
  StringReader r("hello world");
  // Smaller than the 11-byte text, which arrives as 4, 4 and 3 bytes.
  char buf[4];
  std::string got;
  while (std::size_t n = r.read(buf, sizeof buf)) {
    EXPECT_LE(n, sizeof buf);
    got.append(buf, n);
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(r.read(buf, sizeof buf), 0u);
}

TEST(FilesStringReader, CloseEndsTheStream) {
  StringReader r("data");
  r.close();
  EXPECT_EQ(read_all(r), "");
}

TEST(FilesFileReader, ReadsAFileAndReportsAMissingOne) {
  ::corvane::testing::TempDir dir;
  // 100003 bytes in all, more than three of copy_to's 32 KiB buffers, so the file takes several
  // reads; the different tail shows a lost end.
  std::string content(100000, 'z');
  content += "end";
  auto path = dir.path() / "f.bin";
  ::corvane::testing::write_text(path, content);
  FileReader r(path.string());
  EXPECT_EQ(read_all(r), content);

  auto missing = (dir.path() / "missing").string();
  try {
    FileReader m(missing);
    ADD_FAILURE() << "opened a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "open " + missing + ": no such file or directory");
  }
}

TEST(FilesReadAll, EnforcesTheLimit) {
  // Exactly at the limit passes; one byte more throws.
  StringReader fits("12345");
  EXPECT_EQ(read_all(fits, 5), "12345");
  StringReader over("123456");
  try {
    read_all(over, 5);
    ADD_FAILURE() << "no error past the limit";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "stream is longer than 5 bytes");
  }
}

}  // namespace
}  // namespace corvane
