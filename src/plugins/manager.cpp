/*
 * Keeps each plug-in package as a folder named after its id and joins the folder's manifest with
 * the consent held in the configuration store. A scan of the folders is cached in listed_; get()
 * answers from it and rescans when the id is absent. Enabling, file paths and storage go through
 * get(), so an unknown or broken package is refused there. Installing unpacks into a hidden
 * scratch folder, reads the manifest there and only then swaps folders by renaming. get() locks
 * mu_ itself, so it has to be called before a method takes that lock.
 */
#include "plugins/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <zip.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "config/store.h"

namespace corvane::plugins {

CORVANE_JSON_RECORD(ServiceStatus, json::field("state", &ServiceStatus::state),
                    json::field("error", &ServiceStatus::error, json::omit_empty),
                    json::field("pid", &ServiceStatus::pid, json::omit_empty),
                    json::field("restarts", &ServiceStatus::restarts, json::omit_empty))

CORVANE_JSON_RECORD(Plugin, json::embed<Manifest>(), json::field("enabled", &Plugin::enabled),
                    json::field("granted", &Plugin::granted, json::empty_as_value),
                    json::field("needsConsent", &Plugin::needs_consent, json::omit_empty),
                    json::field("permissionTexts", &Plugin::permission_texts, json::empty_as_value),
                    json::field("error", &Plugin::error, json::omit_empty),
                    json::field("serviceStatus", &Plugin::service_status, json::omit_empty))

bool Plugin::has_permission(std::string_view perm) const {
  // Looks at granted only, not at enabled: a disabled plug-in still reports the permissions its
  // stored consent covers.
  return std::find(granted.begin(), granted.end(), perm) != granted.end();
}

namespace {

namespace fs = std::filesystem;

// Limits in bytes: 20 MB for an archive, 10 MB for one unpacked entry, 80 MB for all entries
// together and 1 MB for a plug-in's storage.
constexpr size_t kMaxArchive = 20971520;
constexpr zip_int64_t kMaxEntries = 2000;
constexpr zip_uint64_t kMaxEntrySize = 10485760;
constexpr zip_uint64_t kMaxContent = 83886080;
constexpr size_t kMaxStorage = 1048576;

Error fs_error(const std::string& op, const fs::path& path, const std::error_code& ec) {
  return errorf("{} {}: {}", op, path.string(), errno_text(ec.value()));
}

// Closes a libzip archive whatever way the install ends.
struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    // Discarding closes without writing anything back, and also frees the source the archive took
    // over when it was opened.
    if (za) zip_discard(za);
  }
};

struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// Removes the scratch folder with everything in it when the install ends.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    // With an error code the removal does not throw, which matters while an exception unwinds.
    // After a successful install the folder has been renamed away and there is nothing to remove.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// For Unix and Macintosh entries the file mode is in the upper 16 bits of the attributes. A
// symbolic link has type S_IFLNK and is refused; a mode without type bits counts as a regular
// file.
bool is_regular_entry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
    auto type = (attr >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
  }
  constexpr zip_uint32_t kDosDirectory = 0x10;
  return (attr & kDosDirectory) == 0;
}

void write_entry(zip_t* za, zip_uint64_t i, const std::string& name, const fs::path& target) {
  make_private_dirs(target.parent_path());
  // O_EXCL makes the second of two entries with the same cleaned path fail: "a.txt" and "./a.txt"
  // end in "file exists". The mode gives no execute right, whatever the archive says.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw errorf("open {}: {}", target.string(), errno_text(errno));
  ZipFile zf{zip_fopen_index(za, i, 0)};
  if (!zf.f) {
    ::close(fd);
    throw errorf("{}: {}", name, zip_strerror(za));
  }
  std::vector<char> buf(64 * 1024);
  zip_uint64_t copied = 0;
  std::optional<Error> failure;
  // Counts the bytes really unpacked and reads at most one past the limit: an entry of 10485760
  // bytes passes, a longer one stops at 10485761 and is refused after the loop.
  while (copied <= kMaxEntrySize) {
    auto want = std::min<zip_uint64_t>(buf.size(), kMaxEntrySize + 1 - copied);
    zip_int64_t n = zip_fread(zf.f, buf.data(), want);
    if (n < 0) {
      failure = errorf("{}: {}", name, zip_file_strerror(zf.f));
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    auto left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errorf("write {}: {}", target.string(), errno_text(errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (failure) break;
    copied += static_cast<zip_uint64_t>(n);
  }
  // Closing can report a write error that write() did not; an earlier failure takes precedence.
  if (::close(fd) != 0 && !failure) failure = errorf("close {}: {}", target.string(), errno_text(errno));
  if (failure) throw *failure;
  if (copied > kMaxEntrySize) throw errorf("{} exceeds {} MB", name, kMaxEntrySize / 1048576);
}

}  // namespace

Manager::Manager(config::Store& cfg, Logger log)
    : dir_(cfg.dir_path() / "plugins"),
      data_dir_(cfg.dir_path() / "plugin-data"),
      cfg_(cfg),
      log_(log.with({{"component", "plugins"}})) {
  for (const auto& d : {dir_, data_dir_}) {
    try {
      make_private_dirs(d);
    } catch (const Error& e) {
      throw wrapf(e, "create plug-in directory: {}", e);
    }
  }
}

// The hook runs while mu_ is held, so it must not call back into methods that lock it, such as
// get() or list().
void Manager::set_before_replace(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  before_replace_ = std::move(hook);
}

std::vector<Plugin> Manager::list() {
  std::lock_guard lock(mu_);
  listed_ = list_locked();
  return *listed_;
}

// The caller must hold mu_. A read error part way through gives up the whole listing and returns
// an empty one.
std::vector<Plugin> Manager::list_locked() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code sec;
    // Names with a leading dot include the scratch folders of install(). symlink_status() does not
    // follow links, so a link to a folder is not taken for a package.
    if (name.starts_with(".") || !fs::is_directory(it->symlink_status(sec))) continue;
    names.push_back(name);
  }
  if (ec) {
    log_.warn("cannot read plug-in directory", {{"err", fs_error("read", dir_, ec).text()}});
    return {};
  }
  auto consent = cfg_.plugins();
  std::vector<Plugin> out;
  for (const auto& name : names) {
    Plugin p;
    auto read = read_manifest(dir_ / name);
    if (read.error) {
      p.id = name;
      p.name = name;
      p.error = read.error->text();
    } else if (read.manifest.id != name) {
      // The entry carries the manifest's id, not the folder name, so get() finds it under that id
      // and throws the error set here.
      static_cast<Manifest&>(p) = read.manifest;
      p.error = "directory name does not match the plug-in id";
    } else {
      static_cast<Manifest&>(p) = read.manifest;
      config::PluginState state;
      if (auto c = consent.find(name); c != consent.end()) state = c->second;
      // Grants only what is both requested and consented to. If an update asks for mail.read and
      // files.read but the consent holds mail.read, one of two is granted: consent is needed and
      // the plug-in counts as disabled, even if stored as enabled.
      for (const auto& perm : p.permissions) {
        if (std::find(state.permissions.begin(), state.permissions.end(), perm) != state.permissions.end()) {
          p.granted.push_back(perm);
        }
      }
      p.needs_consent = p.granted.size() < p.permissions.size();
      p.enabled = state.enabled && !p.needs_consent;
      p.permission_texts = permission_texts(p.permissions);
    }
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Plugin& a, const Plugin& b) { return to_lower(a.name) < to_lower(b.name); });
  return out;
}

Plugin Manager::get(std::string_view id) {
  std::lock_guard lock(mu_);
  // Dereferences listed_, so it may run only once a listing exists. get() returns a copy because
  // the cached entry can go away after the lock is released.
  auto find = [&]() -> const Plugin* {
    for (const auto& p : *listed_) {
      if (p.id == id) return &p;
    }
    return nullptr;
  };
  const Plugin* p = listed_ ? find() : nullptr;
  // A folder put in place by hand since the last listing.
  if (!p) {
    listed_ = list_locked();
    p = find();
  }
  if (!p) throw errorf("plug-in {} is not installed", quote(id));
  if (!p->error.empty()) throw Error(p->error);
  return *p;
}

void Manager::set_enabled(std::string_view id, bool enabled) {
  Plugin p = get(id);
  std::lock_guard lock(mu_);
  listed_.reset();
  if (enabled) {
    // Enabling is the act of consent: it stores every permission the manifest requests.
    cfg_.set_plugin(p.id, true, p.permissions);
    return;
  }
  // Takes over the stored permissions rather than p.granted, so consent to a permission this
  // version does not request is kept too.
  std::vector<std::string> kept;
  auto consent = cfg_.plugins();
  if (auto c = consent.find(p.id); c != consent.end()) kept = c->second.permissions;
  cfg_.set_plugin(p.id, false, kept);
}

Manifest Manager::install(std::istream& archive) {
  std::string data;
  std::vector<char> buf(64 * 1024);
  // Stops one byte past the limit at the latest, which is enough for the other overload to refuse
  // the size. The end of the stream is tested first because a short last read sets the fail bit as
  // well.
  while (data.size() <= kMaxArchive) {
    archive.read(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), kMaxArchive + 1 - data.size())));
    data.append(buf.data(), static_cast<size_t>(archive.gcount()));
    if (archive.eof()) break;
    if (archive.fail()) throw Error("read archive: stream failure");
  }
  return install(std::string_view(data));
}

Manifest Manager::install(std::string_view data) {
  if (data.size() > kMaxArchive) throw errorf("archive exceeds {} MB", kMaxArchive / 1048576);
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The source points into data without copying it, so data must outlive the archive. A successful
  // open takes over src; after a failed one it still has to be freed here.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  ZipArchive archive;
  if (src) {
    archive.za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!archive.za) zip_source_free(src);
  }
  if (!archive.za) {
    Error cause(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    throw wrapf(cause, "not a ZIP archive: {}", cause);
  }
  zip_error_fini(&zerr);
  zip_t* za = archive.za;
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > kMaxEntries) throw errorf("archive contains more than {} files", kMaxEntries);

  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(n ? n : "");
  }
  // Finds what to strip from entry names. A manifest at the top gives an empty prefix; otherwise
  // "pkg/corvane-plugin.json" gives "pkg/", while "a/b/corvane-plugin.json" is too deep to count.
  std::optional<std::string> prefix;
  for (const auto& n : names) {
    if (n == kManifestFile) prefix = "";
  }
  if (!prefix) {
    for (const auto& n : names) {
      auto slash = n.find('/');
      if (slash != std::string::npos && slash > 0 && n.find('/', slash + 1) == std::string::npos &&
          std::string_view(n).substr(slash + 1) == kManifestFile) {
        prefix = n.substr(0, slash + 1);
        break;
      }
    }
  }
  if (!prefix) throw errorf("{} not found in the archive", kManifestFile);

  std::lock_guard lock(mu_);
  // The scratch folder lies inside dir_ so that the final rename stays within one folder, and its
  // leading dot hides it from listings.
  ScratchDir scratch{dir_ / (".install-" + random_hex(8))};
  make_private_dirs(scratch.path);

  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const std::string& name = names[idx];
    if (!name.starts_with(*prefix) || name.size() == prefix->size() || name.ends_with("/")) continue;
    if (!is_regular_entry(za, idx)) throw errorf("{}: only regular files are allowed", name);
    // The path is cleaned after the prefix is cut off, so "pkg/../x" is judged as "../x" and
    // refused.
    std::string rel = clean_rel(std::string_view(name).substr(prefix->size()));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, 0, &st) != 0) throw errorf("{}: {}", name, zip_strerror(za));
    // Refuses by the stated size before unpacking; write_entry() checks again by the bytes it
    // gets.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEntrySize) {
      throw errorf("{} exceeds {} MB", name, kMaxEntrySize / 1048576);
    }
    total += st.size;
    if (total > kMaxContent) throw Error("archive content too large");
    write_entry(za, idx, name, scratch.path / rel);
  }

  auto read = read_manifest(scratch.path);
  if (read.error) throw *read.error;
  const Manifest& m = read.manifest;

  fs::path target = dir_ / m.id;
  // Up to here a refused archive has touched only the scratch folder, and the hook has not stopped
  // anything. The stored consent is left alone, so list_locked() weighs it against the new
  // manifest.
  listed_.reset();
  if (before_replace_) before_replace_(m.id);
  fs::path old = target;
  old += ".old";
  std::error_code ec;
  // Leftovers must go first, since a folder cannot be renamed onto one that is not empty.
  fs::remove_all(old, ec);
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, old, ec);
    if (ec) throw fs_error("rename", target, ec);
  }
  fs::rename(scratch.path, target, ec);
  if (ec) {
    Error failure = fs_error("rename", scratch.path, ec);
    // Puts the previous version back if the new one could not take its place; the first error is
    // the one thrown.
    std::error_code back;
    if (fs::exists(fs::symlink_status(old, back))) fs::rename(old, target, back);
    throw failure;
  }
  fs::remove_all(old, ec);
  log_.info("plug-in installed", {{"id", m.id}, {"version", m.version}});
  return m;
}

void Manager::uninstall(std::string_view id) {
  // The id becomes part of paths that are deleted, and get() is not asked, so this check keeps
  // them inside the two folders. It also lets broken or absent packages be uninstalled. If
  // removing the package fails, storage and consent stay.
  if (!valid_plugin_id(id)) throw errorf("invalid plug-in id {}", quote(id));
  std::string sid(id);
  std::lock_guard lock(mu_);
  listed_.reset();
  if (before_replace_) before_replace_(sid);
  std::error_code ec;
  fs::remove_all(dir_ / sid, ec);
  if (ec) throw fs_error("remove", dir_ / sid, ec);
  fs::remove(data_dir_ / (sid + ".json"), ec);
  fs::remove_all(data_dir_ / sid, ec);
  cfg_.delete_plugin(sid);
}

std::pair<Plugin, fs::path> Manager::file(std::string_view id, std::string_view rel) {
  Plugin p = get(id);
  if (!p.enabled) throw errorf("plug-in {} is disabled", quote(id));
  std::string cleaned = clean_rel(rel);
  fs::path path = dir_ / p.id / cleaned;
  return {std::move(p), std::move(path)};
}

std::string Manager::storage(std::string_view id) {
  Plugin p = get(id);
  auto data = read_file_if_exists(data_dir_ / (p.id + ".json"));
  return data ? *data : "{}";
}

void Manager::set_storage(std::string_view id, std::string_view data) {
  Plugin p = get(id);
  if (data.size() > kMaxStorage) throw errorf("plug-in storage is limited to {} KB", kMaxStorage / 1024);
  bool object = false;
  try {
    // Text that does not parse and JSON that is no object, such as "[1]" or "null", end in the
    // same message. The text is stored as given, not re-encoded.
    object = json::parse(data).is_object();
  } catch (const Error&) {
  }
  if (!object) throw Error("plug-in storage must be a JSON object");
  // One writer at a time: every writer of a plug-in shares one scratch name.
  std::lock_guard lock(storage_mu_);
  write_file_atomic(data_dir_ / (p.id + ".json"), data, TempName::suffix);
}

fs::path Manager::service_data_dir(std::string_view id) {
  // Works without an installed package, as get() is not called; the id check alone guards the
  // path.
  if (!valid_plugin_id(id)) throw errorf("invalid plug-in id {}", quote(id));
  fs::path path = fs::absolute(data_dir_ / std::string(id));
  make_private_dirs(path);
  return path;
}

}  // namespace corvane::plugins
