// arena.hpp -- where the memory of variables comes from: temporary and heap
// records, array blocks (descriptor and data) and runtime-owned texts.
//
// Each thread carves blocks one after the other out of a chunk of its own
// (2 MiB, aligned to 2 MiB, advised for transparent huge pages), so making a
// variable takes no lock and touches no memory the caller does not write:
// pages of fresh chunks are zero, and zero-filled blocks there are not
// cleared again. A chunk's header (at the start of its 2 MiB) counts the
// blocks alive in it; any thread may free a block. A chunk whose blocks are
// all freed is reused by its thread, or, once its thread has moved on, kept
// in a small pool of empty chunks or handed back to the system (MADV_FREE,
// see ChunkPool; unmapped beyond 4 GiB): memory goes back to the system
// when variables are freed in bulk. Small blocks freed by the thread
// that carves the chunk are kept in per-size lists for its next requests.
// Blocks larger than kLargeBlock get a mapping of their own.
//
// The price of carving without per-block headers: a chunk is reused or
// unmapped only when every block in it is freed, so a few long-lived
// variables among many short-lived ones keep whole chunks mapped.
//
// Builds with AddressSanitizer take every block from malloc instead, so
// that overflows and leaks of single variables stay visible to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyrhost::detail {

inline constexpr size_t kBlockAlign = 8;

// A block of at least `bytes` bytes (8-byte aligned), zero-filled when
// `zero` is set; null when no memory is left.
void* allocBlock(size_t bytes, bool zero) noexcept;
// Frees a block of allocBlock. `bytes` may be less than was asked (never
// more): it decides only whether the block is kept for reuse.
void freeBlock(void* p, size_t bytes) noexcept;
// Brings the pages of the calling thread's next `bytes` bytes of blocks into
// memory, so that the blocks it makes next cost no page faults.
void prefaultBlocks(size_t bytes) noexcept;

struct ArenaStats {
  bool enabled = false;     // false: blocks come from malloc
  int64_t mappedBytes = 0;  // chunks and large blocks mapped now
  int64_t lazyBytes = 0;    // of those, empty chunks handed back (MADV_FREE)
  int64_t pooledChunks = 0; // empty chunks kept for reuse
};
ArenaStats arenaStats() noexcept;

// Owner of a record placed in a block.
template <class T>
struct BlockDelete {
  void operator()(T* p) const noexcept {
    p->~T();
    freeBlock(p, sizeof(T));
  }
};

}  // namespace vyrhost::detail
