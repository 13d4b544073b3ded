/*
 * Loads the configuration into one in-memory document and saves it whole after each change. open
 * decodes the file over a default document and hands it to the Store. Each mutator takes the lock,
 * edits the document and calls save_locked before letting go, so file and memory change in the
 * same order. Readers return copies made under that lock. dir only chooses the folder and works
 * without a Store.
 */
#include "config/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"

namespace corvane::config {

namespace fs = std::filesystem;

using json::empty_as_value;
using json::field;
using json::omit_empty;

CORVANE_JSON_RECORD(PluginState, field("enabled", &PluginState::enabled),
                    field("permissions", &PluginState::permissions, omit_empty))

// The whole of "config.json".
struct Store::Document {
  // The value for a file that names no version; one read from a file is written back as it was.
  int version = 1;
  std::vector<Account> accounts;
  Prefs prefs;
  std::map<std::string, PluginState> plugins;
};

CORVANE_JSON_RECORD(Store::Document, field("version", &Store::Document::version),
                    field("accounts", &Store::Document::accounts),
                    field("prefs", &Store::Document::prefs, empty_as_value),
                    field("plugins", &Store::Document::plugins, omit_empty))

namespace {

constexpr const char* kFileName = "config.json";

// Unset and empty variables both give an empty string, so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The user's configuration folder as the XDG rules give it.
fs::path user_config_dir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  // A relative path is passed over: XDG_CONFIG_HOME=xdg with HOME=/home/ann gives
  // /home/ann/.config.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  std::string home = env("HOME");
  if (home.empty()) throw Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
}

enum class Existence { missing, directory, other, unknown };

// stat follows links, so a dangling link counts as missing. Errors other than ENOENT, such as a
// denied search permission, give unknown, which keeps dir from moving anything.
Existence stat_path(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Existence::directory : Existence::other;
  return errno == ENOENT ? Existence::missing : Existence::unknown;
}

}  // namespace

fs::path dir() {
  for (const char* name : {"CORVANE_CONFIG_DIR", "FENWIX_CONFIG_DIR"}) {
    std::string v = env(name);
    if (!v.empty()) return v;
  }
  fs::path base = user_config_dir();
  fs::path current = base / "Corvane";
  fs::path legacy = base / "Fenwix";
  if (stat_path(current) == Existence::missing && stat_path(legacy) == Existence::directory) {
    if (::rename(legacy.c_str(), current.c_str()) != 0) {
      Error cause(fmt::format("rename {} {}: {}", legacy.string(), current.string(), errno_text(errno)));
      throw wrapf(cause, "move configuration from {} to {}: {}", legacy.string(), current.string(), cause);
    }
  }
  return current;
}

std::unique_ptr<Store> open(const fs::path& dir) {
  try {
    make_private_dirs(dir);
  } catch (const Error& e) {
    throw wrapf(e, "create config directory: {}", e);
  }
  auto doc = std::make_unique<Store::Document>();
  fs::path path = dir / kFileName;
  std::optional<std::string> data;
  try {
    data = read_file_if_exists(path);
  } catch (const Error& e) {
    throw wrapf(e, "read config: {}", e);
  }
  if (data) {
    try {
      // Absent and null members keep the defaults of the new document: {"version": null} leaves
      // version at 1.
      json::read_value(json::parse(*data), *doc, "");
    } catch (...) {
      Error e = current_error();
      // Keep the damaged file for the user instead of starting over on top of it.
      std::string broken = path.string() + ".broken";
      (void)::rename(path.c_str(), broken.c_str());
      throw wrapf(e, "config file is corrupt (moved to {}.broken): {}", path.string(), e);
    }
  }
  // The constructor is private and open is a friend, so std::make_unique could not call it.
  return std::unique_ptr<Store>(new Store(dir, std::move(doc)));
}

Store::Store(fs::path dir, std::unique_ptr<Document> doc) : dir_(std::move(dir)), doc_(std::move(doc)) {}

// Defined here because deleting doc_ needs the complete Document, which the header only declares.
Store::~Store() = default;

void Store::save_locked() const {
  std::string data = json::dump(json::to_json(*doc_), 2);
  try {
    // Synced before the rename, so that a crash or power cut leaves the old
    // file or the new one, never an empty one.
    write_file_atomic(dir_ / kFileName, data, TempName::suffix);
  } catch (const Error& e) {
    // A failed rename is reported as it is; anything before it failed to
    // write the temporary file.
    if (is(e, ErrRenameFailed)) throw;
    throw wrapf(e, "write config: {}", e);
  }
}

std::vector<Account> Store::accounts() const {
  std::lock_guard lock(mu_);
  return doc_->accounts;
}

std::optional<Account> Store::account(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& a : doc_->accounts) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

void Store::put_account(Account account) {
  std::lock_guard lock(mu_);
  // The account was passed by value, so the caller does not see the new id and has to look it up
  // in accounts().
  if (account.id.empty()) account.id = new_id();
  bool replaced = false;
  for (auto& a : doc_->accounts) {
    if (a.id == account.id) {
      // Copied, not moved, because the loop goes on and a second account with the same id needs
      // the value too.
      a = account;
      replaced = true;
    }
  }
  if (!replaced) doc_->accounts.push_back(std::move(account));
  save_locked();
}

void Store::delete_account(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(doc_->accounts, [&](const Account& a) { return a.id == id; });
  save_locked();
}

Prefs Store::prefs() const {
  std::lock_guard lock(mu_);
  return doc_->prefs;
}

void Store::set_prefs(const Prefs& changes) {
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : changes) {
    // A discarded value, the result of a parse that failed without throwing, has no JSON form to
    // save and removes the name as null does.
    if (value.is_null() || value.is_discarded()) {
      doc_->prefs.erase(name);
    } else {
      doc_->prefs[name] = value;
    }
  }
  save_locked();
}

std::map<std::string, PluginState> Store::plugins() const {
  std::lock_guard lock(mu_);
  return doc_->plugins;
}

void Store::set_plugin(const std::string& plugin_id, bool enabled, std::vector<std::string> permissions) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so permissions granted earlier are gone unless they are passed
  // again.
  doc_->plugins[plugin_id] = PluginState{enabled, std::move(permissions)};
  save_locked();
}

void Store::delete_plugin(const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  doc_->plugins.erase(plugin_id);
  save_locked();
}

}  // namespace corvane::config
