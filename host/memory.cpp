// The memory of variables: one allocation per block, and pages of records
// (see memory.hpp).
#include "memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#if VYR_HOST_MIMALLOC
#include <mimalloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VYR_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_HOST_ASAN 1
#endif
#endif
#ifdef VYR_HOST_ASAN
#include <sanitizer/asan_interface.h>
// A record that is not handed out is poisoned, so that a use after
// give() is reported as the allocator's blocks would be.
#define VYR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VYR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VYR_POISON(p, n) ((void)(p), (void)(n))
#define VYR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vyrhost::detail {

void* allocBlock(size_t bytes, bool zero) noexcept {
  const size_t n = std::max<size_t>(bytes, 1);
#if VYR_HOST_MIMALLOC
  return zero ? mi_zalloc(n) : mi_malloc(n);
#else
  return zero ? std::calloc(1, n) : std::malloc(n);
#endif
}

void* allocAlignedBlock(size_t bytes, size_t align) noexcept {
#if VYR_HOST_MIMALLOC
  return mi_malloc_aligned(bytes, align);
#else
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(align, (bytes + align - 1) / align * align);
#endif
}

void freeBlock(void* p) noexcept {
#if VYR_HOST_MIMALLOC
  mi_free(p);
#else
  std::free(p);
#endif
}

// ---- RecordPool ----

// A page: this header, then its records. Pages are aligned to their size,
// so a record finds its page by rounding its address down.
struct RecordPool::Page {
  Page* prev = nullptr;  // in open_ while the page has room (see isOpen)
  Page* next = nullptr;
  void* freed = nullptr;  // given records, each holding the next one's address
  char* fresh = nullptr;  // the first record never handed out
  char* end = nullptr;    // past the last record
  size_t live = 0;        // records handed out and not given back
};

// Records start one cache line into the page, behind the header.
constexpr size_t kPageHeader = 64;

RecordPool::RecordPool(size_t recordBytes) noexcept : size_(recordBytes) {
  static_assert(sizeof(Page) <= kPageHeader);
  perPage_ = (kPageBytes - kPageHeader) / size_;
}

RecordPool::~RecordPool() {
  // Only pools of tests are destroyed; the runtime's lives for the process.
  // Records still handed out are the owner's fault: their pages stay.
  if (spare_ != nullptr) {
    VYR_UNPOISON(spare_, kPageBytes);
    freeBlock(spare_);
  }
  while (open_ != nullptr) {
    Page* p = open_;
    unlink(p);
    if (p->live == 0) {
      VYR_UNPOISON(p, kPageBytes);
      freeBlock(p);
    }
  }
}

RecordPool::Page* RecordPool::newPage() noexcept {
  Page* p = std::exchange(spare_, nullptr);
  if (p == nullptr) {
    void* block = allocAlignedBlock(kPageBytes, kPageBytes);
    if (block == nullptr) return nullptr;
    p = ::new (block) Page();
    ++pages_;
  }
  char* first = reinterpret_cast<char*>(p) + kPageHeader;
  p->freed = nullptr;
  p->fresh = first;
  p->end = first + perPage_ * size_;
  p->live = 0;
  VYR_POISON(first, perPage_ * size_);
  return p;
}

// A page is in open_ when it heads it or has a page before it there.
bool RecordPool::isOpen(const Page* p) const noexcept { return p->prev != nullptr || open_ == p; }

void RecordPool::link(Page* p) noexcept {
  p->prev = nullptr;
  p->next = open_;
  if (open_ != nullptr) open_->prev = p;
  open_ = p;
}

void RecordPool::unlink(Page* p) noexcept {
  if (p->prev != nullptr) p->prev->next = p->next;
  if (p->next != nullptr) p->next->prev = p->prev;
  if (open_ == p) open_ = p->next;
  p->prev = p->next = nullptr;
}

void RecordPool::retire(Page* p) noexcept {
  if (isOpen(p)) unlink(p);
  if (spare_ == nullptr) {
    spare_ = p;
    return;
  }
  VYR_UNPOISON(p, kPageBytes);
  freeBlock(p);
  --pages_;
}

void* RecordPool::take() noexcept {
  Page* p = open_;
  if (p == nullptr) {
    p = newPage();
    if (p == nullptr) return nullptr;
    link(p);
  }
  void* r;
  if (p->freed != nullptr) {
    r = p->freed;
    VYR_UNPOISON(r, size_);
    p->freed = *static_cast<void**>(r);
  } else {
    r = p->fresh;
    VYR_UNPOISON(r, size_);
    p->fresh += size_;
  }
  ++p->live;
  if (p->freed == nullptr && p->fresh == p->end) unlink(p);  // full
  return r;
}

void RecordPool::give(void* record) noexcept {
  auto* p = reinterpret_cast<Page*>(reinterpret_cast<uintptr_t>(record) & ~(kPageBytes - 1));
  if (--p->live == 0) {
    retire(p);
    return;
  }
  *static_cast<void**>(record) = p->freed;
  p->freed = record;
  VYR_POISON(record, size_);
  if (!isOpen(p)) link(p);
}

}  // namespace vyrhost::detail
