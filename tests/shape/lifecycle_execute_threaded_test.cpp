// The parallel read framework: how execute splits items into ranges, starts
// and joins workers and combines their success, with a small task of our
// own; and workers reading real files through the handle cache at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include "shape_fixture.h"

// The units under test, linked from the module's own objects.
#include "ffShapeFileChecks.h"
#include "ffShapeGuards.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadHooks.h"
#include "ffShapeThread.h"

namespace {

struct Range {
  unsigned long thread, begin, end;
  bool operator==(const Range&) const = default;
};

// What the workers of one call share: each writes only its own items' slots
// and its own range slot; the rest is atomic or under `lock`.
struct Shared {
  explicit Shared(unsigned long items) : doneBy(items), visits(items) {}
  std::vector<std::thread::id> doneBy;
  std::vector<int> visits;
  std::mutex lock;
  std::vector<Range> ranges;  // under lock
  std::set<unsigned long> failingItems;
  long spawnThrowsAt = -1;
  bool throwInRun = false;
  // Barrier: every worker waits until `expectStarted` workers have started.
  unsigned long expectStarted = 0;
  std::condition_variable startedCv;
  unsigned long started = 0;  // under lock
  std::atomic<bool> barrierMet{true};
};

class RecordingTask final : public ffShapeThread {
 public:
  explicit RecordingTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  RecordingTask(unsigned long k, unsigned long b, unsigned long e, std::shared_ptr<Shared> s)
      : ffShapeThread(k, b, e), shared_(std::move(s)) {}

  bool isOk() const override { return ok_; }

  void run() override {
    {
      std::unique_lock<std::mutex> hold(shared_->lock);
      shared_->ranges.push_back({threadIndex, beginItem, endItem});
      ++shared_->started;
      shared_->startedCv.notify_all();
      if (shared_->expectStarted != 0 &&
          !shared_->startedCv.wait_for(hold, std::chrono::seconds(10), [&] {
            return shared_->started >= shared_->expectStarted;
          })) {
        shared_->barrierMet = false;
      }
    }
    if (shared_->throwInRun) throw std::runtime_error("worker failure");
    for (unsigned long i = beginItem; i < endItem; ++i) {
      if (shared_->failingItems.count(i) != 0) {
        ok_ = false;
        return;
      }
      shared_->doneBy[i] = std::this_thread::get_id();
      ++shared_->visits[i];
    }
  }

  Spawned spawn(unsigned long k, unsigned long b, unsigned long e) const override {
    if (shared_->spawnThrowsAt == static_cast<long>(k))
      throw std::system_error(EAGAIN, std::generic_category());
    return startWorker(std::make_shared<RecordingTask>(k, b, e, shared_));
  }

 private:
  std::shared_ptr<Shared> shared_;
  bool ok_ = true;
};

std::vector<Range> sorted(std::vector<Range> r) {
  std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.thread < b.thread; });
  return r;
}

TEST(Execute, SplitsItemsIntoContiguousRangesTheLastTakingTheRest) {
  struct Row {
    unsigned long threads, items;
    std::vector<Range> expected;
  };
  const Row rows[] = {
      {4, 10, {{0, 0, 2}, {1, 2, 4}, {2, 4, 6}, {3, 6, 10}}},
      {8, 3, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}},
      {1, 5, {{0, 0, 5}}},
      {3, 3, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}},
      {0, 10, {}},
      {4, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.threads << " pairs, " << row.items << " items");
    auto shared = std::make_shared<Shared>(row.items);
    shared->expectStarted = row.expected.size();  // all started before any join
    RecordingTask task(shared);
    EXPECT_TRUE(task.execute(row.threads, row.items));
    EXPECT_EQ(sorted(shared->ranges), row.expected);
    EXPECT_TRUE(shared->barrierMet);
    // No thread at all: nothing is read, and the call still succeeds.
    const int visitsExpected = row.expected.empty() ? 0 : 1;
    for (unsigned long i = 0; i < row.items; ++i) {
      EXPECT_EQ(shared->visits[i], visitsExpected) << "item " << i;
      if (visitsExpected == 0) continue;
      EXPECT_NE(shared->doneBy[i], std::this_thread::get_id()) << "item " << i;
    }
  }
}

TEST(Execute, OneFailingWorkerFailsTheCallAfterAllAreJoined) {
  for (unsigned long failing : {0ul, 5ul, 9ul}) {
    SCOPED_TRACE(failing);
    auto shared = std::make_shared<Shared>(10);
    shared->failingItems = {failing};
    RecordingTask task(shared);
    EXPECT_FALSE(task.execute(4, 10));
    EXPECT_EQ(shared->ranges.size(), 4u) << "every worker ran";
  }
}

TEST(Execute, AWorkerThatThrowsFailsTheCallWithoutEndingTheProcess) {
  auto shared = std::make_shared<Shared>(8);
  shared->throwInRun = true;
  RecordingTask task(shared);
  EXPECT_FALSE(task.execute(4, 8));
}

TEST(Execute, SpawnThatThrowsJoinsTheStartedWorkersAndFails) {
  auto shared = std::make_shared<Shared>(10);
  shared->spawnThrowsAt = 2;
  RecordingTask task(shared);
  EXPECT_FALSE(task.execute(4, 10));
  EXPECT_EQ(sorted(shared->ranges), (std::vector<Range>{{0, 0, 2}, {1, 2, 4}}));
}

// A platform that refuses the second and fourth thread: those ranges run on
// the calling thread, the others on their own threads, and every item is
// done exactly once.
TEST(Execute, ARangeWhoseThreadIsRefusedRunsOnTheCallingThread) {
  static std::atomic<int> calls{0};
  calls = 0;
  struct Restore {
    ~Restore() { ffShapeThread::threadStarter = &ffShapeThread::startThread; }
  } restore;
  ffShapeThread::threadStarter = [](std::function<void()> body) -> std::shared_ptr<std::thread> {
    const int n = calls++;
    if (n == 1) return nullptr;
    if (n == 3) throw std::system_error(EAGAIN, std::generic_category());
    return ffShapeThread::startThread(std::move(body));
  };

  auto shared = std::make_shared<Shared>(10);
  RecordingTask task(shared);
  EXPECT_TRUE(task.execute(4, 10));
  const auto self = std::this_thread::get_id();
  for (unsigned long i = 0; i < 10; ++i) {
    EXPECT_EQ(shared->visits[i], 1) << "item " << i;
    const bool refusedRange = (i >= 2 && i < 4) || i >= 6;
    EXPECT_EQ(shared->doneBy[i] == self, refusedRange) << "item " << i;
  }
}

// Workers read one file at once, each through its own handle pair found in
// the cache, as the concrete read tasks do.
class PointXTask final : public ffShapeThread {
 public:
  using Files = ffShapePerThreadFileCache::FileIdentity;
  PointXTask(std::string name, Files files, std::vector<double>* xs)
      : name_(std::move(name)), files_(files), xs_(xs) {}
  PointXTask(unsigned long k, unsigned long b, unsigned long e, std::string name, Files files,
             std::vector<double>* xs)
      : ffShapeThread(k, b, e), name_(std::move(name)), files_(files), xs_(xs) {}
  bool isOk() const override { return ok_; }
  void run() override {
    ffShapePerThreadFileCache::PairListRef list =
        ffShapePerThreadFileCache::instance()->find(name_, files_);
    if (list == nullptr || threadIndex >= list->size()) {
      ok_ = false;
      return;
    }
    sSHPPair& pair = (*list)[threadIndex];
    for (unsigned long i = beginItem; i < endItem; ++i) {
      ffShapeLock hold(pair.mutex);
      SHPObject* obj = SHPReadObject(pair.hSHP, static_cast<int>(i));
      if (obj == nullptr) {
        ok_ = false;
        return;
      }
      (*xs_)[i] = obj->padfX[0];
      SHPDestroyObject(obj);
    }
  }
  Spawned spawn(unsigned long k, unsigned long b, unsigned long e) const override {
    return startWorker(std::make_shared<PointXTask>(k, b, e, name_, files_, xs_));
  }

 private:
  std::string name_;
  Files files_;
  std::vector<double>* xs_;
  bool ok_ = true;
};

TEST(Execute, WorkersReadOneFileThroughTheirOwnCachedPairs) {
  shapetest::TempDir dir;
  const std::string base = dir.file("many");
  const int count = 2000;
  shapetest::writePoints(base, count);
  shapetest::ScopedEnv threads("VYR_SHAPE_NUM_THREADS", "4");
  auto* cache = ffShapePerThreadFileCache::instance();
  PointXTask::Files files;
  {
    ffShapeGuards::SHPPtr shp(ffShapeReadHooks::openGeometry(base.c_str()));
    ffShapeGuards::DBFPtr dbf(ffShapeReadHooks::openAttributes(base.c_str()));
    files = ffShapeFileChecks::identityOf(shp.get(), dbf.get()).value();
  }
  ASSERT_TRUE(cache->insert(base, files, false));
  std::vector<double> xs(count, -1);
  {
    PointXTask task(base, files, &xs);
    EXPECT_TRUE(task.execute(cache->at(base, files)->size(), count));
  }
  for (int i = 0; i < count; ++i) ASSERT_EQ(xs[i], i) << "entity " << i;

  // An item past the end of the file fails the read.
  PointXTask beyond(base, files, &xs);
  EXPECT_FALSE(beyond.execute(4, count + 1));
  cache->erase(base);
  EXPECT_EQ(shapetest::openFdsUnder(base), 0);
}

}  // namespace
