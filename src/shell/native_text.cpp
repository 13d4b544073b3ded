/*
 * Picks the language for texts shown outside the page and looks up the start-failure lead-in and
 * the menu labels in two fixed tables. ui_language() tries the stored preference, then the locale
 * variables cut down to a bare code, and takes either only if the lead-in table lists it. Nothing
 * is cached, so a call reads the environment and the config file afresh. Both table lookups fall
 * back to English, so callers may pass an unknown code.
 */
#include "shell/native_text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::shell {

namespace fs = std::filesystem;

// These codes decide what ui_language() can return. A language added here also needs a row in
// kMenuLabels, or its menu appears in English.
const std::array<LeadIn, 7> kFatalLeadIns = {{
    {"de", "Corvane konnte nicht gestartet werden:"},
    {"en", "Corvane could not be started:"},
    {"fr", "Impossible de démarrer Corvane :"},
    {"it", "Impossibile avviare Corvane:"},
    {"es", "No se pudo iniciar Corvane:"},
    {"pt", "Não foi possível iniciar o Corvane:"},
    {"pl", "Nie można uruchomić programu Corvane:"},
}};

namespace {

constexpr size_t kMaxConfigBytes = 16 << 20;

const LeadIn* find_language(std::string_view language) {
  for (const auto& l : kFatalLeadIns) {
    if (l.language == language) return &l;
  }
  return nullptr;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// CORVANE_CONFIG_DIR is used as it stands, while the other two bases get "Corvane" appended:
// HOME=/home/ann gives /home/ann/.config/Corvane. A relative XDG_CONFIG_HOME counts as unset. An
// empty path means that no folder is known.
fs::path native_config_dir() {
  if (std::string d = env("CORVANE_CONFIG_DIR"); !d.empty()) return d;
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty() || !fs::path(base).is_absolute()) {
    std::string home = env("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return fs::path(base) / "Corvane";
}

// The Window menu speaks as a Linux desktop does: its commands minimise and
// maximise the window; there is no Dock.
const std::array<std::pair<std::string_view, MenuLabels>, 7> kMenuLabels = {{
    {"de",
     {"Über Corvane", "Einstellungen …", "Corvane beenden", "Bearbeiten", "Widerrufen", "Wiederholen", "Ausschneiden",
      "Kopieren", "Einsetzen", "Alles auswählen", "Fenster", "Minimieren", "Maximieren"}},
    {"en",
     {"About Corvane", "Settings…", "Quit Corvane", "Edit", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All",
      "Window", "Minimize", "Maximize"}},
    {"fr",
     {"À propos de Corvane", "Réglages…", "Quitter Corvane", "Édition", "Annuler", "Rétablir", "Couper", "Copier",
      "Coller", "Tout sélectionner", "Fenêtre", "Réduire", "Maximiser"}},
    {"it",
     {"Informazioni su Corvane", "Impostazioni…", "Esci da Corvane", "Composizione", "Annulla", "Ripeti", "Taglia",
      "Copia", "Incolla", "Seleziona tutto", "Finestra", "Minimizza", "Massimizza"}},
    {"es",
     {"Acerca de Corvane", "Ajustes…", "Salir de Corvane", "Edición", "Deshacer", "Rehacer", "Cortar", "Copiar",
      "Pegar", "Seleccionar todo", "Ventana", "Minimizar", "Maximizar"}},
    {"pt",
     {"Sobre o Corvane", "Ajustes…", "Encerrar Corvane", "Editar", "Desfazer", "Refazer", "Recortar", "Copiar", "Colar",
      "Selecionar Tudo", "Janela", "Minimizar", "Maximizar"}},
    {"pl",
     {"Corvane – informacje", "Ustawienia…", "Zakończ Corvane", "Edycja", "Cofnij", "Powtórz", "Wytnij", "Kopiuj",
      "Wklej", "Zaznacz wszystko", "Okno", "Minimalizuj", "Maksymalizuj"}},
}};

}  // namespace

std::string_view fatal_lead_in(std::string_view language) {
  const LeadIn* l = find_language(language);
  // The second lookup is dereferenced unchecked, so the "en" row must stay in the table.
  return l ? l->text : find_language("en")->text;
}

std::string fatal_message(std::string_view language, const Error& err) {
  return std::string(fatal_lead_in(language)) + "\n\n" + err.text();
}

std::string fatal_message(const Error& err) { return fatal_message(ui_language(), err); }

std::string normalize_language(std::string_view text) {
  std::string t = to_lower(trim(text));
  size_t cut = t.find_first_of("_-.@");
  return cut == std::string::npos ? t : t.substr(0, cut);
}

std::string configured_language() {
  fs::path dir = native_config_dir();
  if (dir.empty()) return {};
  std::ifstream in(dir / "config.json", std::ios::binary);
  if (!in) return {};
  // One byte more than the limit is asked for, so that a file of exactly 16 MiB is accepted and a
  // longer one shows itself by filling the buffer.
  std::string data(kMaxConfigBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer sets eof and fail, which is normal here; only bad means a read
  // error.
  if (in.bad()) return {};
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxConfigBytes) return {};
  try {
    Json doc = json::parse(data);
    if (!doc.is_object()) return {};
    auto prefs = doc.find("prefs");
    if (prefs == doc.end() || !prefs->is_object()) return {};
    auto lang = prefs->find("language");
    if (lang == prefs->end() || !lang->is_string()) return {};
    return lang->get<std::string>();
  } catch (const std::exception&) {
    return {};
  }
}

std::string system_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(name);
    // A value of C or POSIX does not end the search: LC_ALL=POSIX with LANG=de_AT gives "de_AT".
    if (!v.empty() && v != "C" && v != "POSIX") return v;
  }
  return {};
}

std::string ui_language() {
  // The preference is compared without normalising, so "en-GB" or "FR" matches no row and the
  // system language decides.
  if (std::string configured = configured_language(); find_language(configured)) return configured;
  if (std::string sys = normalize_language(system_language()); find_language(sys)) return sys;
  return "en";
}

const MenuLabels& menu_labels(std::string_view language) {
  for (const auto& [lang, labels] : kMenuLabels) {
    if (lang == language) return labels;
  }
  // Index 1 is the English row; reordering the table would change the fallback.
  return kMenuLabels[1].second;
}

}  // namespace corvane::shell
