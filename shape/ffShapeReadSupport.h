// ffShapeReadSupport.h -- small RAII guards and helpers shared by the read
// methods (GETPROPERTY, GETATTRIBUTES, GETENTITY) and their worker tasks.
//
// Every guard here may run during the unwinding of a raised message, so none
// of them lets an exception escape its destructor.
#pragma once

#include <shapefil.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ffShapeGuards.h"
#include "vyr_shape.h"

namespace ffShapeRead {

// The object's file name as the cache key ("" when none is held).
inline std::string fileNameOf(const VYR_FFShape_t* shape) {
  if (shape->FILENAME.length <= 0 || shape->FILENAME.text == nullptr) return {};
  return std::string(shape->FILENAME.text, static_cast<size_t>(shape->FILENAME.length));
}

// The module's guards for temporaries and keyword records.
using TempVar = ffShapeGuards::TempVar;
using KeywordFree = ffShapeGuards::KWFreeGuard;

// Lets `shp` hand out one reused object per read instead of allocating
// every array anew. Every read path of the module sets it (the result of a
// read must not depend on the path): the object then carries no Z or M
// arrays for the kinds whose records hold none. Each object must be
// destroyed before the next read through the same handle, which the read
// loops do. Setting it again is harmless.
inline void useFastReads(SHPHandle shp) {
  if (shp != nullptr) SHPSetFastModeReadObject(shp, 1);
}

// A Shapelib object freed with SHPDestroyObject (for an object of a fast
// read, this hands the handle's object back).
struct ShapeObjectDeleter {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};
using ShapeObjectPtr = std::unique_ptr<SHPObject, ShapeObjectDeleter>;

// The list of record or entity numbers a read works through.
struct IndexList {
  TempVar owned;        // the list when the routine made it (or a converted copy)
  int* data = nullptr;  // the numbers, 32-bit
  VYR_MEMINT count = 0;
};

// Builds the index list of GETATTRIBUTES and GETENTITY over `total` records:
// every number with `all` (the index argument is then ignored), 0 without an
// index argument, else the argument converted to 32-bit integers, each of
// which must lie in 0 .. total-1 (VYR_M_SHAPE_BADINDEX for the first that
// does not, before anything is read; never clamped).
inline void buildIndexList(IndexList& list, bool all, VYR_VARIABLE* indexArg, int total) {
  if (all || indexArg == nullptr) {
    const VYR_MEMINT count = all ? total : 1;
    list.data = reinterpret_cast<int*>(VYR_MakeTempVector(VYR_TYP_LONG, count, 2, list.owned.out()));
    list.count = count;
  } else {
    VYR_VARIABLE* converted = VYR_VarTypeConvert(indexArg, VYR_TYP_LONG);
    // Only a copy the conversion made is ours to free; the caller's own
    // variable never is.
    if (converted != indexArg) *list.owned.out() = converted;
    char* data = nullptr;
    VYR_MEMINT count = 0;
    if (converted != nullptr) VYR_VarGetData(converted, &count, &data, 0);
    list.data = reinterpret_cast<int*>(data);
    list.count = count;
    for (VYR_MEMINT i = 0; list.data != nullptr && i < count; ++i) {
      if (list.data[i] < 0 || list.data[i] >= total) ffShapeRaise(VYR_M_SHAPE_BADINDEX);
    }
  }
  if (list.data == nullptr || list.count <= 0 || list.count > INT32_MAX)
    ffShapeRaise(VYR_M_SHAPE_INDEXALLOC);
}

}  // namespace ffShapeRead
