// ffShapeThreadGetBounds: per-entity boxes, vertex and part counts and the
// file extent in one pass, in the calling thread or over the handle pairs.
#include "ffShapeThreadGetBounds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "ffShapeFileChecks.h"
#include "ffShapeGuards.h"
#include "ffShapeHelpers.h"
#include "ffShapePerThreadFileCache.h"
#include "ffShapeReadSupport.h"

using ffShapeHelpers::isInvalid;

// The sides are ordered xmin, xmax, ymin, ymax. The inverted start is neutral: folding an
// untouched Extent into another changes nothing, and the first usable value replaces it.
ffShapeThreadGetBounds::Extent::Extent() : v{DBL_MAX, -DBL_MAX, DBL_MAX, -DBL_MAX} {}

// Tests each side by itself, so an entity with one invalid side still contributes the other three.
// No header value is substituted here, unlike in the box doGetBounds writes.
void ffShapeThreadGetBounds::Extent::foldUsable(const SHPObject* e) {
  if (!isInvalid(e->dfXMin)) v[0] = std::min(v[0], e->dfXMin);
  if (!isInvalid(e->dfXMax)) v[1] = std::max(v[1], e->dfXMax);
  if (!isInvalid(e->dfYMin)) v[2] = std::min(v[2], e->dfYMin);
  if (!isInvalid(e->dfYMax)) v[3] = std::max(v[3], e->dfYMax);
}

void ffShapeThreadGetBounds::Extent::fold(const Extent& o) {
  v[0] = std::min(v[0], o.v[0]);
  v[1] = std::max(v[1], o.v[1]);
  v[2] = std::min(v[2], o.v[2]);
  v[3] = std::max(v[3], o.v[3]);
}

// Creates the one ExtentMerge and the one mutex that spawn hands to every worker of this read.
ffShapeThreadGetBounds::ffShapeThreadGetBounds(VYR_FFShape_t* shape, double* corners, double* boxes,
                                               int* vertexCounts, int* partCounts)
    : shape(shape),
      corners(corners),
      boxes(boxes),
      vertexCounts(vertexCounts),
      partCounts(partCounts),
      merge(std::make_shared<ExtentMerge>()),
      boundsMutex(std::make_shared<ffShapeMutex>()) {
  // corners must have room for four doubles. It holds the inverted start until finishExtent
  // overwrites it.
  if (corners != nullptr) {
    Extent start;
    std::memcpy(corners, start.v, sizeof start.v);
  }
}

ffShapeThreadGetBounds::ffShapeThreadGetBounds(unsigned long threadIndex, unsigned long beginItem,
                                               unsigned long endItem, VYR_FFShape_t* shape,
                                               double* corners, double* boxes, int* vertexCounts,
                                               int* partCounts, std::shared_ptr<ExtentMerge> merge,
                                               std::shared_ptr<ffShapeMutex> boundsMutex)
    : ffShapeThread(threadIndex, beginItem, endItem),
      shape(shape),
      corners(corners),
      boxes(boxes),
      vertexCounts(vertexCounts),
      partCounts(partCounts),
      merge(std::move(merge)),
      boundsMutex(std::move(boundsMutex)) {}

// Workers get the same output pointers and write straight into them. Counts and boxes need no
// lock, as the ranges do not overlap; the extent goes through merge.
ffShapeThread::Spawned ffShapeThreadGetBounds::spawn(unsigned long threadIndex,
                                                     unsigned long beginItem,
                                                     unsigned long endItem) const {
  return startWorker(std::make_shared<ffShapeThreadGetBounds>(threadIndex, beginItem, endItem,
                                                              shape, corners, boxes, vertexCounts,
                                                              partCounts, merge, boundsMutex));
}

// Regroups Shapelib's separate minimum and maximum arrays into xmin, xmax, ymin, ymax. A null
// handle gives four zeros.
void ffShapeThreadGetBounds::getFileBounds(SHPInfo* handle, double* out) {
  double mins[4] = {0, 0, 0, 0};
  double maxs[4] = {0, 0, 0, 0};
  if (handle != nullptr) SHPGetInfo(handle, nullptr, nullptr, mins, maxs);
  out[0] = mins[0];
  out[1] = maxs[0];
  out[2] = mins[1];
  out[3] = maxs[1];
}

// index is the entity's number in the whole file, also in a worker, while boxPosition counts
// doubles and advances only when boxes are wanted.
void ffShapeThreadGetBounds::doGetBounds(const SHPObject* entity, const double* headerBounds,
                                         unsigned long index, unsigned long& boxPosition,
                                         PartialExtent* extent) {
  if (vertexCounts != nullptr) vertexCounts[index] = entity->nVertices;
  if (partCounts != nullptr) partCounts[index] = entity->nParts == 0 ? 1 : entity->nParts;
  if (boxes == nullptr && corners == nullptr) return;

  const double own[4] = {entity->dfXMin, entity->dfXMax, entity->dfYMin, entity->dfYMax};
  double v[4];
  // Only an invalid side is taken from the header; the entity's other sides stay its own.
  for (int i = 0; i < 4; ++i) v[i] = isInvalid(own[i]) ? headerBounds[i] : own[i];

  if (boxes != nullptr) {
    std::memcpy(boxes + boxPosition, v, sizeof v);
    boxPosition += 4;
  }
  // A null shape has no coordinates: its all-zero box says nothing about
  // where the file's geometry lies, so it must not pull the extent towards
  // the origin.
  if (extent == nullptr || entity->nVertices <= 0) return;
  // The first entity with vertices is kept apart, because its box counts with header values filled
  // in. firstUsable keeps its bare sides for mergeExtent, in case another range holds an earlier
  // entity.
  if (extent->firstIndex == ULONG_MAX) {
    extent->firstIndex = index;
    std::memcpy(extent->firstBox, v, sizeof v);
    extent->firstUsable.foldUsable(entity);
  } else {
    extent->rest.foldUsable(entity);
  }
}

void ffShapeThreadGetBounds::finishExtent(const PartialExtent& best, const Extent& others,
                                          const double* header, double* out) {
  if (best.firstIndex == ULONG_MAX) {
    // No entity with vertices: the header's extent is the only statement
    // about the file's area there is.
    std::memcpy(out, header, 4 * sizeof(double));
    return;
  }
  // Example: a first box of 0, 10, 0, 10 and others of 5, 20, -3, 8 give 0, 20, -3, 10.
  Extent e;
  std::memcpy(e.v, best.firstBox, sizeof e.v);
  e.fold(others);
  std::memcpy(out, e.v, sizeof e.v);
}

// Reads through the object's own handle without locking. A record that cannot be read ends the
// pass before corners is written, though earlier counts and boxes are already stored.
void ffShapeThreadGetBounds::runSingleThreaded(unsigned long n) {
  double headerBounds[4];
  getFileBounds(shape->SHAPEHANDLE, headerBounds);
  if (static_cast<int>(n) <= 0) return;
  if (shape->SHAPEHANDLE == nullptr) {
    ok = false;
    return;
  }
  ffShapeRead::useFastReads(shape->SHAPEHANDLE);
  PartialExtent extent;
  unsigned long boxPosition = 0;
  for (unsigned long i = 0; i < n; ++i) {
    ffShapeGuards::ShapeObjectPtr entity(
        ffShapeFileChecks::readEntity(shape->SHAPEHANDLE, static_cast<int>(i)));
    if (!entity) {
      ok = false;
      return;
    }
    doGetBounds(entity.get(), headerBounds, i, boxPosition, &extent);
  }
  if (corners != nullptr) finishExtent(extent, extent.rest, headerBounds, corners);
}

// Reads this worker's range through the pair numbered threadIndex. False means the pair or its
// .shp handle is missing, or an entity could not be read; the range then adds nothing to the
// shared extent.
bool ffShapeThreadGetBounds::readRange() {
  ffShapePerThreadFileCache::PairListRef pairs =
      ffShapePerThreadFileCache::instance()->workerPairs(shape);
  if (!pairs || threadIndex >= pairs->size()) return false;
  sSHPPair& pair = (*pairs)[threadIndex];

  double headerBounds[4];
  {
    ffShapeLock hold(pair.mutex);
    if (pair.hSHP == nullptr) return false;
    getFileBounds(pair.hSHP, headerBounds);
    ffShapeRead::useFastReads(pair.hSHP);
  }

  PartialExtent extent;
  // Each box takes four doubles, so a range beginning at entity 6 writes from position 24 on.
  unsigned long boxPosition = 4 * beginItem;
  for (unsigned long r = beginItem; r < endItem; ++r) {
    // Taken anew for each entity. The entity is declared after the lock, so it is freed while the
    // mutex is still held.
    ffShapeLock hold(pair.mutex);
    ffShapeGuards::ShapeObjectPtr entity(
        ffShapeFileChecks::readEntity(pair.hSHP, static_cast<int>(r)));
    if (!entity) return false;
    doGetBounds(entity.get(), headerBounds, r, boxPosition, &extent);
  }

  // The pair's mutex is already released here, so the two locks are not held together.
  if (corners != nullptr) {
    ffShapeLock hold(*boundsMutex);
    mergeExtent(extent, headerBounds);
  }
  return true;
}

// The caller must hold boundsMutex. Workers may finish in any order, and the result is still built
// around the lowest-numbered entity with vertices.
void ffShapeThreadGetBounds::mergeExtent(const PartialExtent& extent, const double* headerBounds) {
  ExtentMerge& m = *merge;
  if (!m.merged) std::memcpy(m.header, headerBounds, sizeof m.header);
  m.merged = true;
  m.others.fold(extent.rest);
  if (extent.firstIndex != ULONG_MAX) {
    // Example: if the range whose first entity is 500 merges before the one with entity 0, 500 is
    // best at first. When 0 arrives, 500 is demoted to its usable sides in others, so its header
    // substitutes no longer count.
    if (extent.firstIndex < m.best.firstIndex) {
      if (m.best.firstIndex != ULONG_MAX) m.others.fold(m.best.firstUsable);
      m.best = extent;
    } else {
      m.others.fold(extent.firstUsable);
    }
  }
  // Rewritten after every merge, so corners is complete once the last worker has merged and needs
  // no step after the join.
  finishExtent(m.best, m.others, m.header, corners);
}

void ffShapeThreadGetBounds::run() {
  // A worker never raises: any failure, also an unexpected exception, is
  // recorded and reported by execute() after the join.
  try {
    ok = readRange();
  } catch (...) {
    ok = false;
  }
}
