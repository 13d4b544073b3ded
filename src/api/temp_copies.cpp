/*
 * Makes, records and deletes the temporary copies. print_dir finds or makes the print folder and
 * hands it back as an open descriptor that has passed open_private_dir. TempCopies notes paths by
 * account under its mutex and takes the entries out before it deletes from disk. TempCopiesClaim
 * locks a file inside the print folder, so it calls print_dir first; a start that gets the
 * exclusive lock sweeps the leftovers, then holds a shared lock until it is destroyed.
 */
#include "api/temp_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"

namespace corvane::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenPrefix = "corvane-open-";

// Opens dir when it is a folder (not a link) of this user that no one else
// may enter; an empty reason then.
std::string open_private_dir(const fs::path& dir, DirFd& out) {
  // O_NOFOLLOW makes the open fail on a link. The checks below use the descriptor, not the name,
  // so they judge the very folder that was opened. out is set only once they all pass.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return "not a folder";
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return "owned by another user";
  }
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return "open to other users";
  }
  out.fd = fd;
  return {};
}

// The names in an open folder.
std::vector<std::string> entries(int dir_fd) {
  std::vector<std::string> out;
  // closedir closes the descriptor it works on, so the listing runs on a duplicate and dir_fd
  // stays open for the caller.
  int fd = ::dup(dir_fd);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// A folder of this user (not a link) goes with what it holds; links inside
// are removed as links.
void remove_own_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) default_logger().warn("remove copies", {{"folder", dir.string()}, {"err", ec.message()}});
}

void remove_copy(const fs::path& path) {
  if (path.filename().string().starts_with(kOpenPrefix)) {
    remove_own_folder(path);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    default_logger().warn("remove copy", {{"file", path.string()}, {"err", errno_text(errno)}});
  }
}

void remove_leftovers(int print_fd) {
  for (const auto& name : entries(print_fd)) {
    struct stat st {};
    // The lock file has to stay: after an unlink the next run would create and lock a different
    // file, and the two runs would not see each other's lock.
    if (name == kRunLockName || ::fstatat(print_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      continue;
    }
    ::unlinkat(print_fd, name.c_str(), 0);
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  DirFd tmp_fd;
  tmp_fd.fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd.fd < 0) return;
  for (const auto& name : entries(tmp_fd.fd)) {
    if (name.starts_with(kOpenPrefix)) remove_own_folder(tmp / name);
  }
}

}  // namespace

DirFd::~DirFd() {
  if (fd >= 0) ::close(fd);
}

fs::path print_dir(DirFd& out) {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, and a runtime path that is not absolute is passed over. With
  // neither usable, uid 1000 gets /tmp/corvane-print-1000.
  fs::path tmp_dir = tmp && *tmp ? tmp : "/tmp";
  fs::path dir =
      rt && *rt == '/' ? fs::path(rt) / "corvane-print" : tmp_dir / ("corvane-print-" + std::to_string(::geteuid()));
  make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw errorf("mkdir {}: {}", dir.string(), errno_text(errno));
  }
  const std::string why = open_private_dir(dir, out);
  if (why.empty()) return dir;

  static std::mutex mu;
  static fs::path own;  // this process's mkdtemp folder, once made
  std::lock_guard lock(mu);
  // The replacement folder is checked again on each call, which also opens it into out; if it no
  // longer passes, another one is made.
  if (!own.empty() && open_private_dir(own, out).empty()) return own;
  make_private_dirs(tmp_dir);
  std::string pattern = (tmp_dir / "corvane-print-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw errorf("mkdtemp {}: {}", pattern, errno_text(errno));
  if (std::string bad = open_private_dir(pattern, out); !bad.empty()) throw errorf("print folder {}: {}", pattern, bad);
  default_logger().warn("print folder not usable, using a new one",
                        {{"folder", dir.string()}, {"reason", why}, {"new", pattern}});
  own = pattern;
  return own;
}

fs::path TempCopies::open_folder(const std::string& account) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(kOpenPrefix) + "XXXXXX")).string();
  std::lock_guard lock(mu_);
  if (::mkdtemp(tmpl.data()) == nullptr) throw errorf("mkdir {}: {}", tmpl, errno_text(errno));
  made_.emplace(account, tmpl);
  return tmpl;
}

void TempCopies::add_print_file(const fs::path& file, const std::string& account) {
  std::lock_guard lock(mu_);
  made_.emplace(account, file);
}

void TempCopies::remove_account(const std::string& account) {
  std::multimap<std::string, fs::path> gone;
  {
    std::lock_guard lock(mu_);
    auto [from, to] = made_.equal_range(account);
    gone.insert(from, to);
    made_.erase(from, to);
  }
  // Deleting starts after the lock is released, so slow disk work does not hold up open_folder or
  // add_print_file.
  for (const auto& [acc, path] : gone) remove_copy(path);
}

void TempCopies::remove_all() {
  std::multimap<std::string, fs::path> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(made_);
  }
  for (const auto& [acc, path] : gone) remove_copy(path);
}

// The exclusive try fails while another run holds the file. The shared lock is then taken without
// LOCK_NB, so it waits for a run that is still sweeping, and it makes the exclusive try of later
// starts fail.
TempCopiesClaim::TempCopiesClaim() {
  try {
    DirFd dir;
    print_dir(dir);
    // The lock lasts as long as this descriptor, not dir, which closes at the end of the try
    // block. O_CLOEXEC keeps programs started by exec from holding it on.
    lock_fd_ = ::openat(dir.fd, kRunLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) throw errorf("open {}: {}", kRunLockName, errno_text(errno));
    // Alone: nothing of the earlier runs is still in use.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) remove_leftovers(dir.fd);
    ::flock(lock_fd_, LOCK_SH);
  } catch (const Error& e) {
    default_logger().warn("copies of earlier runs", {{"err", e}});
  }
}

TempCopiesClaim::~TempCopiesClaim() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace corvane::api
