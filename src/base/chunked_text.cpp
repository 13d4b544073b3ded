#include "base/chunked_text.h"

#include <algorithm>

namespace corvane {

namespace {
// Short answers take a small block; long ones grow a block at a time, so
// that the room allocated and not used stays under one block.
constexpr std::size_t kFirstBlock = 16u << 10;
constexpr std::size_t kLargestBlock = 1u << 20;
}  // namespace

void ChunkedText::append(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const std::size_t room = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * blocks_.back().capacity());
      blocks_.emplace_back().reserve(room);
    }
    std::string& last = blocks_.back();
    const std::size_t take = std::min(bytes.size(), last.capacity() - last.size());
    last.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

std::string ChunkedText::take_string() {
  std::string out;
  out.reserve(size_);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    out += blocks_[i];
    release(i);
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

void ChunkedText::release(std::size_t block) { std::string().swap(blocks_[block]); }

void ChunkedText::Reader::enter(std::size_t block) {
  auto& blocks = text_->blocks_;
  while (block < blocks.size() && blocks[block].empty()) ++block;
  block_ = block;
  if (block == blocks.size()) {
    p_ = end_ = nullptr;
    return;
  }
  p_ = blocks[block].data();
  end_ = p_ + blocks[block].size();
}

}  // namespace corvane
