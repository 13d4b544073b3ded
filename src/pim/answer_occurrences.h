#pragma once
// The occurrences of one answer over all its events and calendars, held
// within the answer's bounds whatever the events are: the earliest ones are
// kept, so that the answer is whole up to its last start, and the series
// that lost occurrences are marked, as is the answer itself.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "pim/expansion_bounds.h"
#include "pim/records.h"

namespace corvane::pim {

// What the answer holds may miss occurrences anywhere in its range: it is
// cut, its every occurrence saying so.
void mark_cut_anywhere(OccurrenceAnswer& answer);

// The answer of calendars read one by one, failures[i] the failure of
// calendar_ids[i] (none when it was read whole): the answer names the
// calendars that failed and is cut anywhere, its every occurrence saying so.
// When nothing was read there is no answer: the first failure is thrown.
void settle_unread_calendars(OccurrenceAnswer& answer, const std::vector<std::string>& calendar_ids,
                             const std::vector<std::optional<Error>>& failures);

class AnswerOccurrences {
 public:
  explicit AnswerOccurrences(std::size_t max_count = kMaxAnswerOccurrences, std::size_t max_text = kMaxAnswerTextBytes)
      : max_count_(max_count), max_text_(max_text) {}

  // Adds one object's occurrences; order places them among those of other
  // objects with the same start (the object's position in the answer).
  // Safe to call from several threads.
  void add(std::size_t order, std::vector<Occurrence> occurrences);
  // A bound left out work of the answer that add never saw: what it would
  // have given may fall anywhere in the range.
  void mark_cut();
  // Occurrences starting after the latest one held were left out unseen
  // (pages not asked for once the answer was full).
  void mark_later_left_out();
  // An occurrence starting then would be held: the answer is not full (in
  // count or in text), or it starts before the latest one held.
  bool would_hold(const Instant& start);
  // The occurrences kept, by start (equal starts in the order of their
  // objects, then as added); series_cut on the series that lost any, and
  // answer_cut on all when anything was left out; the answer's own mark
  // tells the same when it holds nothing.
  OccurrenceAnswer take_answer();
  std::vector<Occurrence> take() { return take_answer().occurrences; }

 private:
  struct Entry {
    std::size_t order;
    std::size_t sequence;
    std::size_t text;
    Occurrence occurrence;
  };
  static bool earlier(const Entry& a, const Entry& b);
  void drop_latest();

  const std::size_t max_count_;
  const std::size_t max_text_;
  std::mutex mu_;
  std::vector<Entry> heap_;           // guarded by mu_: a heap with the latest on top
  std::size_t text_ = 0;              // guarded by mu_
  std::size_t sequence_ = 0;          // guarded by mu_
  std::set<std::string> cut_series_;  // guarded by mu_
  bool cut_ = false;                  // guarded by mu_: anywhere in the range
  bool later_cut_ = false;            // guarded by mu_: after the latest held
};

}  // namespace corvane::pim
