// flat_table.hpp -- the runtime's registries' storage: a map from nonzero
// 64-bit keys (addresses, heap ids) to small values, and a fixed set of such
// maps each under its own mutex.
//
// FlatTable keeps its entries in one array (open addressing, linear probing,
// deletion by shifting the entries behind back), so an insert or an erase
// allocates nothing except when the table grows, and a lookup touches one or
// two cache lines. It is not thread-safe; ShardedTables gives each of its
// shards a mutex, and a key always lands in the same shard, so threads that
// work on different keys seldom meet on one lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vyrhost::detail {

// The registries' leaf lock. Held for a few table operations at a time and
// seldom contended (threads mostly work in shards of their own), so taking
// it is one atomic exchange and releasing it one store, where a mutex costs
// two atomic operations and two calls. A waiter spins briefly, then yields
// its processor, so a holder that was preempted gets to run.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Scatters the bits of a key (addresses differ mostly in their middle bits,
// ids in their low ones). A bijection, so distinct keys stay distinct.
inline uint64_t mixKey(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Nonzero keys to values; 0 marks an empty slot and is never a key.
template <class V>
class FlatTable {
 public:
  size_t size() const { return size_; }

  // False (and nothing changed) when the key is already present. May throw
  // std::bad_alloc while growing, with the table unchanged.
  bool insert(uint64_t key, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(key);
    while (slots_[i].key != 0) {
      if (slots_[i].key == key) return false;
      i = (i + 1) & mask();
    }
    slots_[i] = Slot{key, std::move(value)};
    ++size_;
    return true;
  }

  // The value of key, inserted as V{} when absent. May throw std::bad_alloc
  // while growing, with the table unchanged.
  V& findOrInsert(uint64_t key) {
    if (V* v = find(key)) return *v;
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(key);
    while (slots_[i].key != 0) i = (i + 1) & mask();
    slots_[i] = Slot{key, V{}};
    ++size_;
    return slots_[i].value;
  }

  V* find(uint64_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }

  // Removes the key and hands its value to *out; false when absent.
  bool erase(uint64_t key, V* out) {
    if (size_ == 0) return false;
    size_t i = home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == 0) return false;
      i = (i + 1) & mask();
    }
    if (out != nullptr) *out = std::move(slots_[i].value);
    // Shift back every following entry of the run that may move into the
    // hole without passing its home slot, so that no lookup stops early.
    for (size_t j = (i + 1) & mask(); slots_[j].key != 0; j = (j + 1) & mask()) {
      const size_t h = home(slots_[j].key);
      const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (between) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void forEach(F&& f) {
    for (auto& s : slots_) {
      if (s.key != 0) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    V value{};
  };

  size_t mask() const { return slots_.size() - 1; }
  // Multiplicative hashing: the top bits of the key times an odd constant
  // depend on every bit of the key, so addresses (whose low bits are zero)
  // and consecutive numbers spread alike; one multiplication, as every
  // variable the runtime makes passes here several times.
  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);  // slots_ is the new, empty array; may have thrown above
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots_.size()));
    size_ = 0;
    for (auto& s : old) {
      if (s.key == 0) continue;
      size_t i = home(s.key);
      while (slots_[i].key != 0) i = (i + 1) & mask();
      slots_[i] = std::move(s);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slots_.size())
};

// A FlatTable with its lock (and whatever a registry counts beside it), on
// a cache line of its own so that neighbouring shards' locks do not share one.
template <class V>
struct alignas(64) TableShard {
  SpinLock mu;
  FlatTable<V> table;
  int64_t tally = 0;  // free for the registry's own count
};

// kShards shards; a key's shard comes from the high bits of its mixed value,
// its slot in the shard from the low ones.
template <class V>
class ShardedTables {
 public:
  static constexpr size_t kShards = 64;
  TableShard<V>& shardOf(uint64_t key) { return shards_[mixKey(key) >> 58]; }
  // For keys that are addresses of the runtime's blocks: the shard follows
  // the address's 2 MiB window, so the blocks of one allocator arena (one
  // thread's, mostly) share a shard that other threads seldom touch. (Only
  // where the lock goes depends on it; any address is handled correctly.)
  TableShard<V>& shardOfAddress(const void* p) {
    return shards_[mixKey(reinterpret_cast<uintptr_t>(p) >> 21) >> 58];
  }
  std::array<TableShard<V>, kShards>& shards() { return shards_; }

 private:
  std::array<TableShard<V>, kShards> shards_;
};

}  // namespace vyrhost::detail
