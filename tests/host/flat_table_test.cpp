// The registries' open-addressing table against std::unordered_map: long runs
// of inserts and erases over a small key range (so that probe runs collide,
// wrap around the array's end and are shifted back on erase) must leave both
// with the same contents at every step.
#include "flat_table.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

using vyrhost::detail::FlatTable;

TEST(FlatTable, AgreesWithUnorderedMapThroughInsertsErasesAndGrowth) {
  for (uint64_t range : {8u, 40u, 1000u, 100000u}) {
    SCOPED_TRACE(range);
    FlatTable<uint64_t> table;
    std::unordered_map<uint64_t, uint64_t> model;
    std::mt19937_64 rng(range);
    for (int step = 0; step < 200000; ++step) {
      const uint64_t key = rng() % range + 1;
      if (rng() % 3 != 0) {
        const auto [it, fresh] = model.emplace(key, step);
        if (step % 2 == 0) {
          ASSERT_EQ(table.insert(key, static_cast<uint64_t>(step)), fresh);
        } else {
          // The other way in: a fresh key's value starts as V{}.
          uint64_t& v = table.findOrInsert(key);
          ASSERT_EQ(v, fresh ? 0 : it->second);
          if (fresh) v = static_cast<uint64_t>(step);
        }
      } else {
        uint64_t out = 0;
        const auto it = model.find(key);
        ASSERT_EQ(table.erase(key, &out), it != model.end());
        if (it != model.end()) {
          EXPECT_EQ(out, it->second);
          model.erase(it);
        }
      }
      ASSERT_EQ(table.size(), model.size());
      // Every key of the range still found or absent as in the model.
      if (step % 997 == 0) {
        for (uint64_t k = 1; k <= std::min<uint64_t>(range, 2000); ++k) {
          const uint64_t* v = table.find(k);
          const auto it = model.find(k);
          ASSERT_EQ(v != nullptr, it != model.end()) << "key " << k;
          if (v != nullptr) {
            ASSERT_EQ(*v, it->second);
          }
        }
      }
    }
    size_t visited = 0;
    table.forEach([&](uint64_t k, uint64_t v) {
      ++visited;
      ASSERT_EQ(model.at(k), v);
    });
    EXPECT_EQ(visited, model.size());
  }
}

TEST(FlatTable, EmptyTableFindsAndErasesNothing) {
  FlatTable<int> table;
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_FALSE(table.erase(1, nullptr));
  EXPECT_TRUE(table.insert(1, 5));
  EXPECT_FALSE(table.insert(1, 6));  // present: value kept
  EXPECT_EQ(*table.find(1), 5);
}

}  // namespace
