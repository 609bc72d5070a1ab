// --index lists: items and ranges keep their order, batches cut across
// ranges correctly, and bad lists are refused before any file is read.
#include <gtest/gtest.h>

#include "tool.h"

using vyrshape::IndexList;

namespace {

// Parses --index texts and checks the resulting IndexList through size, slice and firstOutside,
// without running the tool. This helper expands a whole list, so it suits only short ones.
std::vector<int32_t> all(const IndexList& l) { return l.slice(0, l.size()); }

}  // namespace

TEST(IndexList, ItemsAndRangesKeepTheirOrder) {
  const struct {
    const char* text;
    std::vector<int32_t> indexes;
  } cases[] = {
      {"3", {3}},   {"2,0,2", {2, 0, 2}}, {"4-6", {4, 5, 6}}, {" 9 , 1-2,0", {9, 1, 2, 0}},
      {"5-5", {5}},
  };
  for (const auto& c : cases) {
    const IndexList l = IndexList::parse(c.text);
    EXPECT_EQ(l.size(), static_cast<int64_t>(c.indexes.size())) << c.text;
    EXPECT_EQ(all(l), c.indexes) << c.text;
  }
}

TEST(IndexList, SlicesCutAcrossRanges) {
  const IndexList l = IndexList::parse("10-14,3,20-22");  // 10 11 12 13 14 3 20 21 22
  EXPECT_EQ(l.slice(0, 4), (std::vector<int32_t>{10, 11, 12, 13}));
  // Position 4 is the last item of 10-14, so the batch runs on through the single 3 into 20-22.
  EXPECT_EQ(l.slice(4, 4), (std::vector<int32_t>{14, 3, 20, 21}));
  EXPECT_EQ(l.slice(8, 4), (std::vector<int32_t>{22}));
  EXPECT_EQ(l.slice(9, 4), (std::vector<int32_t>{}));
  // A long range is never expanded as a whole.
  const IndexList big = IndexList::parse("0-2000000000");
  // Both ends of a range count, hence one more than the upper bound.
  EXPECT_EQ(big.size(), 2000000001);
  EXPECT_EQ(big.slice(1999999999, 5), (std::vector<int32_t>{1999999999, 2000000000}));
}

TEST(IndexList, FirstIndexOutsideTheFile) {
  EXPECT_EQ(IndexList::parse("0-9").firstOutside(10), std::nullopt);
  // The argument is a count, so with 10 entities index 9 is the last inside.
  EXPECT_EQ(IndexList::parse("0-10").firstOutside(10), 10);
  EXPECT_EQ(IndexList::parse("3,-1").firstOutside(10), -1);
  EXPECT_EQ(IndexList::parse("12,3").firstOutside(10), 12);
  EXPECT_EQ(IndexList::parse("0").firstOutside(0), 0);
}

TEST(IndexList, BadListsAreRefused) {
  // A descending range is refused, not reversed or taken as empty; the last text exceeds 64 bits.
  for (const char* text :
       {"", "1,", ",1", "x", "1,2x", "3-1", "1-", "1--2", "1.5", "99999999999999999999"}) {
    EXPECT_THROW(IndexList::parse(text), std::invalid_argument) << text;
  }
}
