/*
 * Runs the upload store against real folders and files. Content comes from a reader that gives
 * small pieces and can fail after the last one, which covers both the copying loop and the cleanup
 * after an error. The tests check the result of put, the modes and names on disk, and which ids
 * open accepts. Each test works in a temporary folder of its own, apart from the cases that fall
 * back to /tmp.
 */
#include "mail/upload_store.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

// Gives its bytes in small pieces, then fails when told to.
class TricklingReader : public Reader {
 public:
  explicit TricklingReader(std::string data, bool fail_at_end = false)
      : data_(std::move(data)), fail_at_end_(fail_at_end) {}
  std::size_t read(char* buf, std::size_t n) override {
    // At most 1000 bytes a call, so 10'000 bytes take at least ten reads. At the end this is 0,
    // which means the end of the content unless a failure was asked for.
    std::size_t got = std::min({n, data_.size() - pos_, std::size_t{1000}});
    // Thrown only after all data was given, so the store has already received content when it
    // fails.
    if (got == 0 && fail_at_end_) throw Error("connection reset by peer");
    data_.copy(buf, got, pos_);
    pos_ += got;
    return got;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool fail_at_end_;
};

std::string slurp(Reader& r) {
  std::string out;
  copy_to(r, [&](std::string_view chunk) { out.append(chunk); });
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for the life of the object.
class EnvGuard {
 public:
  // old_ stays empty when the variable was not set, which the destructor tells apart from set but
  // empty. A null value unsets the variable.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name has to outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UploadStore, StoresAndOpensUploads) {
  ::corvane::testing::TempDir tmp;
  UploadStore store(tmp / "uploads" / "acc1");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "uploads" / "acc1").c_str(), &st), 0);
  // The mask takes the file type bits out of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    std::string name;
    std::string type;
    std::string content;
    std::string want_type;
  };
  // Covers a given type, an empty type that takes the default, and empty content, which still
  // makes a file. The 'n' content is longer than one piece of the reader.
  const Case cases[] = {
      {"report.pdf", "application/pdf", "%PDF-1.7 ...", "application/pdf"},
      {"notes.txt", "", std::string(10'000, 'n'), "application/octet-stream"},
      {"empty.bin", "text/plain; charset=utf-8", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    TricklingReader in(c.content);
    Upload up = store.put(c.name, c.type, in);
    EXPECT_TRUE(UploadStore::valid_id(up.id)) << up.id;
    EXPECT_EQ(up.name, c.name);
    EXPECT_EQ(up.type, c.want_type);
    EXPECT_EQ(up.size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(up.cid, "");
    EXPECT_FALSE(up.inline_image);
    EXPECT_EQ(up.source_account, "");

    auto path = store.dir() / ("upload-" + up.id);
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto opened = store.open(up.id);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(slurp(**opened), c.content);
  }
  // One file for each case, so nothing else was left in the folder.
  EXPECT_EQ(names_in(store.dir()).size(), 3u);
}

TEST(UploadStore, FailedStreamLeavesNoFileBehind) {
  ::corvane::testing::TempDir tmp;
  UploadStore store(tmp.path());
  // The 5000 bytes arrive in pieces before the error, so there is a partial file to remove.
  TricklingReader in(std::string(5000, 'x'), /*fail_at_end=*/true);
  try {
    store.put("big.iso", "", in);
    FAIL() << "put succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "store upload: connection reset by peer");
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(UploadStore, UnknownForgottenAndMalformedIdsAreNotFound) {
  ::corvane::testing::TempDir tmp;
  ::corvane::testing::write_text(tmp / "secret", "do not read");
  const auto dir = tmp / "uploads";

  std::string earlier_id;
  {
    // This store goes out of scope while its file stays on disk, so the next store on the same
    // folder meets a file it did not write.
    UploadStore earlier(dir);
    TricklingReader in("old");
    earlier_id = earlier.put("a", "", in).id;
  }
  UploadStore store(dir);
  TricklingReader in("kept");
  std::string kept_id = store.put("b", "", in).id;
  // A file named like an upload that this store did not write.
  ::corvane::testing::write_text(dir / ("upload-" + std::string(32, 'a')), "planted");

  // Covers well-formed ids the store does not know as well as malformed ones, some made from the
  // kept id by one small change.
  const std::string ids[] = {
      earlier_id,  // written by another store
      std::string(32, 'a'),
      "",
      "../secret",
      "../../etc/passwd",
      "upload-" + kept_id,
      kept_id.substr(1),     // too short
      kept_id + "0",         // too long
      std::string(32, 'A'),  // upper case is not an id
      "/" + kept_id.substr(1),
  };
  for (const auto& id : ids) EXPECT_FALSE(store.open(id).has_value()) << id;
  // Shows that the refusals above come from the ids and not from a store that opens nothing.
  EXPECT_TRUE(store.open(kept_id).has_value());

  store.clear();
  EXPECT_FALSE(store.open(kept_id).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / ("upload-" + kept_id)));
  // Files this store never wrote stay.
  EXPECT_TRUE(std::filesystem::exists(dir / ("upload-" + earlier_id)));
}

TEST(UploadStore, KnownIdWhoseFileVanishedFailsToOpen) {
  ::corvane::testing::TempDir tmp;
  UploadStore store(tmp.path());
  TricklingReader in("x");
  std::string id = store.put("x", "", in).id;
  std::filesystem::remove(tmp / ("upload-" + id));
  // A known id without its file is an error, unlike an unknown id, which gives nothing.
  EXPECT_THROW(store.open(id), Error);
}

TEST(UploadStore, EmptyFolderMeansTheTemporaryFolder) {
  ::corvane::testing::TempDir tmp;
  struct Case {
    const char* tmpdir;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {tmp.path().c_str(), tmp.path()},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  // The guard must be set before the store is made, since the constructor reads TMPDIR. The null
  // case removes the variable.
  for (const Case& c : cases) {
    EnvGuard env("TMPDIR", c.tmpdir);
    UploadStore store("");
    EXPECT_EQ(store.dir(), c.want);
  }
}

TEST(UploadStore, FolderThatCannotBeCreatedFails) {
  ::corvane::testing::TempDir tmp;
  ::corvane::testing::write_text(tmp / "file", "x");
  try {
    // The parent is a regular file, so creating the folder fails whatever rights the test runs
    // with.
    UploadStore store(tmp / "file" / "uploads");
    FAIL() << "store created";
  } catch (const Error& e) {
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // system's own wording open.
    EXPECT_EQ(e.text().rfind("create upload directory: ", 0), 0u) << e.text();
  }
}

}  // namespace
}  // namespace corvane::mail
