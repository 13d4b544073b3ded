#pragma once
// Key forwarding: the keys that page shortcuts use are handed to the page
// even while the focus is inside a message frame, where no page script runs.

#include <string>

namespace corvane::shell {

// Modifier bits handed from the native key handler.
enum KeyModifier : unsigned { kControl = 1, kShift = 2, kAlt = 4, kMeta = 8 };

struct KeyRecord {
  std::string key;
  std::string code;  // omitted when empty
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

// Key and code for a key of the native keyboard (the toolkit's key value and
// hardware key code), without modifiers.
KeyRecord key_for_native(unsigned keyval, unsigned keycode);
// The same with the modifier bits split into the four flags.
KeyRecord key_record(unsigned keyval, unsigned keycode, unsigned modifiers);

// Whether the page gets this key: a key with Control, Alt or Meta held, or
// one of Delete, Escape, Enter, Insert, F1..F99, Browser*.
bool forwarded(const KeyRecord& k);
// The script handing the key to the page, or empty when it is not forwarded.
std::string frame_key_script(const KeyRecord& k);

// Whether the key asks for a context menu: the Menu key, or Shift+F10. The
// window hands these to the page alone, which opens the menu of the focused
// item; the web view's own keyboard menu would take the keyboard from it.
bool menu_key(const KeyRecord& k);
// The script that has the page open that menu.
std::string menu_key_script();

// The script that puts the page's focus on its first control, or with
// `last` on its last one: where Tab, or Shift+Tab, goes round to once it
// left the page.
std::string focus_edge_script(bool last);

}  // namespace corvane::shell
