// The Linux side of the desktop functions: xdg-open and xdg-mime as child
// processes, the file manager and the notification server over the session
// bus, extended attributes for download marks and fontconfig for fonts.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace corvane::desktop {

namespace fs = std::filesystem;

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using CharPtr = std::unique_ptr<char, GFree>;

constexpr int kBusTimeoutMs = 5000;

// A private connection to the session bus for one operation, so that every
// call sees the bus of the current environment.
std::unique_ptr<GDBusConnection, GObjectUnref> session_bus() {
  GError* raw = nullptr;
  CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (!address) throw errorf("session bus: {}", err ? err->message : "no address");
  raw = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  err.reset(raw);
  if (!conn) throw errorf("session bus: {}", err ? err->message : "connection failed");
  return std::unique_ptr<GDBusConnection, GObjectUnref>(conn);
}

VariantPtr bus_call(GDBusConnection* conn, const char* name, const char* path, const char* iface, const char* method,
                    GVariant* args, const GVariantType* reply) {
  GError* raw = nullptr;
  GVariant* v = g_dbus_connection_call_sync(conn, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                            kBusTimeoutMs, nullptr, &raw);
  ErrorPtr err(raw);
  if (!v) throw Error(err ? err->message : "no reply");
  return VariantPtr(v);
}

std::string absolute_text(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path.string() : abs.lexically_normal().string();
}

void launch(const std::string& target) {
  try {
    detail::start_command({"xdg-open", target});
  } catch (const Error& e) {
    throw wrapf(e, "open {}: {}", target, e);
  }
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

void open_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw errorf("stat {}: {}", path.string(), errno_text(errno));
  // Absolute, so that no name can pass for an option of the opener.
  launch(absolute_text(path));
}

void reveal(const fs::path& path) {
  std::string abs = absolute_text(path);
  try {
    CharPtr uri(g_filename_to_uri(abs.c_str(), nullptr, nullptr));
    if (!uri) throw Error("not a file name");
    auto bus = session_bus();
    const char* items[] = {uri.get(), nullptr};
    bus_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
             "ShowItems", g_variant_new("(^ass)", items, ""), nullptr);
  } catch (const Error&) {
    // Without a file manager that can select the file, its folder is shown.
    launch(fs::path(abs).parent_path().string());
  }
}

void mark_downloaded(const fs::path& path, std::string_view origin_url) {
  std::string value(origin_url);
  if (::setxattr(path.c_str(), "user.xdg.origin.url", value.data(), value.size(), 0) != 0) {
    int err = errno;
    if (err == ENOTSUP || err == EOPNOTSUPP) return;
    throw errorf("mark {} as downloaded: {}", path.string(), errno_text(err));
  }
}

void notify(std::string_view title, std::string_view body) {
  std::string t = clip_text(title, kTitleLimit);
  std::string b = clip_text(body, kBodyLimit);
  try {
    auto bus = session_bus();
    const char* name = "org.freedesktop.Notifications";
    const char* path = "/org/freedesktop/Notifications";
    auto caps = bus_call(bus.get(), name, path, name, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
    bool markup = false;
    {
      GVariantIter* it = nullptr;
      g_variant_get(caps.get(), "(as)", &it);
      const char* cap = nullptr;
      while (g_variant_iter_next(it, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
      g_variant_iter_free(it);
    }
    // A server that reads markup in the body must still show the text as written.
    if (markup) {
      CharPtr escaped(g_markup_escape_text(b.c_str(), -1));
      b = escaped.get();
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    bus_call(bus.get(), name, path, name, "Notify",
             g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "", t.c_str(), b.c_str(), &actions, &hints, -1),
             G_VARIANT_TYPE("(u)"));
  } catch (const Error& e) {
    throw wrapf(e, "desktop notification: {}", e);
  }
}

bool default_mail_supported() {
  std::vector<std::string> dirs{env_or("XDG_DATA_HOME", env_or("HOME", "") + "/.local/share")};
  for (auto& d : split(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) {
    if (!d.empty()) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    struct stat st {};
    fs::path p = fs::path(d) / "applications" / std::string(kDesktopFileName);
    if (fs::path(d).is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

bool is_default_mail() {
  if (!default_mail_supported()) return false;
  try {
    auto r = detail::run_command({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}, 10);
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
    std::string reason = trim(r.err);
    if (reason.empty()) reason = fmt::format("exit status {}", r.exit_status);
    throw errorf("xdg-mime: {}", reason);
  }
}

std::vector<std::string> installed_fonts() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) throw Error("fontconfig returned no font families");
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(config, pattern, objects);
  std::vector<std::string> names;
  if (set) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family) {
        names.emplace_back(reinterpret_cast<const char*>(family));
      }
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  if (!set) throw Error("fontconfig returned no font families");
  return clean_font_families(names);
}

}  // namespace corvane::desktop
