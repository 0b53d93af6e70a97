// The bytes the process's heap holds for live allocations, for tests that
// bound what a piece of code keeps. Safe from any thread; counts every
// thread's allocations.
#pragma once

#include <malloc.h>

#include <cstddef>

// GCC names AddressSanitizer with a macro, clang only as a feature; under
// it the allocator is the sanitizer's, which mallinfo2 does not see.
#if defined(__SANITIZE_ADDRESS__)
#define ZELB_HEAP_IN_USE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELB_HEAP_IN_USE_ASAN 1
#endif
#endif

#if defined(ZELB_HEAP_IN_USE_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace utils::testutil {

inline size_t HeapInUse() {
#if defined(ZELB_HEAP_IN_USE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace utils::testutil
