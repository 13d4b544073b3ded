/*
 * Default answers built on each store's own virtual reads: occurrences gain their answer-wide
 * marks, and contact cards become JSON text one by one.
 */
#include "pim/stores.h"

#include <algorithm>

#include "base/json.h"
#include "pim/answer_cards.h"

namespace corvane::pim {

const Error ErrInvalidInput = Error::known("invalid input", ErrorCode::invalid_argument);
const Error ErrNotSupported =
    Error::known("bad request: feature not supported by this account", ErrorCode::invalid_argument);

OccurrenceAnswer CalendarStore::occurrence_answer(const Context& ctx, const std::vector<std::string>& calendar_ids,
                                                  const Instant& from, const Instant& to, Zone display_zone,
                                                  ObjectBound* bound) {
  (void)bound;
  OccurrenceAnswer answer;
  answer.occurrences = occurrences(ctx, calendar_ids, from, to, display_zone);
  // One cut occurrence among many marks the whole answer; with no occurrences this is false.
  answer.cut = std::any_of(answer.occurrences.begin(), answer.occurrences.end(),
                           [](const Occurrence& o) { return o.answer_cut; });
  // Set whatever cut came out as, so an answer can carry both marks.
  answer.whole_to_last = true;
  return answer;
}

std::string ContactStore::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  std::vector<Json> cards = contacts(ctx, book_ids);
  AnswerCards answer;
  answer.expect(cards.size());
  for (auto& card : cards) {
    answer.add(json::dump(card));
    // Drops each parsed card once its text is added, so that the parsed list shrinks while the
    // text grows; this is why the loop takes cards by mutable reference.
    card = Json();
  }
  return answer.finish();
}

}  // namespace corvane::pim
