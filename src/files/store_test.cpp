/*
 * Pins down the path, name, ordering and JSON rules with tables of inputs and exact results. No
 * store or server is involved, as the functions depend on their arguments alone. Refusals are
 * checked by their message text too, so rewording an error breaks these tests.
 */
#include "files/store.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::files {
namespace {

// Covers climbing above the root, as in "docs/../../report.pdf", where the second ".." has nothing
// left to remove. Names that merely begin with two dots must survive.
TEST(FilesClean, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"//docs/./reports//", "/docs/reports"},
      {"docs/../../report.pdf", "/report.pdf"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"..", "/"},
      {"/a/..b", "/a/..b"},
      {"..notes", "/..notes"},
      {"/a/b/.", "/a/b"},
      {"/x/./y/../z", "/x/z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean(c.in), c.want) << quote(c.in);
  }
}

TEST(FilesClean, RefusesNulBytes) {
  // Lengths are given because a plain literal would end at the NUL. In the last path ".." would
  // remove the NUL segment, so the check has to come before segments are resolved.
  for (std::string in : {std::string("/a\0b", 4), std::string("\0", 1), std::string("/docs/\0/..", 10)}) {
    try {
      clean(in);
      ADD_FAILURE() << quote(in) << " was accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, ErrInvalidPath));
      EXPECT_EQ(e.text(), "invalid path");
    }
  }
}

// The 255 and 256 byte names mark both sides of the length limit.
TEST(FilesValidName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.pdf", true},
      {"..notes", true},
      {"Ünïcødé name", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(valid_name(c.name)) << quote(c.name);
      continue;
    }
    try {
      valid_name(c.name);
      ADD_FAILURE() << quote(c.name) << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "invalid name " + quote(c.name));
    }
  }
}

std::vector<std::string> names(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// The folder "b" must precede the file "A" although its name sorts later. In the second list plain
// byte order would put "Beta" before "alpha".
TEST(FilesSort, FoldersFirstThenLowerCasedName) {
  std::vector<File> files = {
      {"/b", "b", true},
      {"/A", "A", false},
      {"/c", "c", false},
      {"/a", "a", true},
  };
  sort(files);
  EXPECT_EQ(names(files), (std::vector<std::string>{"a", "b", "A", "c"}));

  // Lower-casing goes beyond ASCII: "Äpfel" sorts with "äpfel", after "zebra".
  files = {{"/Äpfel", "Äpfel"}, {"/zebra", "zebra"}, {"/Beta", "Beta"}, {"/alpha", "alpha"}};
  sort(files);
  EXPECT_EQ(names(files), (std::vector<std::string>{"alpha", "Beta", "zebra", "Äpfel"}));
}

TEST(FilesFileJson, OmitsEmptyOptionalFields) {
  // A size of 0 is still written, while the zero time and the empty type and etag disappear.
  File dir{"/docs", "docs", true};
  EXPECT_EQ(json::encode(dir), R"({"path":"/docs","name":"docs","isDir":true,"size":0})");

  // The size exceeds 32 bits, whose unsigned maximum is 4294967295, so a narrower type on the way
  // would show. The etag carries its own quotes, which must be escaped and restored.
  File f{"/docs/a.pdf",     "a.pdf",  false, 5000000000LL, *Instant::parse_rfc3339("2024-03-01T12:00:00Z"),
         "application/pdf", "\"abc\""};
  std::string text = json::encode(f);
  EXPECT_EQ(text, R"({"path":"/docs/a.pdf","name":"a.pdf","isDir":false,"size":5000000000,)"
                  R"("modified":"2024-03-01T12:00:00Z","contentType":"application/pdf","etag":"\"abc\""})");
  File back = json::decode<File>(text);
  EXPECT_EQ(back.size, 5000000000LL);
  EXPECT_EQ(back.modified, f.modified);
  EXPECT_EQ(back.etag, f.etag);
}

}  // namespace
}  // namespace corvane::files
