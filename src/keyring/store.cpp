/*
 * Reads, writes and deletes secrets through interchangeable stores, and picks the store to use.
 * SystemStore turns platform status results into return values or thrown errors, and
 * MigratingStore relies on the not-found error to decide when to ask its older store. When nothing
 * is chosen and a secret service answers, open nests these stores: a read tries the current
 * service, then the former one, then the encrypted file, and a find is copied forward.
 * import_from_system goes the other way, from the service into the file.
 */
#include "keyring/store.h"

#include <cstdlib>

#include "keyring/file_store.h"
#include "keyring/platform.h"

namespace corvane::keyring {

const Error ErrSecretNotFound = Error::known("keyring: secret not found");

// ---- SystemStore --------------------------------------------------------------

std::string SystemStore::name() const { return platform::system_store_name(); }

std::string SystemStore::get(const std::string& name) {
  auto r = platform::system_read(service_, name);
  switch (r.status) {
    case platform::Status::ok: return std::move(r.value);
    case platform::Status::not_found: throw ErrSecretNotFound;
    case platform::Status::failed: break;
  }
  throw errorf("secret service read failed ({})", r.error);
}

void SystemStore::set(const std::string& name, const std::string& value) {
  auto r = platform::system_write(service_, name, value);
  if (r.status != platform::Status::ok) throw errorf("secret service write failed ({})", r.error);
}

void SystemStore::remove(const std::string& name) {
  auto r = platform::system_delete(service_, name);
  // not_found passes as success, since removing an absent name is allowed.
  if (r.status == platform::Status::failed) throw errorf("secret service delete failed ({})", r.error);
}

// ---- MigratingStore -------------------------------------------------------------

std::string MigratingStore::get(const std::string& name) {
  try {
    return current_->get(name);
  } catch (const Error& e) {
    // Only a missing item leads to the legacy store. After any other failure the current store may
    // hold a newer value, and the legacy one could be stale.
    if (!is(e, ErrSecretNotFound)) throw;
    std::string value;
    try {
      value = legacy_->get(name);
    } catch (const Error&) {
      // A bare throw would pass on the legacy store's error, the innermost one being handled.
      throw e;  // the current store's answer
    }
    bool moved = false;
    try {
      current_->set(name, value);
      moved = true;
    } catch (const Error&) {
      // Keep the legacy item; the next read tries again.
    }
    // The legacy copy goes only after the new one is written, so a failed write never loses the
    // secret.
    if (moved) {
      try {
        legacy_->remove(name);
      } catch (const Error&) {
      }
    }
    return value;
  }
}

// The legacy store goes first, because an error from the current store ends the call.
void MigratingStore::remove(const std::string& name) {
  try {
    legacy_->remove(name);
  } catch (const Error&) {
  }
  current_->remove(name);
}

// ---- choosing and importing -------------------------------------------------------

namespace {

std::shared_ptr<Store> system_store() {
  return std::make_shared<MigratingStore>(std::make_shared<SystemStore>(std::string(kSystemService)),
                                          std::make_shared<SystemStore>(std::string(kLegacySystemService)));
}

}  // namespace

std::shared_ptr<Store> open(const std::filesystem::path& config_dir) {
  std::string choice;
  for (const char* var : {"CORVANE_KEYRING", "FENWIX_KEYRING"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset, and the first non-empty one wins: "file" then "system"
    // gives the file.
    if (v != nullptr && *v != '\0') {
      choice = v;
      break;
    }
  }
  if (choice == "system") return system_store();
  // The file's key comes from the machine identifier, which every local user
  // can read: when nothing else was chosen and the Secret Service answers,
  // it holds the secrets, and what the file still has moves there when read.
  if (choice.empty() && platform::system_answers()) {
    return std::make_shared<MigratingStore>(system_store(), std::make_shared<FileStore>(config_dir));
  }
  return std::make_shared<FileStore>(config_dir);
}

std::string import_from_system(Store& store, const std::string& name) {
  // Only a FileStore itself qualifies, not a MigratingStore that wraps one.
  auto* file = dynamic_cast<FileStore*>(&store);
  if (file == nullptr) throw ErrSecretNotFound;
  std::string value = system_store()->get(name);
  file->set(name, value);
  return value;
}

}  // namespace corvane::keyring
