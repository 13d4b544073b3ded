// The system glue with stand-in programs placed first on PATH.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "desktop/desktop.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace corvane::desktop {
namespace {

using corvane::testing::ScopedEnv;

using corvane::testing::TempDir;
using corvane::testing::write_text;
namespace fs = std::filesystem;

// A folder with stand-in programs that write their arguments, one a line,
// to "<name>.args" beside them.
class FakeTools {
 public:
  // dir_ is declared before path_ and so exists when its path is read here. PATH must be set,
  // since appending a null pointer to a string is undefined.
  FakeTools() : path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {}

  void add(const std::string& name, const std::string& extra = "") {
    fs::path prog = dir_ / name;
    // The arguments go to a temporary name that is then renamed, so args() can't find a
    // half-written record. The extra shell lines run after that and decide the output and exit
    // status.
    write_text(prog, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n" + extra);
    fs::permissions(prog, fs::perms::owner_all);
  }

  // The recorded arguments, waiting for a program that was started in the background.
  std::vector<std::string> args(const std::string& name) {
    fs::path rec = dir_ / (name + ".args");
    // Polls for about 10 seconds at most: 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && !fs::exists(rec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = read_file(rec);
    // Removing the record makes the next call wait for a new run instead of reading this one
    // again.
    fs::remove(rec);
    auto lines = split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

using Args = std::vector<std::string>;

TEST(Glue, OpenUrlStartsTheOpenerWithTheNormalisedLink) {
  FakeTools tools;
  tools.add("xdg-open");
  open_url(" HTTPS://example.com/a b ");
  EXPECT_EQ(tools.args("xdg-open"), Args{"https://example.com/a%20b"});
  // url_to_open refuses the scheme, so no program is started.
  EXPECT_THROW(open_url("file:///etc/passwd"), Error);
}

TEST(Glue, OpenUrlReportsAMissingOpener) {
  TempDir empty;
  // With only an empty folder on PATH, xdg-open can't be found. open_url then puts the normalised
  // link in front of the start error.
  ScopedEnv path("PATH", empty.path().string());
  try {
    open_url("https://example.com/");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.text().starts_with("open https://example.com/: ")) << e.text();
  }
}

TEST(Glue, OpenFileChecksThePathAndPassesItAbsolute) {
  FakeTools tools;
  tools.add("xdg-open");
  TempDir work;
  // The name looks like an option. Passed as an absolute path it begins with a slash, so the
  // opener can't take it for one.
  write_text(work / "--help", "x");
  EXPECT_THROW(open_file(work / "missing.pdf"), Error);
  open_file(work / "--help");
  EXPECT_EQ(tools.args("xdg-open"), Args{(work / "--help").string()});
}

TEST(Glue, RevealWithoutFileManagerOpensTheFolder) {
  FakeTools tools;
  tools.add("xdg-open");
  TempDir work;
  write_text(work / "report.pdf", "x");
  // No socket exists at this address, so no file manager answers over D-Bus and the containing
  // folder goes to xdg-open instead.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work / "no-bus").string());
  reveal(work / "report.pdf");
  EXPECT_EQ(tools.args("xdg-open"), Args{work.path().string()});
}

TEST(Glue, DefaultMailThroughXdgMime) {
  FakeTools tools;
  TempDir data;
  // Both data paths point into the temporary folder, so desktop entries installed on the machine
  // can't change the result.
  ScopedEnv data_home("XDG_DATA_HOME", (data / "home").string());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (data / "system").string());
  // The closing exit 0 matters for the set call: without it the failed test for "query" would
  // become the exit status.
  tools.add("xdg-mime", "[ \"$1\" = query ] && echo corvane.desktop\nexit 0\n");

  // Not installed: unsupported, never the default, and setting it fails.
  EXPECT_FALSE(default_mail_supported());
  EXPECT_FALSE(is_default_mail());
  EXPECT_THROW(set_default_mail(), Error);

  write_text(data / "system" / "applications" / "corvane.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(default_mail_supported());
  EXPECT_TRUE(is_default_mail());
  // Reading the record also clears it, so the check after set_default_mail sees that call's own
  // arguments.
  EXPECT_EQ(tools.args("xdg-mime"), (Args{"query", "default", "x-scheme-handler/mailto"}));
  set_default_mail();
  EXPECT_EQ(tools.args("xdg-mime"), (Args{"default", "corvane.desktop", "x-scheme-handler/mailto"}));

  tools.add("xdg-mime", "[ \"$1\" = query ] && echo thunder.desktop\necho 'no permission' >&2\nexit 3\n");
  EXPECT_FALSE(is_default_mail());
  try {
    set_default_mail();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "xdg-mime: no permission");
  }
}

TEST(Glue, MarkDownloadedSetsTheOriginWhereSupported) {
  TempDir work;
  write_text(work / "a.pdf", "x");
  mark_downloaded(work / "a.pdf", "https://example.com/a.pdf");
  char buf[256];
  // getxattr returns the length and adds no terminating null, so the string below is built from n
  // bytes.
  ssize_t n = ::getxattr((work / "a.pdf").c_str(), "user.xdg.origin.url", buf, sizeof buf);
  if (n < 0) {
    // The file system may lack user attributes. mark_downloaded must not throw then, and the test
    // accepts the missing attribute.
    EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << errno_text(errno);
  } else {
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "https://example.com/a.pdf");
  }
  EXPECT_THROW(mark_downloaded(work / "missing.pdf"), Error);
}

TEST(Glue, InstalledFontsAreCleanAndSorted) {
  std::vector<std::string> fonts = installed_fonts();
  // Cleaning a list that is already clean and sorted leaves it unchanged. An empty list passes
  // too.
  EXPECT_EQ(clean_font_families(fonts), fonts);
}

}  // namespace
}  // namespace corvane::desktop
