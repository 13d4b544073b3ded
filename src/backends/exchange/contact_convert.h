#pragma once
// Graph contacts and JSContact-shaped cards, both ways. Graph has fixed
// slots (three e-mail addresses, one address per kind, ...): what does not
// fit a slot is dropped when writing.

#include "base/json_fwd.h"

namespace corvane::exchange {

// Its lists (e-mails, phones, categories) draw from the budget of the card
// in scope (pim/card_reading.h).
Json contact_to_js(const Json& contact);
// Throws "invalid contact: ...", "contact groups cannot be stored in
// Exchange" or, for a birthday that is no calendar date, "invalid birthday ...".
Json contact_from_js(const Json& card);

}  // namespace corvane::exchange
