// This computer's identifier on Linux: the systemd machine id, or the D-Bus
// one on systems without systemd.

#include "base/file.h"
#include "base/text.h"
#include "keyring/platform.h"

namespace corvane::keyring::platform {

std::optional<std::string> machine_id_from(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    try {
      auto text = read_file_if_exists(path);
      if (!text) continue;
      std::string id = trim(*text);
      if (!id.empty()) return id;
    } catch (const std::exception&) {
      // unreadable: try the next one
    }
  }
  return std::nullopt;
}

std::optional<std::string> machine_id() { return machine_id_from({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace corvane::keyring::platform
