/*
 * Hands out bytes from an owned string, a shared string or a file descriptor, with 0 as the end
 * mark. The memory readers move pos_ past what they copied, while the file reader relies on the
 * descriptor's own offset. read_all drains any of them through copy_to.
 */
#include "base/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/file.h"

namespace corvane {

std::size_t StringReader::read(char* buf, std::size_t n) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; close() keeps this by
  // resetting both.
  std::size_t got = std::min(n, data_.size() - pos_);
  if (got == 0) return 0;
  std::memcpy(buf, data_.data() + pos_, got);
  pos_ += got;
  return got;
}

void StringReader::close() {
  data_.clear();
  data_.shrink_to_fit();
  pos_ = 0;
}

std::size_t SharedStringReader::read(char* buf, std::size_t n) {
  if (!data_ || pos_ >= data_->size()) return 0;
  std::size_t got = std::min(n, data_->size() - pos_);
  std::memcpy(buf, data_->data() + pos_, got);
  pos_ += got;
  return got;
}

void SharedStringReader::close() { data_.reset(); }

FileReader::FileReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw errorf("open {}: {}", path, errno_text(errno));
}

FileReader::~FileReader() { close(); }

std::size_t FileReader::read(char* buf, std::size_t n) {
  if (fd_ < 0 || n == 0) return 0;
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // EINTR means a signal came before any byte was read, so the call is repeated.
    if (errno != EINTR) throw errorf("read {}: {}", path_, errno_text(errno));
  }
}

void FileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close(), such as the destructor's, do nothing and later reads give 0.
  fd_ = -1;
}

std::string read_all(Reader& r, std::size_t limit) {
  std::string out;
  copy_to(r, [&](std::string_view chunk) {
    // Tested before the append, so out never exceeds the limit.
    if (limit > 0 && out.size() + chunk.size() > limit) throw errorf("stream is longer than {} bytes", limit);
    out.append(chunk);
  });
  return out;
}

}  // namespace corvane
