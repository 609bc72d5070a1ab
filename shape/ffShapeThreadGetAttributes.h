// ffShapeThreadGetAttributes.h -- reading .dbf records into vectors of the
// file's attribute structure, in the calling thread or over the file's
// handle pairs; and the object's attribute template.
//
// Contract: the interpreter-side task is built by ffShapeHelpers::
// getAttributes on the interpreter's thread, after it made the zero-filled
// result vector; each worker fills only the elements of its own items,
// through the .dbf handle of its own pair, holding the pair's mutex while it
// reads a batch of records. The batch's strings are then stored with
// VYR_StrStore in one hold of the module-wide mutex: the host allows string
// stores from several threads, but serialising them per batch spares the
// workers a queue on the host's own lock once per string.
//
// Only the tags the template really has are filled: a .dbf that gained a
// field after its template was made reads its older fields only, until the
// object is opened again.
#pragma once

#include <shapefil.h>

#include <string>
#include <utility>
#include <vector>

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

// Texts read for string tags, waiting to be stored into their descriptors
// with VYR_StrStore all at once.
struct PendingStrings {
  std::vector<std::pair<VYR_STRING_DESC*, size_t>> targets;  // offset in text
  std::string text;                                           // NUL-separated
  void storeAll();  // stores every text, then empties the list
};

// Fills element `element` (of structure definition `sdef`) from record
// `record` of `dbf`: tag j from field j, for the fields the structure has
// tags for (at most `fieldCount`). String tags are stored at once, or, with
// `pending`, queued there.
void fillRecord(DBFInfo* dbf, int record, const VYR_STRUCTURE* sdef, char* element,
                long long fieldCount, PendingStrings* pending = nullptr);

}  // namespace ffShapeAttributes
