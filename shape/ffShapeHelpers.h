// ffShapeHelpers.h -- helpers shared by the methods and the read tasks.
#pragma once

#include <shapefil.h>

#include <mutex>

#include "vyr_shape.h"

namespace ffShapeHelpers {

// The module-wide mutex, held around host calls that create or delete host
// variables and structure definitions while workers may run. Lock order: a
// pair's mutex may be held when this one is taken, never the reverse.
std::mutex& globalMutex();

// Heap id of a new attribute template for `dbf` (one zero-filled element of
// the file's attribute structure), or 0 when none can be made.
unsigned int makeAttrStruct(DBFInfo* dbf);

// VYR_TYP_LONG or VYR_TYP_DOUBLE for an FTInteger field.
int ConfirmFTIntegerType(DBFInfo* dbf, int field);

// Host type a structure tag must have to be written into a field of Shapelib
// type `fieldType` (0 for types above 4, which match no tag).
int fieldTypeMap(int fieldType);

// True for NaN, infinities and plus or minus the largest finite double.
bool isInvalid(double x);

// A new temporary vector of `count` attribute structures holding records
// indexes[0..count-1], or null when there is nothing to read. A null dbf
// stands for the object's DBFHANDLE.
VYR_VARIABLE* getAttributes(VYR_FFShape_t* shape, int* indexes, int count, DBFInfo* dbf);

// Fills one zero-filled entity record from a Shapelib object.
void entityToVYR(SHPObject* object, VYR_ShapeEntity_t* entity);

}  // namespace ffShapeHelpers
