#pragma once
// An encrypted store of values under text keys: one AES-256-GCM file per key
// in one folder, kept below a byte limit by deleting the least recently used
// entries. The account manager keeps each account's offline cache and outbox
// in one.

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::cache {

// The most value bytes one entry holds; its file is 28 bytes longer.
inline constexpr std::size_t kMaxEntrySize = 16u << 20;

// The most writes a store remembers to recognise an unchanged rewrite by,
// the least recently seen forgotten first: a few hundred bytes each, so that
// a walk over a message of 200,000 parts does not leave 60 MB of them.
inline constexpr std::size_t kMaxRememberedWrites = 2048;

// What happens to an entry that no longer decrypts (damaged, or written with
// another key).
enum class Kind {
  cache,   // it is deleted: a cache can always be filled again
  outbox,  // it is moved into the "rejected" sub-folder and logged, never deleted
};

// A new 32-byte store key from the cryptographic random source.
std::string new_key();

class Store {
  struct Private {};

 public:
  // key: exactly 32 bytes. limit: bytes of all entry files. Throws Error.
  static std::shared_ptr<Store> open(const std::filesystem::path& folder, std::string_view key, std::int64_t limit,
                                     Kind kind = Kind::cache);

  Store(Private, std::filesystem::path folder, std::string_view key, std::int64_t limit, Kind kind);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The JSON form of a value (base/json.h). Defined in cache/store_json.h:
  // include that where these are used. get is true only when the entry was
  // read and its JSON fits the target; an entry that does not fit stays.
  template <class T>
  void put(std::string_view key, const T& value);
  template <class T>
  bool get(std::string_view key, T& target);

  // Raw bytes. Throws Error for a value over kMaxEntrySize and for file-system failures.
  void put_bytes(std::string_view key, std::string_view bytes);
  // Nothing when the entry is missing, unreadable or no longer decrypts.
  std::optional<std::string> get_bytes(std::string_view key);

  // Whether the entry file exists (no decryption, no change of its time).
  bool has(std::string_view key) const;
  // Removes the entry when present; failures are ignored.
  void remove(std::string_view key);
  // Bytes of all entry files as this store has counted them.
  std::int64_t size() const;
  // Removes everything in the folder; the folder stays. Throws Error.
  void clear();
  // Waits for a write under way and ends writing for good: later writes
  // throw and nothing is created in the folder any more, so that the folder
  // can be deleted while others still hold the store.
  void close();

  const std::filesystem::path& folder() const { return folder_; }
  // Where the entry of a key lives: <folder>/<h[0:2]>/<h>, h = SHA-256 of the key in hex.
  std::filesystem::path entry_path(std::string_view key) const;

 private:
  void evict();
  void drop(const std::filesystem::path& path);
  void reject(const std::filesystem::path& path);

  // What this store last wrote to an entry file, so that writing the same
  // value again (a list read on every refresh) costs neither an encrypt, a
  // write and fsync, nor a hash: the value itself is held while the held
  // bytes stay within a budget, its SHA-256 beyond it.
  struct Written {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime {};
    std::shared_ptr<const std::string> value;  // or, when not held:
    std::string digest;
    std::chrono::steady_clock::time_point confirmed;  // last seen in place
    std::list<const std::string*>::iterator place;    // in written_order_
  };

  bool same_as_written(const std::string& path, std::string_view bytes, const struct stat& st) const;
  bool confirmed_lately(const std::string& path, std::string_view bytes);
  void confirm(const std::string& path);
  void record_written(const std::string& path, std::string_view bytes, const struct stat* st);
  void forget_written(const std::string& path);  // needs mu_
  void forget_oldest_written();                  // needs mu_
  std::mutex& stripe_of(const std::filesystem::path& path);

  const std::filesystem::path folder_;
  const std::string key_;
  const Kind kind_;

  mutable std::mutex mu_;  // guards size_, limit_, written_ and held_; held throughout clear()
  std::int64_t size_ = 0;
  std::int64_t limit_;
  std::unordered_map<std::string, Written> written_;
  std::list<const std::string*> written_order_;  // keys of written_, most recently seen first
  std::size_t held_ = 0;                         // value bytes held in written_
  // One of these is held from the same-value check of an entry until its
  // write is recorded, so that two writers of one key can never leave a
  // record that differs from the file; writers of other keys rarely wait.
  std::array<std::mutex, 16> write_mu_;
  bool closed_ = false;  // set under every write_mu_ stripe and mu_; read under either
};

}  // namespace corvane::cache
