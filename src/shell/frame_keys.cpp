/*
 * Turns native key events into records and into scripts for the page. key_record joins the
 * platform's key name with the modifier flags, forwarded decides on the result, and
 * frame_key_script writes it as JSON. Each script tests that the page's function exists before
 * calling it.
 */
#include "shell/frame_keys.h"

#include <re2/re2.h>

#include "base/json.h"

namespace corvane::shell {

bool forwarded(const KeyRecord& k) {
  // Comes before the modifier test, so that Control with a nameless key such as Shift is not
  // forwarded.
  if (k.key.empty()) return false;
  if (k.ctrl || k.meta || k.alt) return true;
  static const RE2 special(R"(^(Delete|Escape|Enter|Insert|F\d{1,2}|Browser\w+)$)");
  // The whole name must match: "F12" passes, "F123" does not.
  return RE2::FullMatch(k.key, special);
}

std::string frame_key_script(const KeyRecord& k) {
  if (!forwarded(k)) return {};
  Json j = Json::object();
  j["key"] = k.key;
  if (!k.code.empty()) j["code"] = k.code;
  j["ctrlKey"] = k.ctrl;
  j["shiftKey"] = k.shift;
  j["altKey"] = k.alt;
  j["metaKey"] = k.meta;
  return "window.corvaneFrameKey&&window.corvaneFrameKey(" + json::dump(j) + ")";
}

bool menu_key(const KeyRecord& k) {
  if (k.ctrl || k.alt || k.meta) return false;
  return (k.key == "ContextMenu" && !k.shift) || (k.key == "F10" && k.shift);
}

std::string menu_key_script() { return "window.corvaneMenuKey&&window.corvaneMenuKey()"; }

std::string focus_edge_script(bool last) {
  return std::string("window.corvaneFocusEdge&&window.corvaneFocusEdge(") + (last ? "true" : "false") + ")";
}

KeyRecord key_record(unsigned keyval, unsigned keycode, unsigned modifiers) {
  KeyRecord k = key_for_native(keyval, keycode);
  k.ctrl = modifiers & kControl;
  k.shift = modifiers & kShift;
  k.alt = modifiers & kAlt;
  k.meta = modifiers & kMeta;
  return k;
}

}  // namespace corvane::shell
