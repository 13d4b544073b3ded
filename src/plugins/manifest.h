#pragma once
// A plug-in's manifest ("corvane-plugin.json"), its checks, the permissions a
// plug-in may ask for with their consent texts, and the path rule for every
// relative path inside a package.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace corvane::plugins {

// The plug-in API version this program provides.
inline constexpr std::string_view kApiVersion = "1.6";
inline constexpr std::string_view kManifestFile = "corvane-plugin.json";

struct Service {
  std::map<std::string, std::string> executable;  // platform key -> program path in the package
  std::vector<std::string> args;

  // The program for the running platform: "<os>-<arch>" first, then "<os>".
  std::optional<std::string> executable_for() const;
};

struct RibbonItem {
  std::string id;
  std::string module;
  std::string group;
  std::string label;
  std::string icon;
  bool large = false;
  std::string panel;
};

struct ButtonItem {
  std::string id;
  std::string label;
  std::string icon;
  std::string panel;
};

struct ModuleItem {
  std::string id;
  std::string label;
  std::string icon;
  std::string page;
};

struct Contributes {
  std::vector<RibbonItem> ribbon;
  std::vector<ButtonItem> reading_pane;
  std::vector<ButtonItem> compose;
  bool before_send = false;
  std::vector<ModuleItem> modules;
};

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string homepage;
  std::string api_version;
  std::string background;
  std::optional<Service> service;
  std::vector<std::string> permissions;
  Contributes contributes;

  // Checks every rule; throws Error with the first failure. Trims the name.
  void validate();
  // Whether the manifest asks for the permission.
  bool requests(std::string_view perm) const;
};

CORVANE_JSON_DECLARE(Service);
CORVANE_JSON_DECLARE(RibbonItem);
CORVANE_JSON_DECLARE(ButtonItem);
CORVANE_JSON_DECLARE(ModuleItem);
CORVANE_JSON_DECLARE(Contributes);
CORVANE_JSON_DECLARE(Manifest);

// The result of reading a plug-in folder: the decoded manifest is kept even
// when a check failed, so that a broken package can still be listed.
struct ManifestRead {
  Manifest manifest;
  std::optional<Error> error;
};

// Reads, decodes and checks the folder's manifest and its icon files.
ManifestRead read_manifest(const std::filesystem::path& dir);

// The path rule: the cleaned relative path, or Error "invalid path <quoted path>".
std::string clean_rel(std::string_view path);

// Whether a manifest's "apiVersion" works with this program's API version.
bool compatible(std::string_view api_version);

// Permission -> German consent text.
std::map<std::string, std::string> permission_texts(const std::vector<std::string>& perms);

// The consent texts of the ten fixed permissions.
const std::map<std::string, std::string>& consent_texts();

// The running system's names as platform keys use them ("linux", "amd64").
std::string_view platform_os();
std::string_view platform_arch();

bool valid_plugin_id(std::string_view id);      // ids of plug-ins
bool valid_method_name(std::string_view name);  // methods a page calls on its service
bool valid_event_name(std::string_view name);   // events a service emits
bool valid_network_host(std::string_view host);

bool is_reserved_module(std::string_view id);

}  // namespace corvane::plugins
