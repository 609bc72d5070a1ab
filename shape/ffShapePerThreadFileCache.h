// ffShapePerThreadFileCache.h -- one read-only handle pair per worker thread
// for each large open file, kept by file name from OPEN to CLOSE.
//
// Contract: the map is changed only on the interpreter's thread (insert,
// erase, and at() for a name without an entry) while no worker runs; workers
// only call at() for a name that is present. Lists are shared: the map, every
// read operation that looked a name up and every worker hold a reference, and
// a list's handles are closed when the last reference goes.
//
// The static settings are read from the environment on every call. A value
// with no digits at all (empty, blanks, "abc") or beyond the unsigned 64-bit
// range counts as unset, so the default applies. Otherwise the number is read
// as strtoul reads it: leading blanks and a sign are accepted ("-1" is the
// largest value), text after the digits is ignored ("8x" is 8).
#pragma once

#include <shapefil.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ffShapeMutex.h"
#include "vyr_shape.h"

// One read-only handle pair; its mutex is held by the worker using the pair
// while it reads through the handles (one batch at a time). The handles are
// reached only with that mutex held (PairHandles below). Destroying a pair
// closes its handles.
struct sSHPPair {
  ffShapeMutex mutex FFSHAPE_ACQUIRED_BEFORE(ffShapeLocks::templateMutex);
  SHPHandle hSHP FFSHAPE_GUARDED_BY(mutex) = nullptr;
  DBFHandle hDBF FFSHAPE_GUARDED_BY(mutex) = nullptr;

  sSHPPair() = default;
  sSHPPair(const sSHPPair&) = delete;
  sSHPPair& operator=(const sSHPPair&) = delete;
  ~sSHPPair();
};

// The handles a reader works through, each reached with what guards it:
// with(f) calls f(geometry handle, attribute handle) for one batch of work.
//   PairHandles: a pair's, with the pair's mutex held for the call;
//   ObjectHandles: the object's own, which only the interpreter's thread
//   uses (no worker runs while it reads through them).
class PairHandles {
 public:
  explicit PairHandles(sSHPPair& pair) : pair_(pair) {}
  template <class F>
  auto with(F&& f) {
    ffShapeLock hold(pair_.mutex);
    return f(pair_.hSHP, pair_.hDBF);
  }

 private:
  sSHPPair& pair_;
};

class ObjectHandles {
 public:
  explicit ObjectHandles(const VYR_FFShape_t* shape) : shape_(shape) {}
  template <class F>
  auto with(F&& f) {
    return f(shape_->SHAPEHANDLE, shape_->DBFHANDLE);
  }

 private:
  const VYR_FFShape_t* shape_;
};

class ffShapePerThreadFileCache {
 public:
  using PairList = std::vector<sSHPPair>;
  using PairListRef = std::shared_ptr<PairList>;

  // Most handle pairs one file gets, whatever VYR_SHAPE_NUM_THREADS asks
  // for: each pair holds three open files, and a huge or negative setting
  // must not exhaust memory or file descriptors.
  static constexpr unsigned long kMaxHandlePairs = 64;

  // The one process-wide cache, created on first use.
  static ffShapePerThreadFileCache* instance();

  // Opens min(numThreads(), kMaxHandlePairs) read-only pairs for `name`
  // unless it has an entry already (then true, nothing changes). False when
  // a handle could not be opened; what was opened is closed again and no
  // entry is added.
  bool insert(const std::string& name, bool dbfOnly);
  // The entry's list (possibly empty); adds an empty entry for a new name.
  PairListRef at(const std::string& name);
  // Drops the entry; handles close when the last holder lets go.
  void erase(const std::string& name);

  // The cache key of an object's file: its file name ("" when none is held).
  static std::string keyOf(const VYR_FFShape_t* shape);

  // Whether a read of the object's file goes parallel: the file has handle
  // pairs and VYR_SHAPE_NUM_THREADS is still above 1. The pairs to read
  // through, or null for a read through the object's own handles. For the
  // interpreter's thread, before the read starts its workers.
  PairListRef parallelPairs(const VYR_FFShape_t* shape);

  // Settings, read anew from the environment on each call.
  static unsigned long numThreads();       // VYR_SHAPE_NUM_THREADS
  static unsigned long entityThreshold();  // VYR_SHAPE_ENTITY_THRESHOLD
  static bool useCache();                  // numThreads() > 1

 private:
  std::map<std::string, PairListRef> cache_;
};
