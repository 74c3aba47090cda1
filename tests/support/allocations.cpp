/*
 * Replaces every global operator new and delete of the test program with forms that add each
 * request's size to one relaxed atomic counter. These forms allocate with malloc or aligned_alloc
 * and release with free. They are compiled only when the thread sanitizer is off. AllocatedBytes
 * reads the counter, which only grows, so tests compare readings taken before and after the work.
 * Under the thread sanitizer nothing is replaced and the counter stays at zero.
 */
#include "tests/support/allocations.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Every form of the global operator new and delete is replaced, so that nothing the program
// allocates is released by a form of another family (the sanitizers check the pairing).

namespace {

std::atomic<uint64_t> g_bytes{0};

#ifndef TOLVANE_THREAD_SANITIZER
void* Allocate(std::size_t size, std::size_t alignment = 0) noexcept {
  // The size asked is counted before a zero request is raised to one byte, so new of zero bytes
  // adds nothing to the count.
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would read as failure; one byte gives each allocation a
  // distinct non-null pointer.
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc takes a size that is a multiple of the alignment: 10 bytes at alignment 64
  // become (10 + 63) / 64 * 64 = 64.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

// The throwing forms turn a null from Allocate into std::bad_alloc; the nothrow forms hand the
// null back as it is.
void* AllocateOrThrow(std::size_t size, std::size_t alignment = 0) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}
#endif

}  // namespace

namespace tolvane::testing {

uint64_t AllocatedBytes() {
  return g_bytes.load(std::memory_order_relaxed);
}

}  // namespace tolvane::testing

#ifndef TOLVANE_THREAD_SANITIZER
void* operator new(std::size_t size) {
  return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}

// Memory from malloc and from aligned_alloc alike goes back through free, so each delete form,
// sized or aligned, does the same.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#endif
