#pragma once
// The configuration folder and the store of "config.json" in it: accounts,
// preferences and plug-in consent. The store keeps the whole document in
// memory and rewrites the whole file after every change; it is the file's
// only reader and writer while the program runs.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "config/account.h"

namespace corvane::config {

// Consent state of one installed plug-in.
struct PluginState {
  bool enabled = false;
  std::vector<std::string> permissions;  // granted by the user

  bool operator==(const PluginState&) const = default;
};
CORVANE_JSON_DECLARE(PluginState);

// Preference name to its JSON value, kept as it was given.
using Prefs = std::map<std::string, Json>;

// The configuration folder: $CORVANE_CONFIG_DIR, then $FENWIX_CONFIG_DIR (as
// given, neither checked nor created), else "Corvane" in the user's
// configuration folder, to which an old "Fenwix" folder there is moved once.
std::filesystem::path dir();

class Store;

// Creates the folder (mode 0700) and loads "config.json" from it; a missing
// file gives a new document and writes nothing. A file that does not decode
// is moved to "config.json.broken" and fails the open.
std::unique_ptr<Store> open(const std::filesystem::path& dir);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<Account> accounts() const;
  // The first account with exactly this id.
  std::optional<Account> account(std::string_view id) const;
  // Replaces every stored account with the same id, or appends; an empty id
  // gets a new one. Saves.
  void put_account(Account account);
  // Removes every account with this id and saves, even when none matched.
  void delete_account(std::string_view id);

  Prefs prefs() const;
  // Merges: a null value removes the name, any other value is stored as given;
  // names not in the map stay. Saves.
  void set_prefs(const Prefs& changes);

  std::map<std::string, PluginState> plugins() const;
  void set_plugin(const std::string& plugin_id, bool enabled, std::vector<std::string> permissions);
  void delete_plugin(const std::string& plugin_id);

  // The folder given to open.
  const std::filesystem::path& dir_path() const { return dir_; }

  struct Document;  // the whole file; defined where it is read and written

 private:
  friend std::unique_ptr<Store> open(const std::filesystem::path& dir);
  Store(std::filesystem::path dir, std::unique_ptr<Document> doc);

  // Writes the whole document; mu_ must be held. A failure leaves the
  // in-memory change in place for readers and the next save.
  void save_locked() const;

  mutable std::mutex mu_;  // guards doc_ and the file
  const std::filesystem::path dir_;
  std::unique_ptr<Document> doc_;
};

}  // namespace corvane::config
