#include "pim/stores.h"

#include "base/json.h"
#include "pim/answer_cards.h"

namespace corvane::pim {

const Error ErrInvalidInput = Error::known("invalid input", ErrorCode::invalid_argument);
const Error ErrNotSupported =
    Error::known("bad request: feature not supported by this account", ErrorCode::invalid_argument);

std::string ContactStore::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  std::vector<Json> cards = contacts(ctx, book_ids);
  AnswerCards answer;
  answer.expect(cards.size());
  for (auto& card : cards) {
    answer.add(json::dump(card));
    card = Json();
  }
  return answer.finish();
}

}  // namespace corvane::pim
