// Key names for GDK key values. The digit code comes from the hardware key
// code (evdev + 8), so that it names the key's place whatever the layout.

#include <gdk/gdk.h>

#include "shell/frame_keys.h"

namespace corvane::shell {

namespace {

// Null means that the key has no fixed name here and key_for_native goes on to its character.
// Keypad keys share the names of their main counterparts, so the page cannot tell the two Enter
// keys apart.
const char* named_key(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: return "Enter";
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab: return "Tab";
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: return " ";
    case GDK_KEY_BackSpace: return "Backspace";
    case GDK_KEY_Escape: return "Escape";
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return "Delete";
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
    case GDK_KEY_Help: return "Insert";
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return "Home";
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return "End";
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return "PageUp";
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return "PageDown";
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return "ArrowLeft";
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return "ArrowRight";
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return "ArrowDown";
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return "ArrowUp";
    case GDK_KEY_F1: return "F1";
    case GDK_KEY_F2: return "F2";
    case GDK_KEY_F3: return "F3";
    case GDK_KEY_F4: return "F4";
    case GDK_KEY_F5: return "F5";
    case GDK_KEY_F6: return "F6";
    case GDK_KEY_F7: return "F7";
    case GDK_KEY_F8: return "F8";
    case GDK_KEY_F9: return "F9";
    case GDK_KEY_F10: return "F10";
    case GDK_KEY_F11: return "F11";
    case GDK_KEY_F12: return "F12";
    case GDK_KEY_Menu: return "ContextMenu";
    default: return nullptr;
  }
}

// Hardware key codes of the main keyboard's digit row, 1 to 9 and then 0.
constexpr unsigned kFirstDigitKeycode = 10;
constexpr unsigned kLastDigitKeycode = 19;

}  // namespace

// Named keys return early with an empty code. A key with neither a name nor a printable character,
// such as Shift, leaves with an empty key, which forwarded refuses.
KeyRecord key_for_native(unsigned keyval, unsigned keycode) {
  KeyRecord k;
  if (const char* name = named_key(keyval)) {
    k.key = name;
    return k;
  }
  gunichar ch = gdk_keyval_to_unicode(keyval);
  if (ch != 0 && g_unichar_isprint(ch)) {
    // g_unichar_to_utf8 writes no terminator; the zeroed buffer supplies it, as a character takes
    // at most 6 of the 8 bytes.
    char buf[8] = {};
    g_unichar_to_utf8(ch, buf);
    k.key = buf;
  }
  if (k.key.size() == 1 && g_ascii_isalpha(k.key[0])) k.code = std::string("Key") + g_ascii_toupper(k.key[0]);
  // Keypad digits have the same text as the digit row, so the key value tells them apart.
  bool keypad = keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9;
  // Runs after the letter step and replaces its code when a layout puts a letter on the digit row.
  if (!keypad && keycode >= kFirstDigitKeycode && keycode <= kLastDigitKeycode) {
    // Key code 10 gives 1 and 18 gives 9; 19 gives 10 % 10 = 0.
    unsigned digit = (keycode - kFirstDigitKeycode + 1) % 10;
    k.code = "Digit" + std::to_string(digit);
  }
  return k;
}

}  // namespace corvane::shell
