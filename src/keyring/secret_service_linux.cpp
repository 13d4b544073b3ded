// The system secret store on a Linux desktop: the freedesktop Secret Service
// through libsecret, opened when first used (base/library.h). Items carry the
// attributes "service" and "account".

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/library.h"
#include "keyring/platform.h"

namespace corvane::keyring::platform {

namespace {

// One list drives both the members of Secret and their look-up by name. A function added here gets
// its pointer and its resolving step together, so neither can be forgotten.
#define CORVANE_SECRET_FUNCTIONS(X) \
  X(password_lookup_binary_sync)    \
  X(password_store_binary_sync)     \
  X(password_clear_sync)            \
  X(value_get)                      \
  X(value_new)                      \
  X(value_unref)

// libsecret's functions, without their "secret_", and GLib's error_free.
struct Secret {
// For value_get this declares a member value_get with the type of secret_value_get. decltype does
// not evaluate its operand, so the header supplies the type without the program having to link to
// libsecret.
#define CORVANE_SECRET_MEMBER(name) decltype(&::secret_##name) name = nullptr;
  CORVANE_SECRET_FUNCTIONS(CORVANE_SECRET_MEMBER)
#undef CORVANE_SECRET_MEMBER
  decltype(&::g_error_free) error_free = nullptr;
};

// Throws Error when the library cannot be opened.
const Secret& secret() {
  // The initializer runs once, even with several threads calling. If it throws, the static stays
  // uninitialized and the next call tries again.
  static const Secret lib = [] {
    constexpr const char* file = "libsecret-1.so.0";
    void* handle = open_library(file);
    Secret s;
#define CORVANE_SECRET_RESOLVE(name) resolve_function(s.name, handle, file, "secret_" #name);
    CORVANE_SECRET_FUNCTIONS(CORVANE_SECRET_RESOLVE)
#undef CORVANE_SECRET_RESOLVE
    resolve_function(s.error_free, handle, file, "g_error_free");
    return s;
  }();
  return lib;
}

// Items are matched by attributes alone, so that items stored by other tools
// with the same attributes are found too.
const SecretSchema* schema() {
  // Static, so the pointer handed to libsecret stays valid. The entry with a null name ends the
  // attribute list.
  static const SecretSchema s = {
      "org.corvane.Groupware.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

// The library, or nullptr with why it cannot be opened in *failed.
const Secret* secret_or(Result* failed) {
  // Turns the exception into a failed Result, so that the functions below report a missing library
  // like any other failure.
  try {
    return &secret();
  } catch (const Error& e) {
    failed->status = Status::failed;
    failed->error = e.what();
    return nullptr;
  }
}

// Takes ownership of err: the message is copied into the result before the error is freed. err may
// be null, as when a write returns false without giving a reason.
Result failure(GError* err) {
  Result r;
  r.status = Status::failed;
  r.error = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) secret().error_free(err);
  return r;
}

}  // namespace

std::string system_store_name() { return "Secret Service"; }

bool system_answers() {
  // Without a session bus the library would try to start one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset. Then a socket named "bus" in the runtime folder, for example
  // /run/user/1000/bus, is still accepted as a session bus; a plain file of that name is not.
  if (bus == nullptr || *bus == '\0') {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (rt == nullptr || *rt == '\0' || ::stat((std::string(rt) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return false;
    }
  }
  // An empty account is not expected to exist, and not_found is as good an answer as ok. Only
  // failed, which includes a library that cannot be opened, means no.
  return system_read("Corvane Groupware", "").status != Status::failed;
}

Result system_read(const std::string& service, const std::string& account) {
  Result unavailable;
  const Secret* lib = secret_or(&unavailable);
  if (lib == nullptr) return unavailable;
  GError* err = nullptr;
  // The attributes are passed as name and value pairs, and the final nullptr ends them. A missing
  // item also returns null but leaves err unset, so err has to be checked before value.
  SecretValue* value = lib->password_lookup_binary_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
  if (err != nullptr) {
    if (value != nullptr) lib->value_unref(value);
    return failure(err);
  }
  Result r;
  if (value == nullptr) {
    r.status = Status::not_found;
    return r;
  }
  gsize length = 0;
  // The bytes belong to value, so they are copied before the unref below. Using the length keeps
  // any zero bytes in the secret.
  const gchar* data = lib->value_get(value, &length);
  r.status = Status::ok;
  r.value.assign(data, length);
  lib->value_unref(value);
  return r;
}

Result system_write(const std::string& service, const std::string& account, const std::string& value) {
  Result unavailable;
  const Secret* lib = secret_or(&unavailable);
  if (lib == nullptr) return unavailable;
  // libsecret's value object takes its own copy of the bytes. This function holds one reference
  // and drops it right after the store call, before the outcome is checked, so that both paths
  // release it.
  SecretValue* secret = lib->value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = fmt::format("{}: {}", service, account);
  GError* err = nullptr;
  // An item with the same attributes is replaced. The label, such as "Corvane Groupware:
  // account:7", is only for display and plays no part in look-ups.
  gboolean ok = lib->password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
                                                &err, "service", service.c_str(), "account", account.c_str(), nullptr);
  lib->value_unref(secret);
  if (!ok || err != nullptr) return failure(err);
  Result r;
  r.status = Status::ok;
  return r;
}

Result system_delete(const std::string& service, const std::string& account) {
  Result unavailable;
  const Secret* lib = secret_or(&unavailable);
  if (lib == nullptr) return unavailable;
  GError* err = nullptr;
  // False with err unset means that nothing matched, which becomes not_found and not a failure.
  gboolean removed = lib->password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (err != nullptr) return failure(err);
  Result r;
  r.status = removed ? Status::ok : Status::not_found;
  return r;
}

}  // namespace corvane::keyring::platform

#undef CORVANE_SECRET_FUNCTIONS
