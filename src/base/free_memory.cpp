#include "base/free_memory.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_OWN_ALLOCATOR 1
#endif
#endif

namespace corvane {

void give_free_memory_back() {
#ifndef CORVANE_OWN_ALLOCATOR
  ::malloc_trim(0);
#endif
  // Under AddressSanitizer the heap is the sanitizer's: glibc's trim has
  // nothing of ours to give back and can fault on arenas it never set up.
}

void keep_large_blocks_apart() {
#ifndef CORVANE_OWN_ALLOCATOR
  constexpr int kLargeBlock = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace corvane

#undef CORVANE_OWN_ALLOCATOR
