/*
 * Sends HTTP requests to the file routes of one account and checks three things: the answer, what
 * an in-memory store then holds, and which change events were announced. Each test of the fixture
 * puts files straight into the store, which announces nothing, and then goes through the routes.
 * Reading the events also takes them, so each comparison covers what happened since the last one.
 * An empty list after a refusal therefore shows that the refused request announced nothing. The
 * size tests work at exactly the limit and one byte beyond it, with announced, chunked and wrongly
 * reported sizes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/api_harness.h"
#include "support/pim_routes_server.h"
#include "api/file_routes.h"
#include "app/errors.h"

namespace corvane::api::testing {
namespace {

// 1,048,576 as a std::size_t, so that products such as 100 * kMiB = 104,857,600 compare with
// string sizes without a change of sign.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// The tests rely on what the three accounts lack: "dav1" has the file store, "plain" has mail but
// no files, and "nomail1" has no mail. An account missing here would be answered as not connected
// (503) instead of with the 400 the tests expect.
class FileRoutes : public ::testing::Test {
 protected:
  FileRoutes() {
    for (const char* id : {"dav1", "plain", "nomail1"}) rig.add_account(id);
    // Takes whatever adding the accounts announced, so that a test's first look at the events
    // shows only its own requests.
    rig.events();
    files = rig.kit("dav1").files;
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return c.Post(path, body, "application/json");
  }
  // Dereferences the result, so the caller must know that an answer arrived. A JSON object without
  // an "error" member yields an empty string.
  static std::string error(const httplib::Result& res) { return json::parse(res->body).value("error", ""); }

  // Must stay ahead of c, whose initializer calls rig.client(). Members are destroyed in reverse
  // order, so the client also goes before the rig.
  PimRig rig;
  httplib::Client c = rig.client();
  std::shared_ptr<MemoryFiles> files;
};

TEST(PathBase, LastElement) {
  // Trailing slashes are dropped before the last element is taken: "/docs/" gives "docs". A path
  // of nothing but slashes gives "/", and an empty one gives ".", so the result is never empty in
  // these cases.
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {{"/docs/a.txt", "a.txt"}, {"/docs/", "docs"}, {"a", "a"}, {"", "."}, {"///", "/"}, {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(path_base(c.path), c.base) << c.path;
}

TEST_F(FileRoutes, BrowseUploadFoldersMoves) {
  // The query decodes to dir "/" and name " Report.PDF ". The blanks around the name are gone from
  // the stored path, and the stored type is application/pdf although the body was sent as
  // application/octet-stream.
  auto res =
      c.Post("/api/accounts/dav1/files/upload?dir=%2F&name=%20Report.PDF%20", "%PDF-1.4", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (Json{{"path", "/Report.PDF"}}));
  EXPECT_EQ(files->type("/Report.PDF"), "application/pdf");
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});

  res = post("/api/accounts/dav1/files/mkdir", R"({"dir":"/","name":" docs "})");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (Json{{"path", "/docs"}}));
  // Exactly one event again: the upload's event was taken by the comparison above, so this one
  // belongs to mkdir.
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});

  res = post("/api/accounts/dav1/files/move", R"({"from":"/Report.PDF","to":"/docs/Report.PDF"})");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{}");
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});

  res = c.Get("/api/accounts/dav1/files?path=%2Fdocs");
  EXPECT_EQ(res->status, 200) << res->body;
  Json list = json::parse(res->body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], "/docs/Report.PDF");
  // Without a path the route lists the root. Report.PDF has moved away, so the first entry is now
  // the folder.
  res = c.Get("/api/accounts/dav1/files");
  EXPECT_EQ(json::parse(res->body)[0]["name"], "docs");
  EXPECT_TRUE(rig.events().empty());  // reading announces nothing
}

TEST_F(FileRoutes, StoreRefusalsBecomeBadRequests) {
  // Put into the store directly, not through a route, so it leaves no event that would spoil the
  // empty check at the end.
  files->put("/a.txt", "A");
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/accounts/dav1/files/mkdir", R"({"dir":"/","name":"a.txt"})", 400,
       "bad request: a file named \"a.txt\" already exists"},
      {"/api/accounts/dav1/files/mkdir", R"({"dir":"/","name":"a/b"})", 400, "bad request: invalid name \"a/b\""},
      {"/api/accounts/dav1/files/move", R"({"from":"/","to":"/x"})", 400,
       "bad request: the root folder cannot be moved"},
      {"/api/accounts/dav1/files/move", R"({"from":"/missing","to":"/x"})", 404, "not found: /missing"},
      {"/api/accounts/dav1/files/delete", R"({"paths":["/"]})", 400, "bad request: the root folder cannot be deleted"},
      {"/api/accounts/dav1/files/mkdir", "not json", 400, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto res = post(k.path, k.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    // A case with no expected text checks the status alone, as for the body that is not JSON.
    if (!k.error.empty()) {
      EXPECT_EQ(error(res), k.error);
    }
  }
  auto res = c.Get("/api/accounts/dav1/files?path=%2Fnowhere");
  EXPECT_EQ(res->status, 404);
  // Holds for all the refusals together: a single event from any case above would show here.
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(FileRoutes, UploadOverwritesOnlyWithOne) {
  files->put("/a.txt", "old", "text/plain");
  // Only the exact value "1" allows overwriting. Words that read like a yes are refused just as
  // "0" and an empty value are.
  for (const char* value : {"true", "yes", "0", ""}) {
    auto res =
        c.Post(std::string("/api/accounts/dav1/files/upload?name=a.txt&overwrite=") + value, "new", "text/plain");
    EXPECT_EQ(res->status, 400) << value;
    EXPECT_EQ(error(res), "bad request: a file named \"a.txt\" already exists");
  }
  // The refusals must also leave the old bytes in place, which the status alone would not show.
  EXPECT_EQ(files->content("/a.txt"), "old");
  EXPECT_TRUE(rig.events().empty());
  // The type parameter decodes to text/markdown and wins over the Content-Type header, which says
  // text/plain.
  auto res = c.Post("/api/accounts/dav1/files/upload?name=a.txt&overwrite=1&type=text%2Fmarkdown", "new", "text/plain");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(files->content("/a.txt"), "new");
  EXPECT_EQ(files->type("/a.txt"), "text/markdown");
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});
}

TEST_F(FileRoutes, UploadBodyLimit) {
  // Exactly the limit, 104,857,600 bytes, which must still be accepted. The single byte added
  // further down makes the same body too long.
  std::string body(100 * kMiB, 'x');
  auto res = corvane::testing::send_large(c, "POST", "/api/accounts/dav1/files/upload?name=full.bin", body,
                                          "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(files->content("/full.bin").size(), 100 * kMiB);
  // Takes the event of the accepted upload, so that the empty check at the end speaks for the
  // refused one alone.
  rig.events();

  body.push_back('y');
  // A second client gives the refused upload its own connection, apart from the one that carried
  // the accepted body.
  auto c2 = rig.client();
  res = corvane::testing::send_large(c2, "POST", "/api/accounts/dav1/files/upload?name=over.bin", body,
                                     "application/octet-stream");
  // The server may answer and close while the client is still sending, and the client then may see
  // a broken connection instead of the 413. The status is checked only when an answer arrived; the
  // checks on the store and the events hold either way.
  if (res) {
    EXPECT_EQ(res->status, 413) << res->body;
    EXPECT_EQ(error(res), "upload exceeds 100 MB");
  }
  EXPECT_FALSE(files->exists("/over.bin"));
  EXPECT_TRUE(rig.events().empty());
}

// Over the limit, announced or found while streaming, both upload routes
// answer 413 with the limit, and nothing is stored.
TEST_F(FileRoutes, UploadsOverTheLimitAnswer413NamingIt) {
  // Raw connections have no client to add the token, so it is written here. The text ends with a
  // line break so that a further header line can follow directly.
  const std::string head_of =
      "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\nX-Corvane-Token: " + rig.server->token() + "\r\n";
  // Both upload routes have to enforce the same limit with the same words, so each runs through
  // the same two requests.
  for (const char* route : {"/api/accounts/dav1/files/upload?name=big.bin", "/api/accounts/dav1/upload?name=big.bin"}) {
    SCOPED_TRACE(route);
    {
      // Refused from its announced length, before a byte of it is read.
      RawConn conn(rig.port);
      // Announces 209,715,200 bytes and sends none of them. A server that wanted to read the body
      // first would have nothing to read, so the answer can only rest on the header.
      conn.send(std::string("POST ") + route + " HTTP/1.1\r\n" + head_of +
                "Content-Length: " + std::to_string(200 * kMiB) + "\r\n\r\n");
      // The error object is flat, so the first closing brace ends it. Reading up to there avoids
      // waiting for the connection to close.
      ASSERT_TRUE(conn.read_until("}")) << conn.received;
      // rfind with position 0 can match only at the very start, so this tests that the answer
      // begins with the status line.
      EXPECT_EQ(conn.received.rfind("HTTP/1.1 413 ", 0), 0u) << conn.received;
      EXPECT_NE(conn.received.find(R"({"error":"upload exceeds 100 MB","code":"too_large"})"), std::string::npos)
          << conn.received;
    }
    {
      // A chunked body goes over while it streams.
      RawConn conn(rig.port);
      conn.send(std::string("POST ") + route + " HTTP/1.1\r\n" + head_of + "Transfer-Encoding: chunked\r\n\r\n");
      const std::string piece(kMiB, 'z');
      char size_line[32];
      // Chunk sizes are written in hexadecimal: 1,048,576 becomes "100000".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      try {
        // The first 100 pieces fill the limit exactly, and piece 101 goes over it. No length was
        // announced, so the server can notice only while it reads.
        for (int i = 0; i < 101; ++i) conn.send(size_line + piece + "\r\n");
        conn.send("0\r\n\r\n");
      } catch (const Error&) {
        // The server may stop reading once it has answered.
      }
      // Stands outside the try block because an answer is due even when sending failed halfway.
      ASSERT_TRUE(conn.read_until("}")) << conn.received;
      EXPECT_EQ(conn.received.rfind("HTTP/1.1 413 ", 0), 0u) << conn.received;
      EXPECT_NE(conn.received.find("upload exceeds 100 MB"), std::string::npos) << conn.received;
    }
  }
  EXPECT_FALSE(files->exists("/big.bin"));
  EXPECT_TRUE(rig.events().empty());
}

// A chunk announced beyond the limit is refused before its bytes come: the
// client that announced it and then waits gets its answer at once.
TEST_F(FileRoutes, AChunkAnnouncedBeyondTheLimitIsRefusedAtOnce) {
  const std::string head_of =
      "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\nX-Corvane-Token: " + rig.server->token() + "\r\n";
  // The first size is the largest a 64-bit count can hold, so adding it to a count of bytes
  // already read would wrap around. 6400001 in hexadecimal is 104,857,601, one over the limit. In
  // the third case 5 bytes leave room for 104,857,595, and 63ffffc announces 104,857,596, again
  // one too many.
  struct Case {
    const char* name;
    std::string chunks;  // sent before the client waits for the answer
  } cases[] = {
      {"2^64-1 bytes", "ffffffffffffffff\r\nsome"},
      {"the limit and one byte", "6400001\r\nsome"},
      {"past what the first chunk left", "5\r\nfirst\r\n63ffffc\r\nsome"},
  };
  for (const char* route : {"/api/accounts/dav1/files/upload?name=big.bin", "/api/accounts/dav1/upload?name=big.bin"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(route) + ": " + k.name);
      RawConn conn(rig.port);
      // Only four bytes of the large chunk follow its size line, and then the client goes quiet. A
      // server that waited for the rest of the chunk would not answer yet.
      conn.send(std::string("POST ") + route + " HTTP/1.1\r\n" + head_of + "Transfer-Encoding: chunked\r\n\r\n" +
                k.chunks);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(conn.read_until("}")) << conn.received;
      // Half of the 60 seconds that io_timeout has by default, so an answer that came only from a
      // read running out of that time would be too late to pass, while a slow machine still has
      // room.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      EXPECT_EQ(conn.received.rfind("HTTP/1.1 413 ", 0), 0u) << conn.received;
      EXPECT_NE(conn.received.find("upload exceeds 100 MB"), std::string::npos) << conn.received;
    }
  }
  EXPECT_FALSE(files->exists("/big.bin"));
  EXPECT_TRUE(rig.events().empty());
}

TEST_F(FileRoutes, ContentLimitHoldsForTheBytesRead) {
  // Exactly 10,485,760 bytes, the most the content route serves. The type text/html is there for
  // the header check below.
  files->put("/exact.bin", std::string(10 * kMiB, 'a'), "text/html");
  files->put("/over.bin", std::string(10 * kMiB + 1, 'b'));
  auto res = c.Get("/api/accounts/dav1/files/content?path=%2Fexact.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 10 * kMiB);
  // The stored text/html is not passed on. Sent as plain bytes and with a sandbox policy, an HTML
  // file from the store does not run as a page of the application's own origin.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

  struct Case {
    std::string name;
    // What the store claims about the size: nothing set means the true size, 5 is far too small,
    // and -1 stands for unknown. The file holds 10,485,761 bytes in each case, so a check of the
    // claim alone would let the last two through.
    std::optional<std::int64_t> reported;
  } cases[] = {
      {"reported as it is", std::nullopt},
      {"reported smaller than it is", 5},
      {"size unknown", -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    files->reported_size = k.reported;
    res = c.Get("/api/accounts/dav1/files/content?path=%2Fover.bin");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "{\"error\":\"file exceeds 10 MB\",\"code\":\"invalid_argument\"}\n");
  }
  // A store that reports more than the limit is believed.
  files->reported_size = 10 * kMiB + 1;
  // The file that was served in full above is now refused, since the claim of 10,485,761 bytes is
  // over the limit before its content matters.
  res = c.Get("/api/accounts/dav1/files/content?path=%2Fexact.bin");
  EXPECT_EQ(res->status, 413);
  // Back to true sizes, so that the answers below come from the path and the account and not from
  // the claim.
  files->reported_size.reset();

  res = c.Get("/api/accounts/dav1/files/content?path=%2Fmissing");
  EXPECT_EQ(res->status, 404);
  res = c.Get("/api/accounts/plain/files/content?path=%2Fexact.bin");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: the account has no file storage");
}

TEST_F(FileRoutes, DeleteStopsAtTheFirstFailureAndReportsWhatWentBefore) {
  files->put("/one", "1");
  files->put("/three", "3");
  // The paths are taken in order: "/one" goes, "/two" is missing, and "/three" is never tried.
  auto res = post("/api/accounts/dav1/files/delete", R"({"paths":["/one","/two","/three"]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  Json body = json::parse(res->body);
  EXPECT_EQ(body["error"], "not found: /two");
  // The error answer lists what was already deleted, because the request is not undone as a whole
  // and the caller has to know what is gone.
  EXPECT_EQ(body["deleted"], Json::array({"/one"}));
  EXPECT_FALSE(files->exists("/one"));
  EXPECT_TRUE(files->exists("/three"));
  // The request failed, but the store did change, so the event is still due, and only once.
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});

  // A failure on the first path changed nothing and announces nothing.
  res = post("/api/accounts/dav1/files/delete", R"({"paths":["/two","/three"]})");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body)["deleted"], Json::array());
  EXPECT_TRUE(rig.events().empty());

  res = post("/api/accounts/dav1/files/delete", R"({"paths":["/three"]})");
  EXPECT_EQ(res->status, 200);
  // Full success answers an empty object; the list of deleted paths belongs to the failure answer.
  EXPECT_EQ(res->body, "{}");
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});
}

TEST_F(FileRoutes, DeleteListBounds) {
  files->put("/keep", "k");
  // Builds a request body with n paths, "/keep" first and then "/f1", "/f2" and so on. With
  // "/keep" in front, a list that was too long but processed anyway would delete it at once.
  auto list = [](std::size_t n) {
    Json paths = Json::array();
    for (std::size_t i = 0; i < n; ++i) paths.push_back(i == 0 ? "/keep" : "/f" + std::to_string(i));
    return json::dump(Json{{"paths", paths}});
  };
  // Takes the calls logged so far. The empty log further down then shows that the refused lists
  // led to no logged call on the store.
  rig.kit("dav1").log.take();
  // One below the smallest and one above the largest list accepted. Both get the same text,
  // although in the second case the paths are there.
  for (std::size_t n : {std::size_t{0}, std::size_t{1001}}) {
    auto res = post("/api/accounts/dav1/files/delete", list(n));
    EXPECT_EQ(res->status, 400) << n;
    EXPECT_EQ(error(res), "bad request: paths missing");
  }
  EXPECT_EQ(post("/api/accounts/dav1/files/delete", "{}")->status, 400);
  EXPECT_TRUE(files->exists("/keep"));
  EXPECT_TRUE(rig.kit("dav1").log.take().empty());
  // Creates "/f1" to "/f999", which together with "/keep" makes the 1,000 paths of the largest
  // list. Each must exist, because a missing one would end the request with 404.
  for (std::size_t i = 1; i < 1000; ++i) files->put("/f" + std::to_string(i), "");
  auto res = post("/api/accounts/dav1/files/delete", list(1000));
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(files->exists("/keep"));
}

TEST_F(FileRoutes, AccountChecks) {
  // Marks the account offline while its store keeps working, so the 503 answers come from the
  // account's state and not from a failing store.
  rig.mgr->set_offline("dav1", true);
  files->put("/a.txt", "A");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/accounts/dav1/files", "", 503, app::ErrOffline.text()},
      {"POST", "/api/accounts/dav1/files/mkdir", R"({"name":"x"})", 503, app::ErrOffline.text()},
      {"POST", "/api/accounts/dav1/files/delete", R"({"paths":["/a.txt"]})", 503, app::ErrOffline.text()},
      {"POST", "/api/accounts/dav1/files/save", R"({"path":"/a.txt"})", 503, app::ErrOffline.text()},
      {"GET", "/api/accounts/plain/files", "", 400, "bad request: the account has no file storage"},
      {"POST", "/api/accounts/plain/files/upload?name=x", "x", 400, "bad request: the account has no file storage"},
      {"GET", "/api/accounts/nobody/files", "", 503, "account is not connected"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    // The table holds only GET and POST. The POST cases, the upload included, are all sent as
    // application/json.
    auto res = k.method == "GET" ? c.Get(k.path) : post(k.path, k.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    // Compares only the beginning, so an answer may add details after the expected text.
    EXPECT_EQ(error(res).substr(0, k.error.size()), k.error);
  }
  // The delete case named this file, so its presence shows that the refusal came before the store
  // was touched.
  EXPECT_TRUE(files->exists("/a.txt"));
  // The content route has no offline test: a store that still answers serves.
  auto res = c.Get("/api/accounts/dav1/files/content?path=%2Fa.txt");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "A");
}

TEST_F(FileRoutes, SaveToDisk) {
  // The colon is allowed in the store but replaced on disk: "a:b.txt" is saved as "a_b.txt". The
  // folder "/docs" is not recreated below the download directory.
  files->put("/docs/a:b.txt", "saved");
  auto res = post("/api/accounts/dav1/files/save", R"({"path":"/docs/a:b.txt"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  Json body = json::parse(res->body);
  std::filesystem::path saved = body["path"].get<std::string>();
  EXPECT_EQ(saved.filename(), "a_b.txt");
  EXPECT_EQ(saved.parent_path(), rig.downloads);
  // Reads the file from disk itself, since the answer only says where it should be.
  std::ifstream in(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "saved");
  EXPECT_EQ(body["blocked"], false);
  // Saving copies out of the store and changes nothing in it, so no event is due.
  EXPECT_TRUE(rig.events().empty());
  EXPECT_EQ(post("/api/accounts/dav1/files/save", R"({"path":"/nothing"})")->status, 404);
}

TEST_F(FileRoutes, AttachToMail) {
  // Three ways to the attachment's type. Parameters are cut off, so "text/plain; charset=utf-8"
  // gives "text/plain". Without a stored type the ending decides, also in capitals. A stored type
  // that is none, on a name without an ending, falls back to application/octet-stream.
  files->put("/notes.txt", "hello", "text/plain; charset=utf-8");
  files->put("/Plan.ODT", "odt", "");
  files->put("/blob", "?", "not a type");
  struct Case {
    std::string path;
    std::string type;
  } cases[] = {
      {"/notes.txt", "text/plain"},
      {"/Plan.ODT", "application/vnd.oasis.opendocument.text"},
      {"/blob", "application/octet-stream"},
  };
  auto mail = rig.kit("plain").mail;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // The address names the account that holds the file, and the body names the account that
    // receives the upload.
    auto res = post("/api/accounts/dav1/files/attach", json::dump(Json{{"path", k.path}, {"mailAccount", "plain"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    Json up = json::parse(res->body);
    EXPECT_EQ(up["name"], path_base(k.path));
    EXPECT_EQ(up["type"], k.type);
    // The id in the answer must lead to the same bytes in the mail account, which is what a draft
    // would attach.
    EXPECT_EQ(mail->upload_content(up["id"].get<std::string>()), files->content(k.path));
  }
  EXPECT_TRUE(rig.events().empty());

  auto res = post("/api/accounts/dav1/files/attach", R"({"path":"/notes.txt","mailAccount":"nomail1"})");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: target account has no mail");
  // An account that exists but has no mail is a bad request (400); an account that is not there at
  // all counts as not connected (503).
  res = post("/api/accounts/dav1/files/attach", R"({"path":"/notes.txt","mailAccount":"gone"})");
  EXPECT_EQ(res->status, 503);

  files->put("/big.bin", std::string(100 * kMiB + 1, 'z'));
  res = post("/api/accounts/dav1/files/attach", R"({"path":"/big.bin","mailAccount":"plain"})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: the file is larger than 100 MB");
  // The store now claims one byte, so the refusal has to come from counting what is actually read,
  // not from the reported size.
  files->reported_size = 1;
  res = post("/api/accounts/dav1/files/attach", R"({"path":"/big.bin","mailAccount":"plain"})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: the file is larger than 100 MB");
}

TEST_F(FileRoutes, StoreMailAttachment) {
  // Places the bytes under message "m1", part "2", the pair the request below names as its source.
  rig.kit("plain").mail->set_attachment_content("m1", "2", "PDFDATA");
  // The slash and the colon in the name each become an underscore, so "q/3: report.pdf" is stored
  // as "q_3_ report.pdf" in the root and opens no folder "q".
  auto res = post(
      "/api/accounts/dav1/files/from-attachment",
      R"({"mailAccount":"plain","messageId":"m1","partId":"2","name":"q/3: report.pdf","type":"application/pdf","dir":"/"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (Json{{"path", "/q_3_ report.pdf"}}));
  EXPECT_EQ(files->content("/q_3_ report.pdf"), "PDFDATA");
  EXPECT_EQ(files->type("/q_3_ report.pdf"), "application/pdf");
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});

  // Never over an existing file.
  res = post("/api/accounts/dav1/files/from-attachment",
             R"({"mailAccount":"plain","messageId":"m1","partId":"2","name":"q/3: report.pdf","dir":"/"})");
  EXPECT_EQ(res->status, 400);
  // The clash is found for the cleaned name, which is also the one the message shows.
  EXPECT_EQ(error(res), "bad request: a file named \"q_3_ report.pdf\" already exists");
  res = post("/api/accounts/dav1/files/from-attachment", R"({"mailAccount":"nomail1","messageId":"m1","partId":"2"})");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: source account has no mail");
  EXPECT_TRUE(rig.events().empty());
}

}  // namespace
}  // namespace corvane::api::testing
