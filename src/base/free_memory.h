#pragma once

namespace corvane {

// Hands the allocator's free pages back to the system after a large answer,
// so that a peak does not stay as the program's size.
void give_free_memory_back();

}  // namespace corvane
