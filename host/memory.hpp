// memory.hpp -- where the memory of variables comes from: temporary and heap
// records, array blocks (descriptor and data) and runtime-owned texts.
//
// Every block is one allocation of the process's allocator (glibc's malloc,
// or mimalloc in a build configured with -DVYR_HOST_ALLOCATOR=mimalloc), so
// memory goes back to the allocator as soon as the variable that holds it
// is freed, whichever thread frees it, and what a process keeps follows
// what is alive. The choice was measured (bench/README.md, "Host runtime").
// Heap records are the one exception: they come from a RecordPool, whose
// pages are blocks of that allocator and go back to it when they empty.
// Any thread; no lock of the runtime's own.
#pragma once

#include <cstddef>

namespace vyrhost::detail {

inline constexpr size_t kBlockAlign = 8;

// A block of at least `bytes` bytes (aligned for every element type),
// zero-filled when `zero` is set; null when no memory is left.
void* allocBlock(size_t bytes, bool zero) noexcept;
// A block of `bytes` bytes at an address that is a multiple of `align` (a
// power of two, at least kBlockAlign); null when no memory is left.
void* allocAlignedBlock(size_t bytes, size_t align) noexcept;
// Frees a block of allocBlock or allocAlignedBlock (null is ignored).
void freeBlock(void* p) noexcept;

// Records of one fixed size, carved from pages of kPageBytes that are
// blocks of the allocator.
//
// Why: a program reading a large file makes several heap variables per
// entity, one after the other, on one thread that holds the module's lock
// meanwhile. From the allocator each record is a block with a header of its
// own, in a process with threads behind the arena's lock, and in a warm
// process wherever the allocator's bins put it. From a page, consecutive
// records lie back to back (48-byte records: four to three cache lines) and
// take no lock: the callers serialise themselves (the heap registry's
// writers, see heap.cpp).
//
// A page goes back to the allocator as soon as its last record is freed,
// so what a process keeps still follows what is alive, a page at a time;
// one emptied page is kept for the next record, so that a program making
// and freeing one record at a time does not take a page from the allocator
// each time. A page's records are handed out in address order the first
// time, and freed ones are reused before untouched ones.
//
// Not thread-safe: one caller at a time.
class RecordPool {
 public:
  static constexpr size_t kPageBytes = size_t{64} << 10;

  // recordBytes: a multiple of kBlockAlign, at least 8 and at most a
  // quarter of a page.
  explicit RecordPool(size_t recordBytes) noexcept;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  ~RecordPool();

  // A record (its bytes undefined), or null when no memory is left.
  void* take() noexcept;
  // Frees a record of take() of this pool (not null).
  void give(void* record) noexcept;

  // Pages this pool holds, the kept empty one included.
  size_t pages() const noexcept { return pages_; }
  size_t recordsPerPage() const noexcept { return perPage_; }

 private:
  struct Page;
  Page* newPage() noexcept;
  bool isOpen(const Page* p) const noexcept;
  void link(Page* p) noexcept;
  void unlink(Page* p) noexcept;
  void retire(Page* p) noexcept;

  size_t size_;
  size_t perPage_;
  Page* open_ = nullptr;   // pages with room, most recently given room first
  Page* spare_ = nullptr;  // an emptied page kept for the next record
  size_t pages_ = 0;
};

}  // namespace vyrhost::detail
