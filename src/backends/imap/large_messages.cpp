/*
 * Keeps a bounded list of notes under one lock. Both writers go through touch, which brings the
 * note to the front and drops the last above kMaxNotes; the readers leave the order alone, so
 * reading does not keep a note.
 */
#include "backends/imap/large_messages.h"

#include <algorithm>

namespace corvane::imapacct {

// Called with mu_ held, as is touch.
std::list<LargeMessages::Note>::iterator LargeMessages::find(const std::string& key) {
  return std::find_if(notes_.begin(), notes_.end(), [&](const Note& n) { return n.key == key; });
}

LargeMessages::Note& LargeMessages::touch(const std::string& key) {
  auto it = find(key);
  if (it != notes_.end()) {
    notes_.splice(notes_.begin(), notes_, it);
  } else {
    notes_.push_front(Note{key, 0, std::nullopt});
    if (notes_.size() > kMaxNotes) notes_.pop_back();
  }
  return notes_.front();
}

void LargeMessages::note_size(const std::string& key, std::int64_t size) {
  std::lock_guard lock(mu_);
  Note& n = touch(key);
  // Leaves are valid only for the size they were noted with, so another size forgets them.
  if (n.size != size) n.opened.reset();
  n.size = size;
}

std::int64_t LargeMessages::size(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = find(key);
  return it == notes_.end() ? 0 : it->size;
}

void LargeMessages::note_opened(const std::string& key, Opened opened) {
  std::lock_guard lock(mu_);
  Note& n = touch(key);
  n.size = opened.size;
  n.opened = std::move(opened);
}

std::optional<LargeMessages::Opened> LargeMessages::opened(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = find(key);
  if (it == notes_.end()) return std::nullopt;
  return it->opened;
}

}  // namespace corvane::imapacct
