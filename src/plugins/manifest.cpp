/*
 * Loads a plug-in folder's manifest from JSON, checks it rule by rule and reports the first
 * failure as an Error. read_manifest drives the path: file to text, text to Manifest,
 * Manifest::validate for the rules that need no disk, then check_icon_files for those that do. The
 * validators share the compiled patterns, clean_rel for relative paths and validate_item for what
 * ribbon, button and module entries have in common. Permission texts, platform names and the
 * version rule can be used without a manifest.
 */
#include "plugins/manifest.h"

#include <sys/stat.h>

#include <charconv>
#include <set>

#include <re2/re2.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::plugins {

// The strings are the keys of the JSON file and partly differ from the member names, such as
// readingPane for reading_pane. omit_empty keeps empty members out of the encoded form;
// contributes lacks it and is written as {} when nothing is set. A key absent from the input
// leaves its member empty, so the validators have to test for that.
CORVANE_JSON_RECORD(Service, json::field("executable", &Service::executable),
                    json::field("args", &Service::args, json::omit_empty))

CORVANE_JSON_RECORD(RibbonItem, json::field("id", &RibbonItem::id), json::field("module", &RibbonItem::module),
                    json::field("group", &RibbonItem::group, json::omit_empty),
                    json::field("label", &RibbonItem::label), json::field("icon", &RibbonItem::icon, json::omit_empty),
                    json::field("large", &RibbonItem::large, json::omit_empty),
                    json::field("panel", &RibbonItem::panel, json::omit_empty))

CORVANE_JSON_RECORD(ButtonItem, json::field("id", &ButtonItem::id), json::field("label", &ButtonItem::label),
                    json::field("icon", &ButtonItem::icon, json::omit_empty),
                    json::field("panel", &ButtonItem::panel, json::omit_empty))

CORVANE_JSON_RECORD(ModuleItem, json::field("id", &ModuleItem::id), json::field("label", &ModuleItem::label),
                    json::field("icon", &ModuleItem::icon, json::omit_empty), json::field("page", &ModuleItem::page))

CORVANE_JSON_RECORD(Contributes, json::field("ribbon", &Contributes::ribbon, json::omit_empty),
                    json::field("readingPane", &Contributes::reading_pane, json::omit_empty),
                    json::field("compose", &Contributes::compose, json::omit_empty),
                    json::field("beforeSend", &Contributes::before_send, json::omit_empty),
                    json::field("modules", &Contributes::modules, json::omit_empty))

CORVANE_JSON_RECORD(Manifest, json::field("id", &Manifest::id), json::field("name", &Manifest::name),
                    json::field("version", &Manifest::version),
                    json::field("author", &Manifest::author, json::omit_empty),
                    json::field("description", &Manifest::description, json::omit_empty),
                    json::field("homepage", &Manifest::homepage, json::omit_empty),
                    json::field("apiVersion", &Manifest::api_version),
                    json::field("background", &Manifest::background, json::omit_empty),
                    json::field("service", &Manifest::service, json::omit_empty),
                    json::field("permissions", &Manifest::permissions, json::omit_empty),
                    json::field("contributes", &Manifest::contributes))

namespace {

// Limits ending in Bytes count bytes, not characters: 20 umlauts of two bytes each in UTF-8
// already fill a label's 40.
constexpr size_t kMaxIDBytes = 100;
constexpr size_t kMaxNameBytes = 80;
constexpr size_t kMaxLabelBytes = 40;
constexpr size_t kMaxGroupBytes = 40;
constexpr size_t kMaxIconPathBytes = 200;
constexpr size_t kMaxArgs = 32;
constexpr size_t kMaxArgBytes = 1000;
constexpr size_t kMaxModules = 2;
constexpr size_t kMaxButtons = 3;
constexpr off_t kMaxIconFileBytes = 262144;

// The patterns, compiled once at first use.
struct Patterns {
  // Needs at least two lower-case segments, each joined by a single dot or dash: "hello" and
  // "a..b" fail, "com-example.a-b" passes.
  RE2 plugin_id{R"(^[a-z0-9]+(?:[.-][a-z0-9]+)+$)"};
  RE2 version{R"(^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$)"};
  // The leading "*." is optional, but two labels must follow it: "*.example.com:8443" matches,
  // "localhost" and "*.com" don't.
  RE2 network_host{R"(^(?:\*\.)?[a-z0-9-]+(?:\.[a-z0-9-]+)+(?::\d{1,5})?$)"};
  RE2 item_id{R"(^[A-Za-z0-9_-]{1,64}$)"};
  RE2 platform{R"(^(?:windows|darwin|linux)(?:-(?:amd64|arm64))?$)"};
  // Letters only, so a built-in name can't contain the dot of a file extension and the two kinds
  // of icon never overlap.
  RE2 icon_name{R"(^[A-Za-z]{1,40}$)"};
  RE2 method{R"(^[A-Za-z][A-Za-z0-9_.]{0,63}$)"};
  RE2 event_name{R"(^[A-Za-z0-9_.-]{1,64}$)"};
};

// The function-local static is built on the first call, and the language makes that initialization
// thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Takes a member pointer, so the constants below can name a pattern without compiling it.
// FullMatch must cover the entire string, so extra text around a valid part is a mismatch.
bool full_match(std::string_view s, RE2 Patterns::*which) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), patterns().*which);
}

const auto kPluginIDPattern = &Patterns::plugin_id;
const auto kVersionPattern = &Patterns::version;
const auto kNetworkHostPattern = &Patterns::network_host;
const auto kItemIDPattern = &Patterns::item_id;
const auto kPlatformPattern = &Patterns::platform;
const auto kIconNamePattern = &Patterns::icon_name;
const auto kMethodPattern = &Patterns::method;
const auto kEventNamePattern = &Patterns::event_name;

constexpr std::string_view kNetworkPrefix = "network:";

bool is_icon_name(std::string_view icon) { return full_match(icon, kIconNamePattern); }

// The extension of the last path element, from its last ".".
std::string extension(std::string_view p) {
  // The folders are cut off first so that a dot in their names doesn't count: "v1.2/icon" has no
  // extension, "img/i.svg" has ".svg".
  auto slash = p.rfind('/');
  auto base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Accepts an empty string for no icon, a built-in name, or a relative .svg or .png path. Only the
// text is judged; check_icon_files looks for the file itself.
void validate_icon(const std::string& icon) {
  if (icon.empty() || is_icon_name(icon)) return;
  auto ext = to_lower(extension(icon));
  if ((ext != ".svg" && ext != ".png") || icon.size() > kMaxIconPathBytes) {
    throw errorf("invalid icon {} (expected a built-in name or an .svg/.png file)", quote(icon));
  }
  try {
    clean_rel(icon);
  } catch (const Error& e) {
    throw wrapf(e, "icon: {}", e);
  }
}

// Checks what all item kinds share and records the id in the caller's set. With a fresh set per
// kind, ids are unique within that kind only, so a ribbon and a compose item may share one. path
// is the panel or page, where empty means none.
void validate_item(std::string_view kind, const std::string& id, const std::string& label, const std::string& icon,
                   const std::string& path, std::set<std::string>& seen) {
  if (!full_match(id, kItemIDPattern) || seen.count(id) > 0) {
    throw errorf("invalid or duplicate {} item id {}", kind, quote(id));
  }
  if (trim_view(label).empty() || label.size() > kMaxLabelBytes) {
    throw errorf("{} item {}: label missing or too long", kind, quote(id));
  }
  try {
    validate_icon(icon);
  } catch (const Error& e) {
    throw wrapf(e, "{} item {}: {}", kind, quote(id), e);
  }
  if (!path.empty()) {
    try {
      clean_rel(path);
    } catch (const Error& e) {
      throw wrapf(e, "{} item {}: {}", kind, quote(id), e);
    }
  }
  seen.insert(id);
}

// Checks the entries of every platform, not just the running one, so a bad key or path shows up on
// whichever system reads the manifest.
void validate_service(const Service& s) {
  if (s.executable.empty()) throw Error("service: no executable given");
  for (const auto& [platform, program] : s.executable) {
    if (!full_match(platform, kPlatformPattern)) {
      throw errorf("service: unknown platform {} (expected e.g. windows-amd64, darwin-arm64, linux)", quote(platform));
    }
    try {
      clean_rel(program);
    } catch (const Error& e) {
      throw wrapf(e, "service: {}", e);
    }
  }
  if (s.args.size() > kMaxArgs) throw Error("service: too many arguments");
  for (const auto& a : s.args) {
    if (a.size() > kMaxArgBytes || a.find('\0') != std::string::npos) throw Error("service: invalid argument");
  }
}

void validate_permissions(const std::vector<std::string>& perms) {
  std::set<std::string> seen;
  for (const auto& p : perms) {
    if (!seen.insert(p).second) throw errorf("duplicate permission {}", quote(p));
    // A network permission carries its host in the text and is matched by pattern; the others must
    // be keys of consent_texts. A bare "network:" leaves an empty host, which the pattern rejects.
    if (p.starts_with(kNetworkPrefix)) {
      if (!valid_network_host(std::string_view(p).substr(kNetworkPrefix.size()))) {
        throw errorf("invalid network permission {}", quote(p));
      }
    } else if (consent_texts().count(p) == 0) {
      throw errorf("unknown permission {}", quote(p));
    }
  }
}

void validate_modules(const std::vector<ModuleItem>& modules) {
  if (modules.size() > kMaxModules) throw errorf("at most {} modules allowed", kMaxModules);
  std::set<std::string> seen;
  for (const auto& m : modules) {
    if (is_reserved_module(m.id)) throw errorf("module id {} is reserved", quote(m.id));
    // validate_item skips an empty path, so the mandatory page needs its own test.
    if (m.page.empty()) throw errorf("module {}: page missing", quote(m.id));
    validate_item("module", m.id, m.label, m.icon, m.page, seen);
  }
}

void validate_compose(const Manifest& m) {
  const auto& c = m.contributes;
  if (c.compose.size() > kMaxButtons) throw errorf("at most {} compose items allowed", kMaxButtons);
  if ((!c.compose.empty() || c.before_send) && !m.requests("compose.edit")) {
    throw errorf("compose items and beforeSend require the permission {}", quote("compose.edit"));
  }
  if (c.before_send && m.background.empty() && !m.service) {
    throw Error("beforeSend requires a background page or a service");
  }
  std::set<std::string> seen;
  for (const auto& b : c.compose) validate_item("compose", b.id, b.label, b.icon, b.panel, seen);
}

// The distinct icon files the manifest names, in contribution order.
std::vector<std::string> icon_files(const Manifest& m) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& icon) {
    if (icon.empty() || is_icon_name(icon) || !seen.insert(icon).second) return;
    out.push_back(icon);
  };
  for (const auto& i : m.contributes.ribbon) add(i.icon);
  for (const auto& i : m.contributes.reading_pane) add(i.icon);
  for (const auto& i : m.contributes.compose) add(i.icon);
  for (const auto& i : m.contributes.modules) add(i.icon);
  return out;
}

void check_icon_files(const Manifest& m, const std::filesystem::path& dir) {
  for (const auto& icon : icon_files(m)) {
    std::string rel;
    try {
      rel = clean_rel(icon);
    } catch (const Error& e) {
      throw wrapf(e, "icon: {}", e);
    }
    struct stat st {};
    // lstat describes a symbolic link itself instead of its target, so a link fails S_ISREG and is
    // reported like an absent file, as is a directory.
    if (::lstat((dir / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw errorf("icon file {} is missing", quote(icon));
    }
    if (st.st_size > kMaxIconFileBytes) {
      throw errorf("icon file {} is larger than {} KB", quote(icon), kMaxIconFileBytes / 1024);
    }
  }
}

// A whole decimal number with an optional sign.
std::optional<long long> parse_int(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. The second sign
  // test keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An overflow sets ec, and leftover text such as the ".1" of "6.1" makes end stop early; either
  // one makes the number invalid.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at the first dot only: "1.6" gives (1, 6), "1" gives (1, 0), and "1.6.1" fails because
// the rest, "6.1", is no whole number.
std::optional<std::pair<long long, long long>> split_version(std::string_view v) {
  auto dot = v.find('.');
  auto major = parse_int(v.substr(0, dot));
  if (!major) return std::nullopt;
  long long minor = 0;
  if (dot != std::string_view::npos) {
    auto m = parse_int(v.substr(dot + 1));
    if (!m) return std::nullopt;
    minor = *m;
  }
  return std::make_pair(*major, minor);
}

}  // namespace

// The names returned here and by platform_arch must stay among those the platform pattern allows,
// as executable_for joins them into the keys it looks up.
std::string_view platform_os() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view platform_arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::optional<std::string> Service::executable_for() const {
  std::string os(platform_os());
  if (auto it = executable.find(os + "-" + std::string(platform_arch())); it != executable.end()) return it->second;
  if (auto it = executable.find(os); it != executable.end()) return it->second;
  return std::nullopt;
}

// The keys double as the list of fixed permissions that validate_permissions accepts, so an entry
// added here also makes that permission valid.
const std::map<std::string, std::string>& consent_texts() {
  static const std::map<std::string, std::string> texts = {
      {"mail.read", "E-Mails und Ordner lesen"},
      {"mail.compose", "Nachrichtenfenster mit vorbereitetem Inhalt öffnen"},
      {"calendar.read", "Kalender und Termine lesen"},
      {"calendar.write", "Termine anlegen und ändern"},
      {"contacts.read", "Kontakte lesen"},
      {"contacts.write", "Kontakte anlegen und ändern"},
      {"files.read", "Dateien in der Ablage lesen"},
      {"files.write", "Dateien in der Ablage speichern"},
      {"compose.edit", "Die gerade verfasste Nachricht lesen und ändern"},
      {"process", "Ein eigenes Programm auf diesem Computer ausführen (mit Ihren Benutzerrechten)"},
  };
  return texts;
}

// Works on unchecked input too: an unknown permission stays in the result with an empty text
// instead of being dropped. The map sorts the permissions and merges repeats.
std::map<std::string, std::string> permission_texts(const std::vector<std::string>& perms) {
  std::map<std::string, std::string> out;
  for (const auto& p : perms) {
    if (p.starts_with(kNetworkPrefix)) {
      out[p] = "Verbindungen zu " + p.substr(kNetworkPrefix.size()) + " aufbauen";
    } else if (auto it = consent_texts().find(p); it != consent_texts().end()) {
      out[p] = it->second;
    } else {
      out[p] = "";
    }
  }
  return out;
}

bool valid_plugin_id(std::string_view id) { return full_match(id, kPluginIDPattern); }
bool valid_method_name(std::string_view name) { return full_match(name, kMethodPattern); }
bool valid_event_name(std::string_view name) { return full_match(name, kEventNamePattern); }
bool valid_network_host(std::string_view host) { return full_match(host, kNetworkHostPattern); }

bool is_reserved_module(std::string_view id) {
  return id == "mail" || id == "calendar" || id == "people" || id == "files";
}

// Resolves the path purely as text, without touching the disk: empty and "." elements vanish, and
// ".." removes the element before it. "./a//b/../c.js" collects a and b, drops b, adds c.js and
// returns "a/c.js".
std::string clean_rel(std::string_view path) {
  auto invalid = [&] { return errorf("invalid path {}", quote(path)); };
  // Windows treats a backslash as a separator, which the split below would miss. The test for
  // empty comes first because front() needs a character.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.front() == '/') {
    throw invalid();
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= path.size();) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto elem = path.substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    // A ".." with nothing left to remove is kept, so it ends up as the first part.
    if (elem == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(elem);
    }
  }
  // "a/../../x" ends as ".." and "x", which lies above the package folder, and "a/.." ends as
  // nothing; neither names something inside it.
  if (parts.empty() || parts.front() == "..") throw invalid();
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The major numbers must be equal and the wanted minor no higher than ours: with 1.6 provided, "1"
// and "1.0" pass, "1.7" and "2.0" don't.
bool compatible(std::string_view api_version) {
  auto have = split_version(api_version);
  auto ours = split_version(kApiVersion);
  // ours is dereferenced without a test, so kApiVersion has to keep a form that split_version can
  // read.
  return have && have->first == ours->first && have->second <= ours->second;
}

bool Manifest::requests(std::string_view perm) const {
  for (const auto& p : permissions) {
    if (p == perm) return true;
  }
  return false;
}

// The order of the checks decides which message a manifest with several failures gets. Trimming
// comes first, so a name made of blanks counts as missing and the length limit applies to the
// trimmed text.
void Manifest::validate() {
  name = trim(name);
  if (!valid_plugin_id(id) || id.size() > kMaxIDBytes) {
    throw errorf("invalid plug-in id {} (expected reverse domain notation, e.g. com.example.hello)", quote(id));
  }
  if (name.empty() || name.size() > kMaxNameBytes) throw Error("plug-in name missing or too long");
  if (!full_match(version, kVersionPattern))
    throw errorf("invalid version {} (expected semantic version)", quote(version));
  if (!compatible(api_version)) {
    throw errorf("plug-in requires API version {}, Corvane provides {}", quote(api_version), kApiVersion);
  }
  if (!background.empty()) {
    try {
      clean_rel(background);
    } catch (const Error& e) {
      throw wrapf(e, "background: {}", e);
    }
  }
  if (service) validate_service(*service);
  validate_permissions(permissions);
  validate_modules(contributes.modules);

  std::set<std::string> ribbon_ids;
  for (const auto& r : contributes.ribbon) {
    bool own = false;
    // A ribbon item may sit in a built-in module or in one that this same manifest declares.
    for (const auto& m : contributes.modules) own = own || m.id == r.module;
    if (!is_reserved_module(r.module) && !own) {
      throw errorf("ribbon item {}: unknown module {}", quote(r.id), quote(r.module));
    }
    if (r.group.size() > kMaxGroupBytes) throw errorf("ribbon item {}: group too long", quote(r.id));
    validate_item("ribbon", r.id, r.label, r.icon, r.panel, ribbon_ids);
  }

  const auto& pane = contributes.reading_pane;
  if (pane.size() > kMaxButtons) throw errorf("at most {} reading pane items allowed", kMaxButtons);
  if (!pane.empty() && !requests("mail.read")) {
    throw Error("reading pane items require the permission \"mail.read\"");
  }
  std::set<std::string> pane_ids;
  for (const auto& b : pane) validate_item("reading pane", b.id, b.label, b.icon, b.panel, pane_ids);

  validate_compose(*this);

  // Both or neither: comparing the two booleans catches a service without the permission as well
  // as the permission without a service.
  if (requests("process") != service.has_value()) {
    throw errorf("a service requires the permission {} (and the permission requires a service)", quote("process"));
  }
}

// Hands each Error back in the result instead of throwing it. A file that can't be read or decoded
// leaves the manifest at its defaults; only a decoding error gets the file name put in front.
ManifestRead read_manifest(const std::filesystem::path& dir) {
  ManifestRead out;
  std::string data;
  try {
    data = read_file(dir / kManifestFile);
  } catch (const Error& e) {
    out.error = e;
    return out;
  }
  try {
    out.manifest = json::decode<Manifest>(data);
  } catch (const Error& e) {
    out.error = wrapf(e, "invalid {}: {}", kManifestFile, e);
    return out;
  }
  try {
    out.manifest.validate();
    check_icon_files(out.manifest, dir);
  } catch (const Error& e) {
    out.error = e;
  }
  return out;
}

}  // namespace corvane::plugins
