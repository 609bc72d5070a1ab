// ffShapePerThreadFileCache.h -- one read-only handle pair per worker thread
// for each large open file, kept from OPEN to CLOSE under the file name and
// the identity of the files (ffShapeFileChecks::FileIdentity).
//
// Why the identity: a name alone does not say which file it is. The file may
// have been replaced (written aside and renamed over the name) or rewritten
// since another object opened its pairs, and a relative name means another
// file in another directory. An entry is found only with the identity of the
// files the asking object's own handles have open, taken anew from their
// descriptors on every look-up: pairs opened on other files, or on the same
// files before they changed, are never used, so a parallel read reads what
// the object's own handles read. Pairs whose files are not those of the
// object that asks for them (the name changed hands between the object's
// open and theirs) are not kept.
//
// Contract: the map is changed only on the interpreter's thread (insert,
// erase, and at() for a key without an entry) while no worker runs; workers
// only look up (workerPairs), which changes nothing. Lists are shared: the
// map, every read operation that looked a key up and every worker hold a
// reference, and a list's handles are closed when the last reference goes.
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
#include <optional>
#include <string>
#include <vector>

#include "ffShapeFileChecks.h"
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
  using FileIdentity = ffShapeFileChecks::FileIdentity;

  // Most handle pairs one file gets, whatever VYR_SHAPE_NUM_THREADS asks
  // for: each pair holds three open files, and a huge or negative setting
  // must not exhaust memory or file descriptors.
  static constexpr unsigned long kMaxHandlePairs = 64;

  // The one process-wide cache, created on first use.
  static ffShapePerThreadFileCache* instance();

  // Opens min(numThreads(), kMaxHandlePairs) read-only pairs on `name`
  // unless (name, files) has an entry already (then true, nothing changes).
  // False when a handle could not be opened or a pair's files are not
  // `files`; what was opened is closed again and no entry is added.
  bool insert(const std::string& name, const FileIdentity& files, bool dbfOnly);
  // The entry's list (possibly empty); adds an empty entry for a new key.
  PairListRef at(const std::string& name, const FileIdentity& files);
  // The entry's list, null when there is none; changes nothing, so workers
  // may call it together while the interpreter's thread waits.
  PairListRef find(const std::string& name, const FileIdentity& files) const;
  // Drops every entry kept under `name`, whatever its files; handles close
  // when the last holder lets go.
  void erase(const std::string& name);

  // The name an object's entries are kept under: its file name ("" when
  // none is held).
  static std::string keyOf(const VYR_FFShape_t* shape);
  // The files the object's own handles have open now; none when it holds no
  // handle or a file cannot be stamped.
  static std::optional<FileIdentity> filesOf(const VYR_FFShape_t* shape);

  // Whether a read of the object's file goes parallel: the object's files
  // have handle pairs and VYR_SHAPE_NUM_THREADS is still above 1. The pairs
  // to read through, or null for a read through the object's own handles.
  // For the interpreter's thread, before the read starts its workers.
  PairListRef parallelPairs(const VYR_FFShape_t* shape);
  // The pairs of the object's files for a worker of such a read; null when
  // there are none (the files changed since the read began). Changes
  // nothing, so any thread may call it while the interpreter's thread waits.
  PairListRef workerPairs(const VYR_FFShape_t* shape) const;

  // Settings, read anew from the environment on each call.
  static unsigned long numThreads();       // VYR_SHAPE_NUM_THREADS
  static unsigned long entityThreshold();  // VYR_SHAPE_ENTITY_THRESHOLD
  static bool useCache();                  // numThreads() > 1

 private:
  // File name → the files met under that name → their list (or none).
  std::map<std::string, std::map<FileIdentity, PairListRef>> cache_;
};
