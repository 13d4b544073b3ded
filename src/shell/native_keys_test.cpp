/*
 * Checks that no native accelerator takes a key combination used by the page. page_combos collects
 * the combinations from the page's scripts by way of parse_combo, GTK parses each accelerator, and
 * same_keys decides whether the two would answer to the same keys. A second test feeds same_keys
 * known pairs, so that a comparison which finds nothing cannot pass unnoticed.
 */
#include "shell/native_keys.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

// One page shortcut as the page reads it off macOS: "Mod" is Control.
struct PageCombo {
  std::string text;
  bool ctrl = false, shift = false, alt = false;
  std::string key;
};

// Splits at each plus sign; the last part is the key and those before it must be known modifiers.
// "Mod++" gives "Mod" and "+", while "Mod+" stays one part and is refused. On an unknown modifier
// out is already partly filled, so use it only after true.
bool parse_combo(const std::string& text, PageCombo& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // A trailing "+" is the key itself ("Mod++").
    if (plus == std::string::npos || plus + 1 == text.size()) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.size() < 2 || parts.back().empty()) return false;
  out = PageCombo{text};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Mod" || parts[i] == "Ctrl") {
      out.ctrl = true;
    } else if (parts[i] == "Shift") {
      out.shift = true;
    } else if (parts[i] == "Alt") {
      out.alt = true;
    } else {
      return false;
    }
  }
  out.key = parts.back();
  return true;
}

// Every quoted key combination in the page's scripts.
std::vector<PageCombo> page_combos() {
  std::vector<PageCombo> out;
  // Looks only at the scripts directly in this folder, not in folders below it.
  for (const auto& e : fs::directory_iterator(fs::path(CORVANE_UI_WEB_DIR) / "js")) {
    if (e.path().extension() != ".js") continue;
    std::string text = read_file(e.path());
    // A quote followed by a modifier name opens a combination; apostrophes
    // in comments and texts open nothing.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\'' && text[i] != '"') continue;
      std::string_view rest = std::string_view(text).substr(i + 1);
      if (!rest.starts_with("Mod+") && !rest.starts_with("Ctrl+") && !rest.starts_with("Alt+") &&
          !rest.starts_with("Shift+")) {
        continue;
      }
      // The combination ends at the same kind of quote that opened it. More than 40 characters up
      // to that quote means ordinary text, which is skipped.
      size_t end = rest.find(text[i], 1);
      if (end == std::string_view::npos || end > 40) continue;
      PageCombo c;
      if (parse_combo(std::string(rest.substr(0, end)), c)) out.push_back(c);
    }
  }
  return out;
}

// What the page's matcher would take from the key the accelerator names:
// punctuation matches whatever Shift and Alt say, letters need them equal.
bool same_keys(const PageCombo& c, guint keyval, GdkModifierType mods) {
  if (c.ctrl != bool(mods & GDK_CONTROL_MASK)) return false;
  if (mods & (GDK_SUPER_MASK | GDK_META_MASK)) return false;
  // Lower case first, so that Q and q give the same character. Keys with no character, such as F5,
  // are compared by their GDK name instead.
  gunichar ch = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
  std::string key;
  if (ch) {
    char buf[8] = {};
    key.assign(buf, g_unichar_to_utf8(ch, buf));
  } else if (const char* name = gdk_keyval_name(keyval)) {
    key = name;
  }
  bool single_alnum = c.key.size() == 1 && std::isalnum(static_cast<unsigned char>(c.key[0]));
  // Returning here skips the Shift and Alt comparison, so Control+Shift+comma still collides with
  // "Mod+,".
  if (c.key.size() == 1 && !single_alnum) return key == c.key;
  if (c.shift != bool(mods & GDK_SHIFT_MASK) || c.alt != bool(mods & GDK_ALT_MASK)) return false;
  // The keyval was lowered while the page writes "Q", so letter case must not count.
  return g_ascii_strcasecmp(key.c_str(), c.key.c_str()) == 0;
}

TEST(NativeKeys, NoAcceleratorTakesAPageShortcut) {
  std::vector<PageCombo> combos = page_combos();
  std::set<std::string> texts;
  // Without these checks a scan that found nothing would let the loops below pass without
  // comparing anything.
  for (const auto& c : combos) texts.insert(c.text);
  // The scan found the page's list.
  ASSERT_TRUE(texts.contains("Mod+Q")) << texts.size() << " combinations found";
  ASSERT_TRUE(texts.contains("Mod+Shift+A"));

  std::set<std::string> actions;
  for (const auto& a : native_accelerators()) {
    actions.insert(std::string(a.action));
    guint keyval = 0;
    GdkModifierType mods{};
    // The accelerator is a string_view, which need not end in a zero byte, so a std::string is
    // made for the C function.
    ASSERT_TRUE(gtk_accelerator_parse(std::string(a.accel).c_str(), &keyval, &mods)) << a.accel;
    for (const auto& c : combos) {
      EXPECT_FALSE(same_keys(c, keyval, mods)) << a.action << " " << a.accel << " takes the page's " << c.text;
    }
  }
  // Quit keeps a key of its own.
  EXPECT_TRUE(actions.contains("app.quit"));
}

// The pairs cover both results: a letter with an extra Shift or Alt is a different key, a comma
// with Shift is not, and a comma with Control differs from one with Alt.
TEST(NativeKeys, TheCheckSeesCollisions) {
  struct Case {
    const char* accel;
    const char* combo;
    bool same;
  } cases[] = {
      {"<Control>q", "Mod+Q", true},
      {"<Control><Shift>q", "Mod+Q", false},
      {"<Control><Shift>q", "Mod+Shift+Q", true},
      {"<Control>comma", "Mod+,", true},
      {"<Control><Shift>comma", "Mod+,", true},
      {"<Control>comma", "Alt+,", false},
      {"<Control>1", "Mod+1", true},
      {"<Control><Alt>q", "Mod+Q", false},
  };
  for (const auto& c : cases) {
    guint keyval = 0;
    GdkModifierType mods{};
    ASSERT_TRUE(gtk_accelerator_parse(c.accel, &keyval, &mods)) << c.accel;
    PageCombo combo;
    ASSERT_TRUE(parse_combo(c.combo, combo)) << c.combo;
    EXPECT_EQ(same_keys(combo, keyval, mods), c.same) << c.accel << " / " << c.combo;
  }
}

}  // namespace
}  // namespace corvane::shell
