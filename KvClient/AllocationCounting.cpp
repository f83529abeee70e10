// The proxy's operator new and delete: the C library's allocator, with every block that
// a conversion's thread takes or gives back counted against that conversion's share of
// the conversions' memory ceiling (ConversionMemory). A block the ceiling has no room
// for is not had: new throws std::bad_alloc, and the conversion fails. Threads that run
// no conversion pay one look at a thread-local pointer.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "KvClient/converters/ConversionMemory.h"

namespace {

void* Take(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (::posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p && !ConversionMemory::OnAllocated(::malloc_usable_size(p))) {
    std::free(p);
    p = nullptr;
  }
  return p;
}

void* TakeOrThrow(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = Take(size, alignment)) return p;
    // Past the conversions' ceiling no handler can help.
    if (ConversionMemory::Current()) throw std::bad_alloc();
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Give(void* p) noexcept {
  if (!p) return;
  ConversionMemory::OnFreed(::malloc_usable_size(p));
  std::free(p);
}

std::size_t Alignment(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

void* operator new(std::size_t n) { return TakeOrThrow(n, 0); }
void* operator new[](std::size_t n) { return TakeOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return TakeOrThrow(n, Alignment(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return TakeOrThrow(n, Alignment(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Take(n, Alignment(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Take(n, Alignment(a));
}

void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
