#pragma once
// The plug-in package manager: installed packages in the configuration
// folder, joined with the user's consent from the configuration store;
// installing from ZIP archives, removing, files of enabled plug-ins, each
// plug-in's small JSON storage and its service's data folder.

#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "plugins/manifest.h"

namespace corvane::config {
class Store;
}

namespace corvane::plugins {

// The state of a plug-in's service program as the plug-in list shows it.
struct ServiceStatus {
  std::string state;  // "starting", "running", "restarting", "stopped", "failed", "unavailable"
  std::string error;
  long long pid = 0;
  int restarts = 0;

  bool operator==(const ServiceStatus&) const = default;
};
CORVANE_JSON_DECLARE(ServiceStatus);

// An installed plug-in: its manifest with the user's consent.
struct Plugin : Manifest {
  bool enabled = false;
  std::vector<std::string> granted;  // requested permissions the stored consent holds
  bool needs_consent = false;
  std::optional<std::map<std::string, std::string>> permission_texts;  // none for a broken package
  std::string error;                                                   // why the package is broken
  std::optional<ServiceStatus> service_status;                         // filled in by the list route

  bool has_permission(std::string_view perm) const;
};
CORVANE_JSON_DECLARE(Plugin);

class Manager {
 public:
  // Makes the "plugins" and "plugin-data" folders in the store's folder.
  Manager(config::Store& cfg, Logger log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  std::vector<Plugin> list();
  // Throws "plug-in <quoted id> is not installed", or the error of a broken package.
  Plugin get(std::string_view id);
  void set_enabled(std::string_view id, bool enabled);

  Manifest install(std::istream& archive);
  Manifest install(std::string_view archive);
  void uninstall(std::string_view id);

  // The plug-in and the path of one of its files; the plug-in must be enabled.
  std::pair<Plugin, std::filesystem::path> file(std::string_view id, std::string_view rel);

  std::string storage(std::string_view id);
  void set_storage(std::string_view id, std::string_view data);

  // Absolute path of the service's data folder, made on first use.
  std::filesystem::path service_data_dir(std::string_view id);

  // Called with a plug-in id, under the manager's lock, before that plug-in's
  // folder is replaced or removed; returns once nothing of it runs.
  void set_before_replace(std::function<void(const std::string&)> hook);

 private:
  std::vector<Plugin> list_locked();

  std::filesystem::path dir_;       // "plugins"
  std::filesystem::path data_dir_;  // "plugin-data"
  config::Store& cfg_;
  Logger log_;
  std::mutex mu_;  // serialises listing, installing and removing; guards before_replace_ and listed_
  // The last listing, for lookups of one plug-in (every plug-in file served
  // needs one); dropped by every change made here, renewed by list().
  std::optional<std::vector<Plugin>> listed_;
  std::function<void(const std::string&)> before_replace_;
  std::mutex storage_mu_;  // one storage write at a time
};

}  // namespace corvane::plugins
