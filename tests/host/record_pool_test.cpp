// The pool of fixed-size records that heap records come from, against a
// model: long random runs of takes and gives must hand out records that
// never overlap and keep what was written into them, and the pool must hold
// exactly the pages that still have a record handed out, plus at most one
// emptied page kept for reuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "memory.hpp"

namespace {

using vyrhost::detail::RecordPool;

uintptr_t pageOf(const void* p) {
  return reinterpret_cast<uintptr_t>(p) & ~(RecordPool::kPageBytes - 1);
}

struct Pattern {
  size_t recordBytes;
  size_t maxLivePages;  // live records stay below this many pages' worth
};

TEST(RecordPool, RandomRunsKeepRecordsApartAndHoldOnlyPagesInUse) {
  for (const Pattern pat : {Pattern{48, 1}, Pattern{48, 4}, Pattern{8, 2}, Pattern{200, 12}}) {
    SCOPED_TRACE(pat.recordBytes);
    SCOPED_TRACE(pat.maxLivePages);
    RecordPool pool(pat.recordBytes);
    const size_t maxLive = pool.recordsPerPage() * pat.maxLivePages;
    std::mt19937_64 rng(pat.recordBytes * 31 + pat.maxLivePages);
    std::vector<unsigned char*> live;
    std::unordered_map<unsigned char*, unsigned char> stamp;
    std::set<uintptr_t> starts;
    auto checkPages = [&] {
      std::set<uintptr_t> used;
      for (auto* r : live) used.insert(pageOf(r));
      ASSERT_GE(pool.pages(), used.size());
      ASSERT_LE(pool.pages(), used.size() + 1);
    };
    for (int step = 0; step < 300000; ++step) {
      // Mostly growing in the first third, mostly shrinking in the last.
      const int phase = step / 100000;
      const unsigned takeOdds = phase == 0 ? 3 : phase == 1 ? 2 : 1;
      const bool take = live.empty() || (live.size() < maxLive && rng() % 4 < takeOdds);
      if (take) {
        auto* r = static_cast<unsigned char*>(pool.take());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);
        ASSERT_TRUE(starts.insert(reinterpret_cast<uintptr_t>(r)).second) << "handed out twice";
        // No neighbour overlaps it.
        auto it = starts.find(reinterpret_cast<uintptr_t>(r));
        if (it != starts.begin()) {
          ASSERT_LE(*std::prev(it) + pat.recordBytes, *it);
        }
        if (std::next(it) != starts.end()) {
          ASSERT_GE(*std::next(it), *it + pat.recordBytes);
        }
        const auto s = static_cast<unsigned char>(rng());
        std::memset(r, s, pat.recordBytes);
        stamp[r] = s;
        live.push_back(r);
      } else {
        const size_t k = rng() % live.size();
        unsigned char* r = live[k];
        for (size_t b = 0; b < pat.recordBytes; ++b) ASSERT_EQ(r[b], stamp[r]) << "byte " << b;
        live[k] = live.back();
        live.pop_back();
        stamp.erase(r);
        starts.erase(reinterpret_cast<uintptr_t>(r));
        pool.give(r);
      }
      if (step % 997 == 0) checkPages();
    }
    while (!live.empty()) {
      pool.give(live.back());
      live.pop_back();
    }
    EXPECT_LE(pool.pages(), 1u);
  }
}

TEST(RecordPool, FreshRecordsLieBackToBack) {
  // What the pool is for: a run of new records fills consecutive memory.
  RecordPool pool(48);
  std::vector<void*> made;
  for (size_t i = 0; i < pool.recordsPerPage(); ++i) made.push_back(pool.take());
  for (size_t i = 1; i < made.size(); ++i)
    ASSERT_EQ(static_cast<char*>(made[i]), static_cast<char*>(made[i - 1]) + 48) << i;
  EXPECT_EQ(pool.pages(), 1u);
  made.push_back(pool.take());  // the next page
  EXPECT_EQ(pool.pages(), 2u);
  for (void* r : made) pool.give(r);
  EXPECT_EQ(pool.pages(), 1u);  // the kept one
}

#if defined(__SANITIZE_ADDRESS__)
TEST(RecordPoolDeathTest, AddressSanitizerSeesAUseAfterGive) {
  // Records come from pages, not from the allocator one by one, so the pool
  // itself marks a given record as freed memory.
  RecordPool pool(48);
  void* keep = pool.take();
  auto* r = static_cast<volatile char*>(pool.take());
  pool.give(const_cast<char*>(r));
  EXPECT_DEATH(r[8] = 1, "use-after-poison");
  pool.give(keep);
}
#endif

}  // namespace
