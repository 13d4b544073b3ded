#pragma once
// Texts the program shows natively, before or beside the page: the language
// they are in, the start-failure message and the menu labels.

#include <array>
#include <string>
#include <string_view>

namespace corvane {
class Error;
}

namespace corvane::shell {

// The languages of native texts, each with its start-failure lead-in.
struct LeadIn {
  std::string_view language;
  std::string_view text;
};
extern const std::array<LeadIn, 7> kFatalLeadIns;

// The lead-in for a language, the English one for any other.
std::string_view fatal_lead_in(std::string_view language);
// The lead-in in the native-text language, two line breaks, the error text.
std::string fatal_message(const Error& err);
std::string fatal_message(std::string_view language, const Error& err);

// "pt_BR.UTF-8" -> "pt", " de-DE " -> "de".
std::string normalize_language(std::string_view text);
// The "language" preference as stored in config.json, or empty.
std::string configured_language();
// The first of LC_ALL, LC_MESSAGES and LANG that is set and not C or POSIX.
std::string system_language();
// The language of native texts: configured, else system, else "en".
std::string ui_language();

// The 13 menu labels of the window's menu bar: About, Settings, Quit, Edit,
// Undo, Redo, Cut, Copy, Paste, Select All, Window, Minimize, Zoom.
enum MenuLabel {
  kAbout,
  kSettings,
  kQuit,
  kEdit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kWindow,
  kMinimize,
  kZoom,
  kMenuLabelCount
};
using MenuLabels = std::array<std::string_view, kMenuLabelCount>;
// The labels for a language, the English ones for any other.
const MenuLabels& menu_labels(std::string_view language);

}  // namespace corvane::shell
