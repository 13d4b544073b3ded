#pragma once
// A CalDAV calendar object (one event with its exceptions) and the JSON event
// map, both ways; writing back changes only the property groups whose JSON
// member changed.

#include <cstddef>
#include <map>
#include <string>

#include "base/json_fwd.h"
#include "ical/content_line.h"

namespace corvane {
class Error;
}

namespace corvane::ical {

// The event map of a VCALENDAR; throws Error.
Json event_to_js(const Component& calendar);

// A new VCALENDAR from the map: a changed clone of stored, or a new object
// when stored is null. Neither argument is changed. Throws Error.
// renamed_ids: recurrence ids the change moved (old id to new id), so that
// the stored exceptions they name are kept under their new ids.
// stored_event: event_to_js(*stored) when the caller has it, so that a large
// object is not read twice.
// bound: when not 0, the most octets the object written may take; one that
// surely takes more throws ErrLargerThanBound before it is built. One that is
// not refused may still be larger: measure what is written.
Component event_from_js(const Json& event, const Component* stored,
                        const std::map<std::string, std::string>& renamed_ids = {}, const Json* stored_event = nullptr,
                        std::size_t bound = 0);
// The same, written over stored itself, from the members of
// event_to_js(stored) that a change may have touched, as they were (a member
// that was absent as null); every other member is as in event. A large object
// and its map are thus not held twice.
struct ChangedMembers {
  const Json& before;
};
Component event_from_js(const Json& event, Component&& stored, const std::map<std::string, std::string>& renamed_ids,
                        const ChangedMembers& changed, std::size_t bound = 0);

extern const Error ErrLargerThanBound;

}  // namespace corvane::ical
