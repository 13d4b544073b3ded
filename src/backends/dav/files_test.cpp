/*
 * Checks FileService without a real server: path mapping and name rules as plain string work, the
 * rest against FakeDav, which answers through a handler given by the test and records the requests
 * it got. Some tests read those records to see what was sent, or that nothing was. Others fix the
 * reply and compare the text, code and status of the error the store makes of it. The HTTP date
 * parser is tested last, on its own.
 */
#include "backends/dav/files.h"

#include <gtest/gtest.h>

#include "netutil/tls_options.h"
#include "support/dav_fake.h"
#include "support/failure.h"
#include "support/http_clients.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::failure;
using ::corvane::testing::fake_server_http;

using webdav::testing::FakeDav;
using webdav::testing::FakeReply;
using webdav::testing::FakeRequest;

// The host is never contacted: the constructor opens no connection, and href and rel only work on
// text.
TEST(DavFilePaths, MapToAndFromTheFolder) {
  FileService fs(fake_server_http(), "https://h/files/me", {});
  EXPECT_EQ(fs.root(), "/files/me/");
  struct {
    const char* path;
    const char* href;
  } cases[] = {{"/", "/files/me/"},
               {"", "/files/me/"},
               {"/docs/a.txt", "/files/me/docs/a.txt"},
               {"docs//b/", "/files/me/docs/b"},
               {"/..x/y", "/files/me/..x/y"},
               {"/a%20b", "/files/me/a%20b"}};
  // "docs//b/" gains its leading slash and loses the doubled and the trailing one. "/..x/y" passes
  // because only a whole segment of dots is refused. "/a%20b" comes back unchanged, neither
  // decoded to a space nor escaped again to "%2520".
  for (const auto& c : cases) EXPECT_EQ(fs.href(c.path), c.href) << c.path;
  EXPECT_EQ(fs.rel("/files/me/docs"), "/docs");
  // The root maps to "/" with or without its trailing slash, since a server may name a folder
  // either way.
  EXPECT_EQ(fs.rel("/files/me"), "/");
  EXPECT_EQ(fs.rel("/files/me/"), "/");
}

TEST(DavFilePaths, DotSegmentsAndEncodedSeparatorsAreRefused) {
  FileService fs(fake_server_http(), "https://h/files/me/", {});
  // Escaped forms count as what they decode to: "%2e%2e" is "..", "%2F" is "/" and "%5c" is "\". A
  // server that decodes before it resolves the path would otherwise leave the folder or see more
  // segments than the store did.
  for (const char* p : {"../x", "/a/../b", "/a/./b", "/a/..", "/%2e%2e/x", "/a/%2E/b", "/a%2Fb", "/a%5c.."}) {
    try {
      fs.href(p);
      ADD_FAILURE() << p;
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, files::ErrInvalidPath)) << p;
    }
  }
  // The explicit length keeps the zero byte inside the string; as a plain literal it would end at
  // "/a", a valid path.
  EXPECT_THROW(fs.href(std::string("/a\0b", 4)), Error);
  for (const char* n : {"", ".", "..", "a/b", "a\\b", "%2e%2e", "%2E", "a%2fb", "..%2F"}) {
    // The message quotes the name as it was given, not its decoded form.
    EXPECT_EQ(failure([&] { valid_dav_name(n); }), "invalid name " + quote(n)) << n;
  }
  // "a%b" and "100%" hold no complete escape, so the percent sign is ordinary text. "%41" decodes
  // to "A", which is neither a dot name nor has a separator in it.
  for (const char* n : {"..a", "a%b", "100%", "%41"}) EXPECT_NO_THROW(valid_dav_name(n)) << n;
}

TEST(DavFilePaths, RefusalsSendNothing) {
  // The fake says 201 to everything, so an error can only come from the store's own checks.
  FakeDav s([](const FakeRequest&) { return FakeReply{201, {}, ""}; });
  FileService fs(fake_server_http(), s.url() + "/files/", {"alice", "secret", ""});
  Context ctx;
  StringReader body("x");
  EXPECT_EQ(failure([&] { fs.remove(ctx, "/"); }), "the root folder cannot be deleted");
  EXPECT_EQ(failure([&] { fs.remove(ctx, ""); }), "the root folder cannot be deleted");
  EXPECT_EQ(failure([&] { fs.move(ctx, "/", "/x"); }), "the root folder cannot be moved");
  EXPECT_EQ(failure([&] { fs.upload(ctx, "/", "..", "", body, false); }), "invalid name \"..\"");
  EXPECT_EQ(failure([&] { fs.upload(ctx, "/", "%2e%2e", "", body, false); }), "invalid name \"%2e%2e\"");
  EXPECT_EQ(failure([&] { fs.mkdir(ctx, "/", "a/b"); }), "invalid name \"a/b\"");
  EXPECT_EQ(failure([&] { fs.list(ctx, "../x"); }), "invalid path");
  EXPECT_EQ(failure([&] { fs.open(ctx, "/a/../../etc/passwd"); }), "invalid path");
  // The source is valid here: the target has to be checked as well before the request goes out.
  EXPECT_EQ(failure([&] { fs.move(ctx, "/a", "/b/%2e%2e"); }), "invalid path");
  EXPECT_TRUE(s.requests().empty());
}

TEST(DavFilePaths, TestWantsACollection) {
  // Answers for whichever path was asked, with success but an empty resourcetype. Only the missing
  // collection element can make the store refuse it.
  FakeDav s([](const FakeRequest& r) {
    return FakeReply{207,
                     {},
                     R"(<multistatus xmlns="DAV:"><response><href>)" + r.target +
                         "</href><propstat><prop><resourcetype/></prop></propstat></response></multistatus>"};
  });
  FileService fs(fake_server_http(), s.url() + "/files/me", {});
  EXPECT_EQ(failure([&] { fs.test(Context()); }), "/files/me/ is not a WebDAV folder");
  EXPECT_EQ(s.requests().at(0).target, "/files/me/");
  // Depth 0 asks about the folder itself, so the test does not fetch a listing.
  EXPECT_EQ(s.requests().at(0).header("depth"), "0");
}

TEST(DavFilePaths, MkdirAndUploadRequests) {
  FakeDav s([](const FakeRequest&) { return FakeReply{201, {}, ""}; });
  FileService fs(fake_server_http(), s.url() + "/files/", {"alice", "secret", ""});
  Context ctx;
  EXPECT_EQ(fs.mkdir(ctx, "/", "new"), "/new");
  StringReader body("hello");
  EXPECT_EQ(fs.upload(ctx, "/new", "a b.txt", "", body, false), "/new/a b.txt");
  auto reqs = s.requests();
  // One request per call: the upload does not look first whether the name is taken. It leaves that
  // to "If-None-Match: *", with which the server stores only where nothing exists, so no other
  // client can slip in between check and write.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "MKCOL");
  // The request's path ends with a slash, while the store path returned by mkdir does not.
  EXPECT_EQ(reqs[0].target, "/files/new/");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/files/new/a%20b.txt");
  // An empty content type is sent as the general binary type.
  EXPECT_EQ(reqs[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].header("if-none-match"), "*");
  EXPECT_EQ(reqs[1].header("if-match"), "");
  EXPECT_EQ(reqs[1].body, "hello");
}

// An upload the server refuses names the file in plain words, never the
// request's address; the status and its code stay.
TEST(DavFilePaths, RefusedUploadsReadInPlainWords) {
  struct Case {
    int status;
    std::string want;
    ErrorCode code;
  };
  // 403, 413 and 507 each have a reason in words and a code of their own. 500 stands for the
  // remaining statuses, where the text gives the number and its name instead.
  const std::vector<Case> cases = {
      {403, "the server refused to store \"a.txt\": this account may not do that", ErrorCode::permission_denied},
      {413, "the server refused to store \"a.txt\": it is larger than the server accepts", ErrorCode::too_large},
      {507, "the server refused to store \"a.txt\": it has no space left", ErrorCode::insufficient_storage},
      {500, "the server could not store \"a.txt\" (HTTP status 500 Internal Server Error)", ErrorCode::internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeDav s([&](const FakeRequest&) { return FakeReply{c.status, {}, ""}; });
    FileService fs(fake_server_http(), s.url() + "/files/", {"alice", "secret", ""});
    StringReader body("hello");
    try {
      fs.upload(Context(), "/", "a.txt", "", body, false);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(webdav::http_status(e), c.status);
    }
  }
}

// Other refused changes name the file as an upload does, never the request's
// address; a connection lost during an upload names the file too and keeps
// its network failure.
TEST(DavFilePaths, RefusedChangesAndLostUploadsNameTheFile) {
  // Each case brings its own call, so one loop covers remove, move, mkdir and upload.
  struct Case {
    std::string name;
    FakeReply reply;
    std::function<void(FileService&)> change;
    std::string want;
    ErrorCode code;
  };
  // "/old/" is named "old", without its slash, and 423 has no wording of its own, so the status is
  // shown. In the last case the reply starts as a 201 but breaks off: a success status alone does
  // not count as stored.
  const std::vector<Case> cases = {
      {"delete", FakeReply{403, {}, ""}, [](FileService& fs) { fs.remove(Context(), "/keep.txt"); },
       "the server refused to delete \"keep.txt\": this account may not do that", ErrorCode::permission_denied},
      {"delete a folder", FakeReply{423, {}, ""}, [](FileService& fs) { fs.remove(Context(), "/old/"); },
       "the server could not delete \"old\" (HTTP status 423 Locked)", ErrorCode::internal},
      {"move", FakeReply{507, {}, ""}, [](FileService& fs) { fs.move(Context(), "/a.txt", "/b.txt"); },
       "the server refused to move \"a.txt\": it has no space left", ErrorCode::insufficient_storage},
      {"new folder", FakeReply{403, {}, ""}, [](FileService& fs) { fs.mkdir(Context(), "/", "New"); },
       "the server refused to create the folder \"New\": this account may not do that", ErrorCode::permission_denied},
      {"upload whose answer breaks off", FakeReply{201, {}, "", 0, 5, 5000},
       [](FileService& fs) {
         StringReader body("hello");
         fs.upload(Context(), "/", "a.txt", "", body, false);
       },
       "the connection to the server was lost while storing \"a.txt\"", ErrorCode::internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDav s([&](const FakeRequest&) { return c.reply; });
    FileService fs(fake_server_http(), s.url() + "/files/", {"alice", "secret", ""});
    try {
      c.change(fs);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
      EXPECT_EQ(e.code(), c.code);
      // The expectation hangs on the case's name: only a name starting with "upload" is meant to
      // keep a network failure, so renaming a case can break this line.
      EXPECT_EQ(net_kind(e) != NetKind::none, c.name.starts_with("upload")) << "the network failure stays";
    }
  }
}

TEST(DavFilePaths, HttpDates) {
  struct {
    const char* text;
    std::int64_t unix;
  } cases[] = {{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
               {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
               {"Sun Nov  6 08:49:37 1994", 784111777}};
  // All three forms name one instant: 9,075 days of 86,400 seconds plus 31,777 seconds make
  // 784,111,777. The second needs "94" read as 1994; the third has a day padded with a space and
  // no zone, and is taken as UTC.
  for (const auto& c : cases) {
    auto t = parse_http_date(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unix_seconds(), c.unix) << c.text;
  }
  // Other date formats give an empty result rather than an exception.
  EXPECT_FALSE(parse_http_date("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(parse_http_date(""));
}

}  // namespace
}  // namespace corvane::dav
