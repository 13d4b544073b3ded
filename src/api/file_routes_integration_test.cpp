// The file routes over HTTP against a private Apache with mod_dav: an
// account of the real account manager whose file store is the WebDAV store.

#include <gtest/gtest.h>

#include <fstream>

#include "support/pim_routes_server.h"
#include "backends/dav/files.h"
#include "netutil/tls_options.h"
#include "support/dav_servers.h"
#include "support/http_clients.h"

namespace corvane::api::testing {
namespace {

using ::corvane::testing::real_server_http;

using webdav::testing::apache;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Gives each test two accounts: dav1, whose files lie in a folder of the Apache server named after
// the test, and plain, which gets no DAV store and serves as the mail side.
class ApacheFileRoutes : public ::testing::Test {
 protected:
  ApacheFileRoutes() {
    // A folder of its own for each test.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    webdav::Client admin(real_server_http(), apache().url("/files/"), {"alice", "secret", ""});
    try {
      // Clears what an earlier run may have left. On a fresh server the folder is missing and the
      // removal fails, which is why the error is dropped; mkcol below is not guarded and would
      // fail the test.
      admin.remove(Context(), "/files/" + name + "/", "");
    } catch (const Error&) {
    }
    admin.mkcol(Context(), "/files/" + name + "/");
    // Set before add_account, so that it is in place when the accounts are built. The name is
    // captured by value because the function outlives this constructor.
    rig.decorate = [name](app::Account& acc) {
      // A prefix test: ids that begin with "dav" get the store, others are left alone.
      if (acc.config.id.rfind("dav", 0) != 0) return;
      acc.files = std::make_shared<dav::FileService>(real_server_http(), apache().url("/files/" + name),
                                                     webdav::Credentials{"alice", "secret", ""});
    };
    rig.add_account("dav1");
    rig.add_account("plain");
    // Reading the events also empties the list, so a test starts without those caused by adding
    // the accounts.
    rig.events();
  }

  // The query is appended as it stands, so callers must escape it themselves, as in
  // dir=%2FProjects.
  httplib::Result upload(const std::string& query, const std::string& body) {
    return c.Post("/api/accounts/dav1/files/upload?" + query, body, "application/octet-stream");
  }
  httplib::Result post(const std::string& route, const Json& body) {
    return c.Post("/api/accounts/dav1/files/" + route, json::dump(body), "application/json");
  }
  // Expects success, so error cases call the client directly. The path has to arrive
  // percent-encoded.
  Json list(const std::string& path) {
    auto res = c.Get("/api/accounts/dav1/files?path=" + path);
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& f : list(path)) out.push_back(f["name"].get<std::string>());
    return out;
  }
  static std::string error(const httplib::Result& res) { return json::parse(res->body).value("error", ""); }

  // Must stay above the client, whose initializer uses it: members are initialized in the order of
  // their declaration.
  PimRig rig;
  httplib::Client c = rig.client();
};

// One continuous story: each step builds on the files and folders left by the one before, so steps
// cannot be reordered or dropped alone.
TEST_F(ApacheFileRoutes, BrowseUploadReadMoveDelete) {
  auto res = upload("name=Report.PDF", "%PDF-1.4 tiny");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (Json{{"path", "/Report.PDF"}}));
  // This read empties the list, so the check after mkdir and move sees exactly their two events.
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});

  // The spaces around the name are trimmed, giving /Projects.
  res = post("mkdir", {{"dir", "/"}, {"name", " Projects "}});
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (Json{{"path", "/Projects"}}));
  res = post("move", {{"from", "/Report.PDF"}, {"to", "/Projects/Report.PDF"}});
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"files.changed dav1", "files.changed dav1"}));

  Json files = list("%2FProjects");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/Projects/Report.PDF");
  // The upload was sent as application/octet-stream, yet the listing names the PDF type.
  EXPECT_EQ(files[0]["contentType"], "application/pdf");
  // "%PDF-1.4" has 8 bytes, the space 1 and "tiny" 4, together 13.
  EXPECT_EQ(files[0]["size"], 13);

  res = c.Get("/api/accounts/dav1/files/content?path=%2FProjects%2FReport.PDF");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "%PDF-1.4 tiny");
  // The content route hides the listed PDF type behind the generic one.
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");

  // An existing name is refused unless overwrite is exactly 1.
  res = upload("dir=%2FProjects&name=Report.PDF&overwrite=true", "other");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: a file named \"Report.PDF\" already exists");
  res = upload("dir=%2FProjects&name=Report.PDF&overwrite=1", "other");
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(c.Get("/api/accounts/dav1/files/content?path=%2FProjects%2FReport.PDF")->body, "other");

  // Store rules reach the page as bad requests; a missing path is not found.
  res = post("mkdir", {{"dir", "/"}, {"name", ".."}});
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(error(res), "bad request: invalid name \"..\"");
  res = post("move", {{"from", "/"}, {"to", "/elsewhere"}});
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(error(res), "bad request: the root folder cannot be moved");
  res = c.Get("/api/accounts/dav1/files?path=%2Fnothing");
  EXPECT_EQ(res->status, 404) << res->body;
  EXPECT_NE(error(res).find("resource not found"), std::string::npos);
  // Drops the events so far, so that the delete checks count only their own.
  rig.events();

  // Three deletes whose second names nothing: the first stays deleted and
  // is reported, the third is left.
  ASSERT_EQ(upload("name=one.txt", "1")->status, 200);
  ASSERT_EQ(upload("name=three.txt", "3")->status, 200);
  rig.events();
  res = post("delete", {{"paths", {"/one.txt", "/two.txt", "/three.txt"}}});
  EXPECT_EQ(res->status, 404) << res->body;
  // The failing path /two.txt is not listed, and neither is /three.txt, which was never tried.
  EXPECT_EQ(json::parse(res->body)["deleted"], Json::array({"/one.txt"}));
  EXPECT_EQ(names("%2F"), (std::vector<std::string>{"Projects", "three.txt"}));
  // A delete that failed halfway still announces its change, once.
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});
  // Projects still holds Report.PDF, so this also shows that a folder is removed together with its
  // content.
  res = post("delete", {{"paths", {"/three.txt", "/Projects"}}});
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(list("%2F").empty());
}

// The limit is inclusive: 10 * 1048576 = 10485760 bytes are served whole, and one byte more is
// answered with 413 and no content.
TEST_F(ApacheFileRoutes, ReadLimitAtItsEdge) {
  ASSERT_EQ(upload("name=exact.bin", std::string(10 * kMiB, 'a'))->status, 200);
  ASSERT_EQ(upload("name=over.bin", std::string(10 * kMiB + 1, 'b'))->status, 200);
  auto res = c.Get("/api/accounts/dav1/files/content?path=%2Fexact.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 10 * kMiB);
  res = c.Get("/api/accounts/dav1/files/content?path=%2Fover.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(error(res), "file exceeds 10 MB");
}

TEST_F(ApacheFileRoutes, SaveAttachAndStoreAttachments) {
  ASSERT_EQ(upload("name=notes.txt", "hello from the store")->status, 200);
  auto res = post("save", {{"path", "/notes.txt"}});
  ASSERT_EQ(res->status, 200) << res->body;
  // The answer gives a path on the local disk. The server runs inside the test process, so the
  // test can open the file directly.
  std::ifstream saved(json::parse(res->body)["path"].get<std::string>());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "hello from the store");

  // The store account is in the URL and the mail account in the body, so the file crosses from
  // dav1 to plain.
  res = post("attach", {{"path", "/notes.txt"}, {"mailAccount", "plain"}});
  ASSERT_EQ(res->status, 200) << res->body;
  Json up = json::parse(res->body);
  EXPECT_EQ(up["name"], "notes.txt");
  EXPECT_EQ(up["type"], "text/plain");
  // Looks up the upload by the returned id, which shows that the content arrived and not just its
  // name and type.
  EXPECT_EQ(rig.kit("plain").mail->upload_content(up["id"].get<std::string>()), "hello from the store");

  // Stored under message m1 and part 2, the same ids the request below sends.
  rig.kit("plain").mail->set_attachment_content("m1", "2", "%PDF attachment");
  rig.events();
  res = post("from-attachment", {{"mailAccount", "plain"},
                                 {"messageId", "m1"},
                                 {"partId", "2"},
                                 {"name", "Q3: plan.pdf"},
                                 {"type", "application/pdf"},
                                 {"dir", "/"}});
  ASSERT_EQ(res->status, 200) << res->body;
  // The colon is replaced by an underscore before the store sees the name, so later requests must
  // use the new name.
  EXPECT_EQ(json::parse(res->body), (Json{{"path", "/Q3_ plan.pdf"}}));
  EXPECT_EQ(c.Get("/api/accounts/dav1/files/content?path=%2FQ3_%20plan.pdf")->body, "%PDF attachment");
  EXPECT_EQ(rig.events(), std::vector<std::string>{"files.changed dav1"});
  // The same attachment again, now without a type. The sanitized name is already taken, and this
  // route does not overwrite.
  res = post("from-attachment",
             {{"mailAccount", "plain"}, {"messageId", "m1"}, {"partId", "2"}, {"name", "Q3: plan.pdf"}, {"dir", "/"}});
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error(res), "bad request: a file named \"Q3_ plan.pdf\" already exists");
}

TEST_F(ApacheFileRoutes, OfflineMarkRefusesAllButReading) {
  // The file has to be stored before the mark is set, since uploads are refused afterwards.
  ASSERT_EQ(upload("name=a.txt", "A")->status, 200);
  rig.mgr->set_offline("dav1", true);
  auto res = c.Get("/api/accounts/dav1/files");
  EXPECT_EQ(res->status, 503);
  res = upload("name=b.txt", "B");
  EXPECT_EQ(res->status, 503);
  // Content is served despite the mark, while the listing and the upload above are refused.
  res = c.Get("/api/accounts/dav1/files/content?path=%2Fa.txt");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "A");
}

TEST(ApacheFileRoutesStopped, AListingOfAStoppedServerMarksTheAccountOffline) {
  // An Apache of its own, stopped while the account is in use.
  auto server = std::make_unique<webdav::testing::ScriptServer>("apache_dav.sh");
  // Copied out here because the account's store still needs the address after the server object is
  // gone.
  const std::string url = server->url("/files/");
  PimRig rig;
  rig.decorate = [url](app::Account& acc) {
    if (acc.config.id != "dav1") return;
    acc.files = std::make_shared<dav::FileService>(real_server_http(), url, webdav::Credentials{"alice", "secret", ""});
  };
  rig.add_account("dav1");
  httplib::Client c = rig.client();
  // A first listing that works shows that the store was reachable, so the later failure comes from
  // stopping the server.
  auto res = c.Get("/api/accounts/dav1/files?path=%2F");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(rig.mgr->is_offline("dav1"));

  server.reset();
  res = c.Get("/api/accounts/dav1/files?path=%2F");
  EXPECT_EQ(res->status, 503) << res->body;
  // The lost connection is reported as the code "offline", not as a general store error.
  EXPECT_EQ(json::parse(res->body).value("code", ""), "offline") << res->body;
  // The failed listing itself set the mark; the test never calls set_offline.
  EXPECT_TRUE(rig.mgr->is_offline("dav1"));
  // With the mark set, a write to the account is answered with 503 as well.
  EXPECT_EQ(c.Post("/api/accounts/dav1/files/mkdir", json::dump(Json{{"dir", "/"}, {"name", "x"}}), "application/json")
                ->status,
            503);
}

}  // namespace
}  // namespace corvane::api::testing
