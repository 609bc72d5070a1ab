// The parallel recoding of one row, tested inside the program's own source:
// every pixel is recoded exactly once, whatever the team size and however the
// row divides over it (rows shorter than the team included).

#define main recode_program_main  // the program's entry point is not run here
#include "recode9May2022.cpp"
#undef main

#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

namespace {

TEST(RecodeRowParallel, EveryPixelRecodedOnceForAnyTeamAndWidth) {
  unsigned char plusOne[256];
  for (int v = 0; v < 256; ++v) plusOne[v] = static_cast<unsigned char>(v + 1);
  const int saved = omp_get_max_threads();
  for (int team : {1, 2, 3, 8}) {
    omp_set_num_threads(team);
    for (std::int64_t n : {0, 1, 2, 5, 7, 8, 9, 17, 1001, 262151}) {
      SCOPED_TRACE("team " + std::to_string(team) + ", " + std::to_string(n) + " pixels");
      std::vector<unsigned char> row(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 37);
      const std::vector<unsigned char> before = row;
      recodeRowParallel(row.data(), n, plusOne);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < row.size(); ++i)
        wrong += row[i] != static_cast<unsigned char>(before[i] + 1);
      EXPECT_EQ(wrong, 0u);
    }
  }
  omp_set_num_threads(saved);
}

// The one-thread loop handles every length and alignment of its range.
TEST(RecodeRange, EveryOffsetAndLengthRecoded) {
  unsigned char reverse[256];
  for (int v = 0; v < 256; ++v) reverse[v] = static_cast<unsigned char>(255 - v);
  for (std::int64_t offset = 0; offset < 8; ++offset) {
    for (std::int64_t n = 0; n <= 40; ++n) {
      std::vector<unsigned char> buf(64);
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 11 + 3);
      const std::vector<unsigned char> before = buf;
      recodeRange(buf.data() + offset, n, reverse);
      for (std::int64_t i = 0; i < 64; ++i) {
        const bool inside = i >= offset && i < offset + n;
        const auto want = inside ? static_cast<unsigned char>(255 - before[i]) : before[i];
        ASSERT_EQ(buf[i], want) << "offset " << offset << " length " << n << " at " << i;
      }
    }
  }
}

}  // namespace
