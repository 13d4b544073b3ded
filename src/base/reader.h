#pragma once
// The one byte-stream type that crosses component borders: file contents,
// attachment and message sources, uploads. Backends implement it over
// sockets, curl transfers and files; the holder of a reader owns it and
// closes it by destroying it (or earlier with close()).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads up to n bytes into buf and gives how many were read; 0 only at the
  // end of the stream (or for n == 0). Failures throw corvane::Error.
  virtual std::size_t read(char* buf, std::size_t n) = 0;

  // Releases what the reader holds before it is destroyed; further reads
  // give the end of the stream. Safe to call more than once.
  virtual void close() {}
};

using ReaderPtr = std::unique_ptr<Reader>;

// A reader over bytes in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override;
  void close() override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A reader over bytes in memory that others hold too (a cache entry), shared
// rather than copied.
class SharedStringReader : public Reader {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override;
  void close() override;

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

// A reader over a file opened for reading; throws "open <path>: <system text>" when the
// file cannot be opened.
class FileReader : public Reader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  std::size_t read(char* buf, std::size_t n) override;
  void close() override;

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads the rest of the stream. With a limit above zero, a stream longer
// than the limit fails with "stream is longer than <limit> bytes".
std::string read_all(Reader& r, std::size_t limit = 0);

// Copies the rest of the stream to sink, in chunks; gives the byte count.
template <class Sink>
std::size_t copy_to(Reader& r, Sink&& sink) {
  char buf[32 * 1024];
  std::size_t total = 0;
  while (std::size_t got = r.read(buf, sizeof buf)) {
    sink(std::string_view(buf, got));
    total += got;
  }
  return total;
}

}  // namespace corvane
