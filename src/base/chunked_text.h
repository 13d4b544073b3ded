#pragma once
// Text received in pieces, held as a list of blocks of at most a megabyte:
// holding it never needs one contiguous buffer, nor growth that holds the
// old and the new buffer at once. A Reader hands the bytes out once and
// gives each block back as soon as it has passed it, so that a text read
// into a document shrinks while the document grows.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class ChunkedText {
 public:
  class Reader;

  ChunkedText() = default;
  ChunkedText(ChunkedText&& other) noexcept : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
  }
  ChunkedText& operator=(ChunkedText&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ChunkedText(const ChunkedText&) = delete;
  ChunkedText& operator=(const ChunkedText&) = delete;

  void append(std::string_view bytes);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The text in one string, each block given back once copied (the text is
  // empty after).
  std::string take_string();

 private:
  void release(std::size_t block);

  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// An input iterator over the bytes of a ChunkedText that gives each block
// back once it has moved past it; a default one is the end. Only one Reader
// may move over a text, and the text must outlive it.
class ChunkedText::Reader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Reader() = default;
  explicit Reader(ChunkedText& text) : text_(&text) { enter(0); }

  const char& operator*() const { return *p_; }
  Reader& operator++() {
    if (++p_ == end_) {
      text_->release(block_);
      enter(block_ + 1);
    }
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const Reader& a, const Reader& b) { return a.p_ == b.p_; }

 private:
  // The first block from `block` on that holds anything, else the end.
  void enter(std::size_t block);

  ChunkedText* text_ = nullptr;
  std::size_t block_ = 0;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace corvane
