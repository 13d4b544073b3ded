/*
 * Drives the desktop routes over HTTP against a DesktopServer whose desktop records its calls and
 * can be told to fail the next one; sanitize_name is tested directly. A test prepares the desktop
 * or the mail backend, sends a request and compares the answer, the recorded calls and the files
 * on disk. The print tests share a fixture that points the temporary and runtime folders below the
 * server's own folder, so they can read the written pages and their permission bits. It changes
 * environment variables of the whole process, so these tests must not run side by side in one
 * process.
 */
#include "api/desktop_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "support/desktop_server.h"
#include "base/file.h"
#include "base/json.h"
#include "mail/records.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DesktopServer;

// Empties the subscription until try_receive gives nothing, so an empty result means that no event
// was queued by then.
std::vector<app::Event> drain(app::Subscription& sub) {
  std::vector<app::Event> out;
  while (auto ev = sub.try_receive()) out.push_back(*ev);
  return out;
}

// Repeats a whole string; the fill constructor of std::string takes a single char and cannot
// repeat a two-byte character such as 0xc3 0xa4.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeName, Table) {
  // Some literals are split after a hex escape because such an escape takes in every hex digit
  // that follows: "\x01c" would be read as one character, and so would "\xffb".
  const std::pair<std::string, std::string> cases[] = {
      {"Re: Angebot/Plan", "Re_ Angebot_Plan"},
      {"<>:\"/\\|?*", "_________"},
      {"a\tb\x01"
       "c\x1f",
       "a_b_c_"},
      {"  Bericht  ", "Bericht"},
      {"   ", ""},
      {"", ""},
      {std::string(100, 'x'), std::string(80, 'x')},
      {repeat("\xc3\xa4", 100), repeat("\xc3\xa4", 80)},      // characters, not bytes
      {std::string(79, 'x') + "  yz", std::string(79, 'x')},  // cut, then trimmed
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_name(in), want) << in;
}

TEST(DesktopRoutes, Fonts) {
  DesktopServer s({desktop_routes()});
  s.desktop.fonts = {"Cantarell", "DejaVu Sans"};
  auto r = s.client().Get("/api/fonts", s.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"fonts":["Cantarell","DejaVu Sans"]})"));
  // Only the next desktop call fails; the route still answers 200, now with an empty list.
  s.desktop.fail_next(Error("fontconfig failed"));
  r = s.client().Get("/api/fonts", s.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"fonts":[]})"));
  // Here the call succeeds but finds no fonts, and the answer must again be an empty array.
  s.desktop.fonts.clear();
  r = s.client().Get("/api/fonts", s.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"fonts":[]})"));
}

TEST(DesktopRoutes, OpenUrl) {
  DesktopServer s({desktop_routes()});
  auto sub = s.manager.bus().subscribe();
  // The upper-case scheme must reach the desktop as it was sent: the route does not normalise or
  // judge the URL itself.
  auto r = s.client().Post("/api/open-url", s.auth(), R"({"url":"HTTPS://example.org/x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  // The refusal is scripted, not worked out from the URL. The route has to turn whatever error the
  // desktop throws into a 400 with "bad request: " before its text.
  s.desktop.fail_next(Error("refusing to open URL with scheme \"file\""));
  r = s.client().Post("/api/open-url", s.auth(), R"({"url":"file:///etc/passwd"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(
      json::parse(r->body),
      json::parse(R"({"error":"bad request: refusing to open URL with scheme \"file\"","code":"invalid_argument"})"));
  // A call that fails is recorded as well, so both URLs appear, in the order of the requests.
  EXPECT_EQ(s.desktop.calls(),
            (std::vector<std::string>{"open_url HTTPS://example.org/x", "open_url file:///etc/passwd"}));
  EXPECT_TRUE(drain(sub).empty());
}

TEST(DesktopRoutes, SaveMessage) {
  struct Case {
    std::string body;
    std::string file;
  };
  // An empty body, a missing name, broken JSON and a blank name all lead to the default name. The
  // upper-case key shows that keys ignore case, and its 100 letters are cut to 80 before ".eml" is
  // added.
  const Case cases[] = {
      {"", "Nachricht.eml"},
      {"{}", "Nachricht.eml"},
      {"not json", "Nachricht.eml"},
      {R"({"name":"   "})", "Nachricht.eml"},
      {R"({"name":"Re: Plan/2024"})", "Re_ Plan_2024.eml"},
      {R"({"NAME":")" + std::string(100, 'n') + R"("})", std::string(80, 'n') + ".eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new server for each case starts with an empty downloads folder and call list, so an exact
    // file name can be expected although several cases share "Nachricht.eml".
    DesktopServer s({desktop_routes()});
    auto downloads = s.dir.path() / "Downloads";
    fs::create_directories(downloads);
    s.desktop.downloads = downloads.string();
    mail::Message m;
    m.id = "m1";
    s.manager.backend->add_message(m, "Subject: x\r\n\r\nbody\r\n");
    auto r = s.client().Post("/api/accounts/acc1/messages/m1/save", s.auth(), c.body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto path = downloads / c.file;
    EXPECT_EQ(json::parse(r->body), Json({{"path", path.string()}}));
    // The raw message is written byte for byte, CRLF line ends included.
    EXPECT_EQ(read_file(path), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_THAT(s.desktop.calls(), ::testing::Contains("reveal " + path.string()));
    EXPECT_THAT(s.desktop.calls(), Not(::testing::Contains(HasSubstr("mark_downloaded"))));
  }
  DesktopServer s({desktop_routes()});
  auto downloads = s.dir.path() / "Downloads";
  fs::create_directories(downloads);
  s.desktop.downloads = downloads.string();
  // The route asks for the raw message before it creates a file, so an unknown id must leave the
  // folder empty.
  auto r = s.client().Post("/api/accounts/acc1/messages/nope/save", s.auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
  EXPECT_TRUE(fs::is_empty(downloads));
  // An account that the server does not know answers 503, not 404.
  r = s.client().Post("/api/accounts/other/messages/m1/save", s.auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

// A message frame's loads (images, style sheets, frames, links) carry the
// session cookie but never the token header: none of them opens an address.
TEST(LinkOpening, NoLoadWithTheSessionCookieOpensAnAddress) {
  DesktopServer s({desktop_routes()});
  auto sub = s.manager.bus().subscribe();
  // The cookie holds the right session token, so a 401 below means that the cookie alone is not
  // enough, not that its value was wrong.
  httplib::Headers cookie{{"Cookie", "corvane_session=" + s.server->token()}};
  // The desktop routes register neither address for GET, yet 401 is expected: the refusal must not
  // depend on whether a route exists.
  for (const std::string target :
       {"/api/open-link?u=https%3A%2F%2Fx.example", "/api/open-url?url=https%3A%2F%2Fx.example"}) {
    SCOPED_TRACE(target);
    auto r = s.client().Get(target, cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  auto r = s.client().Post("/api/open-url", cookie, R"({"url":"https://x.example"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // No recorded call shows that the requests were turned away before the handler reached the
  // desktop.
  EXPECT_TRUE(s.desktop.calls().empty());
  EXPECT_TRUE(drain(sub).empty());
}

// ---- print view ----

class PrintTest : public ::testing::Test {
 protected:
  // Runs before each test, when the server member is already built. It redirects both folders that
  // print files may go to and stores message m1, whose fields are chosen for the checks on the
  // page.
  void SetUp() override {
    tmp = s.dir.path() / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Copied into a string at once, because the setenv call that follows may invalidate the
    // pointer from getenv.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = rt;
    ::setenv("XDG_RUNTIME_DIR", tmp.c_str(), 1);
    mail::Message m;
    m.id = "m1";
    // Contains <, >, & and quotes so that the title and the heading show their escaping.
    m.subject = "Plan <Q3> & \"more\"";
    m.from = {{"Ann Lee", "ann@example.org"}};
    // One recipient has no display name and one has, which covers both ways an address is printed.
    m.to = {{"", "bob@example.org"}, {"Cy", "cy@example.org"}};
    m.date = Instant::from_unix(1714564980);  // 2024-05-01 12:03 UTC
    m.text = "plain <b>text</b> & more";
    // Only the entry whose last field is false is expected in the "Anlagen" row. Two images share
    // the id dup@x to show which one wins, and doc@x is a PDF to show that only images are
    // embedded.
    m.attachments = {
        {"2", "logo.png", "image/png", 4, "logo@x", true},
        {"3", "doc.pdf", "application/pdf", 3, "doc@x", false},
        {"4", "old.png", "image/png", 3, "dup@x", true},
        {"5", "new.png", "image/png", 3, "dup@x", true},
    };
    s.manager.backend->add_message(m);
    // These four bytes are "iVBORw==" in base64, the text the page test looks for.
    s.manager.backend->set_attachment_content("m1", "2", std::string("\x89PNG", 4));
    s.manager.backend->set_attachment_content("m1", "3", "PDF");
    s.manager.backend->set_attachment_content("m1", "4", "old");
    s.manager.backend->set_attachment_content("m1", "5", "new");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    // A variable that did not exist before has to be removed again; an empty value would not be
    // the same state.
    if (saved_runtime)
      ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Prints and gives the file's content.
  std::string print(const std::string& body) {
    auto r = s.client().Post("/api/accounts/acc1/messages/m1/print", s.auth(), body, "application/json");
    // ADD_FAILURE does not leave the function, and the ASSERT macros cannot be used where a value
    // is returned. The explicit return keeps a missing or failed answer from being parsed.
    if (!r) ADD_FAILURE() << "no answer";
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->body : "");
      return {};
    }
    path = json::parse(r->body)["path"].get<std::string>();
    return read_file(path);
  }

  // GoogleTest builds a new fixture object for each test, so messages and recorded calls do not
  // carry over.
  DesktopServer s{{desktop_routes()}};
  fs::path tmp;
  // The file written by the last successful print(); a failed print leaves the former value in
  // place.
  std::string path;
  std::optional<std::string> saved_runtime;
};

TEST_F(PrintTest, WritesASelfContainedPage) {
  // The body mixes double, single and missing quotes, an upper-case "CID:", an id in angle
  // brackets and an unknown id. In the raw literals \" is the escape of JSON, not of C++.
  std::string page = print(R"({"bodyHtml":"<p>Hi</p><img src=\"cid:logo@x\"><img src='CID:<logo@x>'>)"
                           R"(<a href=cid:doc@x>pdf</a><img src=\"cid:dup@x\"><img src=\"cid:unknown\">"})");
  EXPECT_TRUE(RE2::FullMatch(path, RE2::QuoteMeta(tmp.string()) + "/corvane-print/nachricht-[0-9]+\\.html")) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The page holds the text of a mail, so the file must be open to its owner only, and so must its
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "corvane-print").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Comparing the whole list also shows that printing makes no other desktop call.
  EXPECT_EQ(s.desktop.calls(), std::vector<std::string>{"open_file " + path});

  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  // The policy forbids all loading by default and then permits data: images, inline styles and the
  // one script with this hash. The hash covers the script's exact text, so any change to the
  // script, even a space, needs a new hash here and in the page.
  EXPECT_THAT(page, HasSubstr("content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
                              "script-src 'sha256-k8m007UhMIXqxYiEYBKPEv0H2JSzPwY7QayKqpmdxCc='\""));
  EXPECT_THAT(page, HasSubstr("<script>window.addEventListener('load',function(){window.print()});</script>"));
  const std::string subject = "Plan &lt;Q3&gt; &amp; &#34;more&#34;";
  EXPECT_THAT(page, HasSubstr("<title>" + subject + "</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>" + subject + "</h1>"));
  EXPECT_THAT(page, HasSubstr("<tr><th>Von:</th><td>Ann Lee &lt;ann@example.org&gt;</td></tr>"));
  EXPECT_THAT(page, HasSubstr("<tr><th>An:</th><td>bob@example.org; Cy &lt;cy@example.org&gt;</td></tr>"));
  EXPECT_THAT(page, HasSubstr("<tr><th>Anlagen:</th><td>doc.pdf</td></tr>"));
  // The message has no Cc recipients, so the row is left out rather than shown empty.
  EXPECT_THAT(page, Not(HasSubstr("<th>Cc:")));
  // The day and the hour are left open for the local time zone: 12:03 UTC is already 00:03 on 2
  // May at twelve hours ahead. The minutes stay 03 for offsets of whole hours.
  EXPECT_TRUE(RE2::PartialMatch(page, "<tr><th>Gesendet:</th><td>2024-05-0[12] [0-9]{2}:03</td></tr>"));

  // Images by content id become data URLs, with or without angle brackets;
  // a later attachment with the same id wins; others are removed.
  EXPECT_THAT(page,
              HasSubstr("<img src=\"data:image/png;base64,iVBORw==\"><img src='data:image/png;base64,iVBORw==>'>"));
  // The PDF's reference is removed and leaves an empty href, while the link text stays.
  EXPECT_THAT(page, HasSubstr("<a href=>pdf</a>"));
  // "bmV3" is "new" in base64, the content of attachment 5; attachment 4 would have given "b2xk".
  EXPECT_THAT(page, HasSubstr("<img src=\"data:image/png;base64,bmV3\"><img src=\"\">"));
  EXPECT_THAT(page, Not(HasSubstr("cid:")));
}

TEST_F(PrintTest, PlainTextIsEscapedAndLabelsAreChecked) {
  // A body of nothing but white space counts as missing, so the message's plain text takes its
  // place. The blank "to" and the 61-character "sent" fall back to the default labels, while 60
  // characters are still accepted.
  std::string page = print(R"({"bodyHtml":"  \n ","labels":{"from":"From","to":"   ","cc":"Copy","sent":")" +
                           std::string(61, 's') + R"(","attachments":")" + std::string(60, 'a') + R"("}})");
  EXPECT_THAT(page, HasSubstr("<pre style=\"white-space:pre-wrap;font-family:inherit\">"
                              "plain &lt;b&gt;text&lt;/b&gt; &amp; more</pre>"));
  EXPECT_THAT(page, HasSubstr("<th>From:</th>"));
  EXPECT_THAT(page, HasSubstr("<th>An:</th>"));
  EXPECT_THAT(page, HasSubstr("<th>Gesendet:</th>"));
  EXPECT_THAT(page, HasSubstr("<th>" + std::string(60, 'a') + ":</th>"));
}

TEST_F(PrintTest, MessageWithoutDateHasNoSentRow) {
  mail::Message m;
  m.id = "m2";
  m.subject = "no date";
  m.to = {{"", "bob@example.org"}};
  s.manager.backend->add_message(m);
  auto r = s.client().Post("/api/accounts/acc1/messages/m2/print", s.auth(), R"({"bodyHtml":"<p>x</p>"})",
                           "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::string page = read_file(json::parse(r->body)["path"].get<std::string>());
  EXPECT_THAT(page, Not(HasSubstr("Gesendet")));
  // An unset date must not be printed as a date in year 1 either.
  EXPECT_THAT(page, Not(HasSubstr("0001-")));
  EXPECT_THAT(page, HasSubstr("<tr><th>An:</th><td>bob@example.org</td></tr>"));
}

TEST_F(PrintTest, OldPrintFilesGoNewOnesStay) {
  fs::create_directories(tmp / "corvane-print");
  // Takes away the access that the umask may have left to group and others. A folder open to
  // others is passed over for printing, and then the clean-up under test would not reach these
  // files.
  fs::permissions(tmp / "corvane-print", fs::perms::owner_all);
  auto old_file = tmp / "corvane-print" / "nachricht-1.html";
  auto new_file = tmp / "corvane-print" / "nachricht-2.html";
  corvane::testing::write_text(old_file, "old");
  corvane::testing::write_text(new_file, "new");
  // The files are dated by hand on both sides of the one-hour limit: two hours is past it, 50
  // minutes is not. Printing below triggers the clean-up.
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(new_file, fs::file_time_type::clock::now() - std::chrono::minutes(50));
  print(R"({"bodyHtml":"<p>x</p>"})");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_TRUE(fs::exists(path));
}

// Without a runtime folder the print folder is the user's own in the
// temporary folder; a name that someone else has taken (a link, an open or
// foreign folder, a file) is never written into.
TEST_F(PrintTest, PrintFolderIsPrivateAndNeverASharedName) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // The user id in the name keeps users who share one temporary folder apart.
  const std::string own_name = "corvane-print-" + std::to_string(::geteuid());
  auto check_private = [](const fs::path& dir) {
    struct stat st {};
    // lstat looks at the name itself, so a link that points to a private folder would not pass as
    // one.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  };
  print(R"({"bodyHtml":"<p>x</p>"})");
  EXPECT_EQ(fs::path(path).parent_path(), tmp / own_name);
  check_private(tmp / own_name);
  fs::remove_all(tmp / own_name);

  // The target of the planted links: anything written through one of them would show up here.
  fs::path elsewhere = s.dir.path() / "elsewhere";
  enum Taken { link, open_folder, file };
  for (Taken t : {link, open_folder, file}) {
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    // Both names are taken, the one with the user id and the plain one, so the print code has to
    // find a folder under another name.
    for (const std::string& name : {own_name, std::string("corvane-print")}) {
      fs::path p = tmp / name;
      fs::remove_all(p);
      if (t == link) fs::create_directory_symlink(elsewhere, p);
      if (t == open_folder) {
        // The mode is set in a separate step because the umask limits what create_directories
        // grants.
        fs::create_directories(p);
        ::chmod(p.c_str(), 0777);
      }
      if (t == file) corvane::testing::write_text(p, "x");
    }
    print(R"({"bodyHtml":"<p>x</p>"})");
    ASSERT_FALSE(path.empty()) << t;
    // The substitute's name is not fixed; it only has to differ from both taken names and be
    // private.
    fs::path dir = fs::path(path).parent_path();
    EXPECT_NE(dir, tmp / own_name) << t;
    EXPECT_NE(dir, tmp / "corvane-print") << t;
    check_private(dir);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << t;
    // The open folder must also be left empty: it has to be refused before anything is written,
    // not afterwards.
    if (t == open_folder) {
      EXPECT_TRUE(fs::is_empty(tmp / own_name)) << t;
    }
  }
}

// The clean-up removes old links as links: what they point at stays.
TEST_F(PrintTest, CleanUpNeverFollowsLinks) {
  // The first print only creates the folder, so that the links can be planted in it; the second
  // one runs the clean-up over them.
  print(R"({"bodyHtml":"<p>x</p>"})");
  fs::path dir = fs::path(path).parent_path();
  fs::path outside = s.dir.path() / "outside";
  fs::create_directories(outside / "sub");
  corvane::testing::write_text(outside / "keep.html", "keep");
  corvane::testing::write_text(outside / "sub" / "deep.html", "deep");
  // The target is itself older than an hour, so a clean-up that went by the target's age and
  // removed the target would be noticed.
  fs::last_write_time(outside / "keep.html", fs::file_time_type::clock::now() - std::chrono::hours(3));
  fs::create_symlink(outside / "keep.html", dir / "nachricht-link.html");
  fs::create_directory_symlink(outside / "sub", dir / "nachricht-dir");
  for (const char* name : {"nachricht-link.html", "nachricht-dir"}) {
    // Dates the links themselves two hours back. Without AT_SYMLINK_NOFOLLOW the targets would get
    // the new times and the links would still count as fresh.
    struct timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  print(R"({"bodyHtml":"<p>y</p>"})");
  // symlink_status asks about the link itself; a plain exists(path) would follow it and answer for
  // the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nachricht-link.html")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nachricht-dir")));
  EXPECT_EQ(read_file(outside / "keep.html"), "keep");
  EXPECT_EQ(read_file(outside / "sub" / "deep.html"), "deep");
}

TEST_F(PrintTest, Failures) {
  // The failing call is the opening of the finished page. A plain Error has the code internal,
  // hence 502, and the route puts "open print view: " before its text.
  s.desktop.fail_next(Error("no handler for text/html"));
  auto r = s.client().Post("/api/accounts/acc1/messages/m1/print", s.auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(json::parse(r->body),
            json::parse(R"({"error":"open print view: no handler for text/html","code":"internal"})"));

  r = s.client().Post("/api/accounts/acc1/messages/gone/print", s.auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
  // Labels of the wrong type are the client's mistake and answer 400, unlike labels that are
  // merely blank or too long, which are replaced by the defaults.
  r = s.client().Post("/api/accounts/acc1/messages/m1/print", s.auth(), "{\"labels\":3}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = s.client().Post("/api/accounts/nope/messages/m1/print", s.auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

}  // namespace
}  // namespace corvane::api
