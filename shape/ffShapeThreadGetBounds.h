// ffShapeThreadGetBounds.h -- one pass over every entity of a geometry file
// that yields the per-entity boxes (BBOX), the file's 2-D extent
// (CORNERS_2D), the vertex counts (N_VERTICES) and the part counts (N_PARTS).
//
// Contract: the caller (GETPROPERTY) owns the output arrays and passes null
// for each output it does not want. Entity i writes only element i (4i in
// the boxes), so workers never share an element. Boxes and extents are in
// the order XMin, XMax, YMin, YMax. The interpreter-side task runs either
// runSingleThreaded() through the object's own SHAPEHANDLE or execute()
// over the file's handle pairs; both give the same results.
//
// The file extent is started by the first entity that has vertices (with
// the header's values standing in for its unusable coordinates) and widened
// by every usable coordinate of the later entities with vertices. Entities
// without vertices (null shapes) never touch it. Workers keep their own
// partial extent and merge it once, under the call's bounds mutex.
#pragma once

#include <shapefil.h>

#include <climits>
#include <memory>

#include "ffShapeMutex.h"
#include "ffShapeThread.h"
#include "vyr_shape.h"

class ffShapeThreadGetBounds final : public ffShapeThread {
 public:
  // Minimum and maximum of X and Y, in the order XMin, XMax, YMin, YMax.
  struct Extent {
    double v[4];
    Extent();                             // the empty extent: +max, -max, +max, -max
    void foldUsable(const SHPObject* e);  // widens by e's usable coordinates
    void fold(const Extent& o);
  };

  // What one pass found: the first entity with vertices (its box with header
  // stand-ins, and its usable coordinates alone) and everything after it.
  struct PartialExtent {
    unsigned long firstIndex = ULONG_MAX;  // ULONG_MAX: no entity with vertices
    double firstBox[4] = {0, 0, 0, 0};
    Extent firstUsable;
    Extent rest;
  };

  // State shared by the workers of one call, changed only under the bounds
  // mutex (mergeExtent).
  struct ExtentMerge {
    bool merged = false;  // false until the first worker merged
    PartialExtent best;   // the earliest first entity seen so far
    Extent others;        // every other entity with vertices
    double header[4] = {0, 0, 0, 0};
  };

  // Interpreter-side task.
  ffShapeThreadGetBounds(VYR_FFShape_t* shape, double* corners, double* boxes, int* vertexCounts,
                         int* partCounts);
  // Worker task.
  ffShapeThreadGetBounds(unsigned long threadIndex, unsigned long beginItem, unsigned long endItem,
                         VYR_FFShape_t* shape, double* corners, double* boxes, int* vertexCounts,
                         int* partCounts, std::shared_ptr<ExtentMerge> merge,
                         std::shared_ptr<ffShapeMutex> boundsMutex);
  ~ffShapeThreadGetBounds() = default;

  bool isOk() const override { return ok; }
  void run() override;
  Spawned spawn(unsigned long threadIndex, unsigned long beginItem,
                unsigned long endItem) const override;

  // The whole pass in the calling thread, entities 0 .. n-1.
  void runSingleThreaded(unsigned long n);

  // The header extent of the geometry file into out[0..3].
  static void getFileBounds(SHPInfo* handle, double* out);

 private:
  void doGetBounds(const SHPObject* entity, const double* headerBounds, unsigned long index,
                   unsigned long& boxPosition, PartialExtent* extent);
  bool readRange();
  // Folds a worker's partial extent into the call's and rewrites corners.
  void mergeExtent(const PartialExtent& extent, const double* headerBounds)
      FFSHAPE_REQUIRES(*boundsMutex);
  // The file extent from a pass's parts: the first box widened by the rest,
  // or the header extent when no entity had vertices.
  static void finishExtent(const PartialExtent& best, const Extent& others, const double* header,
                           double* out);

  VYR_FFShape_t* shape;
  double* corners;
  double* boxes;
  int* vertexCounts;
  int* partCounts;
  std::shared_ptr<ExtentMerge> merge;
  std::shared_ptr<ffShapeMutex> boundsMutex;
  bool ok = true;
};
