#pragma once
// The default secret store: "secrets.dat" in the configuration folder,
// AES-256-GCM under a key derived from this computer's identifier, read and
// rewritten whole for every operation. A plain "secrets.json" left by an old
// version is imported once and deleted; one that could not be deleted is
// deleted at a later start.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keyring/store.h"

namespace corvane::keyring {

class FileStore final : public Store {
 public:
  using MachineId = std::function<std::optional<std::string>()>;

  explicit FileStore(const std::filesystem::path& config_dir);
  // For tests: another source of the computer's identifier.
  FileStore(const std::filesystem::path& config_dir, MachineId machine_id);

  void remove(const std::string& name) override;
  std::string get(const std::string& name) override;
  std::string name() const override;
  void set(const std::string& name, const std::string& value) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  using Secrets = std::map<std::string, std::string>;

  Secrets load();
  Secrets import_plain();
  void delete_plain();
  void save(const Secrets& secrets);
  std::string machine();
  static std::string derive_key(const std::string& machine, std::string_view salt);

  std::mutex mu_;  // serialises every operation on the files
  std::filesystem::path path_;
  std::filesystem::path legacy_path_;
  MachineId machine_id_;
  bool leftover_checked_ = false;  // a plain file left behind is deleted at the first load of each start
};

}  // namespace corvane::keyring
