#include "pim/answer_cards.h"

#include <algorithm>
#include <cstring>

namespace corvane::pim {

const Error ErrCardsTooLarge = Error::known("the contacts are too large to show", ErrorCode::too_large);

namespace {

constexpr std::string_view kAnswerCut = "\"answerCut\":true";

}  // namespace

void AnswerCards::add(std::string_view card) {
  ++added_;
  // Room for the commas and brackets that finish puts in, too.
  std::size_t need = text_.size() + card.size() + added_ + 2;
  // Left cards make room before the text grows: a grown buffer holds its
  // old and new self at once. Only when they are a quarter of it, so that
  // the moves stay a few times the bytes added.
  if (need > text_.capacity() && left_text_ > 0 && left_text_ >= text_.size() / 4) {
    compact();
    need = text_.size() + card.size() + added_ + 2;
  }
  if (need > text_.capacity()) {
    // A quarter more than the cards so far foretell, but never more than
    // the list may keep: a large first card must not make a long book ask
    // for more than there is.
    const std::size_t average = (kept_text_ + left_text_ + card.size()) / added_;
    const std::size_t left = expected_ > added_ ? expected_ - added_ : 0;
    text_.reserve(need + std::min(left * average / 4 * 5, max_text_));
  }
  pieces_.push_back({text_.size(), card.size(), true});
  text_.append(card);
  auto larger = [this](std::size_t a, std::size_t b) { return pieces_[a].size < pieces_[b].size; };
  by_size_.push_back(pieces_.size() - 1);
  std::push_heap(by_size_.begin(), by_size_.end(), larger);
  ++kept_;
  kept_text_ += card.size();
  while (kept_ > 0 && (kept_ > max_count_ || kept_text_ > max_text_)) drop_largest();
  // Left cards are taken out of the text once they outweigh the kept ones.
  if (left_text_ > kept_text_ && left_text_ > (1u << 20)) compact();
}

void AnswerCards::drop_largest() {
  auto larger = [this](std::size_t a, std::size_t b) { return pieces_[a].size < pieces_[b].size; };
  std::pop_heap(by_size_.begin(), by_size_.end(), larger);
  Piece& p = pieces_[by_size_.back()];
  by_size_.pop_back();
  p.kept = false;
  --kept_;
  kept_text_ -= p.size;
  left_text_ += p.size;
  cut_ = true;
}

void AnswerCards::compact() {
  std::size_t to = 0;
  for (auto& p : pieces_) {
    if (!p.kept) continue;
    if (p.at != to) std::memmove(text_.data() + to, text_.data() + p.at, p.size);
    p.at = to;
    to += p.size;
  }
  text_.resize(to);
  left_text_ = 0;
}

std::string AnswerCards::finish() {
  // A list cut to nothing would say nothing of what it left out.
  if (cut_ && kept_ == 0) throw ErrCardsTooLarge;
  compact();
  // A card whose object is empty takes the mark without a comma.
  auto empty = [this](const Piece& p) { return p.size >= 2 && text_[p.at + p.size - 2] == '{'; };
  std::size_t end = 2 + kept_text_ + (kept_ > 0 ? kept_ - 1 : 0);
  if (cut_) {
    for (const auto& p : pieces_) {
      if (p.kept && p.size >= 2) end += kAnswerCut.size() + (empty(p) ? 0 : 1);
    }
  }
  // The array's brackets and commas, and the mark on each card, go in from
  // the back, so that no card moves over one not yet moved.
  text_.resize(end);
  char* s = text_.data();
  std::size_t to = end;
  s[--to] = ']';
  bool last = true;
  for (auto p = pieces_.rbegin(); p != pieces_.rend(); ++p) {
    if (!p->kept) continue;
    const bool no_members = empty(*p);
    if (!last) s[--to] = ',';
    last = false;
    std::size_t body = p->size;
    if (cut_ && p->size >= 2) {
      // Before the card's closing brace.
      s[--to] = '}';
      to -= kAnswerCut.size();
      std::memcpy(s + to, kAnswerCut.data(), kAnswerCut.size());
      if (!no_members) s[--to] = ',';
      body = p->size - 1;
    }
    to -= body;
    std::memmove(s + to, s + p->at, body);
  }
  s[--to] = '[';
  pieces_.clear();
  by_size_.clear();
  kept_ = kept_text_ = 0;
  return std::move(text_);
}

}  // namespace corvane::pim
