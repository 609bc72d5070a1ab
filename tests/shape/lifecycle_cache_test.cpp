// The settings that decide on parallel reads, the per-thread handle cache and
// the schema helpers, tested directly on the module's own source units.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shape_fixture.h"

// The units under test, linked from the module's own objects.
#include "ffShapeFileChecks.h"
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadHooks.h"

using shapetest::ScopedEnv;
using shapetest::TempDir;

namespace {

using Cache = ffShapePerThreadFileCache;

unsigned long hardwareThreads() { return std::thread::hardware_concurrency(); }

TEST(CacheSettings, NumThreadsReadsTheEnvironmentOnEveryCall) {
  struct Row {
    std::optional<std::string> value;
    unsigned long expected;
  };
  const Row rows[] = {
      {std::nullopt, hardwareThreads()},
      {"8", 8},
      {"  8", 8},        // leading blanks accepted
      {"8 threads", 8},  // text after the digits ignored
      {"+3", 3},
      {"0", 0},
      {"-1", ULONG_MAX},                               // a negative value converts to a huge one
      {"", hardwareThreads()},                         // no digits: as if unset
      {"abc", hardwareThreads()},                      // no digits: as if unset
      {"- 5", hardwareThreads()},                      // a sign without digits: as if unset
      {"99999999999999999999999", hardwareThreads()},  // beyond range: as if unset
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    ScopedEnv env("VYR_SHAPE_NUM_THREADS", row.value);
    EXPECT_EQ(Cache::numThreads(), row.expected);
    EXPECT_EQ(Cache::useCache(), row.expected > 1);
  }
}

TEST(CacheSettings, EntityThresholdDefaultsTo10000) {
  struct Row {
    std::optional<std::string> value;
    unsigned long expected;
  };
  const Row rows[] = {
      {std::nullopt, 10000},
      {"5", 5},
      {" 12x", 12},
      {"-1", ULONG_MAX},
      {"none", 10000},
      {"1e99999999999999999999", 1},
      {"18446744073709551616", 10000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    ScopedEnv env("VYR_SHAPE_ENTITY_THRESHOLD", row.value);
    EXPECT_EQ(Cache::entityThreshold(), row.expected);
  }
}

// Descriptors one read-only pair keeps open: its handles are opened through
// the module's read hooks, which may keep the index file open to read it
// entry by entry.
int fdsPerPair(const std::string& base) {
  ffShapeGuards::SHPPtr shp(ffShapeReadHooks::openGeometry(base.c_str()));
  ffShapeGuards::DBFPtr dbf(ffShapeReadHooks::openAttributes(base.c_str()));
  return shapetest::openFdsUnder(base);
}

// The identity of the files under `base` as an object's own read-only
// handles stamp them: the geometry files unless `dbfOnly`, and the .dbf
// when there is one.
Cache::FileIdentity filesOf(const std::string& base, bool dbfOnly = false) {
  ffShapeGuards::SHPPtr shp(dbfOnly ? nullptr : ffShapeReadHooks::openGeometry(base.c_str()));
  ffShapeGuards::DBFPtr dbf(ffShapeReadHooks::openAttributes(base.c_str()));
  const auto files = ffShapeFileChecks::identityOf(shp.get(), dbf.get());
  EXPECT_TRUE(files.has_value());
  return files.value_or(Cache::FileIdentity{});
}

// Writes `count` points under `base` as a program that regenerates a file
// does: aside, then renamed over the three names.
void replacePoints(const TempDir& dir, const std::string& base, int count) {
  const std::string aside = dir.file("aside");
  shapetest::writePoints(aside, count);
  for (const char* ext : {".shp", ".shx", ".dbf"}) {
    std::filesystem::rename(aside + ext, base + ext);
  }
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shapetest::writePoints(base, 5);
    perPair = fdsPerPair(base);
    ASSERT_GE(perPair, 2);
    files = filesOf(base);
  }
  void TearDown() override { cache.erase(base); }
  TempDir dir;
  std::string base = dir.file("pts");
  Cache cache;
  int perPair = 0;
  Cache::FileIdentity files;
};

// Whether a pair holds its geometry and its attribute handle (read with the
// pair's mutex held, as every reader does).
std::pair<bool, bool> held(sSHPPair& pair) {
  return PairHandles(pair).with(
      [](SHPHandle shp, DBFHandle dbf) { return std::make_pair(shp != nullptr, dbf != nullptr); });
}

TEST_F(CacheTest, InsertOpensOneReadOnlyPairPerThread) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "3");
  ASSERT_TRUE(cache.insert(base, files, false));
  Cache::PairListRef list = cache.at(base, files);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  for (sSHPPair& pair : *list) EXPECT_EQ(held(pair), std::make_pair(true, true));
  EXPECT_EQ(shapetest::openFdsUnder(base), 3 * perPair);
}

TEST_F(CacheTest, DbfOnlyListHoldsAttributeHandlesOnly) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "2");
  const Cache::FileIdentity table = filesOf(base, true);
  ASSERT_TRUE(cache.insert(base, table, true));
  Cache::PairListRef list = cache.at(base, table);
  ASSERT_NE(list, nullptr);
  for (sSHPPair& pair : *list) EXPECT_EQ(held(pair), std::make_pair(false, true));
  EXPECT_EQ(shapetest::openFdsUnder(base), 2);
}

TEST_F(CacheTest, MissingAttributeTableLeavesPairsWithoutIt) {
  std::filesystem::remove(base + ".dbf");
  files = filesOf(base);
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "2");
  ASSERT_TRUE(cache.insert(base, files, false));
  for (sSHPPair& pair : *cache.at(base, files)) EXPECT_EQ(held(pair), std::make_pair(true, false));
  cache.erase(base);
  const Cache::FileIdentity noTable{};
  EXPECT_FALSE(cache.insert(base, noTable, true)) << "a DBF-only list needs its attribute handles";
  EXPECT_EQ(cache.find(base, noTable), nullptr);
}

TEST_F(CacheTest, AbsurdThreadCountsAreCapped) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "-1");
  ASSERT_TRUE(cache.insert(base, files, false));
  EXPECT_EQ(cache.at(base, files)->size(), Cache::kMaxHandlePairs);
  cache.erase(base);
  EXPECT_EQ(shapetest::openFdsUnder(base), 0);
}

TEST_F(CacheTest, ZeroThreadsMakesNoEmptyList) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "0");
  EXPECT_FALSE(cache.insert(base, files, false));
  EXPECT_EQ(cache.at(base, files), nullptr);
}

TEST_F(CacheTest, EntryStatesFollowInsertAtErase) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "2");
  // `at` of an unknown name leaves an entry without a list ...
  EXPECT_EQ(cache.at(base, files), nullptr);
  // ... which stops a later insert: true, and still no list.
  EXPECT_TRUE(cache.insert(base, files, false));
  EXPECT_EQ(cache.at(base, files), nullptr);
  EXPECT_EQ(shapetest::openFdsUnder(base), 0);
  cache.erase(base);
  ASSERT_TRUE(cache.insert(base, files, false));
  Cache::PairListRef first = cache.at(base, files);
  // A second insert for the name changes nothing.
  EXPECT_TRUE(cache.insert(base, files, false));
  EXPECT_EQ(cache.at(base, files), first);
  // Names are compared byte by byte: base and base.shp are two entries.
  ASSERT_TRUE(cache.insert(base + ".shp", files, false));
  EXPECT_NE(cache.at(base + ".shp", files), first);
  EXPECT_EQ(shapetest::openFdsUnder(base), 4 * perPair);
  cache.erase(base + ".shp");
  // Erasing a name without an entry does nothing.
  cache.erase(dir.file("nothing"));
}

// The name changes hands: the files are replaced (written aside, renamed
// over the name). Pairs for the files an object opened before are refused
// once they would open the new ones; the new files get an entry of their
// own beside the old one, and erasing the name drops both.
TEST_F(CacheTest, EntriesAreKeptPerFilesUnderOneName) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "2");
  ASSERT_TRUE(cache.insert(base, files, false));
  Cache::PairListRef before = cache.at(base, files);
  ASSERT_NE(before, nullptr);

  replacePoints(dir, base, 7);
  const Cache::FileIdentity now = filesOf(base);
  EXPECT_NE(now, files);
  EXPECT_EQ(cache.find(base, now), nullptr) << "the old files' pairs are not the new files'";
  cache.erase(base);
  EXPECT_FALSE(cache.insert(base, files, false)) << "pairs would open the new files";
  EXPECT_EQ(cache.find(base, files), nullptr);

  ASSERT_TRUE(cache.insert(base, now, false));
  Cache::PairListRef after = cache.at(base, now);
  ASSERT_NE(after, nullptr);
  const int entities = PairHandles((*after)[0]).with([](SHPHandle shp, DBFHandle) {
    int n = 0;
    SHPGetInfo(shp, &n, nullptr, nullptr, nullptr);
    return n;
  });
  EXPECT_EQ(entities, 7);
  before.reset();
  after.reset();
  cache.erase(base);
  EXPECT_EQ(shapetest::openFdsUnder(base), 0);
}

// The same files changed in place (same device and inode, new size and
// modification time) are other files to the cache.
TEST_F(CacheTest, FilesRewrittenInPlaceAreOtherFiles) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "2");
  ASSERT_TRUE(cache.insert(base, files, false));
  { std::ofstream(base + ".dbf", std::ios::binary | std::ios::app) << ' '; }
  const Cache::FileIdentity now = filesOf(base);
  EXPECT_EQ(now.dbf.inode, files.dbf.inode);
  EXPECT_NE(now, files);
  EXPECT_EQ(cache.find(base, now), nullptr);
  EXPECT_NE(cache.find(base, files), nullptr);
}

TEST_F(CacheTest, HandlesCloseWhenTheLastHolderLetsGo) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "2");
  ASSERT_TRUE(cache.insert(base, files, false));
  Cache::PairListRef held = cache.at(base, files);
  cache.erase(base);
  EXPECT_EQ(cache.at(base, files), nullptr) << "the entry is gone";
  EXPECT_EQ(shapetest::openFdsUnder(base), 2 * perPair) << "a reader still holds the list";
  held.reset();
  EXPECT_EQ(shapetest::openFdsUnder(base), 0);
}

TEST_F(CacheTest, InstanceIsOneProcessWideCache) {
  EXPECT_EQ(Cache::instance(), Cache::instance());
  Cache* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = Cache::instance(); });
  for (auto& t : threads) t.join();
  for (Cache* s : seen) EXPECT_EQ(s, Cache::instance());
}

// The fourth pair's geometry handle cannot be opened because the process has
// run out of descriptors: the three pairs already opened are closed again,
// insert fails and adds no entry. Runs in a child with a lowered limit.
TEST_F(CacheTest, FailingFourthPairClosesTheThreeOpened) {
  ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "4");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    // Occupy every free descriptor but those of three pairs plus one: the
    // fourth pair's .shp opens, its .shx does not.
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0) _exit(9);
    std::vector<int> filler;
    for (int fd; (fd = dup(null)) >= 0;) filler.push_back(fd);
    for (int i = 0; i < 3 * perPair + 1; ++i) {
      close(filler.back());
      filler.pop_back();
    }
    Cache child;
    if (child.insert(base, files, false)) _exit(11);
    if (child.at(base, files) != nullptr) _exit(12);
    if (shapetest::openFdsUnder(base) != 0) _exit(13);
    // The descriptors are free again: three pairs fit, so three threads work.
    child.erase(base);
    if (setenv("VYR_SHAPE_NUM_THREADS", "3", 1) != 0) _exit(14);
    if (!child.insert(base, files, false)) _exit(15);
    if (shapetest::openFdsUnder(base) != 3 * perPair) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- schema

// The check reads every record of a wide integer field. Debian's Shapelib
// reports numeric fields of width 10 and more as FTDouble, so the module only
// asks this for widths up to 9; the wide cases are exercised here directly.
TEST(ConfirmFTIntegerType, WideFieldsBecomeDoublesOnlyWhenAValueLeaves32Bits) {
  using shapetest::Value;
  struct Row {
    const char* what;
    int width;
    std::vector<long long> values;
    int expected;
  };
  const Row rows[] = {
      {"width 9", 9, {999999999}, VYR_TYP_LONG},
      {"width 10, largest 32-bit value", 10, {1, 2147483647}, VYR_TYP_LONG},
      {"width 11, smallest 32-bit value", 11, {-2147483648LL}, VYR_TYP_LONG},
      {"width 11, -2147483649 in the last record", 11, {0, 5, -2147483649LL}, VYR_TYP_DOUBLE},
      {"width 12, 3000000000", 12, {3000000000LL}, VYR_TYP_DOUBLE},
      {"width 11, no records", 11, {}, VYR_TYP_LONG},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = dir.file("wide");
    shapetest::Table table{{{"N", FTInteger, row.width, 0, 'N'}}, {}};
    for (long long v : row.values) table.records.push_back({Value{v}});
    shapetest::writeDbf(base, table);
    ffShapeGuards::DBFPtr dbf(DBFOpen(base.c_str(), "rb"));
    ASSERT_NE(dbf, nullptr);
    EXPECT_EQ(ffShapeHelpers::ConfirmFTIntegerType(dbf.get(), 0), row.expected);
  }
}

}  // namespace
