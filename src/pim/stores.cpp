#include "pim/stores.h"

namespace corvane::pim {

const Error ErrInvalidInput = Error::known("invalid input", ErrorCode::invalid_argument);
const Error ErrNotSupported =
    Error::known("bad request: feature not supported by this account", ErrorCode::invalid_argument);

}  // namespace corvane::pim
