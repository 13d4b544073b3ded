#pragma once

namespace corvane {

// Hands the allocator's free pages back to the system after a large answer,
// so that a peak does not stay as the program's size.
void give_free_memory_back();

// Blocks of a megabyte or more (answers, documents, their copies) get pages
// of their own, which go back to the system as each is freed. The
// allocator would otherwise raise that size once a large block is freed,
// and later large blocks would share pages with small ones that live on,
// which no trim gives back. Called once as the program starts.
void keep_large_blocks_apart();

}  // namespace corvane
