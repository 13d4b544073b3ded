/*
 * Asks the disk tree and the memory tree for the same paths and expects the same answers, then
 * checks the media types chosen by extension.
 */
#include "api/ui_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::api {
namespace {

TEST(UiFiles, FolderAndEmbeddedServeTheSameTreeAndNothingOutsideIt) {
  corvane::testing::TempDir dir;
  corvane::testing::write_text(dir / "ui/index.html", "<html>");
  corvane::testing::write_text(dir / "ui/js/app.js", "let x;");
  // Lies beside ui and really exists, so "../secret.txt" would return "outside" if the path check
  // let it through. Without the file, the case would pass for the wrong reason.
  corvane::testing::write_text(dir / "secret.txt", "outside");
  auto folder = folder_ui_files(dir / "ui");
  auto embedded = embedded_ui_files({{"index.html", "<html>"}, {"js/app.js", "let x;"}});
  struct Case {
    std::string path;
    std::optional<std::string> content;
  };
  // "js" is a real folder on disk but no key in memory, and both must give nothing.
  std::vector<Case> cases = {
      {"index.html", "<html>"},      {"js/app.js", "let x;"},         {"js", std::nullopt},
      {"missing.css", std::nullopt}, {"../secret.txt", std::nullopt}, {"js/../../secret.txt", std::nullopt},
      {"/index.html", std::nullopt}, {"js//app.js", std::nullopt},    {"./index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder->read(c.path), c.content) << "folder " << c.path;
    EXPECT_EQ(embedded->read(c.path), c.content) << "embedded " << c.path;
  }
}

TEST(UiFiles, ContentTypeByExtension) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"css/app.CSS", "text/css; charset=utf-8"},
      {"js/locales/fr.js", "text/javascript; charset=utf-8"},
      {"img/logo.svg", "image/svg+xml"},
      {"fonts/x.woff2", "font/woff2"},
      {"a.dir/README", "application/octet-stream"},
      {"blob.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace corvane::api
