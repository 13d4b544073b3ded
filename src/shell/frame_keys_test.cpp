/*
 * Checks the path from a native key to the script for the page, in the order in which the code
 * runs it: key and code first, then the forwarding and menu rules, then the exact script text.
 * Most cases start from GDK key values and hardware key codes, so they also exercise the Linux key
 * table; a few records are built by hand for names which that table does not produce.
 */
#include <gdk/gdk.h>

#include <gtest/gtest.h>

#include "shell/frame_keys.h"

namespace corvane::shell {
namespace {

// Hardware key codes (evdev + 8) of a standard keyboard.
constexpr unsigned kKeycode1 = 10;
// The 0 key follows the 9 in the row, so it has the highest code of the ten.
constexpr unsigned kKeycode0 = 19;
constexpr unsigned kKeycodeA = 38;
constexpr unsigned kKeycodeR = 27;
constexpr unsigned kKeycodeF = 41;
constexpr unsigned kKeycodeKP1 = 87;
// Lies outside the digit row's 10 to 19, so it adds no "Digit" code.
constexpr unsigned kOther = 100;

// The digit code follows the key's place and the key text follows the layout: "1", "!" and "&" on
// key code 10 all give "Digit1". The keypad's 1 has the same text but no code, and Shift alone
// gives two empty strings.
TEST(FrameKeys, KeyAndCode) {
  struct Case {
    unsigned keyval, keycode;
    std::string key, code;
  } cases[] = {
      {GDK_KEY_Return, 36, "Enter", ""},
      {GDK_KEY_KP_Enter, 104, "Enter", ""},
      {GDK_KEY_Tab, 23, "Tab", ""},
      {GDK_KEY_ISO_Left_Tab, 23, "Tab", ""},
      {GDK_KEY_space, 65, " ", ""},
      {GDK_KEY_BackSpace, 22, "Backspace", ""},
      {GDK_KEY_Escape, 9, "Escape", ""},
      {GDK_KEY_Delete, 119, "Delete", ""},
      {GDK_KEY_Insert, 118, "Insert", ""},
      {GDK_KEY_Home, 110, "Home", ""},
      {GDK_KEY_End, 115, "End", ""},
      {GDK_KEY_Page_Up, 112, "PageUp", ""},
      {GDK_KEY_Page_Down, 117, "PageDown", ""},
      {GDK_KEY_Left, 113, "ArrowLeft", ""},
      {GDK_KEY_Right, 114, "ArrowRight", ""},
      {GDK_KEY_Down, 116, "ArrowDown", ""},
      {GDK_KEY_Up, 111, "ArrowUp", ""},
      {GDK_KEY_F1, 67, "F1", ""},
      {GDK_KEY_F12, 96, "F12", ""},
      {GDK_KEY_a, kKeycodeA, "a", "KeyA"},
      {GDK_KEY_A, kKeycodeA, "A", "KeyA"},
      {GDK_KEY_1, kKeycode1, "1", "Digit1"},
      {GDK_KEY_0, kKeycode0, "0", "Digit0"},
      {GDK_KEY_exclam, kKeycode1, "!", "Digit1"},
      {GDK_KEY_ampersand, kKeycode1, "&", "Digit1"},
      {GDK_KEY_KP_1, kKeycodeKP1, "1", ""},
      {GDK_KEY_question, 61, "?", ""},
      {GDK_KEY_adiaeresis, 48, "\u00e4", ""},
      {GDK_KEY_Shift_L, 50, "", ""},
      {GDK_KEY_comma, kOther, ",", ""},
  };
  for (const auto& c : cases) {
    KeyRecord k = key_for_native(c.keyval, c.keycode);
    EXPECT_EQ(k.key, c.key) << c.keyval;
    EXPECT_EQ(k.code, c.code) << c.keyval;
  }
}

// Shift alone does not forward a letter, while F12 passes by its name with or without it. The left
// arrow passes here because Alt is held; the up arrow without a modifier stays in the frame.
// Control with the Shift key itself is refused because its key text is empty.
TEST(FrameKeys, ForwardingRule) {
  struct Case {
    unsigned keyval, keycode, mods;
    bool want;
  } cases[] = {
      {GDK_KEY_r, kKeycodeR, kMeta, true},
      {GDK_KEY_f, kKeycodeF, kControl, true},
      {GDK_KEY_Left, 113, kAlt, true},
      {GDK_KEY_a, kKeycodeA, 0, false},
      {GDK_KEY_A, kKeycodeA, kShift, false},
      {GDK_KEY_Tab, 23, 0, false},
      {GDK_KEY_BackSpace, 22, 0, false},
      {GDK_KEY_Up, 111, 0, false},
      {GDK_KEY_Escape, 9, 0, true},
      {GDK_KEY_Return, 36, 0, true},
      {GDK_KEY_Delete, 119, 0, true},
      {GDK_KEY_Insert, 118, 0, true},
      {GDK_KEY_F1, 67, 0, true},
      {GDK_KEY_F12, 96, kShift, true},
      {GDK_KEY_Shift_L, 50, kControl, false},
      {GDK_KEY_space, 65, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwarded(key_record(c.keyval, c.keycode, c.mods)), c.want) << c.keyval << " " << c.mods;
  }
  // The key table has no "Browser" names, so this record is made by hand.
  EXPECT_TRUE(forwarded(KeyRecord{"BrowserBack", "", false, false, false, false}));
  // The pattern allows one or two digits after the F.
  EXPECT_FALSE(forwarded(KeyRecord{"F123", "", false, false, false, false}));
}

// Shift is required for F10 and, by the rule in menu_key, not allowed for the Menu key; Control
// rules out both.
TEST(FrameKeys, MenuKeys) {
  struct Case {
    unsigned keyval, mods;
    bool want;
  };
  const Case cases[] = {
      {GDK_KEY_Menu, 0, true},         {GDK_KEY_F10, kShift, true},
      {GDK_KEY_F10, 0, false},         {GDK_KEY_F10, kShift | kControl, false},
      {GDK_KEY_Menu, kControl, false}, {GDK_KEY_F9, kShift, false},
  };
  // One key code serves all cases, since menu_key looks at the key text and the modifiers but not
  // at the code.
  for (const auto& c : cases)
    EXPECT_EQ(menu_key(key_record(c.keyval, 76, c.mods)), c.want) << c.keyval << " " << c.mods;
  EXPECT_EQ(menu_key_script(), "window.corvaneMenuKey&&window.corvaneMenuKey()");
}

TEST(FrameKeys, Script) {
  // The comparison is of exact text, so it also fixes the order of the members, which is the order
  // in which frame_key_script adds them.
  EXPECT_EQ(frame_key_script(key_record(GDK_KEY_1, kKeycode1, kControl | kShift)),
            R"(window.corvaneFrameKey&&window.corvaneFrameKey({"key":"1","code":"Digit1","ctrlKey":true,)"
            R"("shiftKey":true,"altKey":false,"metaKey":false}))");
  // Escape has no code, so the member is left out instead of being sent as an empty string.
  EXPECT_EQ(frame_key_script(key_record(GDK_KEY_Escape, 9, 0)),
            R"(window.corvaneFrameKey&&window.corvaneFrameKey({"key":"Escape","ctrlKey":false,)"
            R"("shiftKey":false,"altKey":false,"metaKey":false}))");
  // The key text stays inside a JSON string whatever it holds.
  KeyRecord quote{"\")</script>\\", "", true, false, false, false};
  // Control is set in this record, as otherwise the script would be empty and the quoting would go
  // unchecked.
  EXPECT_EQ(frame_key_script(quote),
            R"(window.corvaneFrameKey&&window.corvaneFrameKey({"key":"\")</script>\\","ctrlKey":true,)"
            R"("shiftKey":false,"altKey":false,"metaKey":false}))");
  // A plain letter is not forwarded, which shows as an empty script.
  EXPECT_EQ(frame_key_script(key_record(GDK_KEY_a, kKeycodeA, 0)), "");
}

}  // namespace
}  // namespace corvane::shell
