// A dump holds a few batches of entities at a time, whatever the size of the
// file: its peak memory does not grow with the number of entities.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tool_test_support.h"

namespace {

TEST(DumpMemory, PeakDoesNotGrowWithTheFile) {
  tooltest::TempDir dir;
  const std::string small = tooltest::writePolygons(dir, 40000);
  const std::string large = tooltest::writePolygons(dir, 200000);
  // In an address-sanitizer build freed memory waits in a quarantine of up to
  // 256 MB before reuse, which a large dump would fill; keep it small.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
  auto peak = [&](const std::string& path) {
    // The shell execs the tool, so the peak is the tool's own.
    const tooltest::RunResult r = tooltest::runProgram(
        "/bin/sh",
        {"-c", "exec \"$0\" dump \"$1\" --geojson --threads 2 >/dev/null", VYR_SHAPE_TOOL, path},
        {{"ASAN_OPTIONS", asanOptions}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.maxRssKb;
  };
  const long a = peak(small), b = peak(large);
  // Five times the entities (200 MB of text, about as much host data): the
  // same two batches in memory, give or take the allocator's leftovers.
  EXPECT_LT(b, a * 2) << "peak " << a << " kB for 40000 entities, " << b << " kB for 200000";
}

}  // namespace
