// The memory of variables: blocks made on worker threads outlive them, are
// freed from any thread, and go back to the system when freed in bulk;
// zero-filled requests read as zeros whatever the recycled memory held
// before; the prefault convenience changes no result. Run under TSan in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "arena.hpp"
#include "vyr_runtime.hpp"

namespace {

using vyrhost::Runtime;

// A heap variable holding `n` doubles, element k = seed + k.
VYR_HVID makeFilled(int64_t n, double seed) {
  VYR_VARIABLE* tmp = nullptr;
  auto* data = reinterpret_cast<double*>(VYR_MakeTempVector(VYR_TYP_DOUBLE, n, 1, &tmp));
  if (data == nullptr) return 0;
  for (int64_t k = 0; k < n; ++k) data[k] = seed + static_cast<double>(k);
  vyr_heap_variable* hv = VYR_HeapVarNew(VYR_TYP_PTR, tmp, 1, 0);
  VYR_Deltmp(tmp);
  return hv == nullptr ? 0 : hv->hash_id;
}

bool holdsFilled(VYR_HVID id, int64_t n, double seed) {
  vyr_heap_variable* hv = VYR_HeapVarHashFind(id);
  if (hv == nullptr || hv->var.value.arr->count != n) return false;
  const auto* data = reinterpret_cast<const double*>(hv->var.value.arr->data);
  for (int64_t k = 0; k < n; ++k) {
    if (data[k] != seed + static_cast<double>(k)) return false;
  }
  return true;
}

bool allZero(const char* p, int64_t bytes) {
  for (int64_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(Arena, WorkersVariablesOutliveThemAndGoBackWhenFreedInBulk) {
  const auto before = Runtime::instance().counts();
  // Memory the arena holds: mapped and not handed back.
  auto held = [] {
    const auto s = vyrhost::detail::arenaStats();
    return s.mappedBytes - s.lazyBytes;
  };
  const int64_t heldBefore = held();
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  constexpr int64_t kLen = 64;  // 512 bytes of data each: about 50 MB in all
  std::vector<std::vector<VYR_HVID>> ids(kThreads);
  std::mutex moduleMutex;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half of the workers bring their memory in first, as the module does.
        if (t % 2 == 0 && i % 512 == 0) VYR_HostPrefault(512, 512 * kLen * 8);
        std::lock_guard lock(moduleMutex);
        ids[t].push_back(makeFilled(kLen, t * 1e6 + i));
      }
    });
  }
  for (auto& w : workers) w.join();
  const bool enabled = vyrhost::detail::arenaStats().enabled;
  if (enabled) {
    EXPECT_GE(held() - heldBefore, 40 << 20);
  }

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(holdsFilled(ids[t][i], kLen, t * 1e6 + i)) << t << " " << i;
    }
  }
  // Freed from another thread than the ones that made them.
  for (auto& list : ids) {
    for (VYR_HVID id : list) VYR_HeapVarDelete(id, 0, 0);
  }
  EXPECT_EQ(Runtime::instance().counts(), before);
  if (enabled) {
    // What the process still holds: the empty chunks kept for reuse and the
    // chunk this thread carves from; the rest is unmapped or handed back.
    EXPECT_LE(held() - heldBefore,
              (vyrhost::detail::arenaStats().pooledChunks + 2) * (int64_t{2} << 20));
  }
}

TEST(Arena, ZeroFilledRequestsReadZeroInRecycledMemory) {
  VYR_STRUCT_TAG_DEF tags[] = {{"A", nullptr, reinterpret_cast<void*>(VYR_TYP_DOUBLE), 0},
                               {"S", nullptr, reinterpret_cast<void*>(VYR_TYP_STRING), 0},
                               {nullptr, nullptr, nullptr, 0}};
  VYR_StructDefPtr sdef = VYR_MakeStructInternal("ARENA_TEST_RECORD", 0, tags, 0);
  ASSERT_NE(sdef, nullptr);
  const auto before = Runtime::instance().counts();
  // Small (kept in the per-size lists), medium (carved) and large (a
  // mapping of their own) blocks, dirtied, freed, and asked for again
  // zero-filled, many times over so that chunks are carved again from the
  // start.
  for (int64_t n : {1, 3, 40, 500, 70000}) {
    for (int round = 0; round < (n > 1000 ? 4 : 40); ++round) {
      std::vector<VYR_VARIABLE*> dirty(64);
      for (auto*& v : dirty) {
        char* data = VYR_MakeTempVector(VYR_TYP_DOUBLE, n, 1, &v);
        ASSERT_NE(data, nullptr);
        std::memset(data, 0xFF, static_cast<size_t>(n) * 8);
      }
      for (auto* v : dirty) VYR_Deltmp(v);
      VYR_VARIABLE *zeroed = nullptr, *scratch = nullptr, *record = nullptr;
      const char* z = VYR_MakeTempVector(VYR_TYP_DOUBLE, n, 0, &zeroed);
      const char* s = VYR_GetScratch(&scratch, n, 8);
      const char* r = VYR_MakeTempStructVector(sdef, n, &record, 1);
      ASSERT_TRUE(z && s && r);
      EXPECT_TRUE(allZero(z, n * 8)) << n;
      EXPECT_TRUE(allZero(s, n * 8)) << n;
      EXPECT_TRUE(allZero(r, n * sdef->length)) << n;
      VYR_Deltmp(zeroed);
      VYR_Deltmp(scratch);
      VYR_Deltmp(record);
    }
  }
  EXPECT_EQ(Runtime::instance().counts(), before);
}

TEST(Arena, PrefaultChangesNoResult) {
  const auto before = Runtime::instance().counts();
  std::thread worker([] {
    VYR_HostPrefault(-1, 100);  // refused sizes are ignored
    VYR_HostPrefault(10, -1);
    VYR_HostPrefault(INT64_MAX, INT64_MAX);
    // More than a chunk holds, so that a second chunk is made ready.
    VYR_HostPrefault(4000, int64_t{3} << 20);
    std::vector<VYR_HVID> ids;
    for (int i = 0; i < 4000; ++i) ids.push_back(makeFilled(100, i));
    VYR_VARIABLE* z = nullptr;
    const char* data = VYR_MakeTempVector(VYR_TYP_LONG, 1000, 0, &z);
    EXPECT_TRUE(data != nullptr && allZero(data, 4000));
    VYR_Deltmp(z);
    for (int i = 0; i < 4000; ++i) {
      EXPECT_TRUE(holdsFilled(ids[i], 100, i));
      VYR_HeapVarDelete(ids[i], 0, 0);
    }
  });
  worker.join();
  EXPECT_EQ(Runtime::instance().counts(), before);
}

// A prefault asked for after blocks were made must leave the blocks that
// share a page with the next free byte alone (a zero written at the start of
// that page once clobbered whichever block straddled it).
TEST(Arena, PrefaultAfterBlocksLeavesThemIntact) {
  std::thread worker([] {
    // Odd sizes, so that blocks straddle page boundaries at every offset,
    // filled with bytes that are never zero; some 40 MB, more than the pool
    // of empty chunks that earlier tests may leave holds, so that fresh
    // chunks (nothing in them touched yet) are carved too.
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (size_t i = 0; i < 30000; ++i) {
      const size_t n = 301 + i * 53 % 2311;
      auto* p = static_cast<unsigned char*>(vyrhost::detail::allocBlock(n, false));
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xA5, n);
      blocks.emplace_back(p, n);
      vyrhost::detail::prefaultBlocks(5504);
    }
    int damaged = 0;
    for (auto& [p, n] : blocks) {
      damaged += std::count(p, p + n, 0xA5) != static_cast<std::ptrdiff_t>(n);
      vyrhost::detail::freeBlock(p, n);
    }
    EXPECT_EQ(damaged, 0);
  });
  worker.join();
}

}  // namespace
