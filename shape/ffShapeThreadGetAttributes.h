// ffShapeThreadGetAttributes.h -- reading .dbf records into elements of the
// file's attribute structure, in the calling thread or over the file's
// handle pairs; and the object's attribute template.
//
// Contract: the interpreter-side task is built by ffShapeHelpers::
// getAttributes on the interpreter's thread, after it made the zero-filled
// result vector; each worker fills only the elements of its own items,
// through the .dbf handle of its own pair. Records are read in batches: a
// batch is staged (ffShapeAttributes::StagedRecords) while the pair's mutex
// is held, then stored into its elements after it is released. The string
// store needs no module mutex, so storing takes none. GETENTITY stages and
// stores each entity's attribute record the same way.
//
// Only the tags the template really has are filled: a .dbf that gained a
// field after its template was made reads its older fields only, until the
// object is opened again.
#pragma once

#include <shapefil.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ffShapeMutex.h"
#include "ffShapeThread.h"
#include "vyr_shape.h"

class ffShapeThreadGetAttributes final : public ffShapeThread {
 public:
  // Interpreter-side task.
  ffShapeThreadGetAttributes(VYR_FFShape_t* shape, int* indexes, VYR_VARIABLE* result, char* data,
                             long long fieldCount);
  // Worker task.
  ffShapeThreadGetAttributes(unsigned long threadIndex, unsigned long beginItem,
                             unsigned long endItem, VYR_FFShape_t* shape, int* indexes,
                             VYR_VARIABLE* result, char* data, long long fieldCount);
  ~ffShapeThreadGetAttributes() = default;

  // A worker whose pair has no .dbf handle reads nothing and still succeeds;
  // a record that cannot be loaded, or an unexpected failure (the host out
  // of memory), makes this false.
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

// templateMutex(), which serialises the look-up, dropping and making of
// attribute templates: see ffShapeMutex.h.

// The heap variable of the object's attribute template, made from `dbf` on
// first need and kept in PATTRIBUTE; null when none can be had. Safe to call
// from several workers at once: exactly one template is made and kept.
// A PATTRIBUTE that names a heap variable that no longer exists is replaced
// by a new template.
vyr_heap_variable* attributeTemplate(VYR_FFShape_t* shape, DBFInfo* dbf, TemplateUse use)
    FFSHAPE_EXCLUDES(templateMutex());

// Records read, per batch, waiting to be stored into their elements: the
// numbers already converted (one 8-byte slot each, in tag order), the texts
// as their NUL-terminated bytes. What goes where is kept once per layout
// (one structure definition read from one handle), not per value. Reused
// from batch to batch, so a reader allocates only while the buffers grow.
struct StagedRecords {
  // One field of a layout: where its bytes lie in the record and where its
  // value goes in the element.
  struct Field {
    int type = 0;           // the tag's type: VYR_TYP_DOUBLE, VYR_TYP_LONG, VYR_TYP_STRING
    int index = 0;          // the field's number
    VYR_MEMINT offset = 0;  // the tag's offset in the element
    int recordOffset = -1;  // the field's offset in the record; -1: read
                            // through Shapelib's typed reader instead
    int width = 0;
  };
  struct Layout {
    const DBFInfo* dbf = nullptr;
    const VYR_STRUCTURE* sdef = nullptr;
    long long fieldCount = 0;
    VYR_MEMINT eltSize = 0;
    bool dotRadix = true;       // the locale's decimal point is '.'
    std::vector<Field> fields;  // the tags that are filled, in tag order
  };
  struct Record {
    size_t layout = 0;       // in `layouts`
    size_t firstNumber = 0;  // in `numbers`
    size_t firstText = 0;    // in `texts`
  };
  struct Text {
    VYR_MEMINT offset = 0;  // the tag's offset in the element
    size_t at = 0;          // in `text`
  };
  std::vector<Layout> layouts;
  std::vector<Record> records;
  std::vector<uint64_t> numbers;  // a double's bits, or an int32 in the low bytes
  std::vector<Text> texts;
  std::string text;

  size_t size() const { return records.size(); }
  void clear();
};

// Records per batch: per hold of a pair's mutex, and per hold of the
// module-wide mutex for the entity reader. Each hand-over of a mutex to a
// waiting worker costs a wake-up, so small batches leave a mutex idle; 1024
// records stage well under a megabyte.
constexpr unsigned long kBatch = 1024;

// Reads record `record` of `dbf` into `staged`: field j for tag j of `sdef`,
// for the tags the structure has (at most `fieldCount`), skipping a tag that
// does not lie inside one element (of `eltSize` bytes, the element size of
// the vector the record goes into) or has no reader. False when Shapelib
// cannot load the record (a .dbf cut inside its records, or a record that
// cannot be read): its typed readers would answer 0, or null for a text,
// which would pass for values. `staged` is then left incomplete; the read
// that asked for the record fails. The values are those of Shapelib's typed
// readers, taken from the loaded record's bytes (ffShapeDbfFields.h).
bool stageRecord(DBFInfo* dbf, int record, const VYR_STRUCTURE* sdef, long long fieldCount,
                 VYR_MEMINT eltSize, StagedRecords& staged);

// Stores staged record `i` into `element` (numbers copied, texts with
// VYR_StrStore); the element's other bytes are not touched.
void storeRecord(const StagedRecords& staged, size_t i, char* element);

}  // namespace ffShapeAttributes
