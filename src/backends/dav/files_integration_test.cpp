/*
 * Runs FileService against a real Apache WebDAV server, so what is checked is the server's
 * behaviour together with the store's. A test usually takes an empty folder from
 * fresh_folder_store, changes it through the store and reads the outcome back with list or open.
 * The refused-delete test is the exception: its folder outlives the run, so it has to cope with
 * what an earlier run left there.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "backends/dav/files.h"
#include "netutil/tls_options.h"
#include "support/dav_servers.h"
#include "support/failure.h"
#include "support/http_clients.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::failure;
using ::corvane::testing::real_server_http;

using webdav::testing::apache;

// A folder of its own below /files/ for each test.
FileService fresh_folder_store(const std::string& name) {
  // Works from the parent folder, because a store refuses to delete its own root.
  webdav::Client admin(real_server_http(), apache().url("/files/"), {"alice", "secret", ""});
  try {
    // The folder is missing on a first run, so a failure here is ignored. If an old folder could
    // not be removed, the MKCOL below fails on the existing collection and the test stops there.
    admin.remove(Context(), "/files/" + name + "/", "");
  } catch (const Error&) {
  }
  admin.mkcol(Context(), "/files/" + name + "/");
  return FileService(real_server_http(), apache().url("/files/" + name), {"alice", "secret", ""});
}

TEST(ApacheFiles, TestListAndOrder) {
  FileService fs = fresh_folder_store("me");
  Context ctx;
  EXPECT_NO_THROW(fs.test(ctx));
  EXPECT_EQ(fs.mkdir(ctx, "/", "b"), "/b");
  EXPECT_EQ(fs.mkdir(ctx, "/", "a"), "/a");
  StringReader c("ccc"), a("A");
  fs.upload(ctx, "/", "c.txt", "text/plain", c, false);
  fs.upload(ctx, "/", "A.txt", "text/plain", a, false);
  auto list = fs.list(ctx, "/");
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f.name);
  // Folders come before files, each group by name. Both pairs were created in reverse, so a
  // listing in creation order would not pass.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "A.txt", "c.txt"}));
  EXPECT_TRUE(list[0].is_dir);
  EXPECT_EQ(list[0].path, "/a");
  EXPECT_EQ(list[3].path, "/c.txt");
  EXPECT_EQ(list[3].size, 3);
  EXPECT_FALSE(list[3].modified.is_zero());
  EXPECT_FALSE(list[3].etag.empty());
  EXPECT_EQ(list[3].content_type, "text/plain");

  FileService missing(real_server_http(), apache().url("/files/me/nothing"), {"alice", "secret", ""});
  // The path in the message ends with the slash the store adds to its root, though the URL above
  // has none.
  EXPECT_EQ(failure([&] { missing.test(ctx); }), "webdav: resource not found: /files/me/nothing/");
  // The constructor opens no connection, so a wrong password shows only at the first request.
  FileService bad(real_server_http(), apache().url("/files/me"), {"alice", "wrong", ""});
  try {
    bad.list(ctx, "/");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(webdav::http_status(e), 401);
  }
}

TEST(ApacheFiles, UploadOverwriteOpenMoveDelete) {
  FileService fs = fresh_folder_store("up");
  Context ctx;
  fs.mkdir(ctx, "/", "docs");
  StringReader first("first");
  EXPECT_EQ(fs.upload(ctx, "/docs", "a ü.txt", "", first, false), "/docs/a ü.txt");
  StringReader second("second");
  EXPECT_EQ(failure([&] { fs.upload(ctx, "/docs", "a ü.txt", "", second, false); }),
            "a file named \"a ü.txt\" already exists");
  StringReader third("third!");
  fs.upload(ctx, "/docs", "a ü.txt", "text/plain", third, true);
  auto opened = fs.open(ctx, "/docs/a ü.txt");
  // "second" also has 6 bytes, so the size alone would not tell which upload was kept; the text
  // read below does.
  EXPECT_EQ(opened.size, 6);
  EXPECT_EQ(read_all(*opened.reader), "third!");

  // The target is the full new path, not a folder to move into: one call changes both folder and
  // name.
  fs.move(ctx, "/docs/a ü.txt", "/b.txt");
  try {
    fs.open(ctx, "/docs/a ü.txt");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, webdav::ErrResourceNotFound)) << e.what();
  }
  StringReader other("x");
  fs.upload(ctx, "/", "c.txt", "", other, false);
  // Taken names are said in words, as a request the user can change (400).
  try {
    fs.move(ctx, "/b.txt", "/c.txt");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "a file named \"c.txt\" already exists");
    EXPECT_TRUE(is(e, files::ErrNameTaken));
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
  }
  try {
    fs.mkdir(ctx, "/", "docs");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "a folder named \"docs\" already exists");
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
  }
  fs.remove(ctx, "/docs");
  auto list = fs.list(ctx, "/");
  // Exactly b.txt and c.txt remain, which also shows that the refused move left its source in
  // place.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "b.txt");
}

TEST(ApacheFiles, UploadThatFailsMidwayIsNotSaved) {
  FileService fs = fresh_folder_store("half");
  struct Failing : Reader {
    std::size_t sent = 0;
    std::size_t read(char* buf, std::size_t n) override {
      // With buffers of at least 16 KiB, 16 reads reach 262,144 bytes, which is not yet above the
      // limit; the 17th is still served and the 18th throws, well after the body has begun.
      if (sent > 256 * 1024) throw Error("disk read failed");
      std::size_t k = std::min<std::size_t>(n, 16 * 1024);
      std::memset(buf, 'z', k);
      sent += k;
      return k;
    }
  } body;
  EXPECT_TRUE(failure([&] { fs.upload(Context(), "/", "half.bin", "", body, false); }).ends_with(": disk read failed"));
  for (const auto& f : fs.list(Context(), "/")) {
    EXPECT_NE(f.name, "half.bin") << "a cut upload must not be stored";
  }
}

// A delete the server refuses names the file and leaves it in place.
TEST(ApacheFiles, RefusedDeleteNamesTheFile) {
  Context ctx;
  webdav::Client admin(real_server_http(), apache().url("/files/"), {"alice", "secret", ""});
  try {
    admin.mkcol(ctx, "/files/keep/");
  } catch (const Error&) {
    // there from an earlier run of this program's server
  }
  FileService fs(real_server_http(), apache().url("/files/keep"), {"alice", "secret", ""});
  StringReader body("kept");
  // Overwrites, because the server refuses to delete this file and a copy from an earlier run may
  // still be there.
  fs.upload(ctx, "/", "keep.txt", "text/plain", body, true);
  try {
    fs.remove(ctx, "/keep.txt");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the server refused to delete \"keep.txt\": this account may not do that");
    EXPECT_EQ(e.code(), ErrorCode::permission_denied);
    EXPECT_EQ(webdav::http_status(e), 403);
  }
  auto list = fs.list(ctx, "/");
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const files::File& f) { return f.name == "keep.txt"; }));
}

}  // namespace
}  // namespace corvane::dav
