// Large buffers written once (a million rows of key columns) asked to be backed by huge pages,
// where the kernel leaves that to the program (transparent huge pages in "madvise" mode): on a
// virtual machine every 4 KB page first touched costs a trip to the hypervisor, and those trips
// were a third of a first selection's time at a million records.
#pragma once

#include <cstddef>

namespace tolvane::map {

// Advice only: nothing happens for buffers under a few megabytes or where the kernel refuses.
void AdviseHugePages(const void* data, std::size_t bytes) noexcept;

// v.reserve(n), then the advice over its whole room (before any of it is touched).
template <class Vector>
void ReserveHuge(Vector& v, std::size_t n) {
  v.reserve(n);
  AdviseHugePages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

// Room for n elements, growing as a vector grows (to twice its room at least), with the advice.
template <class Vector>
void GrowHuge(Vector& v, std::size_t n) {
  if (v.capacity() >= n) return;
  ReserveHuge(v, n < 2 * v.capacity() ? 2 * v.capacity() : n);
}

}  // namespace tolvane::map
