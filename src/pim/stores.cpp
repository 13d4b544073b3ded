#include "pim/stores.h"

namespace corvane::pim {

const Error ErrInvalidInput = Error::known("invalid input");

}  // namespace corvane::pim
