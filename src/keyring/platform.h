#pragma once
// What the secret stores need from the operating system. Each platform
// provides these in its own *_<platform>.cpp file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::keyring::platform {

enum class Status { ok, not_found, failed };

struct Result {
  Status status = Status::failed;
  std::string value;  // the secret, on ok from read
  std::string error;  // the system's reason, on failed
};

// The system secret service, items keyed by service and account (the secret name).
Result system_read(const std::string& service, const std::string& account);
Result system_write(const std::string& service, const std::string& account, const std::string& value);
// not_found when there was no such item.
Result system_delete(const std::string& service, const std::string& account);
// Whether a system secret service answers now (a look-up succeeds or finds
// nothing); false at once when there is no session bus to ask on.
bool system_answers();
// The display name of the system secret service.
std::string system_store_name();

// The identifier of this computer; nothing when it cannot be read.
std::optional<std::string> machine_id();
// The first non-empty identifier among the candidate files.
std::optional<std::string> machine_id_from(const std::vector<std::filesystem::path>& candidates);

}  // namespace corvane::keyring::platform
