/*
 * Keeps secrets in a mutex-guarded map, and throws an error the test has armed before a get or
 * remove touches that map.
 */
#pragma once
// A secret store in memory for tests, with failures to order.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keyring/store.h"

namespace corvane::testing {

class MemoryKeyring final : public keyring::Store {
 public:
  // An armed error is thrown before the erase, so the value stays stored. Removing a name that is
  // not there does nothing.
  void remove(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (fail_remove_) throw *fail_remove_;
    values_.erase(name);
  }
  std::string get(const std::string& name) override {
    std::lock_guard lock(mu_);
    if (fail_get_) throw *fail_get_;
    auto it = values_.find(name);
    if (it == values_.end()) throw keyring::ErrSecretNotFound;
    return it->second;
  }
  std::string name() const override { return "Test Keyring"; }
  // Overwrites an existing value. No failure can be armed here, so a test can still store secrets
  // after fail_get.
  void set(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    values_[name] = value;
  }
  std::map<std::string, std::string> values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  // Every later get (or remove) throws e.
  void fail_get(Error e) {
    // The armed error stays in force, since nothing here resets it; another call replaces it.
    std::lock_guard lock(mu_);
    fail_get_ = std::move(e);
  }
  void fail_remove(Error e) {
    std::lock_guard lock(mu_);
    fail_remove_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::optional<Error> fail_get_;
  std::optional<Error> fail_remove_;
};

}  // namespace corvane::testing
