// ffShapeThreadGetAttributes.h -- reading .dbf records into vectors of the
// file's attribute structure, in the calling thread or over the file's
// handle pairs; and the object's attribute template.
//
// Contract: the interpreter-side task is built by ffShapeHelpers::
// getAttributes on the interpreter's thread, after it made the zero-filled
// result vector; each worker fills only the elements of its own items,
// through the .dbf handle of its own pair, holding the pair's mutex for one
// record at a time. Strings are stored with VYR_StrStore, which the host
// allows from several threads at once.
//
// Only the tags the template really has are filled: a .dbf that gained a
// field after its template was made reads its older fields only, until the
// object is opened again.
#pragma once

#include <shapefil.h>

#include "ffShapeThread.h"
#include "vyr_shape.h"

class ffShapeThreadGetAttributes final : public ffShapeThread {
 public:
  // Interpreter-side task.
  ffShapeThreadGetAttributes(VYR_FFShape_t* shape, int* indexes, VYR_VARIABLE* result,
                             char* data, long long fieldCount);
  // Worker task.
  ffShapeThreadGetAttributes(unsigned long threadIndex, unsigned long beginItem,
                             unsigned long endItem, VYR_FFShape_t* shape, int* indexes,
                             VYR_VARIABLE* result, char* data, long long fieldCount);
  ~ffShapeThreadGetAttributes() = default;

  // A worker whose pair has no .dbf handle reads nothing and still succeeds;
  // only an unexpected failure (the host out of memory) makes this false.
  bool isOk() const override { return ok; }
  void run() override;
  Spawned spawn(unsigned long threadIndex, unsigned long beginItem,
                unsigned long endItem) const override;

 private:
  void readRange();

  VYR_FFShape_t* shape;
  int* indexes;
  VYR_VARIABLE* result;
  char* data;
  long long fieldCount;
  bool ok = true;
};

namespace ffShapeAttributes {

enum class TemplateUse {
  // A template whose heap variable no longer holds a structure is dropped
  // and this read fails; the next one makes a new template.
  Read,
  // A template that is gone or no longer holds a structure is replaced at
  // once (a blank record is asked for, nothing can be half read).
  Structure,
};

// The heap variable of the object's attribute template, made from `dbf` on
// first need and kept in PATTRIBUTE; null when none can be had. Safe to call
// from several workers at once: exactly one template is made and kept.
// A PATTRIBUTE that names a heap variable that no longer exists is replaced
// by a new template.
vyr_heap_variable* attributeTemplate(VYR_FFShape_t* shape, DBFInfo* dbf, TemplateUse use);

// Fills element `element` (of structure definition `sdef`) from record
// `record` of `dbf`: tag j from field j, for the fields the structure has
// tags for (at most `fieldCount`).
void fillRecord(DBFInfo* dbf, int record, const VYR_STRUCTURE* sdef, char* element,
                long long fieldCount);

}  // namespace ffShapeAttributes
