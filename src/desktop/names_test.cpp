/*
 * Checks name cleaning, free-name search, file creation, folder choice, text clipping, font lists
 * and link checks. Pure functions are mostly run through tables of input and expected result, with
 * the input printed on a mismatch. The file tests work in temporary folders, and two of them
 * change process-wide state, a resource limit with its signal handler and HOME, and put it back
 * before they end.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "desktop/desktop.h"
#include "support/temp_dir.h"

namespace corvane::desktop {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_text;
namespace fs = std::filesystem;

// Order of steps shows in the blank names: a tab turns into "_" before trimming, so "  \t " gives
// "_", while spaces alone give "download". "console.txt" stays because the whole part before the
// dot must match a device name.
TEST(SafeFileName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"..\\..\\evil.exe", "evil.exe"},
      {"a/b/c.txt", "c.txt"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {" lpt9 .log", "_lpt9 .log"},
      {"console.txt", "console.txt"},
      {"report. . .", "report"},
      {"...", "download"},
      {"", "download"},
      {"  \t ", "_"},
      {"   ", "download"},
      {"a<b>c?.txt", "a_b_c_.txt"},
      {"x:y|z*\"w\".doc", "x_y_z__w_.doc"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"\u202Egnp.exe", "gnp.exe"},
      {"in\u200Fvoice\u2066.pdf", "invoice.pdf"},
      {"bad\xff.txt", "bad\uFFFD.txt"},
      {"\u00A0Bericht.pdf\u3000", "Bericht.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.want) << c.in;
}

TEST(SafeFileName, LongNamesKeepShortExtensionsAndCharacters) {
  std::string long_pdf = std::string(296, 'a') + ".pdf";
  // The input has 300 bytes. The four of ".pdf" are set aside, which leaves 196 for the stem.
  EXPECT_EQ(safe_file_name(long_pdf), std::string(196, 'a') + ".pdf");

  // At 25 bytes this ending is over the 20-byte limit, so it is dropped with the rest of the tail.
  std::string ext25 = "." + std::string(24, 'x');
  std::string with_long_ext = std::string(280, 'b') + ext25;
  EXPECT_EQ(safe_file_name(with_long_ext), std::string(200, 'b'));

  // 99 two-byte characters then one more: the cut must not split "ä".
  std::string umlauts = "x";
  for (int i = 0; i < 150; ++i) umlauts += "\u00e4";
  std::string got = safe_file_name(umlauts);
  // Byte 200 is the second half of an "ä", so the cut moves back to 199: one byte for "x" and 198
  // for 99 characters.
  EXPECT_EQ(got.size(), 199u);
  EXPECT_EQ(got, "x" + umlauts.substr(1, 198));
}

// ".bashrc" is all extension and is compared whole, so the listed ".bash" does not match it.
// "notes.txt." loses its final dot and is judged as ".txt".
TEST(IsDangerous, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"..\\..\\evil.exe", true}, {"report.PDF", false}, {"archive.tar.gz", false}, {"tool.tar.SH", true},
      {"setup.AppImage", true},   {"x.appref-ms", true}, {"README", false},         {"disk.vhdx", true},
      {"script.ps1xml", true},    {"notes.txt.", false}, {"run.exe. . ", true},     {".bashrc", false},
      {"a.desktop", true},        {"mail.eml", false},   {"page.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dangerous(c.name), c.want) << c.name;
}

TEST(UniquePath, CountsUpPastTakenNames) {
  TempDir dir;
  EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir / "report.pdf");
  write_text(dir / "report.pdf", "1");
  write_text(dir / "report (1).pdf", "2");
  EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir / "report (2).pdf");
  // A dangling symbolic link still takes its name.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  EXPECT_EQ(unique_path(dir.path(), "link.txt"), dir / "link (1).txt");
  // The proposed name is made safe first.
  EXPECT_EQ(unique_path(dir.path(), "..\\report.pdf"), dir / "report (2).pdf");
}

// The only dot is the first character, so the stem is empty and the counter lands in front of the
// extension.
TEST(UniquePath, NameThatIsOnlyAnExtension) {
  TempDir dir;
  write_text(dir / ".profile", "");
  EXPECT_EQ(unique_path(dir.path(), ".profile"), dir / " (1).profile");
}

TEST(UniquePath, GivesUpAfterAThousandCandidates) {
  TempDir dir;
  write_text(dir / "f", "");
  // Together with "f" itself, the names up to "f (999)" take all 1000 candidates.
  for (int i = 1; i < 1000; ++i) write_text(dir / ("f (" + std::to_string(i) + ")"), "");
  try {
    unique_path(dir.path(), "f");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "could not find a free file name");
  }
}

TEST(SaveDownload, CreatesPrivateFilesAndNeverOverwrites) {
  TempDir dir;
  write_text(dir / "a.txt", "old");
  fs::path p = save_download(dir.path(), "a.txt", "new content");
  EXPECT_EQ(p, dir / "a (1).txt");
  EXPECT_EQ(read_file(p), "new content");
  EXPECT_EQ(read_file(dir / "a.txt"), "old");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask covers all nine permission bits, so any access for group or others would fail the
  // test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Calling write_new_file directly skips the search for a free name, so this shows that creation
  // itself refuses an existing file.
  EXPECT_THROW(write_new_file(dir / "a.txt", "x"), Error);
  EXPECT_EQ(read_file(dir / "a.txt"), "old");
  // A symbolic link in the target's place is not followed.
  fs::create_symlink(dir / "elsewhere", dir / "trap.txt");
  EXPECT_THROW(write_new_file(dir / "trap.txt", "x"), Error);
  // Had the link been followed, its target would now exist.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(SaveDownload, RemovesTheFileWhenWritingFails) {
  TempDir dir;
  // A file size limit makes the write fail after the file was created.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write over the limit returns an
  // error that write_new_file can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Four of the ten bytes fit, so a partly written file has to be removed. Only the soft limit is
  // lowered, which lets the test raise it again afterwards.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(write_new_file(dir / "big.bin", "0123456789"), Error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

TEST(DownloadsDir, PrefersDownloadsThenDownloadThenHome) {
  TempDir home;
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv. If HOME was unset it is later
  // restored as empty, which home_dir treats the same way.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // The folders are created from least to most preferred, so each step has to change the answer.
  EXPECT_EQ(downloads_dir(), home.path());
  fs::create_directory(home / "Download");
  EXPECT_EQ(downloads_dir(), home / "Download");
  fs::create_directory(home / "Downloads");
  EXPECT_EQ(downloads_dir(), home / "Downloads");
  ::setenv("HOME", saved.c_str(), 1);
}

// The limit counts characters, not bytes, and the ellipsis is part of it: 121 letters at limit 120
// give 119 and the ellipsis. Text exactly at the limit stays whole.
TEST(ClipText, Table) {
  std::string t120(120, 't');
  std::string t121(121, 't');
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {t120, 120, t120},
      {t121, 120, std::string(119, 't') + "\u2026"},
      {"  padded  ", 120, "padded"},
      {"\u00e4\u00f6\u00fc\u00df", 3, "\u00e4\u00f6\u2026"},
      {"\u00e4\u00f6\u00fc", 3, "\u00e4\u00f6\u00fc"},
      {"a\"b\\c", 10, "a\"b\\c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.in, c.limit), c.want) << c.in;
}

TEST(CleanFontFamilies, DropsUnusableAndRepeatedNames) {
  // The unusable names each break one rule, such as a leading dot or "@", a control character, a
  // malformed byte, or 129 bytes where 128 are allowed. Of names that differ only in case, the
  // first is expected back.
  std::vector<std::string> in{"Arial", "arial",       ".Hidden",    "@Vertical", "  DejaVu Sans ",
                              "",      "Bad\x01Name", "Ctl\u0085x", "bad\xff",   std::string(129, 'L'),
                              "Zapf",  "Noto Sans",   "NOTO SANS",  "Noto Serif"};
  std::vector<std::string> want{"Arial", "DejaVu Sans", "Noto Sans", "Noto Serif", "Zapf"};
  EXPECT_EQ(clean_font_families(in), want);
}

TEST(CleanFontFamilies, SortsByLowerCaseThenBytes) {
  // Plain byte order would put "Beta" first, since capitals sort before small letters.
  std::vector<std::string> want{"alpha", "Beta", "gamma"};
  EXPECT_EQ(clean_font_families({"gamma", "Beta", "alpha"}), want);
}

// Only the scheme is lower-cased; host and path keep their spelling. The refusal message quotes
// the scheme as it was typed.
TEST(UrlToOpen, AcceptsWebAndMailLinksOnly) {
  struct Case {
    std::string in, want;
  } ok[] = {
      {"  HTTPS://Example.com/Path?q=1  ", "https://Example.com/Path?q=1"},
      {"http://x.test/a b", "http://x.test/a%20b"},
      {"mailto:a@b.test?subject=Hello World", "mailto:a@b.test?subject=Hello%20World"},
      {"MailTo:someone@example.org", "mailto:someone@example.org"},
  };
  for (const auto& c : ok) EXPECT_EQ(url_to_open(c.in), c.want) << c.in;

  struct Bad {
    std::string in, error;
  } bad[] = {
      {"file:///etc/passwd", "refusing to open URL with scheme \"file\""},
      {"javascript:alert(1)", "refusing to open URL with scheme \"javascript\""},
      {"JavaScript:alert(1)", "refusing to open URL with scheme \"JavaScript\""},
      {"example.com/page", "refusing to open URL with scheme \"\""},
      {"-h", "refusing to open URL with scheme \"\""},
      {"http://a\nb", "invalid URL: invalid control character in URL"},
      {":nothing", "invalid URL: missing protocol scheme"},
  };
  for (const auto& c : bad) {
    try {
      url_to_open(c.in);
      // Records the failure without leaving the test, so the remaining links are still tried.
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace corvane::desktop
