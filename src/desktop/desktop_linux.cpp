// The Linux side of the desktop functions: xdg-open and xdg-mime as child
// processes, the file manager and the notification server over the session
// bus, extended attributes for download marks and fontconfig for fonts. GIO
// and fontconfig are opened when first used (base/library.h).

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>

#include "base/error.h"
#include "base/file.h"
#include "base/library.h"
#include "base/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop {

namespace fs = std::filesystem;

namespace {

// The one list of GIO functions in use. It expands twice, into the members of Gio and into their
// lookups, so a new function needs only an entry here. variant_type_checked_ is the function
// behind the G_VARIANT_TYPE macro; it is listed because the macro would call GLib directly instead
// of through the table.
#define CORVANE_GIO_FUNCTIONS(X)          \
  X(dbus_address_get_for_bus_sync)        \
  X(dbus_connection_call_sync)            \
  X(dbus_connection_new_for_address_sync) \
  X(error_free)                           \
  X(filename_to_uri)                      \
  X(free)                                 \
  X(markup_escape_text)                   \
  X(object_unref)                         \
  X(variant_builder_init)                 \
  X(variant_get)                          \
  X(variant_iter_free)                    \
  X(variant_iter_next)                    \
  X(variant_new)                          \
  X(variant_type_checked_)                \
  X(variant_unref)

// GIO's functions and those of the libraries it brings, without their "g_".
struct Gio {
// decltype takes the exact signature from the header without referring to the symbol, so no link
// to the library arises.
#define CORVANE_GIO_MEMBER(name) decltype(&::g_##name) name = nullptr;
  CORVANE_GIO_FUNCTIONS(CORVANE_GIO_MEMBER)
#undef CORVANE_GIO_MEMBER
};

const Gio& gio() {
  // Filled once, on first use, even with several threads calling. If the loading throws, the
  // static stays uninitialised and the next call tries again.
  static const Gio lib = [] {
    constexpr const char* file = "libgio-2.0.so.0";
    void* handle = open_library(file);
    Gio g;
#define CORVANE_GIO_RESOLVE(name) resolve_function(g.name, handle, file, "g_" #name);
    CORVANE_GIO_FUNCTIONS(CORVANE_GIO_RESOLVE)
#undef CORVANE_GIO_RESOLVE
    return g;
  }();
  return lib;
}

#define CORVANE_FONTCONFIG_FUNCTIONS(X) \
  X(InitLoadConfigAndFonts)             \
  X(PatternCreate)                      \
  X(ObjectSetBuild)                     \
  X(FontList)                           \
  X(PatternGetString)                   \
  X(FontSetDestroy)                     \
  X(ObjectSetDestroy)                   \
  X(PatternDestroy)                     \
  X(ConfigDestroy)

// fontconfig's functions, without their "Fc".
struct Fontconfig {
// Same scheme as for GIO: one list gives both the typed pointers and the lookups by name.
#define CORVANE_FONTCONFIG_MEMBER(name) decltype(&::Fc##name) name = nullptr;
  CORVANE_FONTCONFIG_FUNCTIONS(CORVANE_FONTCONFIG_MEMBER)
#undef CORVANE_FONTCONFIG_MEMBER
};

const Fontconfig& fontconfig() {
  static const Fontconfig lib = [] {
    constexpr const char* file = "libfontconfig.so.1";
    void* handle = open_library(file);
    Fontconfig f;
#define CORVANE_FONTCONFIG_RESOLVE(name) resolve_function(f.name, handle, file, "Fc" #name);
    CORVANE_FONTCONFIG_FUNCTIONS(CORVANE_FONTCONFIG_RESOLVE)
#undef CORVANE_FONTCONFIG_RESOLVE
    return f;
  }();
  return lib;
}

// The deleters go through the loaded table too. unique_ptr does not call them for null, so an
// unset error needs no test.
struct GErrorFree {
  void operator()(GError* e) const { gio().error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { gio().object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { gio().variant_unref(v); }
};
struct GFree {
  void operator()(gpointer p) const { gio().free(p); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using CharPtr = std::unique_ptr<char, GFree>;

constexpr int kBusTimeoutMs = 5000;

// A private connection to the session bus for one operation, so that every
// call sees the bus of the current environment.
std::unique_ptr<GDBusConnection, GObjectUnref> session_bus() {
  GError* raw = nullptr;
  CharPtr address(gio().dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (!address) throw errorf("session bus: {}", err ? err->message : "no address");
  // GLib expects the error pointer to be null on entry; the earlier error, if there was one,
  // already belongs to err.
  raw = nullptr;
  GDBusConnection* conn = gio().dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  err.reset(raw);
  if (!conn) throw errorf("session bus: {}", err ? err->message : "connection failed");
  return std::unique_ptr<GDBusConnection, GObjectUnref>(conn);
}

// Waits up to kBusTimeoutMs for the reply. A floating args value is taken over by the call, so
// callers pass a fresh variant_new result and do not release it. A null reply type accepts every
// answer; otherwise an answer of another type counts as an error.
VariantPtr bus_call(GDBusConnection* conn, const char* name, const char* path, const char* iface, const char* method,
                    GVariant* args, const GVariantType* reply) {
  GError* raw = nullptr;
  GVariant* v = gio().dbus_connection_call_sync(conn, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                                kBusTimeoutMs, nullptr, &raw);
  ErrorPtr err(raw);
  if (!v) throw Error(err ? err->message : "no reply");
  return VariantPtr(v);
}

// Normalises by text alone, without following links: in /home/u, "docs/../a.pdf" becomes
// "/home/u/a.pdf". If the current folder can't be determined, the path is returned as given.
std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path.string() : abs.lexically_normal().string();
}

// Only a failure to start is reported, with the target added to the text; what xdg-open does
// afterwards isn't seen here.
void launch(const std::string& target) {
  try {
    detail::start_command({"xdg-open", target});
  } catch (const Error& e) {
    throw wrapf(e, "open {}: {}", target, e);
  }
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

void open_file(const fs::path& path) {
  struct stat st {};
  // Checked here because a missing file would otherwise go unnoticed, as the opener's exit status
  // is not looked at. stat follows links, so a dangling link is refused as well.
  if (::stat(path.c_str(), &st) != 0) throw errorf("stat {}: {}", path.string(), errno_text(errno));
  // Absolute, so that no name can pass for an option of the opener.
  launch(absolute_text(path));
}

void reveal(const fs::path& path) {
  std::string abs = absolute_text(path);
  try {
    // Needs an absolute path and escapes it, so "Bericht 1.pdf" ends in "Bericht%201.pdf".
    CharPtr uri(gio().filename_to_uri(abs.c_str(), nullptr, nullptr));
    if (!uri) throw Error("not a file name");
    auto bus = session_bus();
    // The ^as format reads a C array up to its null entry, so the terminator is required.
    const char* items[] = {uri.get(), nullptr};
    bus_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
             "ShowItems", gio().variant_new("(^ass)", items, ""), nullptr);
  } catch (const Error&) {
    // Without a file manager that can select the file, its folder is shown.
    launch(fs::path(abs).parent_path().string());
  }
}

void mark_downloaded(const fs::path& path, std::string_view origin_url) {
  std::string value(origin_url);
  // Flag 0 creates the attribute or replaces an existing one. Without an origin the attribute is
  // still set, with a value of length zero.
  if (::setxattr(path.c_str(), "user.xdg.origin.url", value.data(), value.size(), 0) != 0) {
    // Saved at once, since building the message could change errno.
    int err = errno;
    if (err == ENOTSUP || err == EOPNOTSUPP) return;
    throw errorf("mark {} as downloaded: {}", path.string(), errno_text(err));
  }
}

void notify(std::string_view title, std::string_view body) {
  // Clipping comes before escaping, so the limits count characters of the original text and a cut
  // can't fall inside an entity such as &amp;.
  std::string t = clip_text(title, kTitleLimit);
  std::string b = clip_text(body, kBodyLimit);
  try {
    auto bus = session_bus();
    const char* name = "org.freedesktop.Notifications";
    const char* path = "/org/freedesktop/Notifications";
    // The requested type makes sure that the reply is a tuple with one string array, which the
    // unpacking below relies on.
    auto caps = bus_call(bus.get(), name, path, name, "GetCapabilities", nullptr, gio().variant_type_checked_("(as)"));
    bool markup = false;
    {
      GVariantIter* it = nullptr;
      // The strings read through the iterator are borrowed from caps, which therefore has to live
      // until the loop ends; the iterator itself is allocated and freed afterwards.
      gio().variant_get(caps.get(), "(as)", &it);
      const char* cap = nullptr;
      while (gio().variant_iter_next(it, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
      gio().variant_iter_free(it);
    }
    // A server that reads markup in the body must still show the text as written.
    if (markup) {
      // Turns "a <b> & c" into "a &lt;b&gt; &amp; c". Only the body is treated this way; the title
      // is sent as it is.
      CharPtr escaped(gio().markup_escape_text(b.c_str(), -1));
      b = escaped.get();
    }
    GVariantBuilder actions;
    gio().variant_builder_init(&actions, gio().variant_type_checked_("as"));
    GVariantBuilder hints;
    gio().variant_builder_init(&hints, gio().variant_type_checked_("a{sv}"));
    // Id 0 asks for a new notification rather than the replacement of an earlier one, and -1
    // leaves the display time to the server. variant_new consumes both builders, which stay empty
    // here.
    bus_call(bus.get(), name, path, name, "Notify",
             gio().variant_new("(susssasa{sv}i)", "Corvane", 0u, "", t.c_str(), b.c_str(), &actions, &hints, -1),
             gio().variant_type_checked_("(u)"));
  } catch (const Error& e) {
    throw wrapf(e, "desktop notification: {}", e);
  }
}

// Looks for the desktop file as a regular file in the applications folder of each data directory,
// the user's own first, for example /usr/share/applications/corvane.desktop.
bool default_mail_supported() {
  std::vector<std::string> dirs{env_or("XDG_DATA_HOME", env_or("HOME", "") + "/.local/share")};
  for (auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) {
    if (!d.empty()) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    struct stat st {};
    fs::path p = fs::path(d) / "applications" / std::string(kDesktopFileName);
    // Relative entries are skipped, so the result doesn't depend on the current folder.
    if (fs::path(d).is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Answers false for every failure, including a missing desktop file or a query that takes over 10
// seconds, so callers need no error handling for these.
bool is_default_mail() {
  if (!default_mail_supported()) return false;
  try {
    auto r = detail::run_command({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}, 10);
    // xdg-mime ends its answer with a newline, which must go before the comparison.
    return r.exit_status == 0 && trim(r.out) == kDesktopFileName;
  } catch (const Error&) {
    return false;
  }
}

void set_default_mail() {
  if (!default_mail_supported()) throw errorf("{} is not installed", kDesktopFileName);
  detail::CommandResult r;
  try {
    r = detail::run_command({"xdg-mime", "default", std::string(kDesktopFileName), "x-scheme-handler/mailto"}, 120);
  } catch (const Error& e) {
    throw wrapf(e, "xdg-mime: {}", e);
  }
  if (r.exit_status != 0) {
    // The program's own error text is preferred. If it printed none, the status stands in; a
    // program ended by a signal gives "exit status -1".
    std::string reason = trim(r.err);
    if (reason.empty()) reason = fmt::format("exit status {}", r.exit_status);
    throw errorf("xdg-mime: {}", reason);
  }
}

// Lists the first family name of each entry fontconfig returns; clean_font_families then removes
// repeats and sorts.
std::vector<std::string> installed_fonts() {
  FcConfig* config = fontconfig().InitLoadConfigAndFonts();
  if (!config) throw Error("fontconfig returned no font families");
  // An empty pattern matches every font, and the object set limits the result to the family
  // property. The null ends the argument list.
  FcPattern* pattern = fontconfig().PatternCreate();
  FcObjectSet* objects = fontconfig().ObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = fontconfig().FontList(config, pattern, objects);
  std::vector<std::string> names;
  if (set) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      if (fontconfig().PatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family) {
        // The text belongs to the font set, so it is copied before the set is destroyed.
        names.emplace_back(reinterpret_cast<const char*>(family));
      }
    }
    fontconfig().FontSetDestroy(set);
  }
  fontconfig().ObjectSetDestroy(objects);
  fontconfig().PatternDestroy(pattern);
  fontconfig().ConfigDestroy(config);
  // Tested only after the releases above, so that a failed listing frees the other objects too.
  if (!set) throw Error("fontconfig returned no font families");
  return clean_font_families(names);
}

}  // namespace corvane::desktop

#undef CORVANE_GIO_FUNCTIONS
#undef CORVANE_FONTCONFIG_FUNCTIONS
