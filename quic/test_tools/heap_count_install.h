// The counting global operator new behind HeapAllocations(). Include in one source file per
// program only: a second copy is a duplicate definition at link time.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#include "quic/test_tools/heap_count.h"

namespace quic::test_tools {
namespace {
std::atomic<long> gHeapAllocations{0};
}  // namespace
long HeapAllocations() { return gHeapAllocations.load(std::memory_order_relaxed); }
}  // namespace quic::test_tools

// The replacement pairs malloc with free itself; GCC cannot see the pairing through it.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  quic::test_tools::gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The library's nothrow form (temporary buffers of stable_sort) is freed by the plain delete
// below, so it must come from malloc too.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  quic::test_tools::gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// Every other form too: a sanitizer runtime linked statically (clang's) keeps all of them in one
// archive member, which any missing form would pull in beside the ones above.
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
namespace quic::test_tools {
namespace {
void* AlignedAllocOrNull(size_t n, std::align_val_t a) noexcept {
  size_t align = static_cast<size_t>(a);
  size_t size = (n ? n : 1) + align - 1;
  return std::aligned_alloc(align, size - size % align);
}
}  // namespace
}  // namespace quic::test_tools
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = quic::test_tools::AlignedAllocOrNull(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return quic::test_tools::AlignedAllocOrNull(n, a);
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(n, a, t);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
