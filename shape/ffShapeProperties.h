// ffShapeProperties.h -- the values GETPROPERTY hands out.
//
// The store* functions put a value into the caller's variable; they call host
// operations that may raise and hold nothing with a destructor, so a routine
// calls them outside its bodies. The other functions are bodies' work: they
// never raise, they fail with ffShapeBoundary::fail.
#pragma once

#include "vyr_shape.h"

namespace ffShapeProperties {

// Stores a scalar of `type` into the caller's variable.
void storeScalar(VYR_VARIABLE* dest, int type, VYR_ALLTYPES value, uint8_t extraFlags = 0);
void storeInt(VYR_VARIABLE* dest, int16_t v);
void storeLong(VYR_VARIABLE* dest, int32_t v);
// Stores a copy of a string the caller's variable does not own.
void storeString(VYR_VARIABLE* dest, const VYR_STRING_DESC& text);
// Hands a finished temporary to the caller's variable (the copy uses it up).
void storeTemp(VYR_VARIABLE* made, VYR_VARIABLE* dest);

// Fields of the object's .dbf (0 without one).
int fieldCountOf(const VYR_FFShape_t* shape);

// New temporaries describing the .dbf's fields: the names, Shapelib's field
// types, and VYR_SHAPE_ATTRIBUTE records. Fail with VYR_M_SHAPE_NOATTRIBS
// when the temporary cannot be made.
VYR_VARIABLE* attributeNames(const VYR_FFShape_t* shape);
VYR_VARIABLE* attributeTypes(const VYR_FFShape_t* shape);
VYR_VARIABLE* attributeInfo(const VYR_FFShape_t* shape);

// One pass over entities 0 .. n-1 filling the outputs that are not null:
// per-entity boxes (4n), the file's 2-D extent (4), vertex and part counts
// (n each); parallel when the file has handle pairs. Fails with
// VYR_M_SHAPE_ENTREADERR when an entity cannot be read.
void readBounds(VYR_FFShape_t* shape, int n, double* boxes, double* corners, int* vertexCounts,
                int* partCounts);

}  // namespace ffShapeProperties
