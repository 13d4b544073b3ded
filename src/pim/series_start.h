#pragma once
// A series whose start moves takes its excluded and changed instances along:
// their recurrence ids name instances by their original start, and ids left
// behind would bring a deleted instance back and show a moved one twice. Its
// end moves too, or a later start would lose the last instance.

#include <map>
#include <string>

#include "base/json_fwd.h"

namespace corvane::pim {

// before and after are a whole event before and after a change. When the
// change moved the start (or zone) of a series and left recurrenceRules as
// they were, each rule's until in after becomes the wall-clock time of the
// rule's last instance moved by the start's wall-clock shift, keeping the
// days and times of day the rule names itself. When it left
// recurrenceOverrides as they were, the overrides' keys in after move by the
// same shift; a changed instance that kept its own start moves too. Excluded
// and changed instances that then match no instance of the series are
// dropped; added dates (empty entries) are kept. Anything else leaves after
// alone. Returns each moved id's new id, by old id.
std::map<std::string, std::string> follow_series_start(const Json& before, Json& after);

}  // namespace corvane::pim
