/*
 * Checks when the decrypted copies go, with real files under a test's own TMPDIR and
 * XDG_RUNTIME_DIR. The first test makes copies through the HTTP routes and ends them by a stop, a
 * cache removal or an account removal. The second plants leftovers by hand and starts claims one
 * after another. TempFolders changes the environment of the whole process, so it must exist before
 * a server or claim looks up its folders, and two of them must not overlap.
 */
#include "api/temp_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "api/desktop_routes.h"
#include "api/account_routes.h"
#include "api/mail_routes.h"
#include "base/json.h"
#include "mail/records.h"
#include "support/desktop_server.h"
#include "support/temp_dir.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using testing::DesktopServer;

// The temporary and runtime folders of a test, set for its lifetime.
class TempFolders {
 public:
  TempFolders() {
    fs::create_directories(tmp());
    // Saved before setenv replaces it. The optional stays empty when the variable was not set,
    // which tells the destructor to unset it again.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = rt;
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp().c_str(), 1);
  }
  ~TempFolders() {
    ::unsetenv("TMPDIR");
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  // The first choice of print_dir, which applies because XDG_RUNTIME_DIR is set to tmp().
  fs::path print() const { return tmp() / "corvane-print"; }

 private:
  corvane::testing::TempDir dir_;
  std::optional<std::string> saved_runtime_;
};

// The message id m1 and the part id 3 have to match the URLs in make_copies.
void add_message(DesktopServer& s) {
  mail::Message m;
  m.id = "m1";
  m.subject = "Geheim";
  m.text = "Nur für Sie";
  m.attachments = {{"3", "doc.pdf", "application/pdf", 3, "", false}};
  s.manager.backend->add_message(m);
  s.manager.backend->set_attachment_content("m1", "3", "PDF");
}

// Opens the attachment with the desktop and prints the message: the paths of
// the opened file and the print file.
std::pair<fs::path, fs::path> make_copies(DesktopServer& s) {
  auto opened = s.client().Post("/api/accounts/acc1/messages/m1/parts/3/save", s.auth(),
                                R"({"name":"doc.pdf","type":"application/pdf","open":true})", "application/json");
  auto printed = s.client().Post("/api/accounts/acc1/messages/m1/print", s.auth(), "{}", "application/json");
  // On a failure the paths come back empty, and the caller's ASSERT on the parent folder then ends
  // the test.
  if (!opened || opened->status != 200 || !printed || printed->status != 200) {
    ADD_FAILURE() << (opened ? opened->body : "no answer") << " / " << (printed ? printed->body : "no answer");
    return {};
  }
  return {json::parse(opened->body)["path"].get<std::string>(), json::parse(printed->body)["path"].get<std::string>()};
}

TEST(TempCopies, GoAtAStopAndWithTheCacheOrTheirAccount) {
  struct Case {
    std::string name;
    std::function<void(DesktopServer&)> act;
    bool other_account_stays;
  };
  const Case cases[] = {
      {"clean stop", [](DesktopServer& s) { s.server->shutdown(Context().with_timeout(std::chrono::seconds(10))); },
       false},
      {"cache removed",
       [](DesktopServer& s) {
         auto r = s.client().Delete("/api/cache", s.auth());
         // Guards the r-> below against a request without an answer. It returns from this lambda
         // only, so the checks after c.act still run.
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200) << r->body;
       },
       false},
      {"account removed",
       [](DesktopServer& s) {
         auto r = s.client().Delete("/api/accounts/acc1", s.auth());
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200) << r->body;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so that the environment is set when the server starts and
    // restored only after it is destroyed.
    TempFolders folders;
    DesktopServer s({account_routes(), mail_routes(), desktop_routes()});
    add_message(s);
    auto [opened, printed] = make_copies(s);
    ASSERT_EQ(opened.parent_path().parent_path(), folders.tmp());
    ASSERT_TRUE(opened.parent_path().filename().string().starts_with("corvane-open-")) << opened;
    ASSERT_EQ(printed.parent_path(), folders.print());
    ASSERT_TRUE(fs::exists(opened));
    ASSERT_TRUE(fs::exists(printed));
    // Recorded for acc2 and left empty. A stop and a cache removal take it too, while removing
    // acc1 touches only the entries under acc1.
    fs::path other = s.server->deps().copies.open_folder("acc2");

    c.act(s);
    EXPECT_FALSE(fs::exists(opened.parent_path()));
    EXPECT_FALSE(fs::exists(printed));
    EXPECT_EQ(fs::exists(other), c.other_account_stays);
    // The print folder itself stays for the next print.
    EXPECT_TRUE(fs::is_directory(folders.print()));
  }
}

TEST(TempCopies, AStartRemovesWhatEarlierRunsLeftUnlessOneStillRuns) {
  TempFolders folders;
  auto leave = [&] {
    corvane::testing::write_text(folders.tmp() / "corvane-open-a1B2c3" / "Vertrag.pdf", "PDF");
    fs::create_directories(folders.tmp() / "corvane-open-x9Y8z7");
    fs::create_directories(folders.print());
    // create_directories follows the umask, so 022 would give 0755, which print_dir refuses. With
    // 0700 the claim uses this folder and finds the planted file.
    fs::permissions(folders.print(), fs::perms::owner_all);
    corvane::testing::write_text(folders.print() / "nachricht-0123456789.html", "<h1>Geheim</h1>");
  };
  // Not the program's: another program's folder, and a link named like an
  // opened file's folder, whose target stays.
  corvane::testing::write_text(folders.tmp() / "other" / "keep.txt", "x");
  // The name has the prefix, but lstat in remove_own_folder sees a link and not a folder, so both
  // the link and its target stay.
  fs::create_directory_symlink(folders.tmp() / "other", folders.tmp() / "corvane-open-link");
  leave();

  std::optional<TempCopiesClaim> first;
  first.emplace();
  EXPECT_FALSE(fs::exists(folders.tmp() / "corvane-open-a1B2c3"));
  EXPECT_FALSE(fs::exists(folders.tmp() / "corvane-open-x9Y8z7"));
  EXPECT_FALSE(fs::exists(folders.print() / "nachricht-0123456789.html"));
  EXPECT_TRUE(fs::exists(folders.tmp() / "other" / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(folders.tmp() / "corvane-open-link"));

  // A run beside a live one leaves that one's copies alone.
  leave();
  // Each claim opens the lock file itself, and flock treats separate opens as separate holders, so
  // two claims in one process behave like two runs.
  std::optional<TempCopiesClaim> second;
  second.emplace();
  EXPECT_TRUE(fs::exists(folders.tmp() / "corvane-open-a1B2c3" / "Vertrag.pdf"));
  EXPECT_TRUE(fs::exists(folders.print() / "nachricht-0123456789.html"));

  // Once both have ended, the next start removes them.
  first.reset();
  // Both have to go: one remaining shared lock would still make the third claim's exclusive try
  // fail.
  second.reset();
  TempCopiesClaim third;
  EXPECT_FALSE(fs::exists(folders.tmp() / "corvane-open-a1B2c3"));
  EXPECT_FALSE(fs::exists(folders.print() / "nachricht-0123456789.html"));
}

}  // namespace
}  // namespace corvane::api
