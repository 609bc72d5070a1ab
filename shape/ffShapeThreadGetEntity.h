// ffShapeThreadGetEntity.h -- shape records turned into VYR_SHAPE_ENTITY
// records, in the calling thread or over the file's handle pairs.
//
// Contract: the interpreter-side task is built by GETENTITY on the
// interpreter's thread over a zero-filled result vector; each worker reads
// entities indexes[beginItem .. endItem-1] through its own handle pair,
// holding the pair's mutex while it reads a batch of entities, and writes
// only the records of its own items. A batch is read and converted into
// the worker's own buffers first and handed to the interpreter's thread,
// which makes every heap variable of the batch (arrays, attribute records)
// in one hold of the module-wide mutex while the worker reads its next
// batch; the worker then fills them (arrays, attribute values and their
// strings) and writes the records. Every result block so comes from the
// interpreter's thread, where the interpreter frees it and the next call
// finds it again, and the host's variable-making calls, serial by
// contract, have one caller. A range whose thread the platform refused is
// read on the interpreter's thread once the workers are done, making its
// own variables.
//
// A worker never raises: an entity that cannot be read, or a Shapelib object
// that is not consistent, stops the worker and makes isOk() false. The heap
// variables of records already made stay in the result, where GETENTITY's
// clean-up finds and frees them before it raises.
#pragma once

#include <shapefil.h>

#include <memory>

#include "ffShapeMutex.h"
#include "ffShapeThread.h"
#include "vyr_shape.h"

namespace ffShapeEntity {
class VariableDesk;  // where workers hand their batches to the interpreter's thread
}

class ffShapeThreadGetEntity final : public ffShapeThread {
 public:
  // Interpreter-side task.
  ffShapeThreadGetEntity(VYR_FFShape_t* shape, VYR_ShapeEntity_t* entities, int* indexes,
                         bool wantAttributes);
  // Worker task.
  ffShapeThreadGetEntity(unsigned long threadIndex, unsigned long beginItem, unsigned long endItem,
                         VYR_FFShape_t* shape, VYR_ShapeEntity_t* entities, int* indexes,
                         bool wantAttributes, std::shared_ptr<ffShapeEntity::VariableDesk> desk);
  ~ffShapeThreadGetEntity() = default;

  bool isOk() const override { return ok; }
  void run() override;
  Spawned spawn(unsigned long threadIndex, unsigned long beginItem,
                unsigned long endItem) const override;
  // Makes the workers' variables until they are all done.
  void whileWorkersRun(unsigned long started) noexcept override;

 private:
  bool readRange(ffShapeEntity::VariableDesk* through);

  VYR_FFShape_t* shape;
  VYR_ShapeEntity_t* entities;
  int* indexes;
  bool wantAttributes;
  std::shared_ptr<ffShapeEntity::VariableDesk> desk;  // shared by the task and its workers
  bool ok = true;
};

namespace ffShapeEntity {

// Reads items [begin, end) of `indexes` into `entities` through the object's
// own handles (and, when `wantAttributes` and the object has a .dbf, each
// entity's attribute record), on the interpreter's thread. Returns false at
// the first entity that cannot be read or converted; the records of its
// batch are left zero, and every heap variable already made is named by its
// record. Workers read the same way through their pair (under its mutex,
// one batch at a time).
bool readItems(VYR_FFShape_t* shape, bool wantAttributes, const int* indexes,
               VYR_ShapeEntity_t* entities, unsigned long begin, unsigned long end);

// Frees every heap variable named by records [0, count) and zeroes the
// identifiers. For the clean-up of a read that fails; takes the module-wide
// mutex.
void releaseHeapVariables(VYR_ShapeEntity_t* entities, long long count) noexcept
    FFSHAPE_EXCLUDES(ffShapeHelpers::globalMutex());

// GETENTITY's body: a new temporary vector of the entities indexes[0 ..
// count-1] (with their attribute records when `wantAttributes`), read in
// parallel when the file has handle pairs. Fails with
// VYR_M_SHAPE_ENTREADERR, leaving no heap variable and no temporary, when
// an entity cannot be read or the vector cannot be made.
VYR_VARIABLE* readEntities(VYR_FFShape_t* shape, int* indexes, VYR_MEMINT count,
                           bool wantAttributes);

}  // namespace ffShapeEntity
