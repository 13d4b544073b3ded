#include "pim/stores.h"

namespace corvane::pim {

const Error ErrInvalidInput = Error::known("invalid input", ErrorCode::invalid_argument);

}  // namespace corvane::pim
