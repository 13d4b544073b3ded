#pragma once
// The reading of one card from outside input (a vCard, a server's JSContact
// card, a Graph contact): every value it takes draws from a budget of the
// card's own (take_read_value), so that a card of 200,000 lines costs what
// its bound does, and a card that lost values says so ("cardCut"). A list
// reads each card at kMaxCardValues; a change reads the stored card whole,
// up to the generous kMaxWholeCardValues, and is refused past it.

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "pim/card_bounds.h"
#include "pim/work_budget.h"

namespace corvane::pim {

// The member of a card that lost values to its bound.
inline constexpr const char* kCardCut = "cardCut";

// A stored card holds more values than a change may read whole.
extern const Error ErrCardTooLarge;

// Set for the lifetime of the scope on this thread; the converters below
// it draw from it.
class CardReading {
 public:
  explicit CardReading(const Context& ctx, std::int64_t values = kMaxCardValues)
      : budget_(ctx, nullptr, card_steps(values)) {}
  // Some value was left out.
  bool cut() const { return budget_.cut(); }
  // A change must not write back a card it did not read whole.
  void refuse_if_cut() const {
    if (cut()) throw ErrCardTooLarge;
  }

 private:
  WorkBudget budget_;
  BudgetScope scope_{budget_};
};

// The converter of a JSContact card as a server gives it: keeps the entries
// of its maps and lists (and the items nested in each) that the budget in
// scope takes, the name first, and marks the card cut when any was left.
void take_card_values(Json& card);

}  // namespace corvane::pim
