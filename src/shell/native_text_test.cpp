/*
 * Checks how the native-text language is chosen and which lead-in and labels each language gets.
 * The language tests build a LanguageEnv first, which clears the variables the code reads, then
 * point it at temporary folders, so the machine's own locale and configuration have no influence.
 * The text tests pass the language in directly and need no environment.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "shell/native_text.h"
#include "support/temp_dir.h"

namespace corvane::shell {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_text;

// Sets the language-related environment for one test and restores it.
class LanguageEnv {
 public:
  // Saves the present value of each name, with nullopt for an unset one, and then unsets it, so a
  // test starts from a blank environment.
  LanguageEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  // A variable that was unset is unset again rather than set to an empty string, so that the two
  // states stay apart.
  ~LanguageEnv() {
    for (auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n, v->c_str(), 1);
      } else {
        ::unsetenv(n);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // A variable that the language code comes to read must be added here, or the machine's own value
  // leaks into the tests.
  static constexpr const char* kNames[] = {"LC_ALL",          "LC_MESSAGES", "LANG", "CORVANE_CONFIG_DIR",
                                           "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(NormalizeLanguage, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"pt_BR.UTF-8", "pt"}, {"de-DE", "de"}, {" FR ", "fr"}, {"it.UTF-8", "it"},
      {"sr@latin", "sr"},    {"", ""},        {"C", "c"},     {"en_GB", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language(c.in), c.want) << c.in;
}

// The rows with a configured "en-GB" and "FR" show that the preference is taken only in its exact
// form: the first falls through to pt_BR, the second to English as no locale is set.
TEST(UiLanguage, ConfiguredThenSystemThenEnglish) {
  struct Case {
    std::optional<std::string> config;  // config.json content
    std::string lc_all, lc_messages, lang;
    std::string want;
  } cases[] = {
      {R"({"prefs":{"language":"fr"}})", "", "", "de_DE.UTF-8", "fr"},
      {R"({"prefs":{"language":"en-GB"}})", "", "", "pt_BR.UTF-8", "pt"},
      {R"({"prefs":{"language":"FR"}})", "", "", "", "en"},
      {R"({"prefs":{"language":42}})", "", "", "it_IT", "it"},
      {R"({"prefs": nope)", "", "", "es_ES", "es"},
      {std::nullopt, "", "", "pl_PL.UTF-8", "pl"},
      {std::nullopt, "POSIX", "", "de_AT", "de"},
      {std::nullopt, "", "C", "fr_CA", "fr"},
      {std::nullopt, "es_MX", "de_DE", "fr_FR", "es"},
      {std::nullopt, "", "", "ja_JP.UTF-8", "en"},
      {std::nullopt, "", "", "", "en"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that variables set by one row are gone before the next.
    LanguageEnv env;
    TempDir dir;
    env.set("CORVANE_CONFIG_DIR", dir.path().string());
    if (c.config) write_text(dir / "config.json", *c.config);
    if (!c.lc_all.empty()) env.set("LC_ALL", c.lc_all);
    if (!c.lc_messages.empty()) env.set("LC_MESSAGES", c.lc_messages);
    if (!c.lang.empty()) env.set("LANG", c.lang);
    EXPECT_EQ(ui_language(), c.want) << c.config.value_or("(no file)") << " " << c.lang;
  }
}

TEST(ConfiguredLanguage, UsesTheUserConfigFolderAndIgnoresHugeFiles) {
  LanguageEnv env;
  TempDir home;
  env.set("HOME", home.path().string());
  write_text(home / ".config" / "Corvane" / "config.json", R"({"prefs":{"language":"it"}})");
  EXPECT_EQ(configured_language(), "it");

  TempDir xdg;
  env.set("XDG_CONFIG_HOME", xdg.path().string());
  // The folder under HOME still holds "it"; an absolute XDG_CONFIG_HOME replaces it even when it
  // has no config file.
  EXPECT_EQ(configured_language(), "");
  // Padding after the document makes the file larger than 16 MiB.
  write_text(xdg / "Corvane" / "config.json", R"({"prefs":{"language":"de"}})" + std::string((16 << 20), ' '));
  // The 27 bytes of JSON come on top of 16 MiB of spaces, so the size limit is passed although the
  // document would parse.
  EXPECT_EQ(configured_language(), "");
  write_text(xdg / "Corvane" / "config.json", R"({"prefs":{"language":"de"}})");
  EXPECT_EQ(configured_language(), "de");
}

TEST(FatalMessage, LeadInForEachLanguage) {
  Error err("open log file: permission denied");
  struct Case {
    std::string lang, want;
  } cases[] = {
      {"de", "Corvane konnte nicht gestartet werden:"},
      {"en", "Corvane could not be started:"},
      {"fr", "Impossible de démarrer Corvane :"},
      {"it", "Impossibile avviare Corvane:"},
      {"es", "No se pudo iniciar Corvane:"},
      {"pt", "Não foi possível iniciar o Corvane:"},
      {"pl", "Nie można uruchomić programu Corvane:"},
      {"ja", "Corvane could not be started:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatal_message(c.lang, err), c.want + "\n\nopen log file: permission denied") << c.lang;
  }
}

TEST(MenuLabels, SpotChecksPerLanguage) {
  struct Case {
    std::string lang;
    MenuLabel label;
    std::string want;
  } cases[] = {
      {"pt", kSettings, "Ajustes…"},
      {"de", kSettings, "Einstellungen …"},
      {"en", kSettings, "Settings…"},
      {"fr", kZoom, "Maximiser"},
      {"de", kZoom, "Maximieren"},
      {"it", kMinimize, "Minimizza"},
      {"it", kEdit, "Composizione"},
      {"es", kSelectAll, "Seleccionar todo"},
      {"pl", kAbout, "Corvane – informacje"},
      {"de", kMinimize, "Minimieren"},
      {"pt", kQuit, "Encerrar Corvane"},
      {"xx", kQuit, "Quit Corvane"},
      {"", kWindow, "Window"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_labels(c.lang)[c.label], c.want) << c.lang << " " << c.label;
}

TEST(MenuLabels, EveryLanguageHasEveryLabel) {
  for (const auto& l : kFatalLeadIns) {
    const MenuLabels& labels = menu_labels(l.language);
    for (size_t i = 0; i < labels.size(); ++i) EXPECT_FALSE(labels[i].empty()) << l.language << " " << i;
    // A language with no menu row would get the English array, whose labels are not empty, so the
    // loop above would pass; comparing addresses catches it.
    if (l.language != "en") {
      EXPECT_NE(&labels, &menu_labels("en")) << l.language;
    }
  }
}

}  // namespace
}  // namespace corvane::shell
