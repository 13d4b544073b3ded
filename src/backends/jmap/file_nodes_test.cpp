// The file-node store against the stateful fake server.

#include "backends/jmap/file_nodes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/jmap_pim_fake.h"
#include "netutil/tls_options.h"
#include "support/failure.h"

namespace corvane::jmapmail {
namespace {

using ::corvane::testing::error_text;

using testing::PimServer;

// Starts each test with /Docs holding sub and note.txt, and a.bin at the top. The nodes are added
// before test(), so they come in with the full load; nodes a test adds later arrive as changes.
struct FileNodesRig {
  FileNodesRig() {
    docs = fake.add_node(Json{{"@type", "Directory"}, {"name", "Docs"}, {"parentId", nullptr}});
    sub = fake.add_node(Json{{"@type", "Directory"}, {"name", "sub"}, {"parentId", docs}});
    note = fake.add_node(Json{{"@type", "File"}, {"name", "note.txt"}, {"parentId", docs}, {"mediaType", "text/plain"}},
                         "hello");
    fake.add_node(Json{{"@type", "File"}, {"name", "a.bin"}, {"parentId", nullptr}}, "xyz");
    client = jmap::Client::make(netutil::TLSOptions{}.http_client(std::chrono::seconds(10)), fake.session_url(),
                                {"u", "p", ""});
    svc = std::make_shared<FileNodeService>(client);
    svc->test(ctx);
  }
  ~FileNodesRig() { client->close(); }
  // Marks folders with a trailing slash, so one comparison checks path, order and kind.
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& f : svc->list(ctx, folder)) out.push_back(f.path + (f.is_dir ? "/" : ""));
    return out;
  }
  std::string read(const std::string& path) {
    auto f = svc->open(ctx, path);
    return read_all(*f.reader);
  }

  PimServer fake;
  Context ctx;
  jmap::ClientPtr client;
  std::shared_ptr<FileNodeService> svc;
  std::string docs, sub, note;
};

// The four nodes added here differ in one respect each: two names that cannot be a path segment,
// one unknown type, and one ordinary file that must show up.
TEST(FileNodes, ListsFoldersFirstAndSkipsNamesThatAreNoPathSegment) {
  FileNodesRig r;
  // Nodes another client stored with names no path can hold: listed, they
  // would name their parent or another node.
  r.fake.add_node(Json{{"@type", "Directory"}, {"name", ".."}, {"parentId", r.docs}});
  r.fake.add_node(Json{{"@type", "File"}, {"name", "a/b"}, {"parentId", r.docs}}, "x");
  r.fake.add_node(Json{{"@type", "Link"}, {"name", "weird"}, {"parentId", r.docs}});
  r.fake.add_node(Json{{"@type", "File"}, {"name", "B.txt"}, {"parentId", r.docs}}, "b");
  EXPECT_EQ(r.names("/"), (std::vector<std::string>{"/Docs/", "/a.bin"}));
  EXPECT_EQ(r.names(""), r.names("/"));
  EXPECT_EQ(r.names("/Docs"), (std::vector<std::string>{"/Docs/sub/", "/Docs/B.txt", "/Docs/note.txt"}));
  // The path is cleaned before it is resolved, so ".." in a request works even though a node of
  // that name is hidden.
  EXPECT_EQ(r.names("/Docs/sub/.."), r.names("/Docs"));
  // Hidden nodes must not be reachable by path either; the Link is reported as missing, not as
  // something other than a folder.
  EXPECT_EQ(error_text([&] { r.svc->list(r.ctx, "/Docs/weird"); }), "/Docs/weird: not found");
  // Index 2 is note.txt, after the folder and B.txt; its content "hello" gives the size of 5.
  auto f = r.svc->list(r.ctx, "/Docs")[2];
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.content_type, "text/plain");
  EXPECT_FALSE(f.etag.empty());
  EXPECT_FALSE(f.modified.is_zero());
}

TEST(FileNodes, PathErrors) {
  FileNodesRig r;
  struct Case {
    std::function<void()> fn;
    const char* text;
  };
  // All cases can share one rig because each is refused before anything is written, so no case
  // changes the tree for the next.
  for (const auto& c : {
           Case{[&] { r.svc->list(r.ctx, "/Nope"); }, "/Nope: not found"},
           Case{[&] { r.svc->list(r.ctx, "/Docs/note.txt/x"); }, "/Docs/note.txt: not a folder"},
           Case{[&] { r.svc->list(r.ctx, "/Docs/note.txt"); }, "invalid path: note.txt is not a folder"},
           Case{[&] { r.svc->open(r.ctx, "/Docs"); }, "invalid path: /Docs is not a file"},
           Case{[&] { r.svc->remove(r.ctx, "/"); }, "the root folder cannot be deleted"},
           Case{[&] { r.svc->move(r.ctx, "/", "/x"); }, "the root folder cannot be moved"},
           Case{[&] { r.svc->move(r.ctx, "/Docs", "/Docs/sub/Docs"); },
                "invalid path: a folder cannot be moved into itself"},
           Case{[&] { r.svc->move(r.ctx, "/Docs", "/"); }, "invalid name \"/\""},
           Case{[&] { r.svc->mkdir(r.ctx, "/", ".."); }, "invalid name \"..\""},
       }) {
    EXPECT_EQ(error_text(c.fn), c.text);
  }
}

TEST(FileNodes, UploadCreatesReplacesOrRefuses) {
  FileNodesRig r;
  StringReader a("first");
  EXPECT_EQ(r.svc->upload(r.ctx, "/Docs", "new.txt", "", a, false), "/Docs/new.txt");
  EXPECT_EQ(r.read("/Docs/new.txt"), "first");
  // Index 1 is new.txt, between sub and note.txt. Its empty content type was stored as the
  // default.
  EXPECT_EQ(r.svc->list(r.ctx, "/Docs")[1].content_type, "application/octet-stream");

  StringReader b("second");
  EXPECT_EQ(error_text([&] { r.svc->upload(r.ctx, "/Docs", "note.txt", "text/plain", b, false); }),
            "a file named \"note.txt\" already exists");
  // Overwrite is set here and still does not help, because the existing node is a folder.
  EXPECT_EQ(error_text([&] { r.svc->upload(r.ctx, "/Docs", "sub", "text/plain", b, true); }),
            "a file named \"sub\" already exists");
  const auto uploads = r.fake.server().uploads().size();
  EXPECT_EQ(uploads, 1u);  // refused before anything was sent
  // Reader b can be used again: the two refusals above did not read from it.
  r.svc->upload(r.ctx, "/Docs", "note.txt", "text/plain", b, true);
  EXPECT_EQ(r.read("/Docs/note.txt"), "second");
  EXPECT_EQ(r.fake.nodes().count(r.note), 1u);  // the same node, new content

  StringReader c("top");
  r.svc->upload(r.ctx, "/", "top.txt", "text/plain", c, false);
  auto calls = r.fake.server().calls();
  // The last call is the FileNode/set of this upload, since upload() asks the server nothing after
  // it. A file at the top level must carry a null parent, not an empty string.
  EXPECT_TRUE(calls.back().second["create"]["f"]["parentId"].is_null());
}

TEST(FileNodes, MkdirMoveRenameDelete) {
  FileNodesRig r;
  EXPECT_EQ(r.svc->mkdir(r.ctx, "/", "New"), "/New");
  r.svc->move(r.ctx, "/Docs/note.txt", "/New/renamed.txt");
  EXPECT_EQ(r.read("/New/renamed.txt"), "hello");
  // The new parent is Docs, the same as before. The climb in move() sees only Docs and then the
  // root, never sub itself, so the rename is allowed.
  r.svc->move(r.ctx, "/Docs/sub", "/Docs/sub2");  // a rename in place
  EXPECT_EQ(r.names("/Docs"), (std::vector<std::string>{"/Docs/sub2/"}));
  r.svc->remove(r.ctx, "/Docs");  // with everything in it
  EXPECT_EQ(r.names("/"), (std::vector<std::string>{"/New/", "/a.bin"}));
  // Looks at the server's nodes, not the cache, to show that the child was destroyed along with
  // its folder.
  EXPECT_FALSE(r.fake.nodes().count(r.sub));
  // This refusal comes from the server by way of set(), as mkdir() makes no check of its own.
  EXPECT_EQ(error_text([&] { r.svc->mkdir(r.ctx, "/", "New"); }), "a file named \"New\" already exists");
}

TEST(FileNodes, ChangesReachTheCacheAndAFullLoadFollowsWhenTheyCannot) {
  FileNodesRig r;
  r.fake.add_node(Json{{"@type", "File"}, {"name", "later.txt"}, {"parentId", nullptr}}, "l");
  // Docs, a.bin and the new file, which only a change report can have brought in.
  EXPECT_EQ(r.names("/").size(), 3u);
  int gets_before = 0;
  // Full loads are told apart by their null ids; the gets that follow changes name their ids by
  // reference instead.
  for (auto& [n, a] : r.fake.server().calls())
    gets_before += n == "FileNode/get" && a.contains("ids") && a["ids"].is_null();

  r.fake.add_node(Json{{"@type", "File"}, {"name", "gone-history.txt"}, {"parentId", nullptr}}, "g");
  r.fake.forget_node_changes();
  EXPECT_EQ(r.names("/").size(), 4u);
  int gets_after = 0;
  for (auto& [n, a] : r.fake.server().calls())
    gets_after += n == "FileNode/get" && a.contains("ids") && a["ids"].is_null();
  // Exactly one more full load: the server could not tell the changes, and the store recovered
  // without an error.
  EXPECT_EQ(gets_after, gets_before + 1);

  // With three rounds allowed, a server that always reports more changes must end in a full load
  // too, and the fifth entry must still appear.
  r.svc->set_change_rounds(3);
  r.fake.set_endless_changes(true);
  r.fake.add_node(Json{{"@type", "File"}, {"name", "endless.txt"}, {"parentId", nullptr}}, "e");
  EXPECT_EQ(r.names("/").size(), 5u);
  int changes = 0;
  for (auto& [n, a] : r.fake.server().calls()) changes += n == "FileNode/changes";
  EXPECT_GE(changes, 3);
}

TEST(FileNodes, AttachmentRefersToTheBlob) {
  FileNodesRig r;
  // a.bin was added without a media type, so the attachment gets the default one.
  auto u = r.svc->attachment(r.ctx, "/a.bin");
  EXPECT_EQ(u.type, "application/octet-stream");
  EXPECT_EQ(u.size, 3);
  // A blob id counts only within its account, so the attachment has to name it.
  EXPECT_EQ(u.source_account, PimServer::kMe);
  EXPECT_EQ(r.fake.blob(u.id), "xyz");
  // Making the attachment must not fetch the content; only its id is passed on.
  EXPECT_TRUE(r.fake.server().downloads().empty());
}

}  // namespace
}  // namespace corvane::jmapmail
