// ffShapePerThreadFileCache.h -- one read-only handle pair per worker thread
// for each large open file, kept by file name from OPEN to CLOSE.
//
// Contract: the map is changed only on the interpreter's thread (insert,
// erase, and at() for a name without an entry) while no worker runs; workers
// only call at() for a name that is present. Lists are shared: the map, every
// read operation that looked a name up and every worker hold a reference, and
// a list's handles are closed when the last reference goes.
//
// The static settings are read from the environment on every call.
#pragma once

#include <shapefil.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One read-only handle pair; its mutex is held by the worker using the pair
// while it works on one item. Destroying a pair closes its handles.
struct sSHPPair {
  std::mutex mutex;
  SHPHandle hSHP = nullptr;
  DBFHandle hDBF = nullptr;

  sSHPPair() = default;
  sSHPPair(const sSHPPair&) = delete;
  sSHPPair& operator=(const sSHPPair&) = delete;
  ~sSHPPair();
};

class ffShapePerThreadFileCache {
 public:
  using PairList = std::vector<sSHPPair>;
  using PairListRef = std::shared_ptr<PairList>;

  static ffShapePerThreadFileCache* instance();

  // Opens numThreads() pairs for `name` unless it has an entry already.
  bool insert(const std::string& name, bool dbfOnly);
  // The entry's list (possibly empty); adds an empty entry for a new name.
  PairListRef at(const std::string& name);
  // Drops the entry; handles close when the last holder lets go.
  void erase(const std::string& name);

  // Settings, read anew from the environment on each call.
  static unsigned long numThreads();       // VYR_SHAPE_NUM_THREADS
  static unsigned long entityThreshold();  // VYR_SHAPE_ENTITY_THRESHOLD
  static bool useCache();                  // numThreads() > 1

 private:
  std::map<std::string, PairListRef> cache_;
};
