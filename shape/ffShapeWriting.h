// ffShapeWriting.h -- the pieces SETATTRIBUTES and PUTENTITY are made of:
// taking the values to write from the caller's variables (with the checks
// callers see, in their order) and handing them to Shapelib.
//
// The take* functions belong to a routine's argument phase: they call host
// operations that may raise and raise the module's messages themselves
// (through the routine's ArgTemps, which hold what they make and are freed
// first; see ffShapeBoundary.h). The write functions belong to a body: they
// never raise, they fail with ffShapeBoundary::fail.
#pragma once

#include <shapefil.h>

#include <type_traits>

#include "ffShapeBoundary.h"
#include "vyr_shape.h"

// Writes one value into field `field` of record `record` of `dbf` by the
// field's Shapelib type (`fieldType`); `value` points at a host string
// descriptor (string and logical fields), a 32-bit integer (integer and date
// fields) or a double (double fields). Returns 1 when the value was
// written: in full, a number with its decimals cut to the field's width, or
// a text cut to the field's width. Returns 0 when it was refused: a record
// number below 0 or beyond the current record count, a field type above 4, a
// number whose sign or digits before the decimal point do not fit the field
// (refused before anything of it is written), or a write Shapelib refused.
int ffShapeWriteAttribute(DBFInfo* dbf, int record, int field, int fieldType, unsigned char* value);

namespace ffShapeWriting {

// How a value comes out when Shapelib writes it into a field of its width.
// Shapelib formats a number as printf's "%*.*f" with the field's width and
// decimals and cuts any text longer than the field from the right, answering
// false for every cut. A cut is harmless when it only loses decimals (the
// field holds the value as far as its width allows) or shortens a text (the
// .dbf convention); a cut into the sign or the digits before the decimal
// point stores another number.
enum class ValueFit {
  Whole,    // stored as given
  Cut,      // stored cut to the field: decimals, or the end of a text
  TooWide,  // a number whose sign or integer digits do not fit the field
};
ValueFit numberFit(DBFInfo* dbf, int field, double value);
ValueFit textFit(DBFInfo* dbf, int field, const char* text);
// Whether the write Shapelib just answered false for went into record
// `record` (the record is loaded and changed) rather than being refused
// before (a record that could not be read or flushed).
bool tookValue(const DBFInfo* dbf, int record);

// Whether the object's files were opened for writing (UPDATE, or created).
bool isWritable(const VYR_FFShape_t* shape);

// Shapelib's type of field `field` of `dbf`.
int fieldTypeOf(DBFHandle dbf, int field);

// Reads that follow a write must see it. The per-thread handle pairs of a
// large file were opened read-only when the object opened the file and know
// nothing of records appended or values written since (and Shapelib keeps the
// last written .dbf record in the writing handle's buffer). So before the
// first value is handed to Shapelib through the object's own handles, the
// file's handle list is dropped from the cache: every later read of the file
// runs on the object's own handles, which see everything written, until the
// object is closed and the file opened again.
void dropReadHandles(const VYR_FFShape_t* shape);

// ------------------------------------------------------- attribute records

// Raises VYR_M_SHAPE_BADATTRREC unless the structure `var` has one tag per
// field of `dbf`, each of the host type the field type map gives for it, and
// at least `elements` elements. Nothing is written before every tag has been
// checked.
void takeAttrStructure(DBFHandle dbf, const VYR_VARIABLE* var, VYR_MEMINT elements,
                       ffShapeBoundary::ArgTemps& temps);

// Writes the tags of one checked structure element into record `record`,
// field by field; a refused value fails with VYR_M_SHAPE_ATTRSETERR and
// leaves the fields before it written.
void writeAttrElement(DBFHandle dbf, int record, const VYR_STRUCTURE* sdef, char* element);

// The records a SETATTRIBUTES call writes, one per value: the converted
// index, element for element, or `count` consecutive records from `start`.
// Trivially destructible.
struct RecordList {
  const int32_t* numbers = nullptr;  // null: consecutive from start
  int32_t start = 0;
  VYR_MEMINT count = 0;
  int record(VYR_MEMINT k) const {
    return numbers != nullptr ? numbers[k] : start + static_cast<int>(k);
  }
};
static_assert(std::is_trivially_destructible_v<RecordList>);
// Builds and checks the record list (VYR_M_SHAPE_BADINDEX,
// VYR_M_SHAPE_BADINDXMATCH) for `valueCount` values on a .dbf of
// `recordCount` records; the converted index, when one is made, is held by
// `temps`, which must be empty (the host calls that may raise come first).
RecordList takeRecordList(VYR_VARIABLE* index, VYR_MEMINT valueCount, int recordCount,
                          ffShapeBoundary::ArgTemps& temps);

// ---------------------------------------------------------------- entities

// Whether a structure variable is of the structure VYR_SHAPE_ENTITY (by its
// name; an anonymous structure with the same tags is not).
bool isEntityStructure(const VYR_VARIABLE* var);

// The arrays of one entity to append, converted to the types Shapelib
// takes (the conversions held by the routine's ArgTemps). Trivially
// destructible.
struct EntityArrays {
  // Their data (null when absent); Shapelib takes non-const arrays but only
  // reads them.
  double* vertexData = nullptr;
  int* partData = nullptr;
  int* partTypeData = nullptr;
  double* measureData = nullptr;
  int nVertices = 1;
  int nParts = 0;
};
static_assert(std::is_trivially_destructible_v<EntityArrays>);
// Looks up and converts the entity's arrays in the order VERTICES, PARTS,
// PART_TYPES, MEASURE (VYR_M_SHAPE_BADENTPOINTER for an identifier that
// names no usable heap variable where one is needed, or an array shorter
// than the entity's counts), then checks what Shapelib would write into a
// file no reader accepts (VYR_M_SHAPE_CREATEERR: a type other than the
// file's, part starts out of order). Every kind of value a conversion would
// refuse is refused before it (VYR_M_SHAPE_BADENTPOINTER), so a conversion
// that raises while earlier ones are held can only have run out of memory.
EntityArrays takeEntityArrays(VYR_ShapeEntity_t* entity, int fileType,
                              ffShapeBoundary::ArgTemps& temps);

// Appends the entity's shape to the object's .shp (body; fails with
// VYR_M_SHAPE_CREATEERR).
void appendShape(VYR_FFShape_t* shape, VYR_ShapeEntity_t* entity, const EntityArrays& arrays);

// The entity's attribute structure, checked against the object's .dbf
// (VYR_M_SHAPE_BADENTPOINTER, the structure-required report,
// VYR_M_SHAPE_BADATTRREC).
VYR_VARIABLE* takeEntityAttributes(const VYR_FFShape_t* shape, const VYR_ShapeEntity_t* entity);

}  // namespace ffShapeWriting
