#include "cache/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

#include <openssl/crypto.h>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/crypto.h"

namespace corvane::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileSize = kMaxEntrySize + crypto::kNonceSize + crypto::kTagSize;
constexpr std::string_view kRejected = "rejected";

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Every file below root that is not a folder, except the moved-aside
// entries under "rejected", which are not entries any more. Errors are skipped.
void walk(const fs::path& root, const std::function<void(const fs::path&, const struct stat&)>& fn) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    auto st = lstat_of(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      if (it.depth() == 0 && path.filename() == kRejected) it.disable_recursion_pending();
      continue;
    }
    fn(path, *st);
  }
}

// Flushes a folder's entries (a rename or a new name in it) to disk.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errorf("sync {}: {}", dir.string(), errno_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw errorf("sync {}: {}", dir.string(), errno_text(err));
}

// Values up to this size are held to compare a rewrite with, up to the
// budget in all; a larger one is known by its SHA-256.
constexpr std::size_t kHeldValueMax = 1u << 20;
constexpr std::size_t kHeldBytesMax = 4u << 20;

}  // namespace

std::string new_key() { return random_bytes(32); }

std::shared_ptr<Store> Store::open(const fs::path& folder, std::string_view key, std::int64_t limit, Kind kind) {
  if (key.size() != 32) throw Error("cache: invalid key length");
  try {
    make_private_dirs(folder);
  } catch (const Error& e) {
    throw wrapf(e, "cache: create {}: {}", folder.string(), e);
  }
  auto store = std::make_shared<Store>(Private{}, folder, key, limit, kind);
  std::int64_t total = 0;
  walk(folder, [&](const fs::path& path, const struct stat& st) {
    // A write cut off by a kill or a crash leaves its temporary file; no
    // writer of this store runs yet, so every one left is stale.
    if (S_ISREG(st.st_mode) && path.filename().string().ends_with(".tmp") && ::unlink(path.c_str()) == 0) return;
    total += st.st_size;
  });
  store->size_ = total;
  return store;
}

Store::Store(Private, fs::path folder, std::string_view key, std::int64_t limit, Kind kind)
    : folder_(std::move(folder)), key_(key), kind_(kind), limit_(limit) {}

Store::~Store() { OPENSSL_cleanse(const_cast<char*>(key_.data()), key_.size()); }

fs::path Store::entry_path(std::string_view key) const {
  std::string h = crypto::sha256_hex(key);
  return folder_ / h.substr(0, 2) / h;
}

std::mutex& Store::stripe_of(const fs::path& path) {
  // The entry's file name is a hex digest: its last digit spreads keys evenly.
  const std::string name = path.filename().string();
  const char c = name.empty() ? '0' : name.back();
  const std::size_t i = c <= '9' ? static_cast<std::size_t>(c - '0') : static_cast<std::size_t>(c - 'a' + 10);
  return write_mu_[i % write_mu_.size()];
}

bool Store::same_as_written(const std::string& path, std::string_view bytes, const struct stat& st) const {
  std::shared_ptr<const std::string> value;
  std::string digest;
  {
    std::lock_guard lock(mu_);
    auto it = written_.find(path);
    // Inode and change time tell the file this store wrote from any other
    // put in its place, even one that reuses the inode.
    if (it == written_.end() || !S_ISREG(st.st_mode) || it->second.dev != st.st_dev || it->second.ino != st.st_ino ||
        it->second.ctime.tv_sec != st.st_ctim.tv_sec || it->second.ctime.tv_nsec != st.st_ctim.tv_nsec)
      return false;
    value = it->second.value;
    digest = it->second.digest;
  }
  if (value) return *value == bytes;
  return digest == crypto::sha256_hex(bytes);
}

// A value held and seen in place within the last second is taken as still
// there: the same list asked for again and again then costs no system call.
// Only this store writes its folder, so a stale belief lasts a second at most,
// and the cost of one is a refresh not kept, never a wrong answer.
constexpr auto kConfirmedFor = std::chrono::seconds(1);

bool Store::confirmed_lately(const std::string& path, std::string_view bytes) {
  std::shared_ptr<const std::string> value;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto it = written_.find(path);
    if (it == written_.end() || !it->second.value ||
        std::chrono::steady_clock::now() - it->second.confirmed >= kConfirmedFor)
      return false;
    value = it->second.value;
    written_order_.splice(written_order_.begin(), written_order_, it->second.place);
  }
  return *value == bytes;
}

void Store::confirm(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = written_.find(path); it != written_.end()) {
    it->second.confirmed = std::chrono::steady_clock::now();
    written_order_.splice(written_order_.begin(), written_order_, it->second.place);
  }
}

void Store::forget_written(const std::string& path) {
  auto it = written_.find(path);
  if (it == written_.end()) return;
  if (it->second.value) held_ -= it->second.value->size();
  written_order_.erase(it->second.place);
  written_.erase(it);
}

void Store::forget_oldest_written() {
  if (written_order_.empty()) return;
  forget_written(*written_order_.back());
}

void Store::record_written(const std::string& path, std::string_view bytes, const struct stat* st) {
  Written w;
  if (st) {
    w.dev = st->st_dev;
    w.ino = st->st_ino;
    w.ctime = st->st_ctim;
    w.confirmed = std::chrono::steady_clock::now();
    // Hashed outside the lock: a large value takes a while.
    if (bytes.size() > kHeldValueMax) w.digest = crypto::sha256_hex(bytes);
  }
  std::lock_guard lock(mu_);
  auto it = written_.find(path);
  // A value rewritten unchanged keeps what is held for it.
  if (st && w.digest.empty() && it != written_.end() && it->second.value && *it->second.value == bytes)
    w.value = it->second.value;
  forget_written(path);
  if (!st) return;
  if (w.digest.empty()) {
    // Over the budget, other entries lose their record: their next write is a real one.
    while (held_ + bytes.size() > kHeldBytesMax && !written_.empty()) forget_oldest_written();
    if (!w.value) w.value = std::make_shared<const std::string>(bytes);
    held_ += bytes.size();
  }
  while (written_.size() >= kMaxRememberedWrites) forget_oldest_written();
  auto added = written_.emplace(path, std::move(w)).first;
  written_order_.push_front(&added->first);
  added->second.place = written_order_.begin();
}

void Store::put_bytes(std::string_view key, std::string_view bytes) {
  if (bytes.size() > kMaxEntrySize) throw errorf("cache: entry {} bytes too large", bytes.size());
  const fs::path path = entry_path(key);
  const std::string name = path.string();
  // Queued mail is always checked on disk: it must never be taken as written when it is not.
  if (kind_ == Kind::cache && confirmed_lately(name, bytes)) return;
  std::lock_guard writing(stripe_of(path));
  if (closed_) throw errorf("cache: {} is closed", folder_.string());
  auto old = lstat_of(path);
  if (old && same_as_written(name, bytes, *old)) {
    // The time eviction goes by needs no step finer than a second.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - old->st_mtim.tv_sec >= 1) {
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      auto renewed = lstat_of(path);
      record_written(name, bytes, renewed ? &*renewed : nullptr);
    } else {
      confirm(name);
    }
    return;
  }
  const std::string nonce = random_bytes(crypto::kNonceSize);
  // Sealed straight behind the nonce: a large value is copied once, not twice.
  std::string content;
  content.reserve(nonce.size() + bytes.size() + crypto::kTagSize);
  content.append(nonce);
  crypto::seal_append(content, key_, nonce, bytes, key);

  bool new_dir = kind_ == Kind::outbox && !lstat_of(path.parent_path());
  make_private_dirs(path.parent_path());
  std::int64_t old_size = old ? old->st_size : 0;
  // A temporary file of its own per write, so that a crash or a second
  // process never sees a half-written file in place.
  write_file_atomic(path, content, TempName::unique);
  if (kind_ == Kind::outbox) {
    // A queued message must survive a power loss: its name too.
    sync_dir(path.parent_path());
    if (new_dir) sync_dir(folder_);
  }
  auto now = lstat_of(path);
  record_written(name, bytes, now ? &*now : nullptr);

  bool over;
  {
    std::lock_guard lock(mu_);
    size_ += static_cast<std::int64_t>(content.size()) - old_size;
    over = size_ > limit_;
  }
  if (over) evict();
}

std::optional<std::string> Store::get_bytes(std::string_view key) {
  fs::path path = entry_path(key);
  auto st = lstat_of(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st->st_size) > kMaxFileSize) {
    // No entry is ever this long; reading it would only fail authentication.
    reject(path);
    return std::nullopt;
  }
  std::optional<std::string> data;
  try {
    data = read_file_if_exists(path);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!data || data->size() < crypto::kNonceSize) return std::nullopt;

  std::string_view file = *data;
  auto value = crypto::open(key_, file.substr(0, crypto::kNonceSize), file.substr(crypto::kNonceSize), key);
  if (!value) {
    reject(path);
    return std::nullopt;
  }
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // the time eviction goes by
  return value;
}

bool Store::has(std::string_view key) const { return lstat_of(entry_path(key)).has_value(); }

void Store::remove(std::string_view key) { drop(entry_path(key)); }

std::int64_t Store::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void Store::drop(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return;
  if (::unlink(path.c_str()) != 0) return;
  std::lock_guard lock(mu_);
  forget_written(path.string());
  size_ -= st->st_size;
}

void Store::reject(const fs::path& path) {
  if (kind_ == Kind::cache) {
    drop(path);
    return;
  }
  // Queued mail is never destroyed: the entry goes where a person can find it.
  std::lock_guard writing(stripe_of(path));
  if (closed_) return;  // the folder is going
  auto st = lstat_of(path);
  if (!st) return;
  fs::path moved =
      folder_ / kRejected / (path.filename().string() + "." + std::to_string(std::time(nullptr)) + "." + random_hex(4));
  try {
    make_private_dirs(moved.parent_path());
  } catch (const Error& e) {
    default_logger().warn("outbox entry cannot be decrypted and cannot be moved aside",
                          {{"file", path.string()}, {"err", e}});
    return;
  }
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    std::string reason = errno_text(errno);
    default_logger().warn("outbox entry cannot be decrypted and cannot be moved aside",
                          {{"file", path.string()}, {"err", reason}});
    return;
  }
  default_logger().warn("outbox entry cannot be decrypted (damaged or written with another key); moved aside",
                        {{"file", path.string()}, {"moved to", moved.string()}});
  std::lock_guard lock(mu_);
  forget_written(path.string());
  size_ -= st->st_size;
}

void Store::evict() {
  struct Entry {
    fs::path path;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  walk(folder_, [&](const fs::path& path, const struct stat& st) {
    if (path.filename().string().ends_with(".tmp")) return;
    entries.push_back({path, st.st_mtim});
  });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  std::int64_t target;
  {
    std::lock_guard lock(mu_);
    target = limit_ / 10 * 9 + limit_ % 10 * 9 / 10;  // limit × 9 / 10 without overflow
  }
  for (const auto& e : entries) {
    {
      std::lock_guard lock(mu_);
      if (size_ <= target) return;
    }
    drop(e.path);
  }
}

void Store::close() {
  // Every stripe, so that a write in progress ends before the folder goes.
  std::vector<std::unique_lock<std::mutex>> writing;
  for (auto& m : write_mu_) writing.emplace_back(m);
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Store::clear() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    items.push_back(it->path());
  }
  if (ec) throw Error(fmt::format("cache: clear {}: {}", folder_.string(), ec.message()));
  for (const auto& item : items) {
    fs::remove_all(item, ec);
    if (ec) throw Error(fmt::format("cache: clear {}: {}", item.string(), ec.message()));
  }
  written_.clear();
  written_order_.clear();
  held_ = 0;
  size_ = 0;
}

}  // namespace corvane::cache
