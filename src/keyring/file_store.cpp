/*
 * Keeps the secrets as one JSON object, sealed as a whole in one file. get, set and remove take
 * mu_ and call load; set and remove then change the map and write it back through save. load opens
 * secrets.dat, imports the plain file when secrets.dat is absent, or moves an unreadable one
 * aside. The private methods take no lock and rely on their caller to hold it.
 */
#include "keyring/file_store.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/crypto.h"
#include "keyring/platform.h"

namespace corvane::keyring {

namespace {

// The file is the magic (4 bytes), the salt (16), the nonce (12), then the sealed JSON from byte
// 32 on.
constexpr std::string_view kMagic = "CVK1";
constexpr size_t kSaltSize = 16;
constexpr size_t kHeaderSize = kMagic.size() + kSaltSize + crypto::kNonceSize;  // 32

// Changing either label makes every existing secret file unreadable.
constexpr std::string_view kKeyLabel = "corvane-secrets-key";
constexpr std::string_view kInfoLabel = "corvane-secrets-file";
// Stops the build when an edit changes the length of a label.
static_assert(kKeyLabel.size() == 19 && kInfoLabel.size() == 20);

// The reasons below never quote the file's content: a parser message would
// carry a piece of a secret into the log.
std::optional<std::map<std::string, std::string>> parse_secrets(std::string_view text, std::string& reason) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    reason = fmt::format("json: syntax error at byte {}", e.byte);
    return std::nullopt;
  }
  if (!j.is_object()) {
    reason = "json: not an object";
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (auto& [name, value] : j.items()) {
    if (!value.is_string()) {
      // The entry's name is quoted, never its value.
      reason = fmt::format("json: value of {} is not a text", quote(name));
      return std::nullopt;
    }
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

}  // namespace

FileStore::FileStore(const std::filesystem::path& config_dir) : FileStore(config_dir, &platform::machine_id) {}

FileStore::FileStore(const std::filesystem::path& config_dir, MachineId machine_id)
    : path_(config_dir / "secrets.dat"),
      legacy_path_(config_dir / "secrets.json"),
      machine_id_(std::move(machine_id)) {}

std::string FileStore::name() const { return "Corvane (encrypted file, bound to this computer)"; }

// An empty identifier counts as missing, since it would derive a key that does not depend on the
// computer.
std::string FileStore::machine() {
  auto id = machine_id_();
  if (!id || id->empty()) throw Error("keyring: cannot read this computer's identifier");
  return *id;
}

// The salt is stored in the file, so the key can be derived again from the file and the
// identifier; save draws a new salt, and with it a new key, each time.
std::string FileStore::derive_key(const std::string& machine, std::string_view salt) {
  std::string ikm(kKeyLabel);
  ikm += machine;
  return crypto::hkdf_sha256(ikm, salt, kInfoLabel);
}

FileStore::Secrets FileStore::load() {
  auto data = read_file_if_exists(path_);
  if (!data) return import_plain();
  // Without the identifier nothing may happen to the file, not even a move.
  std::string id = machine();

  std::string reason;
  std::optional<Secrets> secrets;
  // The size is tested first, so the slices below stay in range. A file of exactly 32 bytes passes
  // and then fails authentication.
  if (data->size() < kHeaderSize || std::string_view(*data).substr(0, kMagic.size()) != kMagic) {
    reason = "unknown file format";
  } else {
    std::string_view file = *data;
    std::string key = derive_key(id, file.substr(kMagic.size(), kSaltSize));
    // The last argument binds magic and salt, the first 20 bytes, to the sealed data; save must
    // pass the same bytes.
    auto plain = crypto::open(key, file.substr(kMagic.size() + kSaltSize, crypto::kNonceSize), file.substr(kHeaderSize),
                              file.substr(0, kMagic.size() + kSaltSize));
    if (!plain) {
      reason = "message authentication failed";
    } else {
      secrets = parse_secrets(*plain, reason);
    }
  }
  if (secrets) {
    if (!leftover_checked_) {
      // Set before the attempt, so a deletion that fails is logged once per store object and not
      // at each load.
      leftover_checked_ = true;
      delete_plain();
    }
    return *secrets;
  }

  Error cause(reason);
  std::string moved = path_.string() + ".unreadable-" + std::to_string(std::time(nullptr));
  // The file must be out of the way before an empty map is returned, or the next save would
  // overwrite it.
  bool renamed = std::rename(path_.c_str(), moved.c_str()) == 0;
  default_logger().warn(
      "secret store cannot be decrypted (copied from another computer or damaged); passwords will be asked again",
      {{"file", path_.string()}, {"moved to", moved}, {"err", cause}});
  // Failing here keeps set from replacing a file that could not be moved.
  if (!renamed) {
    throw wrapf(cause, "keyring: unreadable secret store {}: {}", path_.string(), cause);
  }
  return {};
}

FileStore::Secrets FileStore::import_plain() {
  auto data = read_file_if_exists(legacy_path_);
  if (!data) return {};
  std::string reason;
  auto secrets = parse_secrets(*data, reason);
  if (!secrets) {
    Error cause(reason);
    throw wrapf(cause, "keyring: corrupt secrets file: {}", cause);
  }
  // Saving comes first: if it throws, the plain file is still there to import from.
  save(*secrets);
  leftover_checked_ = true;
  delete_plain();
  return *secrets;
}

// Not fatal: the secrets are already in secrets.dat. A file that stays is
// tried again at every start and named in the log each time.
void FileStore::delete_plain() {
  std::error_code ec;
  if (!std::filesystem::exists(legacy_path_, ec)) return;
  if (std::filesystem::remove(legacy_path_, ec) && !ec) {
    default_logger().info("plain secret file deleted", {{"file", legacy_path_.string()}});
    return;
  }
  default_logger().warn("plain secret file could not be deleted; it still holds secrets in the clear",
                        {{"file", legacy_path_.string()}, {"err", ec.message()}});
}

void FileStore::save(const Secrets& secrets) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : secrets) j[name] = value;  // std::map keeps them sorted
  // With replace, invalid UTF-8 in a value becomes U+FFFD instead of making dump throw.
  std::string plain = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string salt = random_bytes(kSaltSize);
  // Throws without an identifier, before a folder or file is written.
  std::string key = derive_key(machine(), salt);
  std::string nonce = random_bytes(crypto::kNonceSize);
  std::string out(kMagic);
  out += salt;
  out += nonce;
  out += crypto::seal(key, nonce, plain, std::string_view(out).substr(0, kMagic.size() + kSaltSize));

  make_private_dirs(path_.parent_path());
  write_file_atomic(path_, out, TempName::suffix);
}

// Reading can change the disk too, through the import or the move in load.
std::string FileStore::get(const std::string& name) {
  std::lock_guard lock(mu_);
  Secrets secrets = load();
  auto it = secrets.find(name);
  if (it == secrets.end()) throw ErrSecretNotFound;
  return it->second;
}

void FileStore::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  // The lock spans load and save; otherwise two calls could start from the same map and one change
  // would be lost.
  Secrets secrets = load();
  secrets[name] = value;
  save(secrets);
}

void FileStore::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  Secrets secrets = load();
  // An absent name leaves the file unwritten.
  if (secrets.erase(name) == 0) return;
  save(secrets);
}

}  // namespace corvane::keyring
