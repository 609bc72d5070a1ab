// memory.hpp -- where the memory of variables comes from: temporary and heap
// records, array blocks (descriptor and data) and runtime-owned texts.
//
// Every block is one allocation of the process's allocator (glibc's malloc,
// or mimalloc in a build configured with -DVYR_HOST_ALLOCATOR=mimalloc), so
// memory goes back to the allocator as soon as the variable that holds it
// is freed, whichever thread frees it, and what a process keeps follows
// what is alive. The choice was measured (bench/README.md, "Host runtime").
// Any thread; no lock of the runtime's own.
#pragma once

#include <cstddef>

namespace vyrhost::detail {

inline constexpr size_t kBlockAlign = 8;

// A block of at least `bytes` bytes (aligned for every element type),
// zero-filled when `zero` is set; null when no memory is left.
void* allocBlock(size_t bytes, bool zero) noexcept;
// Frees a block of allocBlock (null is ignored).
void freeBlock(void* p) noexcept;

// Owner of a record placed in a block.
template <class T>
struct BlockDelete {
  void operator()(T* p) const noexcept {
    p->~T();
    freeBlock(p);
  }
};

}  // namespace vyrhost::detail
