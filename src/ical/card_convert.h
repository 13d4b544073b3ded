#pragma once
// vCards (2.1, 3.0, 4.0) and the JSON card map, both ways; writing back
// changes only the property groups whose JSON member changed.

#include "base/json_fwd.h"
#include "ical/content_line.h"

namespace corvane::json {
class TextOut;
}

namespace corvane::ical {

// The card map of a VCARD; throws Error "not a VCARD". Its values draw from
// the budget of the card in scope (pim/card_reading.h): a cut reading keeps
// them in the order of the lines, the text below member by member.
Json card_to_js(const Component& card);

// The members of card_to_js(card) as JSON text, without the braces around
// them: the bytes json::dump writes for them. Throws as card_to_js.
void write_card_members(json::TextOut& out, const Component& card);

// A new VCARD from the map: a changed clone of existing, or a new version-3.0
// card when existing is null. Throws Error.
Component card_from_js(const Json& card, const Component* existing);

}  // namespace corvane::ical
