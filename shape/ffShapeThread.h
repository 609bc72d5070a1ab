// ffShapeThread.h -- the abstract parallel read task.
//
// A read operation builds an interpreter-side task of a concrete class on its
// stack and calls execute(threads, items): execute splits the items into
// min(threads, items) contiguous ranges (the last one takes the remainder),
// starts one worker thread per range through spawn(), joins them all in order
// and reports whether every worker succeeded. Workers read through handle pair
// `threadIndex` of the file's cache entry (ffShapePerThreadFileCache).
//
// Tasks are created and destroyed through shared references of their concrete
// class, so the destructor here is protected and not virtual.
//
// A concrete spawn() makes its worker task and hands it to startWorker():
//
//   Spawned spawn(unsigned long k, unsigned long b, unsigned long e) const override {
//     return startWorker(std::make_shared<MyTask>(k, b, e, <shared outputs>));
//   }
//
// When the platform refuses to start a thread, startWorker returns the task
// with a null thread; execute then runs that worker's range itself, on the
// calling thread, through the same handle pair (no other worker uses it), so
// the read still completes with every item. Should a concrete spawn() throw
// instead, execute joins the workers already started and returns false.
// A worker whose run() throws counts as failed; nothing escapes a thread.
// The Shapelib message a failed worker met on its thread is handed to the
// thread that called execute (see ffShapeFiles.h), so the caller can
// tell why the read failed.
//
// Between starting the workers and running refused ranges and joining,
// execute calls whileWorkersRun(started) on the calling thread, with the
// number of workers that got a thread (also when a spawn() threw). A task
// whose workers hand work to the calling thread serves it there until
// those workers are done; by default it returns at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

class ffShapeThread {
 public:
  using Spawned = std::pair<std::shared_ptr<std::thread>, std::shared_ptr<ffShapeThread>>;

  virtual bool isOk() const = 0;
  // Runs `items` items on min(threads, items) workers; true when all succeeded.
  virtual bool execute(unsigned long threads, unsigned long items);
  // What a worker thread executes: run(). An exception from run() is caught
  // and marks the task as failed.
  virtual void operator()();
  virtual void run() = 0;
  // Makes a worker task of the concrete class for the given range (sharing
  // this task's outputs) and starts its thread.
  virtual Spawned spawn(unsigned long threadIndex, unsigned long beginItem,
                        unsigned long endItem) const = 0;
  // Runs on the calling thread while `started` workers run on their own
  // threads; returns once it has nothing more to do for them. Must not
  // throw.
  virtual void whileWorkersRun(unsigned long /*started*/) noexcept {}

  // How startWorker starts a thread. Tests replace it to act as a platform
  // that refuses threads; it returns null (or throws) when no thread starts.
  using ThreadStarter = std::shared_ptr<std::thread> (*)(std::function<void()> body);
  static ThreadStarter threadStarter;
  static std::shared_ptr<std::thread> startThread(std::function<void()> body);

 protected:
  ffShapeThread() = default;
  ffShapeThread(unsigned long threadIndex, unsigned long beginItem, unsigned long endItem)
      : threadIndex(threadIndex), beginItem(beginItem), endItem(endItem) {}
  ffShapeThread(const ffShapeThread&) = default;
  ffShapeThread& operator=(const ffShapeThread&) = default;
  ~ffShapeThread() = default;

  // Starts a thread running task->operator()(); used by concrete spawn().
  // The returned thread is null when the platform would not start one.
  static Spawned startWorker(std::shared_ptr<ffShapeThread> task);

  unsigned long threadIndex = 0;
  unsigned long beginItem = 0;
  unsigned long endItem = 0;

 private:
  // Set when run() threw; read by execute after the join.
  bool threw_ = false;
  // The worker thread's last Shapelib message, kept when the worker failed.
  std::string message_;
};
