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
#pragma once

#include <memory>
#include <thread>
#include <utility>

class ffShapeThread {
 public:
  using Spawned = std::pair<std::shared_ptr<std::thread>, std::shared_ptr<ffShapeThread>>;

  virtual bool isOk() const = 0;
  // Runs `items` items on min(threads, items) workers; true when all succeeded.
  // A worker thread that cannot be started makes execute join the workers
  // already started and return false.
  virtual bool execute(unsigned long threads, unsigned long items);
  // What a worker thread executes: run().
  virtual void operator()();
  virtual void run() = 0;
  // Makes a worker task of the concrete class for the given range (sharing
  // this task's outputs) and starts its thread.
  virtual Spawned spawn(unsigned long threadIndex, unsigned long beginItem,
                        unsigned long endItem) const = 0;

 protected:
  ffShapeThread() = default;
  ffShapeThread(unsigned long threadIndex, unsigned long beginItem, unsigned long endItem)
      : threadIndex(threadIndex), beginItem(beginItem), endItem(endItem) {}
  ffShapeThread(const ffShapeThread&) = default;
  ffShapeThread& operator=(const ffShapeThread&) = default;
  ~ffShapeThread() = default;

  // Starts a thread running task->operator()(); used by concrete spawn().
  static Spawned startWorker(std::shared_ptr<ffShapeThread> task);

  unsigned long threadIndex = 0;
  unsigned long beginItem = 0;
  unsigned long endItem = 0;
};
