// Bytes asked of operator new, for tests that hold work to memory in proportion to its input.
// Linking tests/support/allocations.cpp into a test program replaces the global operator new and
// delete of that program with counting ones over malloc and free.
#pragma once

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define TOLVANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVANE_THREAD_SANITIZER 1
#endif
#endif

namespace tolvane::testing {

// Whether AllocatedBytes counts: the thread sanitizer's runtime defines operator new and delete
// itself, and they cannot be replaced beside it.
#ifdef TOLVANE_THREAD_SANITIZER
inline constexpr bool kCountsAllocations = false;
#else
inline constexpr bool kCountsAllocations = true;
#endif

// Bytes requested from operator new by this program so far.
uint64_t AllocatedBytes();

}  // namespace tolvane::testing
