// ffShapeHelpers.h -- helpers shared by the methods and the read tasks: the
// module-wide mutex, the field type map, the attribute template, and the
// readers that turn records into host variables.
#pragma once

#include <shapefil.h>

#include "ffShapeHost.h"
#include "ffShapeMutex.h"
#include "vyr_shape.h"

namespace ffShapeHelpers {

// globalMutex(), the module-wide mutex: see ffShapeHost.h.

// The field type map: the host type a structure tag must have to be written
// into a field of Shapelib type `fieldType` (string and logical: string;
// integer and date: long; double: double; 0 for types above 4, which match
// no tag).
int fieldTypeMap(int fieldType);

// The host type of field `field` of `dbf` as the attribute template and the
// ATTRIBUTE_INFO property give it: the field type map, except that an
// integer field too wide for every value to fit 32 bits may be a double
// (ConfirmFTIntegerType). 0 for a field type above 4.
int attributeTagType(DBFInfo* dbf, int field);

// VYR_TYP_LONG or VYR_TYP_DOUBLE for an FTInteger field.
int ConfirmFTIntegerType(DBFInfo* dbf, int field);

// Heap id of a new attribute template for `dbf` (one zero-filled element of
// the file's attribute structure), or 0 when none can be made. Takes the
// module-wide mutex itself.
unsigned int makeAttrStruct(DBFInfo* dbf) FFSHAPE_EXCLUDES(globalMutex());

// True for NaN, infinities and plus or minus the largest finite double.
bool isInvalid(double x);

// A new temporary vector of `count` attribute structures holding records
// indexes[0..count-1], or null when it cannot be read. A null dbf stands for
// the object's DBFHANDLE (and a read of it may go parallel). Never raises.
VYR_VARIABLE* getAttributes(VYR_FFShape_t* shape, int* indexes, int count, DBFInfo* dbf);

// Fills one zero-filled entity record from a Shapelib object.
void entityToVYR(SHPObject* object, VYR_ShapeEntity_t* entity);

}  // namespace ffShapeHelpers
