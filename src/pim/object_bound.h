#pragma once
// A bound of its own for each calendar object that a walk over many reads
// and expands (the offline prefetch at start), so that one object cannot
// take the walk's whole time, and the memory of the objects that reached it:
// such an object is left out until it changes.

#include <string>

#include <cstdint>

#include "base/context.h"
#include "pim/expansion_bounds.h"

namespace corvane::pim {

class ObjectBound {
 public:
  virtual ~ObjectBound() = default;
  // The context one object is read and expanded under; it ends at the latest
  // when ctx ends.
  virtual Context for_object(const Context& ctx, const std::string& object_id) = 0;
  // The object reached the bound at this version before: it is left out.
  virtual bool reached_before(const std::string& object_id, const std::string& version) = 0;
  // The object's context ended before its work did, ctx itself still running.
  virtual void reached(const std::string& object_id, const std::string& version) = 0;
  // The steps all the objects of the walk may take together.
  virtual std::int64_t walk_steps() const { return kMaxAnswerSteps; }
};

}  // namespace corvane::pim
