// ffShapeThreadGetEntity.h -- shape records turned into VYR_SHAPE_ENTITY
// records, in the calling thread or over the file's handle pairs.
//
// Contract: the interpreter-side task is built by GETENTITY on the
// interpreter's thread over a zero-filled result vector; each worker reads
// entities indexes[beginItem .. endItem-1] through its own handle pair,
// holding the pair's mutex for one entity at a time, and writes only the
// records of its own items. Host variables are made only while holding the
// module-wide mutex, once per entity for all its arrays and its attribute
// record; the arrays are filled after the mutex is released.
//
// A worker never raises: an entity that cannot be read, or a Shapelib object
// that is not consistent, stops the worker and makes isOk() false. The heap
// variables of records already made stay in the result, where GETENTITY's
// clean-up finds and frees them before it raises.
#pragma once

#include <shapefil.h>

#include <mutex>

#include "ffShapeThread.h"
#include "vyr_shape.h"

class ffShapeThreadGetEntity final : public ffShapeThread {
 public:
  // Interpreter-side task.
  ffShapeThreadGetEntity(VYR_FFShape_t* shape, VYR_ShapeEntity_t* entities, int* indexes,
                         bool wantAttributes);
  // Worker task.
  ffShapeThreadGetEntity(unsigned long threadIndex, unsigned long beginItem,
                         unsigned long endItem, VYR_FFShape_t* shape,
                         VYR_ShapeEntity_t* entities, int* indexes, bool wantAttributes);
  ~ffShapeThreadGetEntity() = default;

  bool isOk() const override { return ok; }
  void run() override;
  Spawned spawn(unsigned long threadIndex, unsigned long beginItem,
                unsigned long endItem) const override;

 private:
  bool readRange();

  VYR_FFShape_t* shape;
  VYR_ShapeEntity_t* entities;
  int* indexes;
  bool wantAttributes;
  bool ok = true;
};

namespace ffShapeEntity {

// Reads items [begin, end) of `indexes` into `entities` through `shp` (and,
// when `wantAttributes` and `dbf` is not null, each entity's attribute record
// through `dbf`). The caller holds whatever lock guards the handles for the
// whole call when `itemLock` is null; otherwise the function takes
// `itemLock` for one item at a time. Returns false at the first entity that
// cannot be read or converted; that entity's record is left zero.
bool readItems(VYR_FFShape_t* shape, SHPHandle shp, DBFHandle dbf, bool wantAttributes,
               const int* indexes, VYR_ShapeEntity_t* entities, unsigned long begin,
               unsigned long end, std::mutex* itemLock);

// Frees every heap variable named by records [0, count) and zeroes the
// identifiers. For the clean-up of a read that fails.
void releaseHeapVariables(VYR_ShapeEntity_t* entities, long long count) noexcept;

}  // namespace ffShapeEntity
