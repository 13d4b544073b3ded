#pragma once
// Changes to events and cards travel as patch objects: each member's key is a
// "/"-separated path into the target ("~1" stands for "/", "~0" for "~"), and
// its value replaces what is there, or removes it when null.

#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace corvane::pim {

// Applies every member of patch to target, in place. A path that runs
// through a member that is neither an object nor absent/null throws
// "patch <quoted path>: <quoted member> is not an object"; members applied before stay applied.
void apply_patch(Json& target, const Json& patch);

// The top-level members of a target that apply_patch may change.
std::vector<std::string> patched_members(const Json& patch);

}  // namespace corvane::pim
