/*
 * Copies uploaded content into private files under random ids and hands it back by id. put writes
 * without the lock and enters the id in files_ only after the file is closed without error, so
 * open cannot find a half-written upload. open takes the path from that map instead of building it
 * from the id, so files of another store in the same folder stay unknown. A reader has its own
 * descriptor and needs neither the lock nor the map any more.
 */
#include "mail/upload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/file.h"
#include "base/random.h"

namespace corvane::mail {

namespace {

// The error number is an argument so that it is read before the formatting can change errno.
Error io_error(std::string_view op, const std::filesystem::path& path, int err) {
  return errorf("{} {}: {}", op, path.string(), errno_text(err));
}

// Reads an upload file; owns the descriptor.
class UploadReader : public Reader {
 public:
  UploadReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~UploadReader() override { close(); }
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  std::size_t read(char* buf, std::size_t n) override {
    if (fd_ < 0 || n == 0) return 0;
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw io_error("read", path_, errno);
    }
  }

  // Setting -1 makes a second close, or the destructor after it, do nothing, and lets later reads
  // give 0.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

// write may take less than it was given, so the rest is offered again until nothing is left.
void write_all(int fd, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::filesystem::path default_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

}  // namespace

UploadStore::UploadStore(std::filesystem::path dir) : dir_(dir.empty() ? default_dir() : std::move(dir)) {
  try {
    make_private_dirs(dir_);
  } catch (const Error& e) {
    throw wrapf(e, "create upload directory: {}", e);
  }
}

bool UploadStore::valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Upload UploadStore::put(std::string_view name, std::string_view media_type, Reader& content) {
  std::string id = random_hex(16);
  std::filesystem::path path = dir_ / ("upload-" + id);
  // O_EXCL refuses a name that already exists, so an upload never overwrites another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Error e = io_error("open", path, errno);
    throw wrapf(e, "store upload: {}", e);
  }
  std::int64_t written = 0;
  // Kept instead of thrown at once, because the descriptor must be closed and the partial file
  // removed first.
  std::optional<Error> failure;
  try {
    copy_to(content, [&](std::string_view chunk) {
      write_all(fd, path, chunk);
      written += static_cast<std::int64_t>(chunk.size());
    });
  } catch (...) {
    failure = current_error();
  }
  // close can report a write that failed late; an earlier failure is the cause and wins.
  if (::close(fd) != 0 && !failure) failure = io_error("close", path, errno);
  if (failure) {
    std::error_code ignored;
    // The form with an error code does not throw, so a failed removal cannot hide the first error.
    std::filesystem::remove(path, ignored);
    throw wrapf(*failure, "store upload: {}", *failure);
  }
  {
    std::lock_guard lock(mu_);
    files_[id] = path;
  }
  Upload up;
  up.id = id;
  up.name = std::string(name);
  up.type = media_type.empty() ? "application/octet-stream" : std::string(media_type);
  up.size = written;
  return up;
}

std::optional<ReaderPtr> UploadStore::open(std::string_view id) {
  // Only ids of the form this store hands out can name one of its files, so
  // an id from outside can never reach a path elsewhere.
  if (!valid_id(id)) return std::nullopt;
  std::filesystem::path path;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    path = it->second;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw io_error("open", path, errno);
  return ReaderPtr(std::make_unique<UploadReader>(fd, std::move(path)));
}

void UploadStore::clear() {
  std::lock_guard lock(mu_);
  for (const auto& [id, path] : files_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  files_.clear();
}

}  // namespace corvane::mail
