// Bytes asked of operator new, for tests that hold work to memory in proportion to its input.
// Linking tests/support/allocations.cpp into a test program replaces the global operator new and
// delete of that program with counting ones over malloc and free.
#pragma once

#include <cstdint>

namespace tolvane::testing {

// Bytes requested from operator new by this program so far.
uint64_t AllocatedBytes();

}  // namespace tolvane::testing
