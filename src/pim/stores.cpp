#include "pim/stores.h"

#include "base/json.h"

namespace corvane::pim {

const Error ErrInvalidInput = Error::known("invalid input", ErrorCode::invalid_argument);
const Error ErrNotSupported =
    Error::known("bad request: feature not supported by this account", ErrorCode::invalid_argument);

std::string ContactStore::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  return json::encode(contacts(ctx, book_ids));
}

}  // namespace corvane::pim
