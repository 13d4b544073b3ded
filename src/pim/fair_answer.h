#pragma once
// Expanding the objects of one answer so that ordinary events and real
// series show whatever other objects cost: the answer's steps are shared in
// turns. In the first every object may take an equal share of half of them.
// An object that needs more is known by the steps it asked for, and by
// those its walks said before they began that they surely take (a counted
// walk says so); one stopped on the way is known only to need more than it
// had. In the second the objects whose walks said what they need run again,
// cheapest first, each held to a share tied to what it said; then those
// known only by walking, in rounds of doubling shares up to a real series'
// bound, so that cheap ones finish early and costly ones spend little
// before they are known. Only the rest, the costly ones, share what is left
// in the last turn, cheapest first, and the answer says what they lost.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "pim/answer_occurrences.h"
#include "pim/records.h"
#include "pim/work_budget.h"

namespace corvane::pim {

// One object's turn at the answer's steps.
class ObjectTurn {
 public:
  ObjectTurn(AnswerWork& work, AnswerOccurrences& answer, std::int64_t share)
      : work_(work), answer_(answer), share_(share) {}
  ObjectTurn(const ObjectTurn&) = delete;
  ObjectTurn& operator=(const ObjectTurn&) = delete;

  // The object's budget under its own context (made on the first call).
  WorkBudget& budget(const Context& object_ctx);
  // The object was left out unread for a bound: the answer says something
  // is missing.
  void mark_cut() { answer_.mark_cut(); }
  // The object needed more than its turn's share: what it gave is dropped
  // and it is expanded again in a later turn (nothing worth a log yet).
  bool again() const { return budget_.has_value() && budget_->over_share(); }
  // The least of the answer's steps it is known to need.
  std::int64_t need() const { return budget_.has_value() ? budget_->need() : 0; }
  // What its walks said before they began that it would surely need.
  std::int64_t foreseen() const { return budget_.has_value() ? budget_->foreseen() : 0; }
  // The budget was made and a bound cut the object's work or output.
  bool cut() const { return budget_.has_value() && budget_->cut(); }

 private:
  AnswerWork& work_;
  AnswerOccurrences& answer_;
  std::int64_t share_;
  std::optional<WorkBudget> budget_;
};

// Reads and expands object i under its turn: its occurrences, or nothing
// when it is left out. Called again for an object whose turn said again().
using ExpandObject = std::function<std::optional<std::vector<Occurrence>>(std::size_t, ObjectTurn&)>;

// Expands objects 0 to count - 1, at most `threads` at once, sharing
// `steps` between them; the answer keeps its earliest occurrences within
// its bounds (equal starts in the objects' order) and says what was cut.
// The first exception that left expand is thrown again.
OccurrenceAnswer expand_fairly(std::size_t count, std::int64_t steps, std::size_t threads, const ExpandObject& expand);

}  // namespace corvane::pim
