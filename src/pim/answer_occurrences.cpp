/*
 * Gathers occurrences into one answer bounded by count and text size. add puts each on a heap with
 * the latest on top and drops from the top while a bound is exceeded; take_answer sorts what is
 * left and sets the cut marks. The public members share one lock, which drop_latest expects to be
 * held. The free functions at the end adjust an answer already taken.
 */
#include "pim/answer_occurrences.h"

#include <algorithm>

namespace corvane::pim {

namespace {

std::size_t text_of(const Occurrence& o) {
  return o.event_id.size() + o.calendar_id.size() + o.title.size() + o.location.size() + o.recurrence_id.size() +
         o.free_busy.size() + o.status.size();
}

}  // namespace

// Ties in start fall to the caller's order and then to arrival, so no two entries compare equal.
bool AnswerOccurrences::earlier(const Entry& a, const Entry& b) {
  if (a.occurrence.start != b.occurrence.start) return a.occurrence.start < b.occurrence.start;
  if (a.order != b.order) return a.order < b.order;
  return a.sequence < b.sequence;
}

void AnswerOccurrences::drop_latest() {
  std::pop_heap(heap_.begin(), heap_.end(), earlier);
  Entry& last = heap_.back();
  text_ -= last.text;
  cut_series_.insert(std::move(last.occurrence.event_id));
  heap_.pop_back();
  later_cut_ = true;
}

void AnswerOccurrences::add(std::size_t order, std::vector<Occurrence> occurrences) {
  std::lock_guard lock(mu_);
  for (auto& o : occurrences) {
    // Measured before the move empties the strings, and kept in the entry so that dropping
    // subtracts the same amount.
    const std::size_t text = text_of(o);
    heap_.push_back({order, sequence_++, text, std::move(o)});
    std::push_heap(heap_.begin(), heap_.end(), earlier);
    text_ += text;
    while (!heap_.empty() && (heap_.size() > max_count_ || text_ > max_text_)) drop_latest();
  }
}

void AnswerOccurrences::mark_cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

void AnswerOccurrences::mark_later_left_out() {
  std::lock_guard lock(mu_);
  later_cut_ = true;
}

bool AnswerOccurrences::would_hold(const Instant& start) {
  std::lock_guard lock(mu_);
  // Once anything was dropped for a bound (its count or its text), an
  // occurrence after the latest held would be the next dropped.
  if (heap_.size() < max_count_ && !later_cut_) return true;
  // With the bounds reached, only an earlier start than the latest held is worth reading.
  return !heap_.empty() && start < heap_.front().occurrence.start;
}

OccurrenceAnswer AnswerOccurrences::take_answer() {
  std::lock_guard lock(mu_);
  std::sort_heap(heap_.begin(), heap_.end(), earlier);
  OccurrenceAnswer out;
  out.cut = cut_ || later_cut_;
  // Only cut_ clears this; drops from the top leave it set.
  out.whole_to_last = !cut_;
  out.occurrences.reserve(heap_.size());
  for (auto& e : heap_) {
    // Tells that other occurrences of the same event were dropped.
    if (cut_series_.count(e.occurrence.event_id)) e.occurrence.series_cut = true;
    e.occurrence.answer_cut = out.cut;
    out.occurrences.push_back(std::move(e.occurrence));
  }
  heap_.clear();
  text_ = 0;
  return out;
}

void mark_cut_anywhere(OccurrenceAnswer& answer) {
  answer.cut = true;
  answer.whole_to_last = false;
  for (auto& o : answer.occurrences) o.answer_cut = true;
}

void settle_unread_calendars(OccurrenceAnswer& answer, const std::vector<std::string>& calendar_ids,
                             const std::vector<std::optional<Error>>& failures) {
  const std::optional<Error>* first = nullptr;
  std::vector<std::string> unread;
  for (std::size_t i = 0; i < calendar_ids.size() && i < failures.size(); ++i) {
    if (!failures[i]) continue;
    if (first == nullptr) first = &failures[i];
    unread.push_back(calendar_ids[i]);
  }
  if (first == nullptr) return;
  // With nothing to show, the first failure in calendar order becomes the error; otherwise the
  // answer stands, marked as cut.
  if (answer.occurrences.empty()) throw **first;
  mark_cut_anywhere(answer);
  answer.unread_calendars = std::move(unread);
}

}  // namespace corvane::pim
