/*
 * Reads and replaces whole files through POSIX calls and reports failures as Errors naming the
 * operation, the path and the system's reason. A write goes to a temporary file beside the target,
 * is synced and closed, and only then renamed over it; the temporary is removed when a step after
 * opening fails.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"

namespace corvane {

const Error ErrRenameFailed = Error::known("rename failed");

namespace {

Error io_error(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), errno_text(err)));
}

// write may take only part of the data: if 4 of 10 bytes go out, p moves on by 4 and the loop
// sends the other 6. A call interrupted by a signal is repeated.
void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Lower-cases the first letter because the text follows a colon inside a longer message.
std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data, TempName temp) {
  std::string tmp;
  int fd;
  if (temp == TempName::unique) {
    tmp = path.string() + ".XXXXXX";
    std::string pattern = tmp + ".tmp";
    // 4 is the length of ".tmp", which tells mkstemps that the six X stand before it. The chosen
    // name is written into pattern, so tmp must be taken from there afterwards.
    fd = ::mkstemps(pattern.data(), 4);
    tmp = pattern;
    if (fd >= 0) ::fchmod(fd, 0600);
  } else {
    tmp = path.string() + ".tmp";
    // O_TRUNC clears a temporary left behind by an interrupted run, so its old bytes cannot trail
    // the new data.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fd < 0) throw io_error("open", tmp, errno);
  try {
    write_all(fd, data, tmp);
    if (::fsync(fd) != 0) throw io_error("sync", tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw io_error("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error::wrap(fmt::format("rename {} {}: {}", tmp, path.string(), errno_text(err)), ErrRenameFailed);
  }
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives nothing; an empty one gives an empty string.
    if (errno == ENOENT) return std::nullopt;
    throw io_error("open", path, errno);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw io_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  auto data = read_file_if_exists(path);
  if (!data) throw io_error("open", path, ENOENT);
  return *data;
}

// Makes one level at a time, so a/b/c tries a, a/b, then a/b/c. Folders that already exist are
// accepted and keep their mode.
void make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (current.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) throw io_error("mkdir", current, errno);
  }
  // EEXIST is also what mkdir reports when a regular file has the name, so the end result is
  // checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw io_error("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) throw io_error("mkdir", path, ENOTDIR);
}

}  // namespace corvane
