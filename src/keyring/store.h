#pragma once
// The secret store: passwords, sign-in grants and the offline-cache key,
// kept apart from the configuration file. The default is an encrypted file in
// the configuration folder that only this computer can open; the environment
// can choose the desktop's Secret Service instead.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane::keyring {

// Returned (or found in the cause chain) when a store does not hold a name.
extern const Error ErrSecretNotFound;  // "keyring: secret not found"

// Every operation throws Error on failure. Values are never logged.
class Store {
 public:
  virtual ~Store() = default;
  // Succeeds when the name is absent.
  virtual void remove(const std::string& name) = 0;
  // Throws ErrSecretNotFound when the name is absent.
  virtual std::string get(const std::string& name) = 0;
  // The display name shown to the user.
  virtual std::string name() const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
};

// The desktop's secret store, one service (items keyed by service and name).
class SystemStore final : public Store {
 public:
  explicit SystemStore(std::string service) : service_(std::move(service)) {}
  void remove(const std::string& name) override;
  std::string get(const std::string& name) override;
  std::string name() const override;
  void set(const std::string& name, const std::string& value) override;

 private:
  std::string service_;
};

// Reads fall back to a legacy store and move what they find to the current one.
class MigratingStore final : public Store {
 public:
  MigratingStore(std::shared_ptr<Store> current, std::shared_ptr<Store> legacy)
      : current_(std::move(current)), legacy_(std::move(legacy)) {}
  void remove(const std::string& name) override;
  std::string get(const std::string& name) override;
  std::string name() const override { return current_->name(); }
  void set(const std::string& name, const std::string& value) override { current_->set(name, value); }

 private:
  std::shared_ptr<Store> current_;
  std::shared_ptr<Store> legacy_;
};

inline constexpr std::string_view kSystemService = "Corvane Groupware";
inline constexpr std::string_view kLegacySystemService = "Fenwix Groupware";

// The store the environment asks for: CORVANE_KEYRING (or, when empty,
// FENWIX_KEYRING) = "system" gives the Secret Service, any other value the
// encrypted file in config_dir. With neither set, the Secret Service when one
// answers (secrets still in the file move to it when read), else the file.
// Never fails.
std::shared_ptr<Store> open(const std::filesystem::path& config_dir);

// Copies one secret from the Secret Service into the encrypted file store and
// returns it. For any other store: ErrSecretNotFound.
std::string import_from_system(Store& store, const std::string& name);

}  // namespace corvane::keyring
