// The memory of variables: per-thread chunks carved block after block (see
// arena.hpp for the scheme and its price).
#include "arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "host_internal.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VYR_HOST_ARENA 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_HOST_ARENA 0
#endif
#endif
#ifndef VYR_HOST_ARENA
#define VYR_HOST_ARENA 1
#endif

namespace vyrhost::detail {

#if VYR_HOST_ARENA
namespace {

constexpr size_t kChunk = size_t{2} << 20;  // one huge page
constexpr size_t kPage = 4096;
constexpr size_t kLargeBlock = size_t{256} << 10;
constexpr size_t kSmallMax = 1024;  // blocks kept in per-size lists
constexpr size_t kClasses = kSmallMax / kBlockAlign;
constexpr uint16_t kListMax = 256;  // blocks per size list
constexpr size_t kPoolMax = 16;     // empty chunks kept mapped (32 MiB)
// Blocks end this far before the end of their chunk, so that reading a
// whole VYR_ARRAY_DESC at the start of any block (whose own descriptor may
// end early, see newArray) stays inside the mapping.
constexpr size_t kTailSlack = 64;
// While a thread carves from a chunk, its count of live blocks carries this
// bias, so that frees on other threads never see it reach zero; the thread
// takes the bias off (less the blocks it made) when it moves on.
constexpr int64_t kBias = int64_t{1} << 62;

struct alignas(64) ChunkHeader {
  size_t mapped = 0;  // bytes of the mapping, header included
  bool large = false; // a single block's mapping
  std::atomic<int64_t> live{0};
  // Only the carving thread uses these (a pooled chunk's are handed on with
  // the pool's mutex).
  size_t bump = 0;     // offset of the next block
  size_t clean = 0;    // from here on never handed out: zero
  size_t touched = 0;  // below this, the pages are in memory
  int64_t made = 0;    // blocks carved since the chunk was taken
};
constexpr size_t kHeader = sizeof(ChunkHeader);
static_assert(kHeader % kBlockAlign == 0 && kHeader <= 128);

std::atomic<int64_t> gMapped{0};

char* base(ChunkHeader* h) { return reinterpret_cast<char*>(h); }
ChunkHeader* headerOf(void* p) {
  return reinterpret_cast<ChunkHeader*>(reinterpret_cast<uintptr_t>(p) & ~(kChunk - 1));
}
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A mapping of `bytes` (a multiple of the page) that starts on a 2 MiB
// boundary, so that headerOf() finds the header of any block in its first
// 2 MiB.
ChunkHeader* mapAligned(size_t bytes) noexcept {
  const size_t span = bytes + kChunk;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kChunk - 1) & ~(kChunk - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  void* p = reinterpret_cast<void*>(aligned);
  if (bytes >= kChunk) madvise(p, bytes / kChunk * kChunk, MADV_HUGEPAGE);
  gMapped.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  auto* h = ::new (p) ChunkHeader();
  h->mapped = bytes;
  return h;
}

void unmap(ChunkHeader* h) noexcept {
  const size_t bytes = h->mapped;
  h->~ChunkHeader();
  munmap(h, bytes);
  gMapped.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

std::atomic<int64_t> gLazy{0};

// Empty chunks for the next thread that needs one; any thread. Up to
// kPoolMax are kept as they are. Beyond those, up to kLazyMax are handed back
// to the system with MADV_FREE: the kernel takes their pages whenever it
// needs memory, and until it does, a thread that takes such a chunk again
// writes into pages that are still there instead of faulting in new ones
// (a large read repeated costs no page faults). What such a chunk holds is
// unknown (old contents or zeros), header included, so it is taken as if
// every byte had been handed out. Beyond kLazyMax, chunks are unmapped.
class ChunkPool {
 public:
  ChunkHeader* take() noexcept {
    ChunkHeader* lazy = nullptr;
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) return chunks_[--count_];
      if (lazyCount_ > 0) lazy = lazy_[--lazyCount_];
    }
    if (lazy != nullptr) {
      gLazy.fetch_sub(static_cast<int64_t>(kChunk), std::memory_order_relaxed);
      auto* h = ::new (static_cast<void*>(lazy)) ChunkHeader();
      h->mapped = kChunk;
      h->clean = kChunk;
      h->touched = kHeader;
      return h;
    }
    ChunkHeader* h = mapAligned(kChunk);
    if (h != nullptr) h->clean = h->touched = kHeader;
    return h;
  }
  void give(ChunkHeader* h) noexcept {
    {
      std::lock_guard lock(mu_);
      if (count_ < kPoolMax) {
        chunks_[count_++] = h;
        return;
      }
    }
    if (madvise(h, kChunk, MADV_FREE) == 0) {
      std::lock_guard lock(mu_);
      if (lazyCount_ < kLazyMax) {
        lazy_[lazyCount_++] = h;
        gLazy.fetch_add(static_cast<int64_t>(kChunk), std::memory_order_relaxed);
        return;
      }
    }
    // The header may read as zeros now: unmap by what is known of a chunk.
    munmap(h, kChunk);
    gMapped.fetch_sub(static_cast<int64_t>(kChunk), std::memory_order_relaxed);
  }
  int64_t count() noexcept {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(count_);
  }

 private:
  static constexpr size_t kLazyMax = 2048;  // 4 GiB
  std::mutex mu_;
  std::array<ChunkHeader*, kPoolMax> chunks_{};
  size_t count_ = 0;
  std::array<ChunkHeader*, kLazyMax> lazy_{};
  size_t lazyCount_ = 0;
};

ChunkPool& pool() {
  static Immortal<ChunkPool> p;
  return p.get();
}

// The calling thread's chunk, a spare one made ready by prefaultBlocks, and
// the lists of small blocks freed into its chunk. Plain data, so that it
// needs no construction; the guard below hands its chunks back when the
// thread ends.
struct ThreadArena {
  ChunkHeader* cur;
  ChunkHeader* spare;
  int64_t cached;  // blocks in the lists
  uint8_t state;   // 0 unused, 1 in use, 2 the thread is ending
  std::array<void*, kClasses> lists;
  std::array<uint16_t, kClasses> counts;
};
thread_local ThreadArena tArena __attribute__((tls_model("initial-exec")));

// Takes the thread's claim off its chunk (counting the listed blocks as
// freed); the chunk goes to the pool when nothing in it is alive.
void retire(ThreadArena& t) noexcept {
  ChunkHeader* h = std::exchange(t.cur, nullptr);
  if (h == nullptr) return;
  const int64_t off = kBias - h->made + t.cached;
  t.lists.fill(nullptr);
  t.counts.fill(0);
  t.cached = 0;
  if (h->live.fetch_sub(off, std::memory_order_acq_rel) == off) pool().give(h);
}

struct ThreadArenaGuard {
  ~ThreadArenaGuard() {
    ThreadArena& t = tArena;
    retire(t);
    if (t.spare != nullptr) pool().give(std::exchange(t.spare, nullptr));
    t.state = 2;
  }
};
thread_local ThreadArenaGuard tGuard;

// Starts carving `h` (fresh or from the pool).
void adopt(ThreadArena& t, ChunkHeader* h) noexcept {
  h->live.store(kBias, std::memory_order_relaxed);
  h->made = 0;
  h->bump = kHeader;
  t.cur = h;
}

// True when nothing carved from the thread's chunk is alive outside its
// lists: the chunk is then carved again from the start.
bool resetIfEmpty(ThreadArena& t) noexcept {
  ChunkHeader* h = t.cur;
  const int64_t freed = kBias - h->live.load(std::memory_order_acquire);
  if (freed != h->made - t.cached) return false;
  t.lists.fill(nullptr);
  t.counts.fill(0);
  t.cached = 0;
  adopt(t, h);
  return true;
}

// Makes room for a block of n bytes (n <= kLargeBlock) in the thread's chunk.
bool refill(ThreadArena& t, size_t n) noexcept {
  if (t.cur != nullptr) {
    if (resetIfEmpty(t) && kHeader + n <= kChunk - kTailSlack) return true;
    retire(t);
  }
  ChunkHeader* h = t.spare != nullptr ? std::exchange(t.spare, nullptr) : pool().take();
  if (h == nullptr) return false;
  adopt(t, h);
  return true;
}

// A block with a mapping of its own (large blocks, and every block of a
// thread that is ending).
void* allocOwn(size_t n) noexcept {
  ChunkHeader* h = mapAligned(roundUp(kHeader + n, kPage));
  if (h == nullptr) return nullptr;
  h->large = true;
  return base(h) + kHeader;  // fresh: zero
}

// Writes a zero into every page of [from, to) of h past what is in memory
// already. The range lies beyond every block handed out, and zero pages
// stay zero.
void touch(ChunkHeader* h, size_t from, size_t to) noexcept {
  to = std::min(to, kChunk);
  size_t off = roundUp(std::max(from, h->touched), kPage);
  for (; off < to; off += kPage) {
    if (off < kHeader) continue;
    reinterpret_cast<volatile char*>(base(h))[off] = 0;
  }
  h->touched = std::max(h->touched, to);
}

ThreadArena& threadArena() noexcept {
  ThreadArena& t = tArena;
  if (t.state == 0) {
    (void)&tGuard;  // registers the guard's destructor for this thread
    t.state = 1;
  }
  return t;
}

}  // namespace

void* allocBlock(size_t bytes, bool zero) noexcept {
  const size_t n = roundUp(std::max<size_t>(bytes, kBlockAlign), kBlockAlign);
  ThreadArena& t = threadArena();
  if (t.state != 1 || n > kLargeBlock) return allocOwn(n);
  if (n <= kSmallMax) {
    const size_t c = n / kBlockAlign - 1;
    if (void* p = t.lists[c]) {
      std::memcpy(&t.lists[c], p, sizeof(void*));
      --t.counts[c];
      --t.cached;
      if (zero) std::memset(p, 0, n);
      return p;
    }
  }
  if ((t.cur == nullptr || t.cur->bump + n > kChunk - kTailSlack) && !refill(t, n)) return nullptr;
  ChunkHeader* h = t.cur;
  const size_t off = h->bump;
  h->bump += n;
  ++h->made;
  char* p = base(h) + off;
  if (off < h->clean) {
    if (zero) std::memset(p, 0, std::min(n, h->clean - off));
  }
  h->clean = std::max(h->clean, off + n);
  return p;
}

void freeBlock(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  ChunkHeader* h = headerOf(p);
  if (h->large) {
    unmap(h);
    return;
  }
  ThreadArena& t = tArena;
  const size_t n = bytes / kBlockAlign * kBlockAlign;
  if (h == t.cur && t.state == 1 && n >= kBlockAlign && n <= kSmallMax) {
    const size_t c = n / kBlockAlign - 1;
    if (t.counts[c] < kListMax) {
      std::memcpy(p, &t.lists[c], sizeof(void*));
      t.lists[c] = p;
      ++t.counts[c];
      ++t.cached;
      return;
    }
  }
  if (h->live.fetch_sub(1, std::memory_order_acq_rel) == 1) pool().give(h);
}

void prefaultBlocks(size_t bytes) noexcept {
  ThreadArena& t = threadArena();
  if (t.state != 1 || bytes == 0) return;
  if (t.cur == nullptr && !refill(t, 0)) return;
  ChunkHeader* h = t.cur;
  const size_t room = kChunk - h->bump;
  touch(h, h->bump, h->bump + bytes);
  if (bytes > room) {
    if (t.spare == nullptr) t.spare = pool().take();
    if (t.spare != nullptr) touch(t.spare, kHeader, kHeader + (bytes - room));
  }
}

ArenaStats arenaStats() noexcept {
  ArenaStats s;
  s.enabled = true;
  s.mappedBytes = gMapped.load(std::memory_order_relaxed);
  s.lazyBytes = gLazy.load(std::memory_order_relaxed);
  s.pooledChunks = pool().count();
  return s;
}

#else  // AddressSanitizer: one malloc per block

void* allocBlock(size_t bytes, bool zero) noexcept {
  const size_t n = std::max<size_t>(bytes, 1);
  return zero ? std::calloc(1, n) : std::malloc(n);
}

void freeBlock(void* p, size_t) noexcept { std::free(p); }

void prefaultBlocks(size_t) noexcept {}

ArenaStats arenaStats() noexcept { return {}; }

#endif

}  // namespace vyrhost::detail

// A stand-in convenience of this runtime (see vyr_host.h).
extern "C" void VYR_HostPrefault(VYR_MEMINT variables, VYR_MEMINT data_bytes) {
  if (variables < 0 || data_bytes < 0 || variables > (INT64_MAX >> 10) ||
      data_bytes > (INT64_MAX >> 1))
    return;
  // Per variable: its heap record and its array descriptor.
  constexpr VYR_MEMINT kPerVariable = 64 + 112;
  vyrhost::detail::prefaultBlocks(static_cast<size_t>(variables * kPerVariable + data_bytes));
}
