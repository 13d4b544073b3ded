#pragma once
// The cards of one contact list over all its address books, as the text of
// a JSON array, held within the list's bounds whatever the cards are: past
// a bound the largest cards leave, so that costly cards never hide ordinary
// ones, and every card kept then says that the list was cut ("answerCut").
// Every store's list passes through here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pim/card_bounds.h"

namespace corvane::pim {

// Every card of the list was left out.
extern const Error ErrCardsTooLarge;

class AnswerCards {
 public:
  explicit AnswerCards(std::size_t max_count = kMaxAnswerCards, std::size_t max_text = kMaxAnswerCardBytes)
      : max_count_(max_count), max_text_(max_text) {}

  // Cards still to come: the text is sized ahead from them, since a buffer
  // grown by doubling holds its old and new self at each step.
  void expect(std::size_t cards) { expected_ += cards; }
  // One card's JSON object text.
  void add(std::string_view card);
  // A bound left out cards that add never saw.
  void mark_cut() { cut_ = true; }
  bool cut() const { return cut_; }
  // The cards kept, in the order added; "answerCut" on each when any was
  // left out. Throws ErrCardsTooLarge when none was kept of some.
  std::string finish();

 private:
  struct Piece {
    std::size_t at;
    std::size_t size;
    bool kept;
  };
  void drop_largest();
  void compact();

  const std::size_t max_count_;
  const std::size_t max_text_;
  std::string text_;                  // the kept cards one after another, and the left ones not yet compacted
  std::vector<Piece> pieces_;         // in the order added
  std::vector<std::size_t> by_size_;  // a heap of kept pieces, the largest on top
  std::size_t kept_ = 0;
  std::size_t kept_text_ = 0;
  std::size_t left_text_ = 0;  // bytes of left cards still in text_
  std::size_t expected_ = 0;
  std::size_t added_ = 0;
  bool cut_ = false;
};

}  // namespace corvane::pim
